// Stub: replaced by the real implementation.
#include "CatArchive.h"

// Archive item that keeps nothing but its name, held by the base class. The setters drop their
// arguments, so a start block, key or segment size that is set still reads back as 0.
CCatArchive::CCatArchive(ULONGLONG, const CString& name, ULONGLONG, ULONGLONG, ULONGLONG) : CCatalogueItem(name) {}
// Accepts any type byte, also those that differ from the 0 GetObjectType answers.
bool CCatArchive::AcceptObjectType(BYTE) { return true; }
BYTE CCatArchive::GetObjectType(bool) const { return 0; }
DWORD CCatArchive::GetSaveDataSize() const { return 36; }
// Lets go of the node pointer it was handed by value; the list and the index play no part.
void CCatArchive::PostInsert(CFileListInternal&, CFileListNodePointer node, int) { node.Release(); }
ULONGLONG CCatArchive::GetStartBlock() const { return 0; }
void CCatArchive::SetStartBlock(ULONGLONG) {}
DWORD CCatArchive::GetTertiaryKey() const { return 0; }
DWORD CCatArchive::GetPrimaryKey() const { return 0; }
DWORD CCatArchive::GetSecondaryKey() const { return 0; }
ULONGLONG CCatArchive::GetSize() const { return 0; }
ULONGLONG CCatArchive::GetSegmentSize() const { return 0; }
DWORD CCatArchive::GetPartNumber() const { return 0; }
DWORD CCatArchive::GetVersion() const { return 0; }
ULONGLONG CCatArchive::GetModificationTime() const { return 0; }
ULONGLONG CCatArchive::GetSecondTime() const { return 0; }
void CCatArchive::SetKeys(DWORD, DWORD, DWORD) {}
void CCatArchive::SetSegmentSize(ULONGLONG) {}
void CCatArchive::SetSecondTime(ULONGLONG) {}
ULONGLONG CCatArchive::PartBytes(ULONGLONG, ULONGLONG, DWORD) { return 0; }
ULONGLONG CCatArchive::GetPartBytes() const { return 0; }
