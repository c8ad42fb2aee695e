// Stub: replaced by the real implementation.
#include "CatExtent.h"

// Extent item that keeps only its name: numbers given to the constructor or to SetStartBlock are
// dropped and read back as 0.
CCatExtent::CCatExtent(ULONGLONG, const CString& name, DWORD, DWORD, DWORD, DWORD) : CCatalogueItem(name) {}
BYTE CCatExtent::GetObjectType(bool) const { return 9; }
void CCatExtent::PostInsert(CFileListInternal&, CFileListNodePointer node, int) { node.Release(); }
ULONGLONG CCatExtent::GetStartBlock() const { return 0; }
void CCatExtent::SetStartBlock(ULONGLONG) {}
DWORD CCatExtent::GetTertiaryKey() const { return 0; }
DWORD CCatExtent::GetPrimaryKey() const { return 0; }
DWORD CCatExtent::GetSecondaryKey() const { return 0; }
DWORD CCatExtent::GetBlockCount() const { return 0; }
// Answers 1, which leaves a product unchanged, unlike the 0 of GetBlockCount.
DWORD CCatExtent::GetMultiplier() const { return 1; }
