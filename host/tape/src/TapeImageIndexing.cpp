#include "qztape/TapeImageIndexing.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Serves the length words from a window of the image. A record's trailing word and the
// next record's leading word lie side by side, so a small window read there serves both
// (and the marks and gaps that follow): a tape of long records costs one small read a
// record, its data seeked over. Where the words come close together (short records),
// a word just past the window brings a large window instead, so that such a tape
// costs one read per window.
class CWordWindow {
public:
    explicit CWordWindow(CImageFile& file) : m_file(file) {}

    // The caller makes sure the word lies inside the image.
    int Read(ULONGLONG offset, DWORD& word)
    {
        if (offset < m_start || offset - m_start + 4 > m_length) {
            const ULONGLONG end = m_start + m_length;
            const bool near = m_length > 0 && offset >= end && offset - end < kSmallWindow;
            const std::size_t window = near ? kLargeWindow : kSmallWindow;
            const std::size_t want = static_cast<std::size_t>(std::min<ULONGLONG>(window, m_file.GetSize() - offset));
            m_length = 0;
            if (const int error = m_file.ReadAt(offset, m_bytes, want))
                return error;
            m_start = offset;
            m_length = want;
        }
        const BYTE* p = m_bytes + (offset - m_start);
        word = static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
               static_cast<DWORD>(p[3]) << 24;
        return 0;
    }

private:
    static constexpr std::size_t kSmallWindow = 512;
    static constexpr std::size_t kLargeWindow = std::size_t{1} << 20;

    CImageFile& m_file;
    std::vector<BYTE> m_storage = std::vector<BYTE>(kLargeWindow);
    BYTE* m_bytes = m_storage.data();
    ULONGLONG m_start = 0;
    std::size_t m_length = 0;
};

}  // namespace

int IndexSimhImage(CImageFile& file, CTapeRecordIndex& index)
{
    const ULONGLONG size = file.GetSize();
    CWordWindow words(file);
    ULONGLONG at = 0;
    for (;;) {
        if (at == size) {
            index.Finish(TapeEnd::EndOfFile, at);
            return 0;
        }
        if (size - at < 4) {
            index.Finish(TapeEnd::RecordPastEnd, at);
            return 0;
        }
        DWORD word = 0;
        if (const int error = words.Read(at, word))
            return error;

        bool added = true;
        ULONGLONG step = 0;
        switch (word) {
        case simh::kEndOfMedium:
            index.Finish(TapeEnd::EndOfMedium, at);
            return 0;
        case simh::kTapeMark:
            added = index.Append(TapeRecordKind::Mark, at, 0, 4);
            step = 4;
            break;
        case simh::kEraseGap:
            added = index.AppendGap(at, false);
            step = 4;
            break;
        case simh::kHalfGap:
            added = index.AppendGap(at, true);
            step = 2;
            break;
        default: {
            const DWORD length = word & simh::kLengthMask;
            const ULONGLONG padded = length + (length & 1u);
            // The framed length stays below 2^32 + 8: nothing here overflows.
            if (size - at < padded + 8) {
                index.Finish(TapeEnd::RecordPastEnd, at);
                return 0;
            }
            DWORD trailing = 0;
            if (const int error = words.Read(at + 4 + padded, trailing))
                return error;
            if (trailing != word) {
                index.Finish(TapeEnd::LengthMismatch, at);
                return 0;
            }
            const TapeRecordKind kind = (word & simh::kBadFlag) ? TapeRecordKind::Bad : TapeRecordKind::Data;
            added = index.Append(kind, at + 4, length, static_cast<DWORD>(padded + 8));
            step = padded + 8;
            break;
        }
        }
        if (!added) {
            index.Finish(TapeEnd::TooManyEntries, at);
            return 0;
        }
        at += step;
    }
}

void IndexPlainImage(ULONGLONG size, DWORD blockSize, CTapeRecordIndex& index)
{
    if (blockSize == 0) {
        index.Finish(TapeEnd::EndOfFile, 0);
        return;
    }
    const ULONGLONG full = size / blockSize;
    const DWORD rest = static_cast<DWORD>(size % blockSize);
    index.Append(TapeRecordKind::Data, 0, blockSize, blockSize, full);
    if (rest > 0)
        index.Append(TapeRecordKind::Data, full * blockSize, rest, blockSize);
    index.Finish(TapeEnd::EndOfFile, size);
}
