#include "qztape/TapeImage.h"

#include <filesystem>

#include "mfc/CodePage.h"
#include "qztape/ImageTapeDrive.h"
#include "qztape/TapeImageIndexing.h"

static const char kSourceUnit[] = "TapeImage";

namespace {

constexpr DWORD kMediumTypeSimh = 1;
constexpr DWORD kMediumTypePlain = 2;

bool EndsWithTap(const std::string& path)
{
    if (path.size() < 4)
        return false;
    const std::string tail = path.substr(path.size() - 4);
    return tail[0] == '.' && (tail[1] | 0x20) == 't' && (tail[2] | 0x20) == 'a' && (tail[3] | 0x20) == 'p';
}

}  // namespace

TapeImageKind ResolveTapeImageKind(const std::string& path, TapeImageKind kind)
{
    if (kind != TapeImageKind::Auto)
        return kind;
    return EndsWithTap(path) ? TapeImageKind::Simh : TapeImageKind::Plain;
}

std::shared_ptr<CTapeDrive> OpenTapeImage(const std::string& path, TapeImageKind kind, DWORD plainBlockSize,
                                          CStatus& status)
{
    status.Reset();
    kind = ResolveTapeImageKind(path, kind);
    if (kind == TapeImageKind::Plain && (plainBlockSize == 0 || plainBlockSize > kMaxPlainBlockSize)) {
        status = CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    auto file = std::make_unique<CImageFile>();
    if (const int error = file->Open(path)) {
        status = CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
        return nullptr;
    }
    CTapeRecordIndex index;
    DWORD blockSize = 0;
    if (kind == TapeImageKind::Simh) {
        if (const int error = IndexSimhImage(*file, index)) {
            status = CErrorNumber::OsError(QZ_SITE, WindowsErrorFromErrno(error));
            return nullptr;
        }
    } else {
        IndexPlainImage(file->GetSize(), plainBlockSize, index);
        blockSize = plainBlockSize;
    }

    const std::string fileName = std::filesystem::path(path).filename().string();
    return std::make_shared<CImageTapeDrive>(CString(mfc::BytesToWide(fileName)),
                                             kind == TapeImageKind::Simh ? kMediumTypeSimh : kMediumTypePlain,
                                             std::move(file), std::move(index), blockSize);
}
