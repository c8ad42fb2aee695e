// Hand-made ustar header blocks and small helpers for the TAR header tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "TarFile.h"

namespace tartest {

using Block = std::array<BYTE, tar::kBlock>;

inline const CVolumeID& Volume()
{
    static const CVolumeID volume(CVolumeSetID(CSystemID(1), 9), 1238877600);
    return volume;
}

inline void PutText(BYTE* block, tar::Field field, std::string_view text)
{
    std::memset(block + field.offset, 0, field.size);
    std::memcpy(block + field.offset, text.data(), std::min(text.size(), field.size));
}

// An octal number as most writers store it: size - 1 zero-filled digits and a NUL.
inline void PutOctal(BYTE* block, tar::Field field, unsigned long long value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(field.size - 1), value);
    PutText(block, field, digits);
}

// The sum of the block with the checksum field counted as spaces.
inline long long HeaderSum(const BYTE* block, bool signedBytes)
{
    long long sum = 0;
    for (std::size_t i = 0; i < tar::kBlock; ++i) {
        const bool inChksum = i >= tar::kChksum.offset && i < tar::kChksum.offset + tar::kChksum.size;
        const BYTE c = inChksum ? BYTE(' ') : block[i];
        sum += signedBytes ? static_cast<signed char>(c) : c;
    }
    return sum;
}

// Writes the checksum the way GNU tar does: six digits, NUL, space.
inline void Seal(BYTE* block, bool signedBytes = false)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06llo", HeaderSum(block, signedBytes));
    std::memcpy(block + tar::kChksum.offset, digits, 6);
    block[tar::kChksum.offset + 6] = 0;
    block[tar::kChksum.offset + 7] = ' ';
}

// A sealed POSIX ustar header.
inline Block UstarHeader(std::string_view name, char typeflag = '0', unsigned long long size = 0,
                         unsigned long long mtime = 1700000000)
{
    Block b{};
    PutText(b.data(), tar::kName, name);
    PutOctal(b.data(), tar::kMode, 0644);
    PutOctal(b.data(), tar::kUid, 1000);
    PutOctal(b.data(), tar::kGid, 1000);
    PutOctal(b.data(), tar::kSize, size);
    PutOctal(b.data(), tar::kMtime, mtime);
    b[tar::kTypeflag.offset] = static_cast<BYTE>(typeflag);
    std::memcpy(b.data() + tar::kMagic.offset, "ustar\0" "00", 8);
    PutText(b.data(), tar::kUname, "user");
    PutText(b.data(), tar::kGname, "group");
    Seal(b.data());
    return b;
}

// A header class with the name rule of no plug-in, to reach CTarFile's own answers.
class PlainTarFile : public CTarFile {
public:
    bool StoreName(CStringA) override { return false; }
};

// Puts raw pax data into the object as the analysis walk does.
inline void LoadPax(CTarFile& header, std::string_view data)
{
    ASSERT_TRUE(header.SetPaxData(data.data(), data.size()).IsSuccess());
}

// One pax record: its length (which counts its own digits), a space, key=value and
// a newline.
inline std::string PaxRecord(std::string_view key, std::string_view value)
{
    const std::size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length)
        length = std::to_string(length).size() + body;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// A pax record of exactly `length` bytes whose value is filled with 'v'.
inline std::string PaxRecordOfLength(std::string_view key, std::size_t length)
{
    const std::string digits = std::to_string(length);
    const std::size_t value = length - digits.size() - key.size() - 3;  // " ", "=", "\n"
    return digits + " " + std::string(key) + "=" + std::string(value, 'v') + "\n";
}

inline DWORD CodeOf(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

// The error's text arguments, for comparison with u"..." lists.
inline std::vector<std::u16string> TextsOf(const CStatus& status)
{
    std::vector<std::u16string> texts;
    if (status.GetError())
        for (const CString& t : status.GetError()->texts)
            texts.push_back(t.str());
    return texts;
}

}  // namespace tartest
