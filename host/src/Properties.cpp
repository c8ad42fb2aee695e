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
    if (status.IsFailure())
        return status;
    value = record->hasText ? CString(record->text) : CString();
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
