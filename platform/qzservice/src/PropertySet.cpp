/*
 * Converts between strings and the fixed character arrays of properties, and answers for a set
 * without properties: counting gives zero, while GetProperty and UpdateProperty fail with
 * kCodeNoProperty and the name asked for, empty when the pointer is null.
 */
#include "qzservice/PropertySet.h"

#include <algorithm>

static const char kSourceUnit[] = "PropertySet";

CString PropertyName(const char16_t (&name)[64])
{
    int n = 0;
    // The limit matters: a name of 64 characters fills the array and has no terminating zero.
    while (n < 64 && name[n] != 0)
        ++n;
    return CString(name, n);
}

void SetPropertyName(char16_t (&name)[64], const CString& text)
{
    std::fill(std::begin(name), std::end(name), u'\0');
    const int n = std::min(text.GetLength(), 64);
    for (int i = 0; i < n; ++i)
        name[i] = text[i];
}

// The service's own property set has no properties.
CStatus CPropertySet::CountProperties(_QZ_COUNT_PROPERTIES* count)
{
    if (count)
        count->count = 0;
    return CStatus();
}

CStatus CPropertySet::EnumerateProperties(_QZ_PROPERTY*, DWORD&, _QZ_PROPERTY*&)
{
    return CStatus();
}

CStatus CPropertySet::GetProperty(_QZ_PROPERTY* property, _QZ_PROPERTY_VALUE*)
{
    return CErrorGenMessage(QZ_SITE, qz::kCodeNoProperty, property ? PropertyName(property->name) : CString());
}

CStatus CPropertySet::UpdateProperty(_QZ_PROPERTY_VALUE* value, bool)
{
    return CErrorGenMessage(QZ_SITE, qz::kCodeNoProperty, value ? PropertyName(value->name) : CString());
}

CStatus CPropertySet::GetPropertyValue(const CString& text, _QZ_PROPERTY_VALUE* value)
{
    if (!value)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    value->hasText = 1;
    std::fill(std::begin(value->text), std::end(value->text), u'\0');
    // Text beyond 1023 characters is cut. The zeros filled in above end shorter text, which is
    // read back as a zero-terminated string.
    const int n = std::min(text.GetLength(), 1023);
    for (int i = 0; i < n; ++i)
        value->text[i] = text[i];
    return CStatus();
}

ATL::CComVariant CPropertySet::GetPropertyValue(const _QZ_PROPERTY_VALUE* value)
{
    // No text gives an empty variant, unlike an empty string, which comes back as a string.
    if (!value || !value->hasText)
        return ATL::CComVariant();
    return ATL::CComVariant(CString(value->text));
}

CStatus CPropertySet::UpdatePropertyValue(CString& text, const _QZ_PROPERTY_VALUE* value)
{
    // text keeps its old value when this fails.
    if (!value || !value->hasText)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    text = CString(value->text);
    return CStatus();
}
