// The stored form of an item, a record:
//
//   byte 0        object-type byte (with its flags)
//   bytes 1-4     u32 number of UTF-16 units of the name
//   then          the name, two bytes a unit
//   then          the item's data block (GetSaveData, GetSaveDataSize bytes)
//
// Every number is little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

#include "tallyset/FileList.h"

static_assert(std::endian::native == std::endian::little, "records are written in the host's byte order");

namespace tallyset::record {

inline constexpr std::size_t kHeadBytes = 5;

inline DWORD ReadU32(const BYTE* p)
{
    DWORD v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void WriteU32(BYTE* p, DWORD v)
{
    std::memcpy(p, &v, sizeof v);
}

// Bytes of the record that Save writes for the item.
inline std::size_t SizeOf(const CFileListFile& item)
{
    return kHeadBytes + 2 * static_cast<std::size_t>(item.GetFileName().GetLength()) + item.GetSaveDataSize();
}

// A hash of a run of bytes, eight at a time (the records are short and hashed often).
inline ULONGLONG HashOf(const BYTE* p, std::size_t n)
{
    constexpr ULONGLONG kMultiplier = 0x9E3779B97F4A7C15ULL;
    ULONGLONG h = 0xCBF29CE484222325ULL ^ (n * kMultiplier);
    for (; n >= 8; p += 8, n -= 8) {
        ULONGLONG word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMultiplier;
        h ^= h >> 29;
    }
    ULONGLONG tail = 0;
    for (std::size_t i = 0; i < n; ++i)
        tail |= static_cast<ULONGLONG>(p[i]) << (8 * i);
    h = (h ^ tail) * kMultiplier;
    return h ^ (h >> 32);
}

}  // namespace tallyset::record
