// The generic TAR plug-in: its registration and its "NextVolume" property.

#include <cstring>

#include "GenericTarCodes.h"
#include "GenericTarFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "Pallock";

// Constructed when the library is loaded, in this order.
static const CString s_typeName(u"GenericTar");
static const CString s_displayName(u"Generic TAR");
static CTraceName<CGenericTarFileSystem>::Name s_traceName("GenericTAR");
static CFactory<CArchiveFileSystem>::Instance* s_entry = nullptr;

namespace {
const CString kNextVolume(u"NextVolume");
}  // namespace

// The accessors hand out references to this library's statics, so a caller must not keep one past
// the library's unloading.
const CString& CGenericTarFileSystem::TypeName()
{
    return s_typeName;
}

const CString& CGenericTarFileSystem::DisplayName()
{
    return s_displayName;
}

CTraceName<CGenericTarFileSystem>::Name& CGenericTarFileSystem::TraceName()
{
    return s_traceName;
}

extern "C" DWORD RegisterFactory0728()
{
    return RegisterFileSystemClass<CGenericTarFileSystem>(s_entry, s_typeName);
}

// Counts one property more than the base class while a next volume is set. EnumerateProperties
// appends its record on the same condition; change both together, or the count no longer matches
// the records listed.
CStatus CGenericTarFileSystem::CountProperties(_QZ_COUNT_PROPERTIES* count)
{
    CStatus status = CArchiveFileSystem::CountProperties(count);
    if (status.IsSuccess() && count && IsNextVolumeSet())
        ++count->count;
    return status;
}

CStatus CGenericTarFileSystem::EnumerateProperties(_QZ_PROPERTY* records, DWORD& freeBytes, _QZ_PROPERTY*& cursor)
{
    CStatus status = CArchiveFileSystem::EnumerateProperties(records, freeBytes, cursor);
    // A record that does not fit is left out, and the base class's status is returned as it is.
    if (status.IsFailure() || !IsNextVolumeSet() || freeBytes < sizeof(_QZ_PROPERTY) || !cursor)
        return status;
    cursor->kind = 2;
    // Both values come from the first record of the caller's buffer, or are 0 when no buffer is
    // given.
    cursor->value = records ? records->value : 0;
    cursor->value32 = records ? records->value32 : 0;
    cursor->flag = 0;
    SetPropertyName(cursor->name, kNextVolume);
    // Cursor and free bytes move together, so a later writer finds them in step.
    ++cursor;
    freeBytes -= sizeof(_QZ_PROPERTY);
    return status;
}

CStatus CGenericTarFileSystem::GetProperty(_QZ_PROPERTY* property, _QZ_PROPERTY_VALUE* value)
{
    // While no next volume is set, the name falls through to the base class, which decides the
    // answer.
    if (property && PropertyName(property->name).CompareNoCase(kNextVolume) == 0 && IsNextVolumeSet())
        return CPropertySet::GetPropertyValue(m_nextVolume.ToString(), value);
    return CArchiveFileSystem::GetProperty(property, value);
}

CStatus CGenericTarFileSystem::UpdateProperty(_QZ_PROPERTY_VALUE* value, bool flag)
{
    // A null value or one of kind 8 gets no name here and so goes to the base class.
    const CString name = value && value->kind != 8 ? PropertyName(value->name) : CString();
    if (name.CompareNoCase(kNextVolume) != 0)
        return CArchiveFileSystem::UpdateProperty(value, flag);

    // Taken before the change, to tell below whether there is anything to save.
    const CString before = m_nextVolume.ToString();
    CString after;
    const ATL::CComVariant variant = CPropertySet::GetPropertyValue(value);
    if (variant.IsEmpty()) {
        m_nextVolume = CVolumeID();
        after = m_nextVolume.ToString();
    } else {
        CString text;
        CStatus status = CPropertySet::UpdatePropertyValue(text, value);
        if (status.IsFailure())
            return status;
        // Parsed into a local, so that a refused text leaves m_nextVolume as it was.
        CVolumeID id;
        status = id.FromString(text);
        if (status.IsFailure())
            return status;
        // The next volume must be another volume the system knows.
        if (GetVolume() && id == GetVolume()->GetID())
            return CErrorGenFileSystem(QZ_SITE, pallock::kCodeContinuesOnItself, GetVolumeID());
        if (!m_pSystem->GetVolumeSet().Find(id))
            return CErrorGenMessage(QZ_SITE, qz::kCodeNotAVolume, text);
        m_nextVolume = id;
        after = id.ToString();
    }
    if (after.CompareNoCase(before) == 0 || !m_pUIObject)
        return CStatus();
    // Asked after the assignment, as the code passed on differs between a volume set and one
    // cleared.
    return m_pUIObject->SaveAndUpdateUI(IsNextVolumeSet() ? 0x9719C : 0x93194);
}
