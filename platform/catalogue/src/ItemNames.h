// The names of catalogue items without copies where that is safe: an item whose class
// is exactly one of this family's answers GetItemName and GetSortName with the name
// it was built with. Any other item is asked, into scratch.
#pragma once

#include "CatalogueItem.h"

namespace catalogue {

const CString& ItemName(const CCatalogueItem& item, CString& scratch);
const CString& SortName(const CCatalogueItem& item, CString& scratch);

}  // namespace catalogue
