// Basic value types, error numbers and code-page numbers that the archive service
// and its plug-ins are written against. Only what the code base uses is here.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;

// 100-nanosecond intervals since 1601-01-01 UTC, split in two 32-bit halves.
struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};

inline ULONGLONG FileTimeToU64(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

inline FILETIME U64ToFileTime(ULONGLONG v)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(v);
    ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
    return ft;
}

// The current time as FILETIME.
void GetSystemTimeAsFileTime(FILETIME* out);

// 1970-01-01 00:00:00 UTC as a FILETIME, and FILETIME units in a second.
inline constexpr ULONGLONG kUnixEpochFileTime = 116444736000000000ULL;
inline constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000ULL;

// Seconds since 1970 (negative before) as a FILETIME. Times outside what a FILETIME
// holds saturate: before 1601 gives 0, beyond its end all ones.
ULONGLONG UnixTimeToFileTime(LONGLONG seconds);
// A FILETIME as whole seconds since 1970 (negative before, rounded down) and the
// 100 ns units past that second (0 to 9999999).
void FileTimeToUnixTime(ULONGLONG fileTime, LONGLONG& seconds, ULONG& ticks);

// Windows error numbers that cross interfaces (Tallyset answers and throws them, the
// service turns them into OS-error statuses).
enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_OUTOFMEMORY = 14,
    ERROR_WRITE_PROTECT = 19,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_HANDLE_EOF = 38,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_DISK_FULL = 112,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_BUSY = 170,
    ERROR_ALREADY_EXISTS = 183,
    ERROR_DIRECTORY = 267,
    ERROR_DELETE_PENDING = 303,
    ERROR_DIRECTORY_NOT_SUPPORTED = 336,
    ERROR_OPERATION_ABORTED = 995,
    ERROR_IO_DEVICE = 1117,
    ERROR_NOT_FOUND = 1168,
    ERROR_FILE_CORRUPT = 1392,
    ERROR_DATABASE_FAILURE = 4313,
};

// HRESULT values used by the exceptions of the string and catalogue classes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

// Code-page numbers. Every code page converts as UTF-8 here, with the lossless
// fallback of the conversion functions for bytes that are not UTF-8.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_UTF7 = 65000;
inline constexpr UINT CP_UTF8 = 65001;
