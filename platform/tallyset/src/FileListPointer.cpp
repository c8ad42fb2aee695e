// Stub: replaced by the real implementation.
#include "tallyset/FileList.h"

struct CFileListPointer::Representation {};
CFileListPointer::CFileListPointer(CFileListInternal&, CFileListPage*, DWORD) {}
CFileListPointer::~CFileListPointer() = default;
CFileListFile* CFileListPointer::Get() const { throw DWORD(ERROR_FILE_CORRUPT); }
void CFileListPointer::SetChanged() {}
void CFileListPointer::Release() { m_rep.reset(); }
