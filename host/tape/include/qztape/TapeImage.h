// Opening a tape image as a tape drive.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qzservice/Status.h"
#include "qzservice/TapeDrive.h"

enum class TapeImageKind { Auto, Simh, Plain };

inline constexpr DWORD kDefaultPlainBlockSize = 10240;
// The medium types of the drives over images.
inline constexpr DWORD kMediumTypeSimh = 1;
inline constexpr DWORD kMediumTypePlain = 2;
// The largest block size a plain image may be read in.
inline constexpr DWORD kMaxPlainBlockSize = 0x7FFFFFFF;

struct TapeImageOptions {
    // Auto reads the kind from the content: SIMH when the image begins as SIMH
    // records are framed (a length, that many bytes, the length again; or tape marks
    // up to such a record or the end), else plain.
    TapeImageKind kind = TapeImageKind::Auto;
    // The record size of a plain image, 1 to kMaxPlainBlockSize; 0 chooses the
    // largest usual size that divides the image's size (UsualBlockSizes).
    DWORD plainBlockSize = 0;
    // A given plain block size must divide the image's size.
    bool blockSizeMustDivide = false;
    // Where the record indexes of SIMH images are kept (TapeIndexStore): a kept index
    // of the image is taken instead of indexing it, and a new one is kept. Empty: none.
    std::string indexFolder;
    // With kind Simh: an image whose first record is not framed as SIMH frames
    // records is refused (qz::kCodeNotSimhImage), as another kind of file, rather than
    // read as a tape that ends there.
    bool simhMustBeFramed = false;
};

// Opens the image and indexes its records. On failure answers null and a status:
// an operating-system error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_DIRECTORY_NOT_SUPPORTED for a folder,
// ERROR_NOT_SUPPORTED for a file that is neither regular nor a block device,
// ERROR_INVALID_PARAMETER for a bad block size, else ERROR_GEN_FAILURE),
// qz::kCodeCompressedImage for a compressed file (gzip, bzip2, xz, zstd, lzip,
// compress), or qz::kCodeBlockSizeMismatch.
std::shared_ptr<CTapeDrive> OpenTapeImage(const std::string& path, const TapeImageOptions& options, CStatus& status);
// The same with a block size that need not divide the size; 0 chooses one.
std::shared_ptr<CTapeDrive> OpenTapeImage(const std::string& path, TapeImageKind kind, DWORD plainBlockSize,
                                          CStatus& status);

// The usual block sizes, in the order they are tried: 10240 (tar's default), then
// the powers of two from 1 MiB down to 512.
const std::vector<DWORD>& UsualBlockSizes();
// The usual block sizes that divide size, in that order.
std::vector<DWORD> UsualBlockSizesDividing(ULONGLONG size);
