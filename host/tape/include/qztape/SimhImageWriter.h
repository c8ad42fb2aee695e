// Writes a SIMH tape image: records, tape marks, gaps, bad records and the
// end-of-medium marker, in the layout the SIMH index reads.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "mfc/WinTypes.h"

class CSimhImageWriter {
public:
    // The longest record the layout can frame.
    static constexpr DWORD kMaxRecordLength = 0x7FFFFFFF;

    CSimhImageWriter() = default;
    CSimhImageWriter(const CSimhImageWriter&) = delete;
    CSimhImageWriter& operator=(const CSimhImageWriter&) = delete;
    ~CSimhImageWriter();

    // Creates (or empties) the image file. Each call answers false on failure, and
    // GetError tells the errno value (EINVAL for a record that is too long).
    bool Create(const std::string& path);
    // A data record of any length from 1 to kMaxRecordLength; an odd one is padded.
    bool WriteRecord(const void* data, std::size_t length);
    // A record marked bad: framed like a record, with the high bit in its lengths.
    bool WriteBadRecord(const void* data, std::size_t length);
    bool WriteTapeMark();
    bool WriteEraseGap();
    // A half gap and the erase gap it leads into: the marker is read as two bytes
    // that shift the following gap by half a word.
    bool WriteHalfGap();
    bool WriteEndOfMedium();
    // Flushes and closes the file.
    bool Close();

    int GetError() const { return m_error; }
    ULONGLONG GetBytesWritten() const { return m_written; }

private:
    bool WriteFramed(DWORD word, const void* data, std::size_t length);
    bool WriteWord(DWORD word);
    bool WriteBytes(const void* data, std::size_t length);
    bool Fail(int error);

    std::FILE* m_file = nullptr;
    int m_error = 0;
    ULONGLONG m_written = 0;
};
