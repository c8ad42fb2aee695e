// Stub: replaced by the real implementation.
#include "CatalogueItem.h"

// Base of the catalogue items: holds the name and answers it both for display and for sorting.
CCatalogueItem::CCatalogueItem(const CString& name) : CFileListFile(name) {}
CCatalogueItem::~CCatalogueItem() = default;
// Any two items compare as equal, whatever their names.
int CCatalogueItem::Compare(const CFileListFile&, int, int) const { return 0; }
CString CCatalogueItem::GetItemName() const { return m_name; }
CString CCatalogueItem::GetSortName() const { return m_name; }
// The cast is unchecked, so the caller must pass a file that really is a CCatalogueItem.
const CCatalogueItem& CCatalogueItem::FromFile(const CFileListFile& f) { return static_cast<const CCatalogueItem&>(f); }
void CCatalogueItem::CountInsertion(CFileListInternal&) const {}
namespace catalogue {
ULONGLONG GetU64(const BYTE*) { return 0; }
DWORD GetU32(const BYTE*) { return 0; }
void PutU64(BYTE*, ULONGLONG) {}
void PutU32(BYTE*, DWORD) {}
}  // namespace catalogue
