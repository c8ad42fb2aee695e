// The frames that the plug-ins' handlers run in: the ending of every recogniser, and
// the first steps of every analyser and reader.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "OperationBase.h"
#include "qzservice/ArchiveFileSystem.h"

// What differs between the plug-ins in the recogniser's ending.
struct RecogniserRow {
    // Codes of the plug-in's own that mean "not this format" while the alert flag
    // is clear.
    std::vector<DWORD> ownCodes;
    // The AXF form: one code is ignored whatever the alert flag says, and every
    // alerted failure also puts the volume in alert.
    bool axfForm = false;
    DWORD alwaysIgnored = 0;
};

// How a state of a recogniser ended.
enum class RecogniserOutcome {
    Continue,       // a step was started, or the state moved on
    Recognised,     // the last state updated the volume's state
    NotRecognised,  // the tape is not of this format, without a failure
};

// The ending that runs after every state of a recogniser. answer is the handler's
// own status for this entry (a failure it raised itself, or the status of the
// volume-state update of the last state). Marks failures ignored or alerts the
// medium, reports "found file system %s" (with " (in alert state)" after a failure
// once committed) and completes the operation when the state ended the recognition
// with a successful answer. Answers what the handler answers.
CStatus EndRecognition(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const CStatus& answer,
                       RecogniserOutcome outcome, const RecogniserRow& row);

// A recogniser without a medium for its replica: 0xC0000FA2 with the file system's
// volume ID and the replica.
CStatus RecogniserNoMedium(CArchiveFileSystem& fileSystem, DWORD replica, CSourceSite site);

// The medium-type rule of every recogniser: types 1 and 2 are tapes it reads (true);
// type 3 is quietly not this format (outcome NotRecognised, success); any other type
// fails with 0xC00007D7 and the type. Answers whether the tape may be read on.
bool IsRecognisableMedium(CMedium& medium, RecogniserOutcome& outcome, CStatus& status, CSourceSite site);

// The first steps of an analyser: message 0x40080263 with the walk position, the
// medium of the replica (none: 0xC0000FA2 with the volume's ID text and the replica),
// its deallocation lock. Answers the medium, or null with the failure in status.
CMedium* BeginAnalysisStep(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, ULONGLONG position,
                           CStatus& status, const char* unit);

// Tells a restore target how its read ended (osStatus 0: success) and logs the
// target's answer: the one report every reader and the completion hook make.
void ReportRestoreOutcome(CFragmentFile& target, DWORD osStatus);

// Binds a whole-file reader's restore target to the operation's block buffer: tells
// the target that the read starts (when the caller asked for a result), opens it,
// gives it the file's size and time (and the permission bits, when the tape holds
// them) and hands it to the buffer. A failure is told to
// the target (once it heard of the start) and answered; on success the operation's
// reference to the target is dropped (the buffer holds it) and the caller is sent
// its result when it asked for one. The buffer delivers to `delivery` when one is
// given (a stand-in that passes the bytes on to the target), else to the target.
CStatus BindRestoreTarget(CFileSystemOperationBase& op, CUserFragment& target, CBlockBuffer& buffer, ULONGLONG size,
                          ULONGLONG fileTime, std::optional<DWORD> permissions = std::nullopt,
                          CFragmentFile* delivery = nullptr);

// The first steps of a reader: message 0x00080261 (whole file) or 0x00080268 (part)
// with the file's archive-file name, the medium of the replica (none: 0xC0000FA2),
// and its deallocation lock unless the plug-in's readers take none.
CMedium* BeginRead(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, const CString& archiveName,
                   bool lockMedium, CStatus& status, const char* unit);
