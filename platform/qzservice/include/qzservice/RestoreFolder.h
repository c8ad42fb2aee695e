// The folder a restore writes into, and the folders below it that its files went to
// last, kept open: a restore of many files in few folders opens each folder once
// instead of walking its path from the top for every file. The first time a restore
// opens a folder, it notes the temporary files (see TemporaryName) that a restore no
// longer running left there; those of a file go when a restore writes that file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qzservice/Status.h"

namespace qz {

// A restored file is written under a temporary name in its folder and renamed to its
// own once its bytes, size, time and permissions are all there (as rsync does), so
// that a restore killed or crashed never leaves a short file under a member's name,
// nor replaces a file with one. The name: "." + the file's name (cut to fit) +
// ".qzrestore-" + the writing process's ID + "-" + a number.
std::string TemporaryName(const std::string& leaf);
// The process whose restore wrote under this temporary name; 0 when it is none.
pid_t TemporaryNameOwner(const std::string& name);
// Whether the name is one that TemporaryName gives the file leaf (by any process).
bool IsTemporaryNameOf(const std::string& name, const std::string& leaf);

// An open folder; the descriptor is closed when the last holder lets it go.
class CFolderDescriptor {
public:
    explicit CFolderDescriptor(int fd) : m_fd(fd) {}
    ~CFolderDescriptor();
    CFolderDescriptor(const CFolderDescriptor&) = delete;
    CFolderDescriptor& operator=(const CFolderDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

class CRestoreFolder {
public:
    explicit CRestoreFolder(std::string path) : m_path(std::move(path)) {}

    const std::string& GetPath() const { return m_path; }

    // Opens the folder of the first `count` parts of a confined relative path (none
    // empty, ".", ".." or holding a '/'), each made first when `create` is set and it
    // is missing, and each opened without following a symbolic link. The folder
    // itself is taken as it is (it may be reached through a link); with `create` it is
    // made when missing. On failure, throughLink says whether a part was a symbolic
    // link. Safe to call from several threads.
    CStatus Open(const std::vector<std::string>& parts, std::size_t count, bool create,
                 std::shared_ptr<CFolderDescriptor>& folder, bool& throughLink);
    // Removes what a killed restore of the file at the confined path `parts` left:
    // the regular files of its temporary names in its folder (open as folder) whose
    // restore no longer runs. Any other file, a temporary of another file among them,
    // stays: it may be the user's. Safe to call from several threads.
    void RemoveLeftoversOf(const std::vector<std::string>& parts, const CFolderDescriptor& folder);

private:
    struct Kept {
        std::string relative;  // the parts joined with '/'; "" for the folder itself
        std::shared_ptr<CFolderDescriptor> folder;
    };

    // The kept folder of that relative path, or null; moves it to the front.
    std::shared_ptr<CFolderDescriptor> Find(const std::string& relative);
    void Keep(const std::string& relative, const std::shared_ptr<CFolderDescriptor>& folder);

    const std::string m_path;
    std::mutex m_lock;
    bool m_made = false;        // the folder was made (or found) once
    std::vector<Kept> m_kept;   // most recently used first
    std::unordered_set<std::string> m_swept;  // folders looked through for leftovers
    // The leftovers not yet removed, by folder (only folders that hold any).
    std::unordered_map<std::string, std::vector<std::string>> m_leftovers;
    // Whether any folder held leftovers: a restore into folders without any (as most
    // are) takes no lock for them file by file.
    std::atomic<bool> m_anyLeftovers{false};
};

}  // namespace qz
