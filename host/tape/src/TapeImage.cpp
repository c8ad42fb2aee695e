/*
 * Opens an image file as a tape drive by turning its bytes into a record index. The head of the
 * file is first checked for compression, then the kind is settled, by looking at the framing when
 * the caller leaves it open. A SIMH image takes its index from the index folder if a stored one
 * still matches, and is otherwise walked from start to end; a plain image is simply cut into equal
 * blocks. The file and the index are then handed over to the drive, and each failure returns null
 * with the reason in the status.
 */
#include "qztape/TapeImage.h"

#include <cstring>
#include <filesystem>

#include "mfc/CodePage.h"
#include "qztape/ImageTapeDrive.h"
#include "qztape/TapeImageIndexing.h"
#include "qztape/TapeIndexStore.h"

static const char kSourceUnit[] = "TapeImage";

namespace {

CString Wide(const std::string& text)
{
    return CString(mfc::BytesToWide(text).c_str());
}

DWORD WordAt(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// The compression whose magic number the image starts with, or null.
const char* CompressionOf(const BYTE* head, std::size_t count)
{
    struct Magic {
        const char* name;
        BYTE bytes[6];
        std::size_t length;
    };
    static const Magic magics[] = {
        {"gzip", {0x1F, 0x8B}, 2},
        {"bzip2", {'B', 'Z', 'h'}, 3},
        {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},
        {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4},
        {"lzip", {'L', 'Z', 'I', 'P'}, 4},
        {"compress", {0x1F, 0x9D}, 2},
    };
    for (const Magic& m : magics)
        if (count >= m.length && std::memcmp(head, m.bytes, m.length) == 0)
            return m.name;
    return nullptr;
}

// True when the block is a TAR header whose checksum is right: a tar whose first
// member's name begins with a compression's magic number is not a compressed file.
bool IsTarHeader(const BYTE* block)
{
    unsigned sum = 0;
    // The checksum field itself, bytes 148 to 155, counts as spaces, as the TAR format defines the
    // sum.
    for (int i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : block[i];
    int i = 148;
    while (i < 156 && block[i] == ' ')
        ++i;
    unsigned value = 0;
    int digits = 0;
    for (; i < 156 && block[i] >= '0' && block[i] <= '7'; ++i, ++digits)
        value = value * 8 + (block[i] - '0');
    // At least one digit is required, so a block with an empty checksum field is never taken for a
    // header.
    return digits > 0 && value == sum;
}

// True when the image begins as a SIMH image: tape marks (or gaps) up to a first
// record whose length words agree, or up to the end of medium or of the file.
bool LooksLikeSimh(CImageFile& file, int& error)
{
    const ULONGLONG size = file.GetSize();
    ULONGLONG at = 0;
    bool marks = false;
    // The limit keeps the look cheap on an image that starts with a long stretch of marks or gaps;
    // after 64 entries without a record the answer is no.
    for (int entry = 0; entry < 64; ++entry) {
        // Marks alone are enough, but an empty file or one with nothing but gaps is not.
        if (at == size)
            return marks;
        if (size - at < 4)
            return false;
        BYTE bytes[4];
        if ((error = file.ReadAt(at, bytes, 4)) != 0)
            return false;
        const DWORD word = WordAt(bytes);
        switch (word) {
        case simh::kEndOfMedium:
            return true;
        case simh::kTapeMark:
            marks = true;
            at += 4;
            continue;
        case simh::kEraseGap:
            at += 4;
            continue;
        case simh::kHalfGap:
            // Only two bytes, since the other two already belong to the word that follows.
            at += 2;
            continue;
        default:
            break;
        }
        // Data of odd length is padded to even. For a length of 5, padded is 6, the trailing word
        // lies 10 bytes after the leading one, and the record needs 14 bytes in all.
        const ULONGLONG padded = (word & simh::kLengthMask) + (word & 1u);
        if (size - at < padded + 8)
            return false;
        if ((error = file.ReadAt(at + 4 + padded, bytes, 4)) != 0)
            return false;
        return WordAt(bytes) == word;
    }
    return false;
}

// A kept index checked against the image where a look costs little: the length words
// around the first and the last data or bad record must frame them as the index says.
bool FramesAgree(CImageFile& file, const CTapeRecordIndex& index)
{
    const std::vector<TapeRecordRun>& runs = index.GetRuns();
    const TapeRecordRun* first = nullptr;
    const TapeRecordRun* last = nullptr;
    for (const TapeRecordRun& run : runs) {
        if (run.kind != TapeRecordKind::Data && run.kind != TapeRecordKind::Bad)
            continue;
        if (!first)
            first = &run;
        last = &run;
    }
    // With marks alone there are no length words to compare, so the index is accepted.
    if (!first)
        return true;
    // The offset is that of the data, so the leading word lies 4 bytes before it and the trailing
    // one after the data and its pad byte. The subtraction relies on CTapeRecordIndex::Assign
    // having refused data offsets below 4.
    auto framed = [&file](const TapeRecordRun& run, ULONGLONG offset) {
        const DWORD word = run.length | (run.kind == TapeRecordKind::Bad ? simh::kBadFlag : 0);
        BYTE before[4], after[4];
        return file.ReadAt(offset - 4, before, 4) == 0 && WordAt(before) == word &&
               file.ReadAt(offset + run.length + (run.length & 1u), after, 4) == 0 && WordAt(after) == word;
    };
    // The last record is found from its run: with 3 records of 512 bytes from offset 4 and a
    // stride of 520, it starts at 4 + 2 * 520 = 1044, and its words are read at 1040 and 1556.
    return framed(*first, first->offset) && framed(*last, last->offset + (last->count - 1) * last->stride);
}

CString SizeList(const std::vector<DWORD>& sizes)
{
    if (sizes.empty())
        return u"none";
    std::string text;
    for (DWORD s : sizes)
        text += (text.empty() ? "" : ", ") + std::to_string(s);
    return Wide(text);
}

}  // namespace

const std::vector<DWORD>& UsualBlockSizes()
{
    // Built once, on the first call. The order is a preference: the default size, then the powers
    // of two from 1 MiB down to 512.
    static const std::vector<DWORD> sizes = [] {
        std::vector<DWORD> s{kDefaultPlainBlockSize};
        for (DWORD size = 1u << 20; size >= 512; size /= 2)
            s.push_back(size);
        return s;
    }();
    return sizes;
}

std::vector<DWORD> UsualBlockSizesDividing(ULONGLONG size)
{
    // Keeps the order of preference, so the front is the best guess. Of the powers of two, 6144 is
    // divided by 2048, 1024 and 512; a size of zero is divided by them all.
    std::vector<DWORD> out;
    for (DWORD s : UsualBlockSizes())
        if (size % s == 0)
            out.push_back(s);
    return out;
}

std::shared_ptr<CTapeDrive> OpenTapeImage(const std::string& path, TapeImageKind kind, DWORD plainBlockSize,
                                          CStatus& status)
{
    TapeImageOptions options;
    options.kind = kind;
    options.plainBlockSize = plainBlockSize;
    return OpenTapeImage(path, options, status);
}

std::shared_ptr<CTapeDrive> OpenTapeImage(const std::string& path, const TapeImageOptions& options, CStatus& status)
{
    status.Reset();
    if (options.plainBlockSize > kMaxPlainBlockSize) {
        status = CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto file = std::make_unique<CImageFile>();
    if (const int error = file->Open(path)) {
        status = CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
        return nullptr;
    }

    BYTE head[512] = {};
    // A file shorter than the buffer is read only as far as it goes, and an empty one matches no
    // magic number.
    const auto headBytes = static_cast<std::size_t>(std::min<ULONGLONG>(sizeof head, file->GetSize()));
    if (const int error = file->ReadAt(0, head, headBytes)) {
        status = CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
        return nullptr;
    }
    const char* compression = CompressionOf(head, headBytes);
    // The TAR check needs a full 512-byte block; a shorter file that starts with a magic number
    // counts as compressed.
    if (compression && headBytes == sizeof head && IsTarHeader(head))
        compression = nullptr;
    if (compression) {
        status = CErrorGenMessage(QZ_SITE, qz::kCodeCompressedImage, Wide(path), Wide(compression));
        return nullptr;
    }
    TapeImageKind kind = options.kind;
    if (kind == TapeImageKind::Simh && options.simhMustBeFramed) {
        int error = 0;
        // A failed read says nothing about the framing, so it does not refuse the image here.
        if (!LooksLikeSimh(*file, error) && !error) {
            status = CErrorGenMessage(QZ_SITE, qz::kCodeNotSimhImage);
            return nullptr;
        }
    }
    if (kind == TapeImageKind::Auto) {
        int error = 0;
        kind = LooksLikeSimh(*file, error) ? TapeImageKind::Simh : TapeImageKind::Plain;
        // LooksLikeSimh also returns false when a read fails, so the error is looked at before the
        // choice of Plain is used.
        if (error) {
            status = CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
            return nullptr;
        }
    }

    CTapeRecordIndex index;
    // Stays zero for a SIMH image, whose records carry their own lengths.
    DWORD blockSize = 0;
    IndexSource source = IndexSource::Built;
    if (kind == TapeImageKind::Simh) {
        const std::string stored =
            options.indexFolder.empty() ? std::string() : StoredIndexPath(options.indexFolder, file->GetKey());
        // The order matters: FramesAgree reads at offsets taken from the index, which are known to
        // lie inside the image only once the load has succeeded.
        if (!stored.empty() && LoadStoredIndex(stored, file->GetKey(), index) && FramesAgree(*file, index)) {
            source = IndexSource::Stored;
        } else {
            // A stored index that loaded but did not agree with the image has left its runs here,
            // and indexing would append to them.
            index = CTapeRecordIndex();
            if (const int error = IndexSimhImage(*file, index)) {
                status = CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
                return nullptr;
            }
            // A failed store is no error: the index in memory is complete, and the source just
            // stays Built.
            if (!stored.empty() && StoreIndex(stored, file->GetKey(), index))
                source = IndexSource::BuiltAndStored;
        }
    } else {
        const ULONGLONG size = file->GetSize();
        const std::vector<DWORD> dividing = UsualBlockSizesDividing(size);
        blockSize = options.plainBlockSize;
        // Without a size from the caller, the first usual size that divides the image is taken. If
        // none does, the default leaves a short last record.
        if (blockSize == 0)
            blockSize = dividing.empty() ? kDefaultPlainBlockSize : dividing.front();
        else if (options.blockSizeMustDivide && size % blockSize != 0) {
            status = CErrorGenMessage(QZ_SITE, qz::kCodeBlockSizeMismatch, Wide(std::to_string(blockSize)),
                                      Wide(std::to_string(size)), SizeList(dividing));
            return nullptr;
        }
        IndexPlainImage(size, blockSize, index);
    }

    const std::string fileName = std::filesystem::path(path).filename().string();
    auto drive = std::make_shared<CImageTapeDrive>(CString(mfc::BytesToWide(fileName)), Wide(path),
                                                   kind == TapeImageKind::Simh ? kMediumTypeSimh : kMediumTypePlain,
                                                   std::move(file), std::move(index), blockSize);
    drive->SetIndexSource(source);
    return drive;
}
