// The base of every file system: the object the service creates for a volume, calls
// through its virtual operations and runs operations on.
//
// The primary table has 77 slots, declared here in slot order (0 to 4 come from
// CPersistable). Slots that every file system answers the same way and the handlers
// of the opcodes the file systems implement are pure; "service" slots have the
// service's own bodies. The handler of opcode n is slot 54 + n.
#pragma once

#include <functional>

#include "mfc/CString.h"
#include "qzservice/Catalogue.h"
#include "qzservice/Fragments.h"
#include "qzservice/Identifiers.h"
#include "qzservice/Medium.h"
#include "qzservice/Operation.h"
#include "qzservice/Persistence.h"
#include "qzservice/PropertySet.h"
#include "qzservice/Resource.h"
#include "qzservice/Set.h"
#include "qzservice/Status.h"
#include "qzservice/System.h"

class CCatalogueItem;
class CFileListInternal;
class CReplicationContext;
class CVolume;

class CArchiveFileSystem : public CPersistable, public CResource, public CPropertySet {
public:
    using Handler = CStatus (CArchiveFileSystem::*)(CArchiveFileSystemOperation*);

    CArchiveFileSystem(CSystem* system, CTraceLoggable* trace);
    ~CArchiveFileSystem() override;

    // 1 to 4: CPersistable (GetTypeName, Save and Load of the base values, Default).
    CString GetTypeName() const override;
    CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override;
    CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override;

    virtual CArchiveFileSystemOperation* CreateOperation(CPriority priority, CResourceAffinity affinity,
                                                         CSet<CVolume, 1>::pointer volume,
                                                         refcnt_ptr<CCachedRequestOperation> request) = 0;  // 5
    virtual const CString& GetFormatName() const = 0;                                           // 6
    virtual CMediumType GetMediumType() const = 0;                                              // 7
    virtual void SetVolume(CSet<CVolume, 1>::pointer volume);                                   // 8 service
    virtual void NotifyOperation(COperation* operation);                                        // 9 service
    virtual DWORD GetReserved10() const = 0;                                                    // 10
    virtual DWORD GetDescriptionWord(ULONGLONG argument) const = 0;                             // 11
    virtual CStatus CheckReserved12() const = 0;                                                // 12
    virtual CStatus CheckUpdateable() const;                                                    // 13 service
    virtual ULONGLONG EstimateSize(ULONGLONG first, ULONGLONG second, ULONGLONG size) const = 0;  // 14
    virtual DWORD GetReserved15() const = 0;                                                    // 15
    virtual bool GetReserved16() const = 0;                                                     // 16
    virtual bool GetReserved17() const = 0;                                                     // 17
    virtual DWORD ReportEvent258(ULONGLONG argument) = 0;                                       // 18
    virtual DWORD ReportEvent259(CSet<CVolume, 1>::pointer volume, ULONGLONG argument) = 0;     // 19
    virtual void DoReserved20() = 0;                                                            // 20
    virtual void ReleaseVolume(CSet<CVolume, 1>::pointer volume) = 0;                           // 21
    virtual DWORD GetReserved22() const = 0;                                                    // 22
    virtual DWORD ReportEvent25A() = 0;                                                         // 23
    virtual DWORD GetReserved24() const = 0;                                                    // 24
    virtual DWORD GetReserved25() const = 0;                                                    // 25
    virtual CGetOperationContext* CreateGetOperationContext(CSet<CVolume, 1>::pointer volume,
                                                            CSet<CMedium, 1>::pointer medium) = 0;  // 26
    virtual CReplicationContext* CreateReplicationContext() = 0;                                // 27
    virtual CStatus CheckReserved28() const = 0;                                                // 28
    virtual bool GetReserved29() const = 0;                                                     // 29
    virtual DWORD GetReserved30() const = 0;                                                    // 30
    virtual ULONGLONG GetReserved31() const = 0;                                                // 31
    virtual ULONGLONG GetMediumEndBlock(CMedium* medium) const = 0;                             // 32
    virtual CStatus MarkLastWrittenBlock(CMedium* medium, ULONGLONG block) = 0;                 // 33
    virtual DWORD GetReserved34() const = 0;                                                    // 34
    // 35: third holds at least three 64-bit words; the third is the start block.
    virtual bool CheckFragmentFits(CMedium* medium, CUserFragment* fragment, const ULONGLONG* third) = 0;
    virtual bool IsGreater(ULONGLONG a, ULONGLONG b) const = 0;                                 // 36
    virtual CStatus GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* operation, ULONGLONG& blocks,
                                      ULONGLONG& bytes, bool& flag) = 0;                        // 37
    virtual DWORD GetBlockSize(DWORD opcode) = 0;                                               // 38
    virtual bool GetReserved39() const = 0;                                                     // 39
    virtual DWORD DiscardFileName(CFileName* name) = 0;                                         // 40
    virtual CStatus GetBlockSizeInfo(CVolume* volume, ULONGLONG ignored, BYTE* record) = 0;     // 41
    virtual DWORD CheckState(CMedium* medium) const = 0;                                        // 42
    virtual CStatus DescribeFileSystem(ULONGLONG argument, BYTE* record) = 0;                   // 43
    virtual CStatus InitialiseNewVolumeSet();                                                   // 44 service
    virtual CStatus CountPathProperties();                                                      // 45 service
    virtual CStatus EnumeratePathProperties();                                                  // 46 service
    virtual CStatus GetPathProperty();                                                          // 47 service
    virtual CStatus GetMAMAttribute();                                                          // 48 service
    virtual CStatus CheckFragmentWritten();                                                     // 49 service
    virtual CStatus AllocateMedium();                                                           // 50 service
    virtual CStatus InitialiseGlobalLockProvider();                                             // 51 service
    virtual CStatus ConnectGlobalLockProvider();                                                // 52 service
    virtual CStatus StartGlobalLockProvider();                                                  // 53 service
    virtual CStatus ReleaseGlobalLock();                                                        // 54 service

    // 55 to 76: the handlers of opcodes 1 to 22.
    virtual CStatus MarkRecognised(CArchiveFileSystemOperation* op) = 0;       // 1
    virtual CStatus RecogniseVolume(CArchiveFileSystemOperation* op) = 0;      // 2
    virtual CStatus HandleOpcode3(CArchiveFileSystemOperation* op) = 0;        // 3
    virtual CStatus HandleOpcode4(CArchiveFileSystemOperation* op) = 0;        // 4
    virtual CStatus HandleOpcode5(CArchiveFileSystemOperation* op) = 0;        // 5
    virtual CStatus PassthroughWrite(CArchiveFileSystemOperation* op);         // 6 service
    virtual CStatus ReadFileData(CArchiveFileSystemOperation* op) = 0;         // 7
    virtual CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) = 0;     // 8
    virtual CStatus PassthroughRead(CArchiveFileSystemOperation* op);          // 9 service
    virtual CStatus HandleOpcode10(CArchiveFileSystemOperation* op) = 0;       // 10
    virtual CStatus AnalyseVolume(CArchiveFileSystemOperation* op) = 0;        // 11
    virtual CStatus HandleOpcode12(CArchiveFileSystemOperation* op) = 0;       // 12
    virtual CStatus HandleOpcode13(CArchiveFileSystemOperation* op) = 0;       // 13
    virtual CStatus PassthroughDelete(CArchiveFileSystemOperation* op);        // 14 service
    virtual CStatus HandleOpcode15(CArchiveFileSystemOperation* op) = 0;       // 15
    virtual CStatus HandleOpcode16(CArchiveFileSystemOperation* op) = 0;       // 16
    virtual CStatus HandleOpcode17(CArchiveFileSystemOperation* op) = 0;       // 17
    virtual CStatus HandleOpcode18(CArchiveFileSystemOperation* op) = 0;       // 18
    virtual CStatus HandleOpcode19(CArchiveFileSystemOperation* op) = 0;       // 19
    virtual CStatus HandleOpcode20(CArchiveFileSystemOperation* op) = 0;       // 20
    virtual CStatus GlobalLock(CArchiveFileSystemOperation* op);               // 21 service
    virtual CStatus FragmentPropertyOp(CArchiveFileSystemOperation* op);       // 22 service

    // The handler of an opcode (1 to 22), or null.
    static Handler HandlerOf(DWORD opcode);

    // Service operations the file systems call.

    // Records whether the volume is recognised by this file system.
    void SetRecognised(DWORD replica, bool recognised);
    bool IsRecognised() const { return m_recognised; }
    DWORD FilesysEnabled(bool flag) const;

    // The volume-number search (qz::SearchVolumeNumber) from the low 32 bits of start,
    // with no step between passes.
    using SlotMatcher = std::function<bool(const CCatalogueHeader&, unsigned slot)>;
    CStatus CreateUniqueVolumeID(CVolumeSetID set, LONGLONG start, CVolume* volume, const SlotMatcher& matches);

    // Enters one file from a fragment: an archive record (object type 0) named by the
    // fragment's archive-file name, with its start block, size and modification time,
    // version one above the latest record of that name. The fragment gets the
    // record's keys (part 0, 0, version). Parent directories follow from the insertion.
    // When the fragment's first extent holds fewer bytes than its size, the file goes
    // on on another tape: the record's segment size is the extent's bytes, which are
    // then the record's part bytes.
    CStatus AnalyseForeignFile(CArchiveFileFragment* fragment, CFileListInternal* catalogue, DWORD blockSize,
                               DWORD one, DWORD zero, void* reserved, bool flag);

    // Calls back for each catalogue record of the volume with exactly this name and
    // these keys, in path order. The catalogue must be open.
    using RecordCallback = std::function<CStatus(CCatalogueItem*)>;
    CStatus ProcessCatalogueRecords(CSet<CVolume, 1>::pointer volume, const CFileName& name, DWORD keyA,
                                    DWORD keyB, DWORD keyC, const RecordCallback& callback);

    // The base's members that file systems read.
    const CVolumeID& GetVolumeID() const;
    CSet<CVolume, 1>::pointer GetVolume() const { return m_volume; }
    const CMessageSource& GetMessageSource() const { return m_messageSource; }
    CSystem* GetServiceSystem() const { return m_system; }
    const CFileName& GetFileName() const { return m_fileName; }

    // Sends a message to the system's message sink with the base's message source.
    DWORD SendMessage(DWORD number, ULONGLONG value);

private:
    CSystem* m_system;
    CTraceLoggable* m_trace;
    CSet<CVolume, 1>::pointer m_volume;
    CMessageSource m_messageSource;
    CFileName m_fileName;
    bool m_recognised = false;
};

namespace qz {

// The volume-number search that gives a foreign tape its volume ID: from start on
// (32-bit, wrapping), the first number that is not a known volume's whose catalogue
// is fresh or holds the tape's identity in one of its 16 slots (matches) and was made
// from this tape: a catalogue that records another fingerprint than the volume's
// tape (CVolume::GetTapeFingerprint) is another tape's of the same identity, and the
// search moves on past it (one that records none, or a tape whose fingerprint is not
// known, is taken by the identity alone). After each pass that ends without failure,
// perPass runs when set. The volume keeps the ID of the last pass; a matching
// catalogue stays open, and one that was open before a pass is not closed by it. A
// number space full of other tapes' catalogues ends the search with
// ERROR_ALREADY_EXISTS rather than running for ever. Failures carry site.
CStatus SearchVolumeNumber(CVolume& volume, const CVolumeSetID& set, DWORD start,
                           const CArchiveFileSystem::SlotMatcher& matches, const std::function<void()>& perPass,
                           CSourceSite site);

}  // namespace qz
