#include "qzservice/Fragments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <vector>

#include "CatArchive.h"
#include "mfc/CodePage.h"

static const char kSourceUnit[] = "Fragments";

namespace {

CStatus ErrnoStatus(CSourceSite site, int error)
{
    return CErrorNumber::OsError(site, qz::WindowsErrorOfErrno(error));
}

CString Decimal(ULONGLONG value)
{
    return CString(std::to_string(value).c_str());
}

bool IsControl(char16_t c)
{
    return c < 0x20 || c == 0x7F;
}

// The name as it may appear in a message: control characters (a name from tape may
// hold any) shown as '?'.
CString Printable(const CFileName& name)
{
    std::u16string text = name.str();
    std::replace_if(text.begin(), text.end(), IsControl, u'?');
    return CString(std::move(text));
}

CStatus Refuse(CSourceSite site, const CFileName& name, const char16_t* reason)
{
    return CErrorGenMessage(site, qz::kCodeUnsafeName, Printable(name), CString(reason));
}

// FILETIME (100 ns since 1601) as Unix time.
timespec FileTimeToTimespec(ULONGLONG fileTime)
{
    LONGLONG seconds = 0;
    ULONG ticks = 0;
    FileTimeToUnixTime(fileTime, seconds, ticks);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(ticks) * 100;
    return ts;
}

void CloseDescriptor(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The folder of the first `count` parts of a confined path, made when create is set.
CStatus OpenFolder(qz::CRestoreFolder& folder, const std::vector<std::string>& parts, std::size_t count, bool create,
                   const CFileName& name, std::shared_ptr<qz::CFolderDescriptor>& dir)
{
    bool link = false;
    const CStatus status = folder.Open(parts, count, create, dir, link);
    if (status.IsFailure() && link)
        return Refuse(QZ_SITE, name, u"its path leads through a symbolic link");
    return status;
}

std::vector<std::string> SplitPath(const std::string& relative)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(relative.substr(start, slash - start));
    parts.push_back(relative.substr(start));
    return parts;
}

}  // namespace

// CUserGeneration

CStatus CUserGeneration::GetFileSize(ULONGLONG& bytes) const
{
    bytes = m_fileSize;
    return CStatus();
}

// CUserFragment

CUserFragment::CUserFragment(const std::string& folder, const CFileName& catalogueName)
    : CUserFragment(folder.empty() ? nullptr : std::make_shared<qz::CRestoreFolder>(folder), catalogueName)
{
}

CUserFragment::CUserFragment(std::shared_ptr<qz::CRestoreFolder> folder, const CFileName& catalogueName)
    : m_folder(std::move(folder))
{
    m_catalogueName = catalogueName;
}

CUserFragment::~CUserFragment()
{
    // An unfinished restore leaves nothing behind.
    CloseFile(m_finished);
}

CStatus CUserFragment::ConstructFromCatalogue(const CFileName& fileSystemName, const CCatalogueItem* archive)
{
    if (!archive)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    const auto* record = archive->GetObjectType(false) == CCatArchive::kType
                             ? dynamic_cast<const CCatArchive*>(archive)
                             : nullptr;
    if (!record)
        return CErrorGenMessage(QZ_SITE, qz::kCodeFileNotInCatalogue, fileSystemName, archive->GetItemName());

    m_catalogueName = record->GetItemName();
    m_keyA = record->GetTertiaryKey();
    m_keyB = record->GetPrimaryKey();
    m_keyC = record->GetSecondaryKey();
    m_fileSize = record->GetPartBytes();
    m_recordSize = m_fileSize;
    m_startBlock = record->GetStartBlock();
    m_fileTime = record->GetModificationTime();
    m_entered = false;
    return CStatus();
}

// CEmptyFragmentFile

CEmptyFragmentFile::CEmptyFragmentFile(CSystem*, ULONGLONG modificationTime) : CUserFragment(std::string(), CFileName())
{
    CStatus status;
    SetModificationTime(status, modificationTime);
}

CStatus CUserFragment::ComputeFragmentFileSize(ULONGLONG& bytes) const
{
    bytes = m_fileSize;
    return CStatus();
}

CFileName CUserFragment::GetArchiveFileName(bool) const
{
    return m_catalogueName;
}

CStatus CUserFragment::ConfinePath(const std::string&, const CFileName& catalogueName, std::string& relative)
{
    relative.clear();
    std::u16string_view name = catalogueName.view();
    if (name.substr(0, 2) == u"0/")
        name.remove_prefix(2);
    while (!name.empty() && name.front() == u'/')
        name.remove_prefix(1);

    std::vector<std::string> parts;
    while (!name.empty()) {
        const std::size_t slash = name.find(u'/');
        const std::u16string_view part = name.substr(0, slash);
        name.remove_prefix(slash == std::u16string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == u".")
            continue;
        if (part == u"..")
            return Refuse(QZ_SITE, catalogueName, u"it climbs out of its folder with \"..\"");
        if (std::any_of(part.begin(), part.end(), IsControl))
            return Refuse(QZ_SITE, catalogueName, u"it holds a NUL or control character");
        std::string bytes = mfc::WideToBytes(part.data(), part.size());
        // The conversion never makes these from a component that passed the tests
        // above; the file system must never see them in a component all the same.
        if (bytes.empty() || bytes == "." || bytes == ".." || bytes.find_first_of(std::string("/\0", 2)) != std::string::npos)
            return Refuse(QZ_SITE, catalogueName, u"a part of it cannot be a file name");
        parts.push_back(std::move(bytes));
    }
    if (parts.empty())
        return Refuse(QZ_SITE, catalogueName, u"it names no file");

    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            relative += '/';
        relative += parts[i];
    }
    return CStatus();
}

void CUserFragment::Open(CStatus& status, bool create, DWORD, DWORD)
{
    status.Reset();
    if (m_fd >= 0 || m_finished || !m_folder) {
        status = CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        return;
    }
    std::string relative;
    status = ConfinePath(m_folder->GetPath(), m_catalogueName, relative);
    if (status.IsFailure())
        return;

    const std::vector<std::string> parts = SplitPath(relative);
    std::shared_ptr<qz::CFolderDescriptor> dir;
    status = OpenFolder(*m_folder, parts, parts.size() - 1, create, m_catalogueName, dir);
    if (status.IsFailure())
        return;

    // The file is made afresh: whatever held the name before (a file, a hard link to a
    // file elsewhere, a symbolic link) is unlinked, never written through.
    const std::string& leaf = parts.back();
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = create ? ::openat(dir->Get(), leaf.c_str(), kFlags, 0666) : -1;
    if (fd < 0 && (!create || errno == EEXIST)) {
        struct stat info {};
        const bool exists = ::fstatat(dir->Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && !create) {
            status = CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND);
            return;
        }
        if (exists && !S_ISDIR(info.st_mode) && ::unlinkat(dir->Get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
            status = ErrnoStatus(QZ_SITE, errno);
            return;
        }
        fd = ::openat(dir->Get(), leaf.c_str(), kFlags, 0666);
    }
    if (fd < 0) {
        status = ErrnoStatus(QZ_SITE, errno);
        return;
    }
    m_fd = fd;
    m_dir = std::move(dir);
    m_leaf = leaf;
    m_path = m_folder->GetPath() + "/" + relative;
    m_bytesWritten = 0;
    m_highWater = 0;
    m_end = 0;
}

CStatus CUserFragment::MakeDirectory(const std::string& folder, const CFileName& catalogueName)
{
    if (folder.empty())
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    qz::CRestoreFolder restoreFolder(folder);
    return MakeDirectory(restoreFolder, catalogueName);
}

CStatus CUserFragment::MakeDirectory(qz::CRestoreFolder& folder, const CFileName& catalogueName)
{
    std::string relative;
    CStatus status = ConfinePath(folder.GetPath(), catalogueName, relative);
    if (status.IsFailure())
        return status;
    const std::vector<std::string> parts = SplitPath(relative);
    std::shared_ptr<qz::CFolderDescriptor> dir;
    return OpenFolder(folder, parts, parts.size(), true, catalogueName, dir);
}

void CUserFragment::SetSize(CStatus& status, ULONGLONG bytes)
{
    status.Reset();
    m_sizeSet = bytes;
    m_sizeKnown = true;
}

void CUserFragment::SetModificationTime(CStatus& status, ULONGLONG fileTime)
{
    status.Reset();
    m_fileTime = fileTime;
}

void CUserFragment::ReportStatus(CStatus& status, DWORD osStatus, DWORD, void*, void*, bool starting)
{
    status.Reset();
    if (starting)
        m_started = true;
    else if (osStatus != ERROR_SUCCESS && m_outcome.IsSuccess())
        m_outcome = CErrorNumber::OsError(QZ_SITE, osStatus);
}

CStatus CUserFragment::WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count)
{
    if (m_fd < 0)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    // Bytes past the size the file was given are not part of it.
    if (m_sizeKnown) {
        if (offset >= m_sizeSet)
            return CStatus();
        count = static_cast<std::size_t>(std::min<ULONGLONG>(count, m_sizeSet - offset));
    }
    if (offset > static_cast<ULONGLONG>(LLONG_MAX) - count) {
        m_outcome = CErrorNumber::OsError(QZ_SITE, ERROR_DISK_FULL);
        return m_outcome;
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(m_fd, data + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The restore is lost whoever else hears of it.
            m_outcome = ErrnoStatus(QZ_SITE, n < 0 ? errno : ENOSPC);
            return m_outcome;
        }
        done += static_cast<std::size_t>(n);
    }
    m_bytesWritten += count;
    m_end = std::max<ULONGLONG>(m_end, offset + count);
    if (offset <= m_highWater)
        m_highWater = std::max<ULONGLONG>(m_highWater, offset + count);
    return CStatus();
}

void CUserFragment::CloseFile(bool keep)
{
    CloseDescriptor(m_fd);
    if (!keep && m_dir && !m_leaf.empty())
        ::unlinkat(m_dir->Get(), m_leaf.c_str(), 0);
    m_dir.reset();
}

CStatus CUserFragment::Finish(const CStatus& outcome)
{
    if (m_finished)
        return m_outcome;
    m_finished = true;

    if (outcome.IsFailure())
        m_outcome = outcome;
    else if (m_outcome.IsSuccess() && m_fd < 0)
        m_outcome = CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);  // never opened
    if (m_outcome.IsFailure()) {
        CloseFile(false);
        return m_outcome;
    }

    const ULONGLONG size = m_sizeKnown ? m_sizeSet : m_highWater;
    if (m_highWater < size) {
        m_outcome = CErrorGenMessage(QZ_SITE, qz::kCodeIncompleteFile, Printable(m_catalogueName),
                                     Decimal(m_highWater), Decimal(size));
    } else if (size > static_cast<ULONGLONG>(LLONG_MAX) ||
               // The file was made empty: it has its size unless writes ended elsewhere.
               (m_end != size && ::ftruncate(m_fd, static_cast<off_t>(size)) != 0)) {
        m_outcome = ErrnoStatus(QZ_SITE, size > static_cast<ULONGLONG>(LLONG_MAX) ? EFBIG : errno);
    } else if (m_fileTime != 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, FileTimeToTimespec(m_fileTime)};
        if (::futimens(m_fd, times) != 0)
            m_outcome = ErrnoStatus(QZ_SITE, errno);
    }
    if (m_outcome.IsSuccess()) {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            m_outcome = ErrnoStatus(QZ_SITE, errno);
    }
    CloseFile(m_outcome.IsSuccess());
    return m_outcome;
}

// CCorvaneFragmentImpl

CCorvaneFragmentImpl::CCorvaneFragmentImpl(const CFileName& catalogueName, DWORD keyA, DWORD keyB, DWORD keyC,
                                           ULONGLONG offset, ULONGLONG length, std::FILE* output)
    : m_name(catalogueName), m_keyA(keyA), m_keyB(keyB), m_keyC(keyC), m_offset(offset), m_length(length),
      m_next(offset), m_output(output)
{
}

void CCorvaneFragmentImpl::SetSize(ULONGLONG bytes)
{
    m_size = bytes;
}

ULONGLONG CCorvaneFragmentImpl::GetWantedEnd() const
{
    const ULONGLONG end = m_length > ~0ULL - m_offset ? ~0ULL : m_offset + m_length;
    return std::min(end, m_size);
}

CStatus CCorvaneFragmentImpl::CheckComplete() const
{
    const ULONGLONG end = GetWantedEnd();
    const ULONGLONG wanted = end > m_offset ? end - m_offset : 0;
    if (m_delivered >= wanted)
        return CStatus();
    return CErrorGenMessage(QZ_SITE, qz::kCodeIncompleteFile, Printable(m_name), Decimal(m_delivered),
                            Decimal(wanted));
}

CStatus CCorvaneFragmentImpl::WriteAt(ULONGLONG fileOffset, const BYTE* data, std::size_t count)
{
    const ULONGLONG end = GetWantedEnd();
    if (count == 0 || m_next >= end)
        return CStatus();
    const ULONGLONG pieceEnd = count > ~0ULL - fileOffset ? ~0ULL : fileOffset + count;
    if (pieceEnd <= m_next)
        return CStatus();  // all of it lies before the range (or was written already)
    if (fileOffset > m_next) {
        // Bytes between the next wanted offset and this piece never came.
        return CErrorGenMessage(QZ_SITE, qz::kCodeIncompleteFile, Printable(m_name), Decimal(m_delivered),
                                Decimal(end - m_offset));
    }
    if (!m_output)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    const auto skip = static_cast<std::size_t>(m_next - fileOffset);
    const auto take = static_cast<std::size_t>(std::min(pieceEnd, end) - m_next);
    errno = 0;
    const std::size_t written = std::fwrite(data + skip, 1, take, m_output);
    m_next += written;
    m_delivered += written;
    if (written != take)
        return ErrnoStatus(QZ_SITE, errno ? errno : EIO);
    return CStatus();
}
