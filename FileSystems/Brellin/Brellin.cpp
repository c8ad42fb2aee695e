// The raw-tape plug-in's export: registers CRawTapeFileSystem under "RawTape". The
// names it registers with are the file system's (RawTapeFileSystem.cpp).

#include "RawTapeFileSystem.h"

static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;

extern "C" DWORD RegisterFactory0728()
{
    return RegisterFileSystemClass<CRawTapeFileSystem>(s_entry, CRawTapeFileSystem::TypeName());
}
