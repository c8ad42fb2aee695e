// A volume: one tape known to the system, with its ID, its catalogue and, while it is
// mounted, its drive.
//
// Drive steps are asynchronous in contract. Each step operation answers a
// COperationStatus at once and does nothing else; the step is performed on the thread
// that starts it (the operation runner once the handler that made it has returned, or
// a handler that waits for it with AwaitCompletion), and its out values (position
// reached, bytes read, the medium's block size, end block and at-mark byte) are
// written when it completes. The volume's drive lock lets one step at a time use the
// drive, so operations on several threads may share a volume, and one operation may
// read several volumes in turn.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "mfc/CString.h"
#include "qzservice/CatalogueFolder.h"
#include "qzservice/Identifiers.h"
#include "qzservice/Medium.h"
#include "qzservice/Operation.h"
#include "qzservice/Resource.h"
#include "qzservice/Set.h"
#include "qzservice/Status.h"
#include "tallyset/FileList.h"

class CBlockBuffer;
struct CCatalogueHeader;
class CSAXContentFilter;
class CSAXContentHandler;
class CSystem;

class CVolume : public CResource, public std::enable_shared_from_this<CVolume> {
public:
    using IdType = CVolumeID;

    enum class CState : DWORD { Unknown = 0, Mounted = 1, Recognised = 6 };

    // A mounted volume reads the drive; a volume without one is known to the system
    // (through its catalogue) but not accessible.
    CVolume(CSystem* system, std::shared_ptr<CTapeDrive> drive);
    ~CVolume() override;

    DWORD GetResourceKind() const override { return 2; }

    // Identity.
    const CVolumeID& GetID() const { return m_id; }
    void SetID(const CVolumeID& id);
    CString GetIDAsString() const;
    CString GetName() const;
    void SetName(const CString& name) { m_name = name; }
    // The volume set the volume belongs to: foreign tapes belong to none.
    CSet<CIDSet<CVolume, 1>, 1>::pointer GetVolumeSet() const { return {}; }
    bool IsAccessible() const { return static_cast<bool>(m_drive); }
    CSystem* GetSystem() const { return m_system; }

    // The medium of a replica (only replica 0 exists); empty when there is none.
    CSet<CMedium, 1>::pointer GetReplica(DWORD replica) const;
    DWORD GetPhysicalBlockSize() const;

    // State and alert.
    CStatus ConditionallyUpdateState(CState state, bool force);
    CState GetState() const { return m_state; }
    void SetAlert(bool alert) { m_alert = alert; }
    bool IsAlert() const { return m_alert; }
    // What SetRecognised records.
    void SetRecognisedFlag(bool recognised) { m_recognised = recognised; }
    bool IsRecognised() const { return m_recognised; }

    // The fingerprint of the tape the volume reads, as a catalogue records it (see
    // qz::CCatalogueOrigin): asked of the source each time it is needed (a source that
    // reads the tape keeps its answer); empty without a source.
    void SetFingerprintSource(std::function<std::string()> source) { m_fingerprintSource = std::move(source); }
    std::string GetTapeFingerprint() const { return m_fingerprintSource ? m_fingerprintSource() : std::string(); }

    // The catalogue of the volume's ID. OpenCatalogue opens it when it exists (and
    // leaves the list closed, with success, when it does not): for reading only,
    // unless create. A file there that is not a readable catalogue fails with
    // qz::kCodeCatalogueDamaged, naming the file. CreateCatalogue makes an empty one in place, dropping an existing
    // one (for a catalogue no other process reads).
    CStatus OpenCatalogue(bool create, bool exclusive);
    void CloseCatalogue();
    CStatus CreateCatalogue();
    CFileListInternal& GetCatalogue() { return m_catalogue; }
    std::string GetCataloguePath() const;

    // A new analysis of the volume, built aside (see CatalogueFolder.h); each step is
    // taken with the catalogue folder's lock held. BeginCatalogueBuild opens the
    // catalogue on a new build file, recorded as running; the catalogue in place, if
    // any, stays as it is for its readers. The build (and the claim made of it)
    // records the origin when it names a fingerprint.
    CStatus BeginCatalogueBuild(const qz::CCatalogueOrigin& origin = {});
    bool IsBuildingCatalogue() const { return static_cast<bool>(m_build); }
    // Once the analysis has written the volume's identity into the build's header: a
    // volume with no catalogue in place gets one with that header, no items and a
    // running analysis, so that another process's volume-number search finds it.
    // claimed is false while the header holds no identity yet (nothing is done then).
    CStatus ClaimCatalogue(bool& claimed);
    // Records how the analysis ended, seals the build and puts it in place when it is
    // complete, or when the catalogue in place is not and got no further, or is
    // another tape's by its origin; otherwise drops it. A build that is not complete
    // and holds neither an item nor an identity is always dropped. placed says which.
    // The catalogue is closed afterwards (OpenCatalogue opens the one in place).
    // sealed, when set, is called once the build is sealed, before it is put in place.
    CStatus EndCatalogueBuild(const qz::CCatalogueCompleteness& end, bool& placed,
                              const std::function<void()>& sealed = {});
    // With the folder lock held: when the catalogue in place records an analysis that
    // runs but no process builds it any more (its builder was killed), the build file
    // it left with the most committed (of the same identity) is sealed, recorded as
    // stopped where its last commit stood, and put in place; the other build files it
    // left are removed. adopted says whether it was; the catalogue in place is open
    // afterwards, as after OpenCatalogue.
    CStatus AdoptOrphanedBuild(bool& adopted);
    // How the analysis of the open catalogue ended.
    qz::CCatalogueCompleteness GetCatalogueCompleteness() const;

    // Drive steps (replica r, then 1). Each answers the step at once.
    //
    // ReadBlocksOperation reads `bytes` (or byteCount) from the start block into the
    // buffer; with both 0 a buffer bound to a restore target or a stream takes what
    // the destination still wants from fileOffset on. In variable-block mode a read
    // into memory takes one record; a read into a target or a stream goes on record
    // after record, each at most the buffer's record length (a stream keeps its part
    // of whole records), until the destination has its bytes, a record shorter than
    // the record length ends it, or a tape mark after some data does.
    COperationStatus GetBlockSizeOperation(COperation* op, DWORD replica, DWORD one);
    COperationStatus ReadBlocksOperation(COperation* op, DWORD bytes, DWORD replica, DWORD one, ULONGLONG startBlock,
                                         ULONGLONG fileOffset, ULONGLONG byteCount, CBlockBuffer* buffer,
                                         DWORD progressMode, bool firstFlag, bool secondFlag,
                                         CCorvaneFragmentImpl* fragment, ULONGLONG* bytesRead);
    COperationStatus ReadMarkOperation(COperation* op, DWORD replica, DWORD one, ULONGLONG block);
    COperationStatus SpaceMarksOperation(COperation* op, DWORD replica, DWORD one, ULONGLONG block, DWORD marks,
                                         ULONGLONG* reached);
    COperationStatus FindLastWrittenBlockOperation(COperation* op, DWORD replica, DWORD one);
    // Reads the XML container that starts at byte 0 of the block (qz::ReadXMLContainer)
    // over the records from there to the next tape mark.
    COperationStatus ReadXMLOperation(COperation* op, DWORD replica, DWORD one, ULONGLONG block,
                                      CSAXContentHandler* handler, CSAXContentFilter* filter, bool flag);

    CTapeDrive* GetDrive() const { return m_drive.get(); }

private:
    COperationStatus Reject(const CStatus& status);
    COperationStatus MakeStep(DWORD replica, std::function<CStatus(CTapeDrive&, CMedium&)> work);

    CSystem* m_system;
    std::shared_ptr<CTapeDrive> m_drive;
    CSet<CMedium, 1>::pointer m_medium;
    CVolumeID m_id;
    CString m_name;
    CState m_state = CState::Unknown;
    bool m_alert = false;
    bool m_recognised = false;
    std::unique_ptr<qz::CCatalogueBuildFile> m_build;  // while a new analysis is built
    CFileListInternal m_catalogue;
    std::function<std::string()> m_fingerprintSource;
    // Held by a step while it uses the drive.
    std::mutex m_driveLock;
};
