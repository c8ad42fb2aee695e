#include "Registration.h"

#include <cstring>

#include "qzservice/Status.h"

void RegisterTraceName(CSystem* system, CTraceLoggable& trace, bool& registered)
{
    if (registered || !system)
        return;
    registered = true;  // set first: a failed registration is never tried again
    CStatus status;
    system->RegisterTrace(status, CSet<CTraceLoggable, 0>::pointer(&trace), "System", 256);
    CEventLog::LogStatus(status);
}

namespace qzfs {

namespace {

// A bounded copy of a wide name into a 64-unit field: fails (ERANGE) when the name
// and its terminator do not fit, leaving the field as it was.
DWORD CopyName(BYTE* field, const CString& name)
{
    if (static_cast<std::size_t>(name.GetLength()) + 1 > DescriptionLayout::kNameUnits)
        return 34;  // ERANGE
    std::memcpy(field, name.GetString(), (name.GetLength() + 1) * sizeof(char16_t));
    return 0;
}

}  // namespace

CStatus DescribeFileSystem(BYTE* record, const CString& typeName, const CString& displayName, DWORD mediumType,
                           DWORD enabled, DWORD slot11, const char* unit)
{
    const CSourceSite site{unit, __LINE__};
    void* key = nullptr;
    if (auto* factory = CFactory<CArchiveFileSystem>::Factory)
        if (auto* entry = factory->FindByName(typeName))
            key = entry->m_key;
    std::memcpy(record + DescriptionLayout::kKey, &key, sizeof key);
    if (DWORD error = CopyName(record + DescriptionLayout::kTypeName, typeName))
        return CErrorNumber::OsError(site, error);
    if (DWORD error = CopyName(record + DescriptionLayout::kDisplayName, displayName))
        return CErrorNumber::OsError(site, error);
    std::memcpy(record + DescriptionLayout::kMediumType, &mediumType, 4);
    std::memcpy(record + DescriptionLayout::kEnabled, &enabled, 4);
    std::memcpy(record + DescriptionLayout::kSlot11, &slot11, 4);
    if (DWORD error = CopyName(record + DescriptionLayout::kZero, CString(u"0")))
        return CErrorNumber::OsError(site, error);
    return CStatus();
}

}  // namespace qzfs
