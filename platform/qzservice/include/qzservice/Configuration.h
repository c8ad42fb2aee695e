// The service's configuration: named values in sections, read from an INI file.
//
//   [SECTION]
//   Key = value        ; comment
//
// Section and key names compare without regard to case.
#pragma once

#include <map>
#include <string>

#include "mfc/CString.h"
#include "qzservice/Status.h"

class CConfiguration {
public:
    CConfiguration() = default;

    // Reads the file; a missing file is an empty configuration when optional.
    CStatus LoadFile(const std::string& path, bool optional);
    void SetValue(const CString& section, const CString& key, const CString& value);

    // Answer true and set the value when the key is present (and, for numbers,
    // holds a decimal or 0x-prefixed number); otherwise the value keeps its default.
    bool GetValue(const CString& section, const CString& key, CString& value) const;
    bool GetValue(const CString& section, const CString& key, DWORD& value) const;
    // A number with a default: a missing key gives the default and success; a value
    // that is not a number gives the default and a failure that names the key and
    // the value (0xC000139F).
    CStatus GetValue(const CString& section, const CString& key, DWORD& value, DWORD defaultValue) const;

private:
    static CString Key(const CString& section, const CString& key);
    std::map<CString, CString> m_values;
};
