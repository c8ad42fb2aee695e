// The raw-tape plug-in: its static objects and its registration.

#include "RawTapeFileSystem.h"
#include "mfc/SyncObjects.h"

// Constructed when the library is loaded, in this order.
static CCriticalSection s_dictionaryLock;
static const CString s_typeName(u"RawTape");
static const CString s_displayName(u"RawTape");
static CTraceName<CRawTapeFileSystem>::Name s_traceName("LegacyFS");
static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;

CCriticalSection& MXFDictionaryLock()
{
    return s_dictionaryLock;
}

const CString& CRawTapeFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CRawTapeFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CRawTapeFileSystem>::Name& CRawTapeFileSystem::TraceName()
{
    return s_traceName;
}

extern "C" DWORD RegisterFactory0728()
{
    return RegisterFileSystemClass<CRawTapeFileSystem>(s_entry, s_typeName);
}
