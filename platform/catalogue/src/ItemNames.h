// The names of catalogue items without copies where that is safe: an item whose class
// is exactly one of this family's answers GetItemName and GetSortName with the name
// it was built with. Any other item is asked, into scratch.
#pragma once

#include "CatalogueItem.h"

namespace catalogue {

// The item as one of this family's own classes (exactly), or null.
const CCatalogueItem* OwnClass(const CFileListFile& file);
// The same for a class of this family compiled into another shared library (the
// type's name decides): slower, for what is asked once per search.
const CCatalogueItem* OwnClassOfAnyCopy(const CFileListFile& file);

const CString& ItemName(const CCatalogueItem& item, CString& scratch);
const CString& SortName(const CCatalogueItem& item, CString& scratch);

}  // namespace catalogue
