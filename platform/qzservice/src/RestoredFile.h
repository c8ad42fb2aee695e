// The file-system side of one restored file: made under a temporary name in its
// folder (see TemporaryName), written span by span, given its size, time and
// permissions, renamed to its own name and closed; or removed. One
// thread works on it at a time (the thread of the restore, or the writer its jobs go
// to); the outcome it settles on is read by whoever waits for it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qzservice/Fragments.h"
#include "qzservice/RestoreFolder.h"
#include "qzservice/Status.h"

namespace qz {

// Shared with the restore target (defined beside it).
//
// The name as it may appear in a message: control characters (a name from tape may
// hold any) shown as '?'.
CString PrintableName(const CFileName& name);
// The refusal of a name that would lead outside the restore folder.
CStatus RefuseName(CSourceSite site, const CFileName& name, const char16_t* reason);
CStatus ErrnoStatus(CSourceSite site, int error);
// A FILETIME (100 ns since 1601) as the time of a file.
timespec FileTimeToTimespec(ULONGLONG fileTime);
// The process's file mode creation mask (umask), read once: first asked before the
// threads that make files start (CRestoreWriters), as reading it may set it.
mode_t CreationMask();
// The folder of the first `count` parts of a confined path, made when create is set;
// a path through a symbolic link is refused.
CStatus OpenRestoreFolder(CRestoreFolder& folder, const std::vector<std::string>& parts, std::size_t count,
                          bool create, const CFileName& name, std::shared_ptr<CFolderDescriptor>& dir);

class CRestoredFile {
public:
    // parts: the confined path below the folder; name: the catalogue name, for messages.
    CRestoredFile(std::shared_ptr<CRestoreFolder> folder, std::vector<std::string> parts, const CFileName& name);
    ~CRestoredFile();
    CRestoredFile(const CRestoredFile&) = delete;
    CRestoredFile& operator=(const CRestoredFile&) = delete;

    // Makes the file under its temporary name, with the permission bits mode (less the
    // umask; kOwnerOnly while the file's own are not known yet). Whatever holds the
    // file's name (a file, a hard link to a file elsewhere, a symbolic link) is
    // replaced only by the rename of the whole file, never written through. Without
    // create, only a name that is there is made afresh.
    CStatus Make(bool create, mode_t mode);
    // Writes bytes at an offset of the file, made first (see Make) when it is not yet.
    // After a failure, which removes the file, nothing more is written.
    CStatus Put(bool create, mode_t mode, ULONGLONG offset, const std::vector<BYTE>& bytes);
    // The file's last work. With outcome a success: the bytes are put, the file is cut
    // to size when truncate is set, given its time (0: none) and the permission bits
    // mode less the umask, closed and renamed to its own name. Otherwise, or when any
    // of that fails, the temporary file is removed. Settles the file's outcome.
    void End(const CStatus& outcome, bool create, ULONGLONG offset, const std::vector<BYTE>& bytes, ULONGLONG size,
             bool truncate, ULONGLONG fileTime, mode_t mode);

    // The mode a file is made with while its own is not known.
    static constexpr mode_t kOwnerOnly = 0600;

    // Whether Make or Put failed, and the failure met so far, or success; both
    // readable from any thread.
    bool HasFailed() const { return m_failed.load(std::memory_order_relaxed); }
    CStatus GetFailure() const;
    bool IsSettled() const;
    // Waits for End and answers the outcome it settled on.
    CStatus WaitSettled() const;

private:
    CStatus Fail(const CStatus& failure);  // removes the file and keeps the first failure
    void Remove();

    const std::shared_ptr<CRestoreFolder> m_folder;
    const std::vector<std::string> m_parts;
    const CFileName m_name;
    int m_fd = -1;
    std::string m_temporary;                 // the name it is written under, until renamed
    mode_t m_madeMode = 0;                   // the mode it was made with
    bool m_made = false;                     // Make was tried
    std::shared_ptr<CFolderDescriptor> m_dir;  // the folder that holds the file, while it is open
    std::atomic<bool> m_failed{false};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_settledChanged;
    CStatus m_failure;  // guarded by m_lock
    bool m_settled = false;
};

}  // namespace qz
