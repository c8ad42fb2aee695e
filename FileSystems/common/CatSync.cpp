// Stub: replaced by the real implementation.
#include "CatSync.h"

// Sync item with the fixed name "Sync", so two of them cannot be told apart by name, nor by their
// numbers, which read back as 0.
CCatSync::CCatSync(ULONGLONG, ULONGLONG, DWORD) : CCatalogueItem(CString(u"Sync")) {}
BYTE CCatSync::GetObjectType(bool) const { return 4; }
DWORD CCatSync::GetSaveDataSize() const { return 8; }
void CCatSync::PostInsert(CFileListInternal&, CFileListNodePointer node, int) { node.Release(); }
ULONGLONG CCatSync::GetStartBlock() const { return 0; }
void CCatSync::SetStartBlock(ULONGLONG) {}
DWORD CCatSync::GetPrimaryKey() const { return 0; }
ULONGLONG CCatSync::GetByteCount() const { return 0; }
DWORD CCatSync::GetSequenceNumber() const { return 0; }
