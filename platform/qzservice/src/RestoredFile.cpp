/*
 * Writes one restored file under a temporary name in its folder and gives it its own name only by
 * a closing rename. Put calls Make, which opens the folder and the temporary file on its first
 * call; End puts the last bytes, sets size, time and mode, closes, renames and settles the
 * outcome. A failure in Make or Put goes through Fail, which removes the temporary file and keeps
 * the first error, so later Puts stop at Make. The working thread uses the descriptor without the
 * lock, while m_failure and m_settled reach waiting threads under m_lock.
 */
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
    // The rest is in units of 100 ns: 5000000 ticks, half a second, become 500000000 ns.
    ts.tv_nsec = static_cast<long>(ticks) * 100;
    return ts;
}

mode_t CreationMask()
{
    // Worked out once, by the first caller; a later change of the umask is not seen here.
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

CStatus CRestoredFile::Make(bool create, mode_t mode)
{
    if (m_made)
        return m_failed.load(std::memory_order_relaxed) ? GetFailure() : CStatus();
    // Set before the work, so that a failed attempt is answered with its failure and not tried
    // again.
    m_made = true;
    std::shared_ptr<CFolderDescriptor> dir;
    // The last part is the file's own name: of "a", "b", "c.txt" the folder a/b is opened. The
    // path must have at least one part, or the count would wrap.
    CStatus status = OpenRestoreFolder(*m_folder, m_parts, m_parts.size() - 1, create, m_name, dir);
    if (status.IsFailure())
        return Fail(status);

    const std::string& leaf = m_parts.back();
    if (!create) {
        struct stat info {};
        if (::fstatat(dir->Get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return Fail(CErrorNumber::OsError(QZ_SITE, ERROR_FILE_NOT_FOUND));
    }
    m_folder->RemoveLeftoversOf(m_parts, *dir);
    // A name taken (by a file of this name that another process made) is passed over.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = -1;
    // Only a taken name is worth another try. Any other error ends the loop at once, with errno
    // still telling why.
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        m_temporary = TemporaryName(leaf);
        fd = ::openat(dir->Get(), m_temporary.c_str(), kFlags, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Fail(ErrnoStatus(QZ_SITE, errno));
    m_fd = fd;
    m_madeMode = mode;
    // Handed over only after the open succeeded: until then Remove finds no folder and so cannot
    // unlink a name that belongs to someone else.
    m_dir = std::move(dir);
    return CStatus();
}

CStatus CRestoredFile::Put(bool create, mode_t mode, ULONGLONG offset, const std::vector<BYTE>& bytes)
{
    const CStatus status = Make(create, mode);
    if (status.IsFailure())
        return status;
    // Subtracting keeps the test itself from overflowing; the end of the write must still fit a
    // signed 64-bit offset.
    if (offset > static_cast<ULONGLONG>(LLONG_MAX) - bytes.size())
        return Fail(CErrorNumber::OsError(QZ_SITE, ERROR_DISK_FULL));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is reported as a full disk. A short write just goes
        // round again for the rest.
        if (n <= 0)
            return Fail(ErrnoStatus(QZ_SITE, n < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(n);
    }
    return CStatus();
}

void CRestoredFile::End(const CStatus& outcome, bool create, ULONGLONG offset, const std::vector<BYTE>& bytes,
                        ULONGLONG size, bool truncate, ULONGLONG fileTime, mode_t mode)
{
    CStatus status = outcome;
    // Put runs even with no bytes, as it is what makes an empty file.
    if (status.IsSuccess())
        status = Put(create, mode, offset, bytes);
    if (status.IsSuccess() && truncate && ::ftruncate(m_fd, static_cast<off_t>(size)) != 0)
        status = ErrnoStatus(QZ_SITE, errno);
    // The time is set after the last write, which would otherwise move it. The access time is left
    // alone.
    if (status.IsSuccess() && fileTime != 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, FileTimeToTimespec(fileTime)};
        if (::futimens(m_fd, times) != 0)
            status = ErrnoStatus(QZ_SITE, errno);
    }
    // A file made before its permissions were known gets them now, less the umask as
    // when it is made with them. Then the whole file takes its own name.
    if (status.IsSuccess() && m_madeMode != mode && ::fchmod(m_fd, mode & ~CreationMask()) != 0)
        status = ErrnoStatus(QZ_SITE, errno);
    if (status.IsSuccess()) {
        const int fd = m_fd;
        // Forgotten before the close, so that Remove cannot close the same number twice if the
        // close fails.
        m_fd = -1;
        if (::close(fd) != 0)
            status = ErrnoStatus(QZ_SITE, errno);
    }
    if (status.IsSuccess()) {
        if (::renameat(m_dir->Get(), m_temporary.c_str(), m_dir->Get(), m_parts.back().c_str()) == 0)
            m_temporary.clear();
        else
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

// Takes m_lock itself, so the caller must not hold it. Answers the first failure, which may differ
// from the one passed in.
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
    // Only the file's own temporary name: what held the file's name before stays.
    if (m_dir && !m_temporary.empty())
        ::unlinkat(m_dir->Get(), m_temporary.c_str(), 0);
    m_temporary.clear();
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
