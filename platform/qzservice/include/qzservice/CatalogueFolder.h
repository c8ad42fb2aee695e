// The catalogue folder as several processes share it.
//
// A catalogue in place (<volume ID>.qzc) is only ever read: a new analysis is built
// in a file of its own beside it (<volume ID>.qzc.build-XXXXXX) and renamed over it
// when it is put in place, sealed (no log beside it), so a reader keeps reading the
// catalogue it opened and the next reader opens the new one whole.
//
// The folder lock (an flock on "catalogues.lock" in the folder) makes the search of
// a volume number and the creation of the volume's catalogue one step across
// processes, and serialises putting catalogues in place. A build file is held by an
// flock of its builder as long as the builder lives: one that nobody holds was left
// by a process that died, and is removed.
//
// Each catalogue records how the analysis that built it ended (CCatalogueCompleteness)
// and which tape it was made from (CCatalogueOrigin) in its own named values.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mfc/WinTypes.h"
#include "qzservice/Status.h"

class CFileListInternal;

namespace qz {

class CCatalogueFolderLock {
public:
    CCatalogueFolderLock() = default;
    ~CCatalogueFolderLock();
    CCatalogueFolderLock(const CCatalogueFolderLock&) = delete;
    CCatalogueFolderLock& operator=(const CCatalogueFolderLock&) = delete;

    // Takes the lock of the folder, waiting for another process that holds it.
    // waiting is called once when the lock has not come within a second; after
    // timeoutMs (negative: no limit) the answer is ERROR_BUSY, after a stop request
    // ERROR_OPERATION_ABORTED. Taking a lock already held does nothing.
    CStatus Acquire(const std::string& folder, int timeoutMs, const std::function<void()>& waiting);
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// How the analysis that built a catalogue ended.
struct CCatalogueCompleteness {
    enum class State {
        Unrecorded,  // the catalogue does not say (it was made before this was recorded)
        Running,     // an analysis began and has not ended: it runs, or its process died
        Stopped,     // the analysis stopped before the end of the tape
        Complete,    // the analysis ran to the end of the tape
    };
    State state = State::Unrecorded;
    ULONGLONG block = 0;   // Stopped: the block it stopped at; Running: where its last commit stood
    ULONGLONG files = 0;   // Stopped: the files entered before it stopped; Running: before its last commit
    std::string reason;    // Stopped: why, as a readable text ("interrupted" when a user stopped it)

    bool IsComplete() const { return state == State::Complete; }
};

// Reads and writes a catalogue's completeness in its named values.
CCatalogueCompleteness ReadCompleteness(const CFileListInternal& list);
DWORD WriteCompleteness(CFileListInternal& list, const CCatalogueCompleteness& completeness);

// Which tape a catalogue was made from: a fingerprint of the tape's content, that
// tells apart two tapes of one identity, and the image file it was read from. Both
// empty in a catalogue made before they were recorded.
struct CCatalogueOrigin {
    std::string fingerprint;
    std::string image;

    // True when both record a fingerprint and they differ.
    bool IsOtherTapeThan(const CCatalogueOrigin& other) const
    {
        return !fingerprint.empty() && !other.fingerprint.empty() && fingerprint != other.fingerprint;
    }
    // True when both record a fingerprint and it is the same.
    bool IsSameTapeAs(const CCatalogueOrigin& other) const
    {
        return !fingerprint.empty() && fingerprint == other.fingerprint;
    }
};

// Reads and writes a catalogue's origin in its named values.
CCatalogueOrigin ReadOrigin(const CFileListInternal& list);
DWORD WriteOrigin(CFileListInternal& list, const CCatalogueOrigin& origin);

// Moves a catalogue file that cannot be read (and any log beside it) to a name of its
// own beside it, "<file>.damaged-<UTC time>" (with "-2", "-3", ... when that is
// taken), where it is kept for inspection; movedTo is that name. Called with the folder
// lock held.
DWORD MoveDamagedCatalogue(const std::string& path, std::string& movedTo);

// The build files of the catalogue at livePath that no process holds: their builders
// died. builderAlive tells whether a process holds one (builds it now). Called with
// the folder lock held.
std::vector<std::string> FindOrphanedBuilds(const std::string& livePath, bool& builderAlive);
// Removes a build file and its logs.
void RemoveBuildFile(const std::string& path);

// A build file of a catalogue, made and held by this process.
class CCatalogueBuildFile {
public:
    CCatalogueBuildFile() = default;
    ~CCatalogueBuildFile();  // removes the file unless it was put in place
    CCatalogueBuildFile(const CCatalogueBuildFile&) = delete;
    CCatalogueBuildFile& operator=(const CCatalogueBuildFile&) = delete;

    // Removes the build files of the catalogue at livePath that no process holds (and
    // those of catalogues that are not in place), then makes a new one and holds it.
    // Called with the folder lock held.
    DWORD Create(const std::string& livePath);
    // Takes up a build file of the catalogue at livePath that its builder left (see
    // FindOrphanedBuilds), holding it as its own; ERROR_BUSY when a process holds it.
    // Called with the folder lock held.
    DWORD Adopt(const std::string& livePath, const std::string& path);
    const std::string& Path() const { return m_path; }
    bool IsOpen() const { return m_fd >= 0; }
    // Renames the (closed, sealed) build file over the catalogue in place, durably.
    // With onlyIfAbsent it is put there only when no catalogue is: ERROR_ALREADY_EXISTS
    // otherwise. Called with the folder lock held.
    DWORD PutInPlace(bool onlyIfAbsent);
    // Removes the build file (closed).
    void Discard();

private:
    void Forget();

    std::string m_path;
    std::string m_livePath;
    int m_fd = -1;
};

}  // namespace qz
