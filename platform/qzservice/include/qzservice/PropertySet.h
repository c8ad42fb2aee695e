// Properties of an object that users read and set, and the UI object that saves them.
#pragma once

#include <cstddef>
#include <cstring>

#include "mfc/CString.h"
#include "qzservice/Status.h"

// One property as a record of 152 bytes; records lie one after another in a
// caller's buffer.
struct _QZ_PROPERTY {
    DWORD kind;              // 0
    DWORD reserved4;         // 4
    ULONGLONG value;         // 8
    DWORD value32;           // 16
    BYTE flag;               // 20
    BYTE reserved21;         // 21
    char16_t name[64];       // 22: ended by a zero unit when shorter
    WORD reserved150;        // 150
};
static_assert(sizeof(_QZ_PROPERTY) == 152);
static_assert(offsetof(_QZ_PROPERTY, name) == 22);

// A property's value: the same head as _QZ_PROPERTY, then the value itself.
struct _QZ_PROPERTY_VALUE {
    DWORD kind;              // 0; kind 8 carries no name
    DWORD reserved4;
    ULONGLONG value;
    DWORD value32;
    BYTE flag;
    BYTE reserved21;
    char16_t name[64];       // 22
    WORD reserved150;
    BYTE hasText;            // the value is a text (else empty)
    char16_t text[1024];     // zero-terminated
};
static_assert(offsetof(_QZ_PROPERTY_VALUE, name) == 22);

struct _QZ_COUNT_PROPERTIES {
    DWORD count;
};

// The name held at offset 22 of a record: units up to the first zero, at most 64.
CString PropertyName(const char16_t (&name)[64]);
void SetPropertyName(char16_t (&name)[64], const CString& text);

namespace ATL {
// A property value as a variant: empty, or a text.
class CComVariant {
public:
    CComVariant() = default;
    explicit CComVariant(const CString& text) : m_empty(false), m_text(text) {}
    bool IsEmpty() const { return m_empty; }
    const CString& GetText() const { return m_text; }

private:
    bool m_empty = true;
    CString m_text;
};
}  // namespace ATL

class CUIObject {
public:
    virtual ~CUIObject() = default;
    // Saves the object's state and tells the UI it changed.
    virtual CStatus SaveAndUpdateUI(DWORD flags) = 0;
};

class CPropertySet {
public:
    virtual CStatus CountProperties(_QZ_COUNT_PROPERTIES* count);                                           // 0
    virtual CStatus EnumerateProperties(_QZ_PROPERTY* records, DWORD& freeBytes, _QZ_PROPERTY*& cursor);   // 1
    virtual CStatus GetProperty(_QZ_PROPERTY* property, _QZ_PROPERTY_VALUE* value);                        // 2
    virtual CStatus UpdateProperty(_QZ_PROPERTY_VALUE* value, bool flag);                                  // 3

    // Fills a value record with a text.
    static CStatus GetPropertyValue(const CString& text, _QZ_PROPERTY_VALUE* value);
    // The value of a record as a variant.
    static ATL::CComVariant GetPropertyValue(const _QZ_PROPERTY_VALUE* value);
    // The text of a record's value.
    static CStatus UpdatePropertyValue(CString& text, const _QZ_PROPERTY_VALUE* value);

    CUIObject* m_pUIObject = nullptr;

protected:
    ~CPropertySet() = default;
};
