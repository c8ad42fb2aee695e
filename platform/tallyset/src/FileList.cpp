// Stub: replaced by the real implementation.
#include "tallyset/FileList.h"

namespace tallyset {
struct ListState {};
struct NodeRef {};
}  // namespace tallyset

bool CFileListFile::Save(BYTE*) { return false; }
bool CFileListFile::Load(const BYTE*, std::size_t) { return false; }
void* CFileListFile::Allocate(std::size_t) { return nullptr; }
bool CFileListFile::SetObjectType(BYTE, BYTE*) { return false; }
ULONGLONG CFileListFile::Hash() const { return 0; }

CSyncObject& CFileListPage::DataLock() { static CCriticalSection cs; return cs; }
BYTE* CFileListPage::GetData(DWORD, bool) { return nullptr; }
void CFileListPage::Written() {}
CFileListFile* CFileListPage::CreateObject(DWORD) { throw DWORD(ERROR_FILE_CORRUPT); }

CFileListInternal::iterator::iterator(CFileListInternal&, int, int, const CFileListNodePointer&) {}
CFileListInternal::iterator& CFileListInternal::iterator::operator++() { return *this; }
CFileListInternal::iterator& CFileListInternal::iterator::operator--() { return *this; }
bool operator==(const CFileListInternal::iterator&, const CFileListInternal::iterator&) { return true; }
CFileListHashedOffset CFileListInternal::iterator::CheckOffset() const { throw DWORD(ERROR_INVALID_PARAMETER); }
CFileListPointer CFileListInternal::iterator::Pointer() const { throw DWORD(ERROR_INVALID_PARAMETER); }

CFileListInternal::CFileListInternal() = default;
CFileListInternal::~CFileListInternal() = default;
DWORD CFileListInternal::Open(const std::string&, CFileListAllocator, bool) { return ERROR_NOT_SUPPORTED; }
DWORD CFileListInternal::Close() { return 0; }
bool CFileListInternal::IsOpen() const { return false; }
const std::string& CFileListInternal::GetPath() const { static std::string s; return s; }
DWORD CFileListInternal::Commit() { return 0; }
ULONGLONG CFileListInternal::GetCount() const { return 0; }
DWORD CFileListInternal::GetUserHeader(void*, DWORD) { return ERROR_NOT_SUPPORTED; }
DWORD CFileListInternal::SetUserHeader(const void*, DWORD) { return ERROR_NOT_SUPPORTED; }
CSyncObject& CFileListInternal::HeaderLock() { static CCriticalSection cs; return cs; }
DWORD CFileListInternal::Append(CFileListFile&) { return ERROR_NOT_SUPPORTED; }
CFileListInternal::iterator CFileListInternal::begin(int) { return {}; }
CFileListInternal::iterator CFileListInternal::end(int) { return {}; }
CFileListInternal::iterator CFileListInternal::find(const CFileListFile&, int) { return {}; }
CFileListInternal::iterator CFileListInternal::lower_bound(const CFileListFile&, int) { return {}; }
CFileListPage* CFileListInternal::GetPage(DWORD) { return nullptr; }
void* CFileListInternal::CreatePointer(DWORD) { return nullptr; }
void CFileListInternal::EndQuery(int) {}
