/*
 * Builds tape image files for the tests and reads them back through a drive. WriteSimh turns a
 * layout string into writer calls and fills its records from RecordData, so a test can compute the
 * expected bytes again from a record number and a length alone. The open helpers share one
 * function that reports a failed open and still returns its pointer, which callers must check
 * before use.
 */
#include "TapeTestImages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "qztape/TapeImage.h"

std::vector<BYTE> RecordData(ULONGLONG record, std::size_t length)
{
    std::vector<BYTE> data(length);
    // The i >> 8 term keeps 256-byte blocks apart, as i * 11 alone repeats every 256 bytes: in
    // record 0, byte 0 is 1 and byte 256 is 4. Record numbers that differ by 256 give equal bytes.
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<BYTE>(record * 37 + i * 11 + (i >> 8) * 3 + 1);
    return data;
}

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::vector<BYTE> ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector and no test failure.
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AppendBytes(const std::string& path, const std::vector<BYTE>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::vector<BYTE> LittleEndian(DWORD word)
{
    // Lowest byte first whatever the host's order: 0x7FFFFFF0 becomes F0 FF FF 7F.
    return {static_cast<BYTE>(word), static_cast<BYTE>(word >> 8), static_cast<BYTE>(word >> 16),
            static_cast<BYTE>(word >> 24)};
}

void WriteSimh(const std::string& path, const std::string& layout)
{
    CSimhImageWriter writer;
    ASSERT_TRUE(writer.Create(path));
    std::istringstream words(layout);
    std::string word;
    // Counts data records, bad records and marks, but not gaps or the end marker, so it matches
    // the index's numbering.
    ULONGLONG record = 0;
    while (words >> word) {
        // Stays false for an unknown word, which then fails the assertion below.
        bool ok = false;
        if (word == "M") {
            ok = writer.WriteTapeMark();
            ++record;
        } else if (word == "E") {
            ok = writer.WriteEraseGap();
        } else if (word == "H") {
            ok = writer.WriteHalfGap();
        } else if (word == "EOM") {
            ok = writer.WriteEndOfMedium();
        } else if (word[0] == 'D' || word[0] == 'B') {
            const std::size_t times = word.find('x');
            // For D512x300 the x is at 4, giving "512" and "300". Without an x, times - 1 is still
            // huge and substr stops at the end of the word.
            const auto length = static_cast<std::size_t>(std::stoul(word.substr(1, times - 1)));
            const unsigned long repeat = times == std::string::npos ? 1 : std::stoul(word.substr(times + 1));
            ok = true;
            for (unsigned long i = 0; i < repeat && ok; ++i, ++record) {
                const std::vector<BYTE> data = RecordData(record, length);
                ok = word[0] == 'D' ? writer.WriteRecord(data.data(), length) : writer.WriteBadRecord(data.data(), length);
            }
        }
        ASSERT_TRUE(ok) << "layout word " << word;
    }
    ASSERT_TRUE(writer.Close());
}

namespace {

std::shared_ptr<CImageTapeDrive> Open(const std::string& path, TapeImageKind kind, DWORD blockSize)
{
    CStatus status;
    auto drive = std::dynamic_pointer_cast<CImageTapeDrive>(OpenTapeImage(path, kind, blockSize, status));
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(drive && status.IsSuccess()) << path;
    return drive;
}

}  // namespace

std::shared_ptr<CImageTapeDrive> OpenSimh(const std::string& path)
{
    return Open(path, TapeImageKind::Simh, kDefaultPlainBlockSize);
}

std::shared_ptr<CImageTapeDrive> OpenPlain(const std::string& path, DWORD blockSize)
{
    return Open(path, TapeImageKind::Plain, blockSize);
}

DWORD CodeOf(const CStatus& status)
{
    return status.GetInternalErrorCode();
}

ReadOutcome ReadTape(CTapeDrive& drive, ULONGLONG position, ULONGLONG count)
{
    ReadOutcome outcome;
    // Pieces are appended in the order they arrive, and those received before an error are kept
    // beside its code.
    const CStatus status = drive.Read(
        position, count,
        [&](const BYTE* data, std::size_t n) {
            outcome.data.insert(outcome.data.end(), data, data + n);
            return CStatus();
        },
        outcome.delivered);
    outcome.code = CodeOf(status);
    return outcome;
}
