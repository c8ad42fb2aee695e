// The folder a restore writes into, and the folders below it that its files went to
// last, kept open: a restore of many files in few folders opens each folder once
// instead of walking its path from the top for every file.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzservice/Status.h"

namespace qz {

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
};

}  // namespace qz
