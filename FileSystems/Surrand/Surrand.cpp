// The Active Circle plug-in: its export, which registers the Active Circle file system.

#include "ActiveCircleFileSystem.h"

static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;

extern "C" DWORD RegisterFactory0728()
{
    return RegisterFileSystemClass<CActiveCircleFileSystem>(s_entry, CActiveCircleFileSystem::TypeName());
}
