/*
 * Opens the folders that restored files go into and removes temporary files left by restores that
 * no longer run. Open goes down one part at a time from the nearest kept folder, refusing links
 * below the top, and Keep caches each folder and looks through it for leftovers the first time.
 * RemoveLeftoversOf later deletes those that belong to one file, so it needs that folder opened
 * first. m_lock guards the cache and the leftovers; m_anyLeftovers lets callers skip taking it.
 */
#include "qzservice/RestoreFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "qzservice/Status.h"

static const char kSourceUnit[] = "RestoreFolder";

namespace qz {

namespace {

// Folders kept open: the folders of a tape's files mostly come one after another.
constexpr std::size_t kKeptFolders = 8;

constexpr char kTemporaryMark[] = ".qzrestore-";
constexpr std::size_t kMaxName = 255;

bool AllDigits(const std::string& text, std::size_t from, std::size_t to)
{
    // Eighteen digits always fit in unsigned long long, so std::stoull cannot overflow on what
    // passes.
    if (from >= to || to - from > 18)
        return false;
    for (std::size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Whether a temporary name's restore no longer runs: no process has its ID.
bool OwnerIsGone(const std::string& name)
{
    const pid_t owner = TemporaryNameOwner(name);
    // Signal 0 sends nothing and only tests for the process. Any error but ESRCH, such as EPERM,
    // counts as still running, as does an ID since taken by another process.
    return owner != 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH;
}

bool IsRegularFile(int folder, const char* name)
{
    struct stat st {};
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The regular files of temporary names in an open folder whose restore no longer runs.
std::vector<std::string> FindLeftovers(int folder)
{
    std::vector<std::string> names;
    // A second descriptor, because closedir closes the one it reads; the caller's stays open.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir))
        if (OwnerIsGone(entry->d_name) && IsRegularFile(folder, entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

// "." + the file's name + mark, the name cut (where a UTF-8 character begins) so that
// the whole stays within the longest name a folder takes.
std::string MarkedName(const std::string& leaf, const std::string& mark)
{
    // With a mark of 20 bytes, 255 - 1 - 20 leaves 234 for the name. A mark over 254 bytes would
    // wrap the subtraction round, so callers must keep it shorter.
    std::size_t keep = std::min(leaf.size(), kMaxName - 1 - mark.size());
    while (keep > 0 && keep < leaf.size() && (static_cast<unsigned char>(leaf[keep]) & 0xC0) == 0x80)
        --keep;
    return "." + leaf.substr(0, keep) + mark;
}

std::string JoinParts(const std::vector<std::string>& parts, std::size_t count)
{
    std::string relative;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            relative += '/';
        relative += parts[i];
    }
    return relative;
}

// O_NOFOLLOW covers only the last component of a path, so refusing links depends on opening
// folders one part at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string TemporaryName(const std::string& leaf)
{
    static std::atomic<unsigned long long> counter{0};
    static const pid_t self = ::getpid();
    // For "a.txt" in process 123 the first name is ".a.txt.qzrestore-123-1"; the atomic counter
    // keeps names from concurrent threads apart.
    return MarkedName(leaf, kTemporaryMark + std::to_string(self) + "-" + std::to_string(++counter));
}

pid_t TemporaryNameOwner(const std::string& name)
{
    // The last mark counts, since the file's own name may contain one.
    const std::size_t at = name.rfind(kTemporaryMark);
    if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0)
        return 0;
    const std::size_t from = at + sizeof kTemporaryMark - 1;
    const std::size_t dash = name.find('-', from);
    if (dash == std::string::npos || !AllDigits(name, from, dash) || !AllDigits(name, dash + 1, name.size()))
        return 0;
    const unsigned long long pid = std::stoull(name.substr(from, dash - from));
    return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

bool IsTemporaryNameOf(const std::string& name, const std::string& leaf)
{
    if (TemporaryNameOwner(name) == 0)
        return false;
    const std::string mark = name.substr(name.rfind(kTemporaryMark));
    // The name is rebuilt from leaf rather than taken apart, so it matches even when leaf was cut
    // to fit.
    return mark.size() < kMaxName && name == MarkedName(leaf, mark);
}

CFolderDescriptor::~CFolderDescriptor()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::shared_ptr<CFolderDescriptor> CRestoreFolder::Find(const std::string& relative)
{
    for (std::size_t i = 0; i < m_kept.size(); ++i) {
        if (m_kept[i].relative != relative)
            continue;
        // The front is the last one used and Keep drops the back. A hit swaps places: with A, B,
        // C, D kept, finding D gives D, B, C, A.
        if (i)
            std::swap(m_kept[i], m_kept[0]);
        return m_kept[0].folder;
    }
    return nullptr;
}

void CRestoreFolder::Keep(const std::string& relative, const std::shared_ptr<CFolderDescriptor>& folder)
{
    // insert reports whether the path is new: a folder dropped from the cache and opened again is
    // not read a second time.
    if (m_swept.insert(relative).second) {
        std::vector<std::string> leftovers = FindLeftovers(folder->Get());
        if (!leftovers.empty()) {
            m_leftovers[relative] = std::move(leftovers);
            m_anyLeftovers.store(true, std::memory_order_release);
        }
    }
    if (m_kept.size() >= kKeptFolders)
        m_kept.pop_back();
    m_kept.insert(m_kept.begin(), Kept{relative, folder});
}

CStatus CRestoreFolder::Open(const std::vector<std::string>& parts, std::size_t count, bool create,
                             std::shared_ptr<CFolderDescriptor>& folder, bool& throughLink)
{
    throughLink = false;
    const std::string relative = JoinParts(parts, count);
    std::lock_guard<std::mutex> guard(m_lock);
    // A miss also leaves folder null, which is what the caller gets on failure.
    if ((folder = Find(relative)))
        return CStatus();

    // From the deepest kept folder on the way down, else from the top.
    std::size_t done = count;
    std::string prefix = relative;
    std::shared_ptr<CFolderDescriptor> dir;
    while (!dir && done > 0) {
        --done;
        // For "a/b/c" with done now 2, 5 - 1 - 1 gives the 3 characters "a/b"; then come "a" and
        // the empty path of the top.
        prefix.resize(done ? prefix.size() - parts[done].size() - 1 : 0);
        dir = Find(prefix);
    }
    if (!dir) {
        if (create && !m_made) {
            std::error_code ignored;
            std::filesystem::create_directories(m_path, ignored);
            m_made = true;
        }
        // No O_NOFOLLOW here: the top itself may be a link.
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return CErrorNumber::OsError(QZ_SITE, WindowsErrorOfErrno(errno));
        dir = std::make_shared<CFolderDescriptor>(fd);
        Keep("", dir);
        done = 0;
        prefix.clear();
    }
    for (std::size_t i = done; i < count; ++i) {
        const char* part = parts[i].c_str();
        int next = ::openat(dir->Get(), part, kFolderFlags);
        // A folder is made only when it is not there yet.
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means something else made it meanwhile; the second openat decides whether it
            // is a usable folder.
            if (::mkdirat(dir->Get(), part, 0777) != 0 && errno != EEXIST)
                return CErrorNumber::OsError(QZ_SITE, WindowsErrorOfErrno(errno));
            next = ::openat(dir->Get(), part, kFolderFlags);
        }
        if (next < 0) {
            // Saved because fstatat may overwrite errno.
            const int error = errno;
            struct stat info {};
            throughLink = ::fstatat(dir->Get(), part, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
            return CErrorNumber::OsError(QZ_SITE, WindowsErrorOfErrno(error));
        }
        dir = std::make_shared<CFolderDescriptor>(next);
        if (!prefix.empty())
            prefix += '/';
        prefix += parts[i];
        Keep(prefix, dir);
    }
    folder = std::move(dir);
    return CStatus();
}

void CRestoreFolder::RemoveLeftoversOf(const std::vector<std::string>& parts, const CFolderDescriptor& folder)
{
    // The file's folder was opened, and looked through, under the lock before this.
    if (!m_anyLeftovers.load(std::memory_order_acquire) || parts.empty())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_leftovers.empty())
        return;
    // The last part is the file's name, so the key is the path of its folder, as Keep stored it.
    const auto found = m_leftovers.find(JoinParts(parts, parts.size() - 1));
    if (found == m_leftovers.end())
        return;
    std::vector<std::string>& names = found->second;
    const auto removed = std::remove_if(names.begin(), names.end(), [&](const std::string& name) {
        if (!IsTemporaryNameOf(name, parts.back()))
            return false;
        // Looked at again: the folder may have changed since it was read.
        if (OwnerIsGone(name) && IsRegularFile(folder.Get(), name.c_str()))
            ::unlinkat(folder.Get(), name.c_str(), 0);
        // The name leaves the list even if the file was kept or could not be deleted, so it is
        // tried only once.
        return true;
    });
    names.erase(removed, names.end());
    if (names.empty())
        m_leftovers.erase(found);
}

}  // namespace qz
