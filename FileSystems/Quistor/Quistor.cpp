// The AXF plug-in's export: the registration of its two classes.

#include "AXFFileSystem.h"

static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;
static CFactory<CArchiveFileSystem>::Instance* s_preEntry = nullptr;

// "AXF" first; when its entry cannot be made, "PRE-AXF" is not tried. A later call
// registers what is missing.
extern "C" DWORD RegisterFactory0728()
{
    const DWORD answer = RegisterFileSystemClass<CISO12034FileSystem>(s_entry, CISO12034FileSystem::TypeName());
    if (answer != 0)
        return answer;
    return RegisterFileSystemClass<CPreAXFFileSystem>(s_preEntry, CPreAXFFileSystem::TypeName());
}
