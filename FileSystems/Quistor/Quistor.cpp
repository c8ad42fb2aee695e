// The AXF plug-in: its names and its registration.

#include "AXFFileSystem.h"

// Constructed when the library is loaded, in this order.
static const CString s_typeName(u"AXF");
static const CString s_displayName(u"AXF (ISO 12034)");
static CTraceName<CAXFFileSystem>::Name s_traceName("AXF");
static const CString s_preTypeName(u"PRE-AXF");
static const CString s_preDisplayName(u"Legacy AXF");
static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;
static CFactory<CArchiveFileSystem>::Instance* s_preEntry = nullptr;

const CString& CAXFFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CAXFFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CAXFFileSystem>::Name& CAXFFileSystem::TraceName()
{
    return s_traceName;
}

const CString& CISO12034FileSystem::TypeName()
{
    return s_typeName;
}

const CString& CISO12034FileSystem::DisplayName()
{
    return s_displayName;
}

const CString& CPreAXFFileSystem::TypeName()
{
    return s_preTypeName;
}

const CString& CPreAXFFileSystem::DisplayName()
{
    return s_preDisplayName;
}

// "AXF" first; when its entry cannot be made, "PRE-AXF" is not tried. A later call
// registers what is missing.
extern "C" DWORD RegisterFactory0728()
{
    const DWORD answer = RegisterFileSystemClass<CISO12034FileSystem>(s_entry, s_typeName);
    if (answer != 0)
        return answer;
    return RegisterFileSystemClass<CPreAXFFileSystem>(s_preEntry, s_preTypeName);
}
