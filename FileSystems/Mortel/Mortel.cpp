// The DIVA plug-in's registration: its one export.
//
// This unit is built into the library only (not into the plug-in's object library),
// so that tests can link the plug-in's classes beside another plug-in's export.

#include "DivaFileSystem.h"

static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;

extern "C" DWORD RegisterFactory0728()
{
    return RegisterFileSystemClass<CDivaFileSystem>(s_entry, CDivaFileSystem::TypeName());
}
