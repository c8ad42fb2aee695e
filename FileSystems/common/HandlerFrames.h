// The frames that the plug-ins' handlers run in: the ending of every recogniser, and
// the first steps of every analyser and reader.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "HandlerNext.h"
#include "OperationBase.h"
#include "VolumeIdentity.h"
#include "qzservice/ArchiveFileSystem.h"

// What differs between the plug-ins in the recogniser's ending.
struct RecogniserRow {
    // Codes of the plug-in's own that mean "not this format" while the alert flag
    // is clear.
    std::vector<DWORD> ownCodes;
    // A code that means "not this format" whatever the alert flag says (0: none).
    DWORD alwaysIgnored = 0;
    // Every failure that is not ignored puts the volume in alert, not only one after
    // the alert flag was set.
    bool everyFailureAlertsVolume = false;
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

// An analyser or a reader without a medium for its replica: 0xC0000FA2 with the
// volume's ID text and the replica.
CStatus NoMediumForReplica(CArchiveFileSystemOperation& op, CSourceSite site);

// The start of every state of a recogniser. State 0 clears the volume's recognised
// flag for the replica; in any later state a failed step goes straight to the ending,
// before the state's function runs. Answers the medium of the replica that the state
// runs with, or null with the state's ending in `next` (a failed step; no medium:
// RecogniserNoMedium at `site`).
CMedium* BeginRecogniserState(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, CSourceSite site,
                              Next& next);

// The end of every state of a recogniser: the state's Next becomes the handler's
// answer and outcome, and EndRecognition runs with them. A Complete that names no
// outcome counts as not recognised.
CStatus EndRecogniserState(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const Next& next,
                           const RecogniserRow& row);

// A recogniser's entry: enter(medium) runs the function of the operation's state and
// answers its Next, between the two frames above.
template <typename Enter>
CStatus RunRecogniser(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const RecogniserRow& row,
                      CSourceSite site, Enter&& enter)
{
    Next next;
    if (CMedium* medium = BeginRecogniserState(fileSystem, op, site, next))
        next = enter(*medium);
    return EndRecogniserState(fileSystem, op, next, row);
}

// The medium-type rule of every recogniser: types 1 and 2 are tapes it reads (true);
// type 3 is quietly not this format (outcome NotRecognised, success); any other type
// fails with 0xC00007D7 and the type. Answers whether the tape may be read on.
bool IsRecognisableMedium(CMedium& medium, RecogniserOutcome& outcome, CStatus& status, CSourceSite site);
// The same rule as a state's ending: none while the tape may be read on.
std::optional<Next> UnrecognisableMedium(CMedium& medium, CSourceSite site);

// A recogniser's commit by its tape identity: the volume-number search under `kind`
// from `start`, in which every pass that ends without failure commits the volume
// (marks it recognised, then runs `perPass`); then, with the alert flag set, the ask for
// the last written block, whose end enters `next`. A failed search is answered.
Next CommitByIdentity(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const identity::TapeIdentity& id,
                      DWORD kind, DWORD start, const std::function<void()>& perPass, DWORD next, CSourceSite site);
template <typename State>
    requires std::is_enum_v<State>
Next CommitByIdentity(CArchiveFileSystem& fileSystem, CFileSystemOperationBase& op, const identity::TapeIdentity& id,
                      DWORD kind, DWORD start, const std::function<void()>& perPass, State next, CSourceSite site)
{
    return CommitByIdentity(fileSystem, op, id, kind, start, perPass, static_cast<DWORD>(next), site);
}

// The last state of a recogniser that marks its medium: the medium's two recognition
// indicators (the later one 1, the earlier 0), then the volume's state update, whose
// status ends the recognition as recognised.
Next RecognisedVolumeState(CVolume& volume, CMedium& medium);

// The first steps of an analyser: message 0x40080263 with the walk position, the
// medium of the replica (none: 0xC0000FA2 with the volume's ID text and the replica),
// its deallocation lock. Answers the medium, or null with the failure in status.
CMedium* BeginAnalysisStep(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, ULONGLONG position,
                           CStatus& status, const char* unit);

// Whether the states of an analyser after the first work on the medium.
enum class LaterStates { UseMedium, NoMedium };

// The first steps of every entry of an analyser: the operation must carry its walk
// context (none: ERROR_INVALID_PARAMETER); state 0 runs BeginAnalysisStep with the
// context's position; a later state fetches the medium of the replica alone (none:
// NoMediumForReplica), unless `later` says that it works without one (the medium is
// then null). Answers whether the entry may go on, with the failure in status.
bool BeginAnalysis(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, LaterStates later,
                   CMedium*& medium, CStatus& status, const char* unit);

// What an analyser's entry works on: the walk context of the plug-in's type and the
// medium, or (context null) the failure that the handler answers.
template <typename Context>
struct AnalysisEntry {
    Context* context = nullptr;
    CMedium* medium = nullptr;
    CStatus status;
};

template <typename Context>
AnalysisEntry<Context> EnterAnalysis(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op,
                                     const char* unit, LaterStates later = LaterStates::UseMedium)
{
    static_assert(std::is_base_of_v<CWalkContextBase, Context>);
    AnalysisEntry<Context> entry;
    if (BeginAnalysis(fileSystem, op, later, entry.medium, entry.status, unit))
        entry.context = static_cast<Context*>(op.Context);
    return entry;
}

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

// The bytes the operation's block buffer holds (the last read's). An operation
// without a buffer fails at `site` with the Windows error `noBuffer`.
CStatus BufferedBytes(CArchiveFileSystemOperation& op, BYTE*& data, DWORD& length, CSourceSite site,
                      DWORD noBuffer = ERROR_INVALID_PARAMETER);

// The first steps of a reader: message 0x00080261 (whole file) or 0x00080268 (part)
// with the file's archive-file name, the medium of the replica (none: 0xC0000FA2),
// and its deallocation lock unless the plug-in's readers take none.
CMedium* BeginRead(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& op, const CString& archiveName,
                   bool lockMedium, CStatus& status, const char* unit);
