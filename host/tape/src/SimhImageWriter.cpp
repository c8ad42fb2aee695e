/*
 * Writes a SIMH tape image item by item: a record goes out between two copies of its length word,
 * while tape marks, erase gaps and the end of medium are single marker words. All output passes
 * through WriteBytes, which counts the bytes written and leaves an error number in m_error on
 * failure. Create must succeed first, and Close reports write errors that the buffer had held
 * back.
 */
#include "qztape/SimhImageWriter.h"

#include <cerrno>

#include "qztape/TapeImageIndexing.h"

CSimhImageWriter::~CSimhImageWriter()
{
    if (m_file)
        std::fclose(m_file);
}

bool CSimhImageWriter::Create(const std::string& path)
{
    if (m_file)
        std::fclose(m_file);
    m_error = 0;
    m_written = 0;
    m_file = std::fopen(path.c_str(), "wb");
    if (!m_file)
        return Fail(errno);
    std::setvbuf(m_file, nullptr, _IOFBF, std::size_t{1} << 20);
    return true;
}

bool CSimhImageWriter::WriteRecord(const void* data, std::size_t length)
{
    // Length zero is refused because its length word would read as a tape mark.
    if (length == 0 || length > kMaxRecordLength)
        return Fail(EINVAL);
    return WriteFramed(static_cast<DWORD>(length), data, length);
}

bool CSimhImageWriter::WriteBadRecord(const void* data, std::size_t length)
{
    if (length > kMaxRecordLength)
        return Fail(EINVAL);
    return WriteFramed(static_cast<DWORD>(length) | simh::kBadFlag, data, length);
}

bool CSimhImageWriter::WriteTapeMark()
{
    return WriteWord(simh::kTapeMark);
}

bool CSimhImageWriter::WriteEraseGap()
{
    return WriteWord(simh::kEraseGap);
}

bool CSimhImageWriter::WriteHalfGap()
{
    // Read with the first half of the erase gap, these two bytes form the half-gap word; a reader
    // steps two bytes and meets the full gap.
    static const BYTE kHalf[2] = {0xFF, 0xFF};
    return WriteBytes(kHalf, sizeof kHalf) && WriteWord(simh::kEraseGap);
}

bool CSimhImageWriter::WriteEndOfMedium()
{
    return WriteWord(simh::kEndOfMedium);
}

bool CSimhImageWriter::Close()
{
    if (!m_file)
        return Fail(EBADF);
    const bool flushed = std::fflush(m_file) == 0;
    // Saved now, since fclose may overwrite errno.
    const int flushError = errno;
    const bool closed = std::fclose(m_file) == 0;
    m_file = nullptr;
    if (!flushed)
        return Fail(flushError);
    return closed || Fail(errno);
}

bool CSimhImageWriter::WriteFramed(DWORD word, const void* data, std::size_t length)
{
    static const BYTE kPad = 0;
    // The pad byte is not in the length word: 5 bytes of data take 4 + 5 + 1 + 4 = 14.
    return WriteWord(word) && WriteBytes(data, length) && ((length & 1) == 0 || WriteBytes(&kPad, 1)) &&
           WriteWord(word);
}

bool CSimhImageWriter::WriteWord(DWORD word)
{
    const BYTE bytes[4] = {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8), static_cast<BYTE>(word >> 16),
                           static_cast<BYTE>(word >> 24)};
    return WriteBytes(bytes, sizeof bytes);
}

bool CSimhImageWriter::WriteBytes(const void* data, std::size_t length)
{
    if (!m_file)
        return Fail(m_error ? m_error : EBADF);
    if (length > 0 && std::fwrite(data, 1, length, m_file) != length)
        return Fail(errno ? errno : EIO);
    m_written += length;
    return true;
}

bool CSimhImageWriter::Fail(int error)
{
    m_error = error;
    return false;
}
