/*
 * Looks after the files in a catalogue folder and the notes kept inside each catalogue on its
 * completeness and origin. A new catalogue is written to a build file beside the live one, and the
 * builder holds a flock on it for as long as it works. Other processes test that lock to tell a
 * build in progress from one left by a dead process, which can be adopted or removed. Create or
 * Adopt comes first, then PutInPlace gives the file the live name; a build not put in place is
 * deleted with its object. A separate lock file serialises work on the whole folder.
 */
#include "qzservice/CatalogueFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "qzservice/OperationRunner.h"
#include "tallyset/FileList.h"

static const char kSourceUnit[] = "CatalogueFolder";

namespace qz {

namespace {

const char kLockName[] = "catalogues.lock";
const char kBuildInfix[] = ".build-";
// Suffixes of the side files SQLite keeps next to a database. They must be moved or removed with
// it, since a stale log could be applied to another file of the same name.
const char* const kCompanions[] = {"-wal", "-shm", "-journal"};

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string LeafOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RemoveWithCompanions(const std::string& path)
{
    ::unlink(path.c_str());
    for (const char* suffix : kCompanions)
        ::unlink((path + suffix).c_str());
}

bool EndsWithCompanion(const std::string& name)
{
    for (const char* suffix : kCompanions) {
        const std::string s(suffix);
        if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
            return true;
    }
    return false;
}

// Syncs a folder, so that a rename in it lasts.
void SyncFolder(const std::string& folder)
{
    // Done as far as possible: a folder that cannot be opened or synced is passed over and the
    // caller is not told.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// CCatalogueFolderLock

CCatalogueFolderLock::~CCatalogueFolderLock()
{
    Release();
}

// Waits by polling, because a blocking flock would notice neither the timeout nor a stop request.
// The lock is tried before the time is checked, so a timeout of 0 still makes one attempt, and a
// negative one waits until a stop is requested. With 50 ms the tries come at about 0, 20, 40 and
// 60 ms before ERROR_BUSY. A lock already held by this object is a success.
CStatus CCatalogueFolderLock::Acquire(const std::string& folder, int timeoutMs, const std::function<void()>& waiting)
{
    if (m_fd >= 0)
        return CStatus();
    const std::string path = folder + "/" + kLockName;
    // The close-on-exec flag keeps a started program from inheriting the descriptor and with it
    // the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return CErrorNumber::OsError(QZ_SITE, WindowsErrorOfErrno(errno));
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return CStatus();
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            return CErrorNumber::OsError(QZ_SITE, WindowsErrorOfErrno(error));
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (StopRequested() || (timeoutMs >= 0 && waited >= timeoutMs)) {
            ::close(fd);
            return CErrorNumber::OsError(QZ_SITE, StopRequested() ? ERROR_OPERATION_ABORTED : ERROR_BUSY);
        }
        // The callback runs at most once, after about a second, so that short waits go
        // unmentioned.
        if (!told && waited >= 1000) {
            told = true;
            if (waiting)
                waiting();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The lock file itself stays in the folder. If it were removed, one process could hold the old
// file and another a new one of the same name, both believing they had the lock.
void CCatalogueFolderLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd);  // ends the flock
        m_fd = -1;
    }
}

// Completeness

namespace {

const char kStateValue[] = "analysis";
const char kBlockValue[] = "analysis.block";
const char kFilesValue[] = "analysis.files";
const char kReasonValue[] = "analysis.reason";

// A missing value, an empty one and one with trailing text such as "12x" all count as 0.
ULONGLONG NumberValue(const CFileListInternal& list, const char* name)
{
    std::string text;
    if (list.GetValue(name, text) != ERROR_SUCCESS || text.empty())
        return 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    return end && *end == '\0' ? n : 0;
}

}  // namespace

// A catalogue without a state value gives the default answer. Any text other than "complete" and
// "stopped" is read as running, so an unknown state is never taken for a finished analysis.
CCatalogueCompleteness ReadCompleteness(const CFileListInternal& list)
{
    CCatalogueCompleteness c;
    std::string state;
    if (list.GetValue(kStateValue, state) != ERROR_SUCCESS)
        return c;
    if (state == "complete") {
        c.state = CCatalogueCompleteness::State::Complete;
    } else if (state == "stopped") {
        c.state = CCatalogueCompleteness::State::Stopped;
        c.block = NumberValue(list, kBlockValue);
        c.files = NumberValue(list, kFilesValue);
        list.GetValue(kReasonValue, c.reason);
    } else {
        c.state = CCatalogueCompleteness::State::Running;
        c.block = NumberValue(list, kBlockValue);
        c.files = NumberValue(list, kFilesValue);
    }
    return c;
}

// Writes the values one after another and stops at the first error, so a failure can leave the new
// state beside older numbers. A caller that needs them to change together has to arrange that
// around the call.
DWORD WriteCompleteness(CFileListInternal& list, const CCatalogueCompleteness& c)
{
    const char* state = c.state == CCatalogueCompleteness::State::Complete  ? "complete"
                        : c.state == CCatalogueCompleteness::State::Stopped ? "stopped"
                                                                            : "running";
    DWORD error = list.SetValue(kStateValue, state);
    if (!error)
        error = list.SetValue(kBlockValue, std::to_string(c.block));
    if (!error)
        error = list.SetValue(kFilesValue, std::to_string(c.files));
    if (!error)
        error = list.SetValue(kReasonValue, c.reason);
    return error;
}

// Origin

namespace {

const char kFingerprintValue[] = "tape.fingerprint";
const char kImageValue[] = "tape.image";

}  // namespace

CCatalogueOrigin ReadOrigin(const CFileListInternal& list)
{
    CCatalogueOrigin origin;
    // Cleared on failure, because an empty fingerprint is what tells readers that none was
    // recorded.
    if (list.GetValue(kFingerprintValue, origin.fingerprint) != ERROR_SUCCESS)
        origin.fingerprint.clear();
    if (list.GetValue(kImageValue, origin.image) != ERROR_SUCCESS)
        origin.image.clear();
    return origin;
}

DWORD WriteOrigin(CFileListInternal& list, const CCatalogueOrigin& origin)
{
    DWORD error = list.SetValue(kFingerprintValue, origin.fingerprint);
    if (!error)
        error = list.SetValue(kImageValue, origin.image);
    return error;
}

// Damaged catalogues

DWORD MoveDamagedCatalogue(const std::string& path, std::string& movedTo)
{
    movedTo.clear();
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    const std::string base = path + ".damaged-" + stamp;
    // Two moves within one second share a stamp, so the second gets "-2" and so on up to "-1000".
    for (int n = 1; n <= 1000; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        // A link fails when the name is taken: nothing is ever replaced.
        if (::link(path.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return WindowsErrorOfErrno(errno);
        }
        ::unlink(path.c_str());
        // The side files go along under the new name. One that exists but cannot be renamed is
        // deleted, so that it is not taken for the log of the next catalogue at this path.
        for (const char* suffix : kCompanions)
            if (::rename((path + suffix).c_str(), (target + suffix).c_str()) != 0 && errno != ENOENT)
                ::unlink((path + suffix).c_str());
        SyncFolder(FolderOf(path));
        movedTo = target;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_EXISTS;
}

// CCatalogueBuildFile

CCatalogueBuildFile::~CCatalogueBuildFile()
{
    Discard();
}

// Lets go of the file without deleting it. Closing the descriptor ends the flock, and the empty
// path makes a later Discard do nothing, which protects a catalogue just put in place.
void CCatalogueBuildFile::Forget()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

namespace {

// The build files in a folder, with whether a process holds each.
struct FoundBuild {
    std::string path;
    std::string livePath;
    bool held = false;
};

// Lists what the folder holds at this moment; a build may be taken up or finished right after.
// Files that cannot be opened are left out, and so are symbolic links, which O_NOFOLLOW refuses.
std::vector<FoundBuild> FindBuilds(const std::string& folder)
{
    std::vector<FoundBuild> found;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const auto infix = name.rfind(kBuildInfix);
        if (infix == std::string::npos || EndsWithCompanion(name))
            continue;
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // Trying the lock is the test, and closing the descriptor gives it back if it was won. A
        // flock belongs to the open file, so a build held by this same process also shows as held.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        // The live name is what stands before the infix: "x.build-Ab12Cd" belongs to "x".
        found.push_back({path, folder + "/" + name.substr(0, infix), held});
    }
    ::closedir(dir);
    return found;
}

// Logs of build files whose build file is gone (a process that died between the two
// removals).
void RemoveLoneCompanions(const std::string& folder)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    // Names are gathered first and removed after the scan, so the folder does not change while it
    // is being read.
    std::vector<std::string> lone;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.find(kBuildInfix) == std::string::npos || !EndsWithCompanion(name))
            continue;
        // Cutting at the last hyphen turns "x.build-Ab12Cd-wal" into "x.build-Ab12Cd", whose
        // absence makes the log a lone one.
        const std::string base = folder + "/" + name.substr(0, name.rfind('-'));
        if (::access(base.c_str(), F_OK) != 0)
            lone.push_back(folder + "/" + name);
    }
    ::closedir(dir);
    for (const std::string& path : lone)
        ::unlink(path.c_str());
}

}  // namespace

// Paths are compared as text, so livePath has to be spelled as the folder, one slash and the name.
// A held build sets builderAlive and is not listed.
std::vector<std::string> FindOrphanedBuilds(const std::string& livePath, bool& builderAlive)
{
    builderAlive = false;
    std::vector<std::string> orphans;
    for (const FoundBuild& build : FindBuilds(FolderOf(livePath))) {
        if (build.livePath != livePath)
            continue;
        if (build.held)
            builderAlive = true;
        else
            orphans.push_back(build.path);
    }
    return orphans;
}

// Does not test the lock, so the caller should pass only builds that were found unheld.
void RemoveBuildFile(const std::string& path)
{
    RemoveWithCompanions(path);
}

DWORD CCatalogueBuildFile::Create(const std::string& livePath)
{
    Discard();
    const std::string folder = FolderOf(livePath);
    const std::string prefix = LeafOf(livePath) + kBuildInfix;

    // Build files that no process holds any more: those of this catalogue (the new
    // build replaces them) and those of a catalogue that is not in place (no command
    // that opens a tape will take them up).
    std::vector<std::string> stale;
    for (const FoundBuild& build : FindBuilds(folder))
        if (!build.held && (build.livePath == livePath || ::access(build.livePath.c_str(), F_OK) != 0))
            stale.push_back(build.path);
    for (const std::string& path : stale)
        RemoveWithCompanions(path);
    RemoveLoneCompanions(folder);

    // mkostemp replaces the six X characters in place, so pattern then holds the real name.
    std::string pattern = folder + "/" + prefix + "XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return WindowsErrorOfErrno(errno);
    // mkostemp makes the file accessible to its owner only; the mode is widened so that others can
    // read the finished catalogue. The lock is what marks the build as alive to FindBuilds.
    if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(pattern.c_str());
        return WindowsErrorOfErrno(error);
    }
    m_fd = fd;
    m_path = pattern;
    m_livePath = livePath;
    return ERROR_SUCCESS;
}

// Takes over a build left by another process, with its content as it is. The lock decides between
// two processes that found the same orphan: the loser gets ERROR_BUSY and leaves the file alone.
DWORD CCatalogueBuildFile::Adopt(const std::string& livePath, const std::string& path)
{
    Discard();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return WindowsErrorOfErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return ERROR_BUSY;
    }
    m_fd = fd;
    m_path = path;
    m_livePath = livePath;
    return ERROR_SUCCESS;
}

DWORD CCatalogueBuildFile::PutInPlace(bool onlyIfAbsent)
{
    if (m_fd < 0)
        return ERROR_INVALID_HANDLE;
    // The content must reach the disk before the live name points at it, or a crash could leave a
    // catalogue with missing data. On this and the other error returns the object still holds the
    // build, so the caller can try again or let it be discarded.
    if (::fsync(m_fd) != 0)
        return WindowsErrorOfErrno(errno);
    // A catalogue in place from before catalogues were sealed may have a log beside
    // it, which must not be read as the new one's.
    if (!onlyIfAbsent)
        for (const char* suffix : {"-wal", "-shm"})
            ::unlink((m_livePath + suffix).c_str());
    if (onlyIfAbsent) {
        // A link fails when the name is taken; the build file's own name then goes.
        if (::link(m_path.c_str(), m_livePath.c_str()) != 0)
            return WindowsErrorOfErrno(errno);
        ::unlink(m_path.c_str());
    } else if (::rename(m_path.c_str(), m_livePath.c_str()) != 0) {
        return WindowsErrorOfErrno(errno);
    }
    // The catalogue replaced had no log; nothing of the build's may stay behind.
    for (const char* suffix : kCompanions)
        ::unlink((m_path + suffix).c_str());
    // Makes the new name last, once the content is on disk.
    SyncFolder(FolderOf(m_livePath));
    Forget();
    return ERROR_SUCCESS;
}

// The files are removed while the lock is still held, so no other process can see the build as an
// orphan and adopt it in between.
void CCatalogueBuildFile::Discard()
{
    if (m_path.empty())
        return;
    RemoveWithCompanions(m_path);
    Forget();
}

}  // namespace qz
