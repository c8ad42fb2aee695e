// The Active Circle plug-in: its registration.

#include "ActiveCircleFileSystem.h"

// Constructed when the library is loaded, in this order.
static const CString s_typeName(u"ActiveCircle");
static const CString s_displayName(u"Active Circle");
static CTraceName<CActiveCircleFileSystem>::Name s_traceName("LegacyFS");
static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;

const CString& CActiveCircleFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CActiveCircleFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CActiveCircleFileSystem>::Name& CActiveCircleFileSystem::TraceName()
{
    return s_traceName;
}

extern "C" DWORD RegisterFactory0728()
{
    return RegisterFileSystemClass<CActiveCircleFileSystem>(s_entry, s_typeName);
}
