// Stub: replaced by the real implementation.
#include "CatSearch.h"

// Search item that keeps only its path; the constructor's flag and numbers have no effect on its
// answers.
CCatSearch::CCatSearch(const CString& path, DWORD, DWORD, DWORD, ULONGLONG, bool) : CCatalogueItem(path) {}
BYTE CCatSearch::GetObjectType(bool) const { return 10; }
ULONGLONG CCatSearch::GetStartBlock() const { return 0; }
void CCatSearch::SetStartBlock(ULONGLONG) {}
DWORD CCatSearch::GetTertiaryKey() const { return 0; }
DWORD CCatSearch::GetPrimaryKey() const { return 0; }
DWORD CCatSearch::GetSecondaryKey() const { return 0; }
ULONGLONG CCatSearch::GetCompareLength() const { return kWholePath; }
// Stays true even when the constructor was given false.
bool CCatSearch::IsCaseSensitive() const { return true; }
