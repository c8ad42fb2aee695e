// Stub: replaced by the real implementation.
#include "ParentDirectories.h"

void InsertParentDirectories(CFileListInternal&, const CString&, ULONGLONG, CFileListInternal::iterator, bool) {}
