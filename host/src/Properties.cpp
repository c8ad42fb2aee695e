// Reading and setting a file-system property of a mounted tape.

#include "ServiceHost.h"

[[maybe_unused]] static const char kSourceUnit[] = "Properties";

namespace qzhost {

CStatus ServiceHost::GetProperty(MountedTape& tape, const CString& name, CString& value)
{
    _QZ_PROPERTY property{};
    SetPropertyName(property.name, name);
    auto record = std::make_unique<_QZ_PROPERTY_VALUE>();
    *record = _QZ_PROPERTY_VALUE{};
    // A property may be one of the values saved for the volume (such as "NextVolume").
    CStatus status = LoadFileSystem(tape);
    if (status.IsSuccess())
        status = tape.fileSystem->GetProperty(&property, record.get());
    // A file system answers only for the properties that have a value.
    if (status.GetInternalErrorCode() == qz::kCodeNoProperty)
        return CErrorGenMessage(QZ_SITE, qz::kCodePropertyNotSet, name);
    if (status.IsFailure())
        return status;
    value = record->hasText ? CString(record->text) : CString();
    return CStatus();
}

CStatus ServiceHost::ListProperties(MountedTape& tape, std::vector<std::pair<CString, CString>>& properties)
{
    CStatus status = LoadFileSystem(tape);
    if (status.IsFailure())
        return status;
    std::vector<_QZ_PROPERTY> records(64);
    DWORD freeBytes = static_cast<DWORD>(records.size() * sizeof(_QZ_PROPERTY));
    _QZ_PROPERTY* cursor = records.data();
    status = tape.fileSystem->EnumerateProperties(records.data(), freeBytes, cursor);
    if (status.IsFailure())
        return status;
    const auto count = static_cast<std::size_t>(cursor - records.data());
    for (std::size_t i = 0; i < count && i < records.size(); ++i) {
        const CString name = PropertyName(records[i].name);
        CString value;
        status = GetProperty(tape, name, value);
        if (status.IsFailure())
            return status;
        properties.emplace_back(name, value);
    }
    return CStatus();
}

CStatus ServiceHost::SetProperty(MountedTape& tape, const CString& name, const CString& value)
{
    // The change is saved with the volume's other values, so they are loaded first:
    // saving only what recognition knows would drop them.
    CStatus status = LoadFileSystem(tape);
    if (status.IsFailure())
        return status;
    auto record = std::make_unique<_QZ_PROPERTY_VALUE>();
    *record = _QZ_PROPERTY_VALUE{};
    SetPropertyName(record->name, name);
    if (!value.IsEmpty()) {
        status = CPropertySet::GetPropertyValue(value, record.get());
        if (status.IsFailure())
            return status;
    }
    return tape.fileSystem->UpdateProperty(record.get(), false);
}

}  // namespace qzhost
