// Stub: replaced by the real implementation.
#include "CatDirectory.h"

// Directory item that keeps only its path; the constructor's number and byte are dropped, so
// GetFileTime answers 0 for any directory.
CCatDirectory::CCatDirectory(const CString& path, ULONGLONG, BYTE) : CCatalogueItem(path) {}
bool CCatDirectory::AcceptObjectType(BYTE) { return true; }
BYTE CCatDirectory::GetObjectType(bool) const { return 5; }
void CCatDirectory::PostInsert(CFileListInternal&, CFileListNodePointer node, int) { node.Release(); }
ULONGLONG CCatDirectory::GetFileTime() const { return 0; }
