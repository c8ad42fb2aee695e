// Files as the service sees them: names, the fragments that file systems describe
// files with, the restore target that a whole-file read fills, and the stream that
// takes the bytes of a part read.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mfc/CString.h"
#include "qzservice/RestoreFolder.h"
#include "qzservice/Status.h"

class CCatalogueItem;
class CMedium;
class CSystem;

namespace qz {
class CRestoredFile;
class CRestoreWriters;
}  // namespace qz

// A name in the catalogue: "0/" followed by the file's name on tape.
class CFileName : public CString {
public:
    CFileName() = default;
    CFileName(const CString& s) : CString(s) {}
    CFileName(const char16_t* s) : CString(s) {}
    // A name from tape may hold a NUL: it is never taken as a NUL-terminated text.
    operator const char16_t*() const = delete;
    // Exact code-unit comparison of the whole names (a NUL from tape included):
    // negative, 0 or positive.
    int Compare(const CFileName& other) const { return view().compare(other.view()); }
};

// A file on tape as a file system describes it to the service. The three record keys
// start as (0, 0xFFFFFFFF, 0xFFFFFFFF); the service sets them when it enters the file.
class CArchiveFileFragment {
public:
    CArchiveFileFragment(DWORD keyA, DWORD keyB, DWORD keyC) : m_keyA(keyA), m_keyB(keyB), m_keyC(keyC) {}
    virtual ~CArchiveFileFragment() = default;                    // 0
    virtual CFileName MakeArchiveFileName() const = 0;            // 1: "0/" + name
    virtual ULONGLONG GetStartBlock() const = 0;                  // 2
    virtual ULONGLONG GetDataSize() const = 0;                    // 3
    virtual ULONGLONG GetTimeStamp() const = 0;                   // 4: FILETIME or 0
    virtual ULONGLONG GetModificationTime() const = 0;            // 5: FILETIME or 0
    virtual bool GetReserved6() const = 0;                        // 6: false
    virtual DWORD GetReserved7() const = 0;                       // 7: 0
    // 8: the extents of the file (one per fragment): offset, size, count, start, 0.
    virtual bool GetExtent(DWORD first, ULONGLONG& offset, ULONGLONG& size, DWORD& count, ULONGLONG& start,
                           ULONGLONG& reserved) const = 0;

    DWORD m_keyA;
    DWORD m_keyB;
    DWORD m_keyC;
};

// The catalogue side of a file: its catalogue name and record keys.
class CUserFile {
public:
    virtual ~CUserFile() = default;
    CFileName GetCatalogueFileName() const { return m_catalogueName; }
    DWORD GetKeyA() const { return m_keyA; }
    DWORD GetKeyB() const { return m_keyB; }
    DWORD GetKeyC() const { return m_keyC; }

    CFileName m_catalogueName;
    DWORD m_keyA = 0;
    DWORD m_keyB = 0;
    DWORD m_keyC = 0;
};

// One generation of a file: its size.
class CUserGeneration {
public:
    virtual ~CUserGeneration() = default;
    CStatus GetFileSize(ULONGLONG& bytes) const;

    ULONGLONG m_fileSize = 0;
};

// A file being written from tape. Counted: whoever holds it (the operation's
// parameter, the block buffer, the caller) holds a reference. Its virtual operations
// carry their slot numbers.
class CFragmentFile {
public:
    CFragmentFile() = default;
    CFragmentFile(const CFragmentFile&) = delete;
    CFragmentFile& operator=(const CFragmentFile&) = delete;

    void AddRef() { ++m_refs; }
    void Release()
    {
        if (--m_refs == 0)
            delete this;
    }

    virtual ~CFragmentFile() = default;                                                      // 0
    virtual void Open(CStatus& status, bool create, DWORD reserved, DWORD flags) = 0;       // 4
    virtual void SetSize(CStatus& status, ULONGLONG bytes) = 0;                             // 10
    virtual void SetModificationTime(CStatus& status, ULONGLONG fileTime) = 0;              // 11
    // The permission bits that the tape gives the file (a POSIX mode; told after its
    // time, by readers whose tapes hold them). A file told none is made as a new file
    // is (0666 less the umask).
    virtual void SetPermissions(CStatus& status, DWORD /*permissions*/) { status.Reset(); }
    // 15: starting true tells the file that the read begins; false tells it an
    // outcome, osStatus being 0 for success.
    virtual void ReportStatus(CStatus& status, DWORD osStatus, DWORD reserved, void* context, void* extra,
                              bool starting) = 0;
    // Writes bytes at a byte offset of the file (the block buffer's delivery).
    virtual CStatus WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count) = 0;
    // The size that the size call gave (0 before it): the bytes a read still has to
    // bring.
    virtual ULONGLONG GetExpectedSize() const { return 0; }

private:
    std::atomic<int> m_refs{1};
};

// The restore target of a whole-file read: a real file under the folder the user
// chose. Its name comes from the catalogue and is confined to that folder: a leading
// "0/" and leading "/" are dropped; "." components are skipped; "..", empty names,
// NUL and control characters are refused; no component is followed through a
// symbolic link; so nothing is written outside the folder.
//
// The bytes of writes that follow one another are gathered and written in spans of
// kSpanBytes (a small file is written whole when it ends). With writers that have
// threads, the file-system work (making the file, its writes, its time, closing or
// removing it) runs on one of them: Open and WriteAt answer at once, and the
// outcome is known once the target has settled (IsSettled, Finish).
class CUserFragment : public CFragmentFile, public CUserFile, public CUserGeneration {
public:
    // The bytes gathered before they are written.
    static constexpr std::size_t kSpanBytes = 4u << 20;

    // folder: where files are restored; name: the catalogue name ("0/...").
    CUserFragment(const std::string& folder, const CFileName& catalogueName);
    // A restore of many files shares one folder, which keeps the folders it opened,
    // and the writers that do the work of its files (none: the work is done here).
    CUserFragment(std::shared_ptr<qz::CRestoreFolder> folder, const CFileName& catalogueName,
                  std::shared_ptr<qz::CRestoreWriters> writers = nullptr);
    ~CUserFragment() override;

    // Fills the fragment from an archive record of the catalogue (object type 0).
    CStatus ConstructFromCatalogue(const CFileName& fileSystemName, const CCatalogueItem* archive);
    CStatus ComputeFragmentFileSize(ULONGLONG& bytes) const;
    // The catalogue name ("0/..."); with forDisplay, the form shown to the user.
    CFileName GetArchiveFileName(bool forDisplay) const;

    void Open(CStatus& status, bool create, DWORD reserved, DWORD flags) override;
    void SetSize(CStatus& status, ULONGLONG bytes) override;
    void SetModificationTime(CStatus& status, ULONGLONG fileTime) override;
    // Kept as tar -x gives them to a user who is not root: the set-user-ID, set-group-ID
    // and sticky bits dropped, the umask applied.
    void SetPermissions(CStatus& status, DWORD permissions) override;
    void ReportStatus(CStatus& status, DWORD osStatus, DWORD reserved, void* context, void* extra,
                      bool starting) override;
    CStatus WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count) override;
    ULONGLONG GetExpectedSize() const override { return m_sizeSet; }

    // Ends the restore: on success the file gets its size and time and is closed;
    // on failure (or when bytes are missing) the partial file is removed. With
    // writers, the work is handed to them and the call returns at once.
    void EndRestore(const CStatus& outcome);
    // True once the restore has ended and the work of the file is done.
    bool IsSettled() const;
    // Ends the restore (when EndRestore was not called) and answers its outcome once
    // the work of the file is done.
    CStatus Finish(const CStatus& outcome);

    // The path the file is written to (empty until Open), and the values from the
    // catalogue record.
    const std::string& GetPath() const { return m_path; }
    ULONGLONG GetStartBlock() const { return m_startBlock; }
    ULONGLONG GetModificationFileTime() const { return m_fileTime; }
    // The bytes taken for the file (written, or gathered to be written).
    ULONGLONG GetBytesWritten() const { return m_bytesWritten; }
    bool IsStarted() const { return m_started; }
    // The record's part bytes (size, segment size and part number).
    ULONGLONG m_recordSize = 0;
    ULONGLONG m_startBlock = 0;
    // True once the item is in the catalogue (an analysis item that the service
    // entered itself, or one it still has to enter).
    bool m_entered = false;

    // Resolves a catalogue name to a path under the folder, or fails (0xC0001395).
    static CStatus ConfinePath(const std::string& folder, const CFileName& catalogueName, std::string& relative);
    // Makes the folder that a catalogue name names (a directory of the tape) under
    // the folder, with the same confinement as a restored file.
    static CStatus MakeDirectory(const std::string& folder, const CFileName& catalogueName);
    static CStatus MakeDirectory(qz::CRestoreFolder& folder, const CFileName& catalogueName);
    // Gives the folder that a catalogue name names its modification time (FILETIME),
    // once the files in it are written; the folder is reached as MakeDirectory
    // reaches it, never through a symbolic link.
    static CStatus SetDirectoryTime(qz::CRestoreFolder& folder, const CFileName& catalogueName, ULONGLONG fileTime);

private:
    // Hands the gathered bytes over to be written.
    CStatus WriteSpan();
    // The permission bits the file gets (before the umask): the tape's without the
    // set-user-ID, set-group-ID and sticky bits, else those of a new file.
    mode_t FileMode() const;
    // Runs a job on the file: on the writer its path chooses, or here.
    void Run(std::size_t bytes, std::function<void()> job);

    std::shared_ptr<qz::CRestoreFolder> m_folder;
    std::shared_ptr<qz::CRestoreWriters> m_writers;  // null or inline: the work is done here
    std::shared_ptr<qz::CRestoredFile> m_file;       // from Open on
    std::size_t m_key = 0;                           // chooses the writer: files of one path share one
    bool m_create = true;
    std::string m_path;
    std::vector<BYTE> m_span;  // bytes gathered, to be written from m_spanStart
    ULONGLONG m_spanStart = 0;
    ULONGLONG m_fileTime = 0;
    std::optional<DWORD> m_permissions;
    ULONGLONG m_sizeSet = 0;
    bool m_sizeKnown = false;
    ULONGLONG m_bytesWritten = 0;
    ULONGLONG m_highWater = 0;  // the bytes from offset 0 on that are all written
    ULONGLONG m_end = 0;        // the end of the furthest bytes written
    bool m_started = false;
    bool m_ended = false;
    CStatus m_outcome;    // a failure of the read (reported, or met in a write); after Finish its answer
};

// The fragment of a file that an analysis step describes to the service for it to
// enter (an item of opcode 4): a restore target with no folder, which is never opened.
// ConstructFromCatalogue fills it from the archive record the step built.
class CEmptyFragmentFile : public CUserFragment {
public:
    CEmptyFragmentFile(CSystem* system, ULONGLONG modificationTime);
};

// The bytes of a part read: from a byte offset of a file on, a given count, to an
// output (standard output or a file).
class CStream {
public:
    virtual ~CStream() = default;
    // Bytes of the file starting at its byte offset.
    virtual CStatus WriteAt(ULONGLONG fileOffset, const BYTE* data, std::size_t count) = 0;
    // The file offset just past the last byte the stream still wants.
    virtual ULONGLONG GetWantedEnd() const = 0;
};

class CCorvaneFragmentImpl : public CStream {
public:
    // The catalogue name and keys of the file, the range wanted, and the output.
    CCorvaneFragmentImpl(const CFileName& catalogueName, DWORD keyA, DWORD keyB, DWORD keyC, ULONGLONG offset,
                         ULONGLONG length, std::FILE* output);

    CFileName GetArchiveFileName() const { return m_name; }
    CFileName GetFileName() const { return m_name; }
    DWORD GetKeyA() const { return m_keyA; }
    DWORD GetKeyB() const { return m_keyB; }
    DWORD GetKeyC() const { return m_keyC; }
    ULONGLONG GetOffset() const { return m_offset; }
    ULONGLONG GetLength() const { return m_length; }
    // The file's size, when a file system knows it: the range is cut to it.
    void SetSize(ULONGLONG bytes);
    // The size given to SetSize (the catalogue's size of the file), or ~0 when none was.
    ULONGLONG GetSize() const { return m_size; }
    ULONGLONG GetDelivered() const { return m_delivered; }

    CStatus WriteAt(ULONGLONG fileOffset, const BYTE* data, std::size_t count) override;
    ULONGLONG GetWantedEnd() const override;
    // After a read that succeeded: a failure (kCodeIncompleteFile) when the stream did
    // not get every byte of its range, as when the file's records end early.
    CStatus CheckComplete() const;

private:
    CFileName m_name;
    DWORD m_keyA, m_keyB, m_keyC;
    ULONGLONG m_offset, m_length;
    ULONGLONG m_size = ~0ULL;
    ULONGLONG m_next;  // the next file offset to write
    ULONGLONG m_delivered = 0;
    std::FILE* m_output;
};
