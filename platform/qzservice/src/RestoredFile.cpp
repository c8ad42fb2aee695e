#include "RestoredFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

static const char kSourceUnit[] = "RestoredFile";

namespace qz {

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

mode_t CreationMask()
{
    static const mode_t mask = [] {
        // Linux shows it without changing it; elsewhere it is set and set back.
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            unsigned value = 0;
            if (std::sscanf(line.c_str(), "Umask: %o", &value) == 1)
                return static_cast<mode_t>(value & 0777);
        }
        const mode_t current = ::umask(022);
        ::umask(current);
        return current;
    }();
    return mask;
}

CRestoredFile::CRestoredFile(std::shared_ptr<CRestoreFolder> folder, std::vector<std::string> parts,
                             const CFileName& name)
    : m_folder(std::move(folder)), m_parts(std::move(parts)), m_name(name)
{
}

CRestoredFile::~CRestoredFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

CStatus CRestoredFile::Make(bool create)
{
    if (m_made)
        return m_failed.load(std::memory_order_relaxed) ? GetFailure() : CStatus();
    m_made = true;
    std::shared_ptr<CFolderDescriptor> dir;
    CStatus status = OpenRestoreFolder(*m_folder, m_parts, m_parts.size() - 1, create, m_name, dir);
    if (status.IsFailure())
        return Fail(status);

    const std::string& leaf = m_parts.back();
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = create ? ::openat(dir->Get(), leaf.c_str(), kFlags, 0666) : -1;
    if (fd < 0 && (!create || errno == EEXIST)) {
        struct stat info {};
        const bool exists = ::fstatat(dir->Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && !create)
            return Fail(CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND));
        if (exists && !S_ISDIR(info.st_mode) && ::unlinkat(dir->Get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
            return Fail(ErrnoStatus(QZ_SITE, errno));
        fd = ::openat(dir->Get(), leaf.c_str(), kFlags, 0666);
    }
    if (fd < 0)
        return Fail(ErrnoStatus(QZ_SITE, errno));
    m_fd = fd;
    m_dir = std::move(dir);
    return CStatus();
}

CStatus CRestoredFile::Put(bool create, ULONGLONG offset, const std::vector<BYTE>& bytes)
{
    const CStatus status = Make(create);
    if (status.IsFailure())
        return status;
    if (offset > static_cast<ULONGLONG>(LLONG_MAX) - bytes.size())
        return Fail(CErrorNumber::OsError(QZ_SITE, ERROR_DISK_FULL));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Fail(ErrnoStatus(QZ_SITE, n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    return CStatus();
}

void CRestoredFile::End(const CStatus& outcome, bool create, ULONGLONG offset, const std::vector<BYTE>& bytes,
                        ULONGLONG size, bool truncate, ULONGLONG fileTime, std::optional<DWORD> permissions)
{
    CStatus status = outcome;
    if (status.IsSuccess())
        status = Put(create, offset, bytes);
    if (status.IsSuccess() && truncate && ::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        status = ErrnoStatus(QZ_SITE, errno);
    if (status.IsSuccess() && fileTime != 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, FileTimeToTimespec(fileTime)};
        if (::futimens(m_fd, times) != 0)
            status = ErrnoStatus(QZ_SITE, errno);
    }
    // The permissions as tar -x gives them to a user who is not root. A file told
    // none keeps those it was made with.
    if (status.IsSuccess() && permissions &&
        ::fchmod(m_fd, static_cast<mode_t>(*permissions) & 0777 & ~CreationMask()) != 0)
        status = ErrnoStatus(QZ_SITE, errno);
    if (status.IsSuccess()) {
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0)
            status = ErrnoStatus(QZ_SITE, errno);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (status.IsFailure()) {
        Remove();
        // The first failure of the file's own work stands; the reading side's outcome
        // stands above it, as it says why the work ended.
        if (outcome.IsFailure() || m_failure.IsSuccess())
            m_failure = status;
    }
    m_settled = true;
    m_settledChanged.notify_all();
}

CStatus CRestoredFile::Fail(const CStatus& failure)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Remove();
    if (m_failure.IsSuccess())
        m_failure = failure;
    m_failed.store(true, std::memory_order_relaxed);
    return m_failure;
}

void CRestoredFile::Remove()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (m_dir)
        ::unlinkat(m_dir->Get(), m_parts.back().c_str(), 0);
    m_dir.reset();
}

CStatus CRestoredFile::GetFailure() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failure;
}

bool CRestoredFile::IsSettled() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_settled;
}

CStatus CRestoredFile::WaitSettled() const
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_settledChanged.wait(guard, [&] { return m_settled; });
    return m_failure;
}

}  // namespace qz
