// Identifiers of systems, volume sets and volumes.
//
// A volume ID is (system, volume-set kind, number). Its text form is the three
// numbers in decimal joined by dots, for example 1.9.1238877600; FromString reads
// that form back.
#pragma once

#include <compare>

#include "mfc/CString.h"
#include "mfc/WinTypes.h"

class CStatus;

class CSystemID {
public:
    CSystemID();  // the local system
    explicit CSystemID(DWORD value) : m_value(value) {}
    DWORD GetValue() const { return m_value; }
    auto operator<=>(const CSystemID&) const = default;

private:
    DWORD m_value;
};

class CVolumeSetID {
public:
    CVolumeSetID() : m_system(0), m_kind(0) {}
    CVolumeSetID(const CSystemID& system, DWORD kind) : m_system(system), m_kind(kind) {}
    const CSystemID& GetSystemID() const { return m_system; }
    DWORD GetKind() const { return m_kind; }
    auto operator<=>(const CVolumeSetID&) const = default;

private:
    CSystemID m_system;
    DWORD m_kind;
};

class CVolumeID {
public:
    CVolumeID() = default;  // the cleared ID: every field 0
    CVolumeID(const CVolumeSetID& set, DWORD number) : m_set(set), m_number(number) {}
    CVolumeID(const CVolumeID&) = default;
    CVolumeID& operator=(const CVolumeID&) = default;
    virtual ~CVolumeID() = default;

    // slot 1: equality with another ID
    virtual bool IsEqual(const CVolumeID& other) const;
    // slot 2: the text form
    virtual CString ToString() const;

    // Reads the text form; a text that is not three numbers fails with 0xC0001393.
    CStatus FromString(const CString& text);

    const CVolumeSetID& GetVolumeSetID() const { return m_set; }
    DWORD GetNumber() const { return m_number; }
    // Set when the first field (the system) is not 0.
    bool IsSet() const { return m_set.GetSystemID().GetValue() != 0; }

    friend bool operator==(const CVolumeID& a, const CVolumeID& b) { return a.IsEqual(b); }
    friend bool operator<(const CVolumeID& a, const CVolumeID& b)
    {
        return a.m_set != b.m_set ? a.m_set < b.m_set : a.m_number < b.m_number;
    }

private:
    CVolumeSetID m_set;
    DWORD m_number = 0;
};
