// A tape image opened for reading: positioned reads by 64-bit offset, and a count of
// the reads made so that callers can see how a transfer was split.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "mfc/WinTypes.h"

// The Windows error number that stands for an errno value of opening or reading.
DWORD WindowsErrorFromErrno(int error);

// What tells one image file from another and from itself when changed: a stored
// record index is taken for the image only when all of it is the same.
struct ImageFileKey {
    ULONGLONG device = 0;
    ULONGLONG inode = 0;
    ULONGLONG size = 0;
    LONGLONG mtimeSeconds = 0;
    LONGLONG mtimeNanoseconds = 0;

    bool operator==(const ImageFileKey&) const = default;
};

class CImageFile {
public:
    CImageFile() = default;
    CImageFile(const CImageFile&) = delete;
    CImageFile& operator=(const CImageFile&) = delete;
    ~CImageFile();

    // Opens the file read-only and takes its size. Answers 0 or an errno value.
    int Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    ULONGLONG GetSize() const { return m_size; }
    const ImageFileKey& GetKey() const { return m_key; }

    // Reads exactly count bytes at offset. Answers 0, an errno value, or ENODATA
    // when the file ends before count bytes (it shrank since it was opened).
    int ReadAt(ULONGLONG offset, void* buffer, std::size_t count);

    // The pread calls made so far.
    ULONGLONG GetReadCalls() const { return m_readCalls.load(std::memory_order_relaxed); }

private:
    int m_fd = -1;
    ULONGLONG m_size = 0;
    ImageFileKey m_key;
    std::atomic<ULONGLONG> m_readCalls{0};
};
