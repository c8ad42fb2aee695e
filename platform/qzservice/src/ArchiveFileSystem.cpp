/*
 * Lets foreign tapes be recognised, catalogued and read while answering the operations it does not
 * offer with one shared "not implemented" status. Requests arrive as opcodes, which a table maps
 * to member functions. Identifying a tape tries volume numbers until one has no catalogue or a
 * catalogue that matches. Analysis then appends a record for each file fragment and writes the
 * record's keys back into the fragment, and an operation built from that fragment carries the same
 * keys, so the exact record can be found again by name and keys.
 */
#include "qzservice/ArchiveFileSystem.h"

#include <new>

#include "CatArchive.h"
#include "CatSearch.h"
#include "mfc/Exceptions.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "ArchiveFileSystem";

namespace {

// GetVolumeID returns a reference, so the empty identity it gives when no volume is set must
// outlive the call. The function-local static provides that.
const CVolumeID& ClearedID()
{
    static const CVolumeID cleared;
    return cleared;
}

CStatus NotSupported()
{
    return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
}

}  // namespace

CArchiveFileSystem::CArchiveFileSystem(CSystem* system, CTraceLoggable* trace) : m_system(system), m_trace(trace)
{
    m_messageSource.trace = trace;
}

CArchiveFileSystem::~CArchiveFileSystem() = default;

CString CArchiveFileSystem::GetTypeName() const
{
    return u"ArchiveFileSystem";
}

// Only the format name is stored; Load reads nothing back and reports success.
CStatus CArchiveFileSystem::Save(CSystem* system, CPersistanceEngine::CNode& node)
{
    return node.WriteText(system, u"FileSystem", GetFormatName());
}

CStatus CArchiveFileSystem::Load(CSystem*, CPersistanceEngine::CNode&)
{
    return CStatus();
}

// The message source holds a bare pointer to the volume, so it has to be refreshed each time the
// owning pointer changes. The parameter is moved from first, which is why the later lines read
// m_volume. A null volume clears the pointer and the file name as well.
void CArchiveFileSystem::SetVolume(CSet<CVolume, 1>::pointer volume)
{
    m_volume = std::move(volume);
    m_messageSource.volume = m_volume.get();
    m_fileName = m_volume ? CFileName(m_volume->GetName()) : CFileName();
}

void CArchiveFileSystem::NotifyOperation(COperation*) {}

CStatus CArchiveFileSystem::CheckUpdateable() const
{
    return NotSupported();  // foreign tapes are read only
}

CStatus CArchiveFileSystem::InitialiseNewVolumeSet() { return NotSupported(); }
CStatus CArchiveFileSystem::CountPathProperties() { return NotSupported(); }
CStatus CArchiveFileSystem::EnumeratePathProperties() { return NotSupported(); }
CStatus CArchiveFileSystem::GetPathProperty() { return NotSupported(); }
CStatus CArchiveFileSystem::GetMAMAttribute() { return NotSupported(); }
CStatus CArchiveFileSystem::CheckFragmentWritten() { return NotSupported(); }
CStatus CArchiveFileSystem::AllocateMedium() { return NotSupported(); }
CStatus CArchiveFileSystem::InitialiseGlobalLockProvider() { return NotSupported(); }
CStatus CArchiveFileSystem::ConnectGlobalLockProvider() { return NotSupported(); }
CStatus CArchiveFileSystem::StartGlobalLockProvider() { return NotSupported(); }
CStatus CArchiveFileSystem::ReleaseGlobalLock() { return NotSupported(); }
CStatus CArchiveFileSystem::PassthroughWrite(CArchiveFileSystemOperation*) { return NotSupported(); }
CStatus CArchiveFileSystem::PassthroughRead(CArchiveFileSystemOperation*) { return NotSupported(); }
CStatus CArchiveFileSystem::PassthroughDelete(CArchiveFileSystemOperation*) { return NotSupported(); }
CStatus CArchiveFileSystem::GlobalLock(CArchiveFileSystemOperation*) { return NotSupported(); }
CStatus CArchiveFileSystem::FragmentPropertyOp(CArchiveFileSystemOperation*) { return NotSupported(); }

// Opcodes count from 1 and the table from 0, so opcode 6 gives handlers[5], PassthroughWrite. The
// order of the entries is therefore the numbering: a new entry goes at the end, and the array size
// and the upper bound change with it. Opcodes 0 and 23 give a null handler, which the caller has
// to test for.
CArchiveFileSystem::Handler CArchiveFileSystem::HandlerOf(DWORD opcode)
{
    static const Handler handlers[22] = {
        &CArchiveFileSystem::MarkRecognised,   &CArchiveFileSystem::RecogniseVolume,
        &CArchiveFileSystem::HandleOpcode3,    &CArchiveFileSystem::HandleOpcode4,
        &CArchiveFileSystem::HandleOpcode5,    &CArchiveFileSystem::PassthroughWrite,
        &CArchiveFileSystem::ReadFileData,     &CArchiveFileSystem::ReadFileDataPart,
        &CArchiveFileSystem::PassthroughRead,  &CArchiveFileSystem::HandleOpcode10,
        &CArchiveFileSystem::AnalyseVolume,    &CArchiveFileSystem::HandleOpcode12,
        &CArchiveFileSystem::HandleOpcode13,   &CArchiveFileSystem::PassthroughDelete,
        &CArchiveFileSystem::HandleOpcode15,   &CArchiveFileSystem::HandleOpcode16,
        &CArchiveFileSystem::HandleOpcode17,   &CArchiveFileSystem::HandleOpcode18,
        &CArchiveFileSystem::HandleOpcode19,   &CArchiveFileSystem::HandleOpcode20,
        &CArchiveFileSystem::GlobalLock,       &CArchiveFileSystem::FragmentPropertyOp,
    };
    return opcode >= 1 && opcode <= 22 ? handlers[opcode - 1] : nullptr;
}

// The flag is kept here and copied to the volume, if there is one. A volume set later does not
// receive it from SetVolume.
void CArchiveFileSystem::SetRecognised(DWORD, bool recognised)
{
    m_recognised = recognised;
    if (m_volume)
        m_volume->SetRecognisedFlag(recognised);
}

DWORD CArchiveFileSystem::FilesysEnabled(bool) const
{
    return 1;
}

const CVolumeID& CArchiveFileSystem::GetVolumeID() const
{
    return m_volume ? m_volume->GetID() : ClearedID();
}

DWORD CArchiveFileSystem::SendMessage(DWORD number, ULONGLONG value)
{
    return m_system ? m_system->SendMessage(m_messageSource, number, value) : 0;
}

// Runs the shared search with no per-pass callback. On success the result is the identity left on
// the volume, not a returned number.
CStatus CArchiveFileSystem::CreateUniqueVolumeID(CVolumeSetID set, LONGLONG start, CVolume* volume,
                                                 const SlotMatcher& matches)
{
    if (!volume)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    return qz::SearchVolumeNumber(*volume, set, static_cast<DWORD>(start), matches, nullptr, QZ_SITE);
}

namespace {

// True when the catalogue records the fingerprint of a tape and the volume's tape has
// another. A catalogue that records none (made before fingerprints were) and a tape
// whose fingerprint is not known tell nothing: the identity decides.
bool IsOtherTapesCatalogue(const CVolume& volume, const CFileListInternal& list)
{
    const qz::CCatalogueOrigin recorded = qz::ReadOrigin(list);
    if (recorded.fingerprint.empty())
        return false;
    qz::CCatalogueOrigin mine;
    mine.fingerprint = volume.GetTapeFingerprint();
    return recorded.IsOtherTapeThan(mine);
}

}  // namespace

// Tries numbers upwards from start and sets each on the volume before looking for its catalogue. A
// number is taken when no catalogue is open for it after the attempt, or when the open one passes
// both the slot match and the fingerprint test. For example, if number 1 has another tape's
// catalogue and number 2 has none, a search from 1 ends with 2. On success the volume keeps that
// identity, and a matching catalogue stays open for the caller.
CStatus qz::SearchVolumeNumber(CVolume& volume, const CVolumeSetID& set, DWORD start,
                               const CArchiveFileSystem::SlotMatcher& matches, const std::function<void()>& perPass,
                               CSourceSite site)
{
    // Bounds the search, so that a set in which every number is refused ends with
    // ERROR_ALREADY_EXISTS instead of running on.
    constexpr DWORD kMostPasses = 100000;
    DWORD number = start;
    for (DWORD pass = 0; pass < kMostPasses; ++pass) {
        bool done = true;
        volume.SetID(CVolumeID(set, number));
        auto volumeSet = volume.GetVolumeSet();
        const bool free = !volumeSet || !volumeSet->Find(volume.GetID());
        bool opened = false;
        CStatus status;
        if (free) {
            // Remembers whether the catalogue was open before this pass, because only one that the
            // pass itself opened may be closed again below.
            const bool wasOpen = volume.GetCatalogue().IsOpen();
            status = volume.OpenCatalogue(false, false);
            opened = status.IsSuccess() && !wasOpen;
        }
        CFileListInternal& list = volume.GetCatalogue();
        if (status.IsSuccess() && list.IsOpen()) {
            // An open catalogue reverses the default: from here the number counts as taken by
            // another tape until one of the 16 slots matches. An empty matcher therefore never
            // accepts an existing catalogue.
            done = false;
            CCatalogueHeader header;
            const DWORD error = list.GetUserHeader(header.bytes, CCatalogueHeader::kSize);
            if (error != ERROR_SUCCESS)
                status = CErrorNumber::OsError(site, error);
            for (unsigned slot = 0; status.IsSuccess() && slot < 16 && !done; ++slot)
                done = matches && matches(header, slot);
            // Two tapes of one identity (two archives written from one folder on two
            // days) keep a catalogue each: one made from a tape of other content is
            // not this tape's.
            if (done)
                done = !IsOtherTapesCatalogue(volume, list);
        }
        // The catalogue of a refused number must be closed before the next pass sets another
        // identity and opens that one's catalogue. This also runs when reading the header failed,
        // so the error return below leaves nothing open that this pass opened.
        if (!done) {
            ++number;
            if (opened)
                volume.CloseCatalogue();
        }
        if (status.IsFailure())
            return status;
        // Called once for each pass that did not fail, including the last one, before the result
        // is returned.
        if (perPass)
            perPass();
        if (done)
            return CStatus();
    }
    return CErrorNumber::OsError(site, ERROR_ALREADY_EXISTS);
}

// Appends one record for a file found on the tape. The catalogue must already be open. A name that
// occurs more than once on a tape gets a record for each occurrence, told apart by version.
CStatus CArchiveFileSystem::AnalyseForeignFile(CArchiveFileFragment* fragment, CFileListInternal* catalogue, DWORD,
                                               DWORD, DWORD, void*, bool)
{
    if (!fragment)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    if (!catalogue || !catalogue->IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, m_volume ? m_volume->GetName() : CString());
    const CFileName name = fragment->MakeArchiveFileName();
    try {
        // The new record is one version above the latest of the same name.
        DWORD version = 1;
        // The name table answers without a key; a search key is made only when it cannot.
        bool known = true;
        auto it = catalogue->find_name(name.view(), known);
        if (!known)
            it = catalogue->find_name(name, CCatSearch(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey));
        // Relies on records of one name standing together, so the first different name ends the
        // scan. Only archive records whose other two keys are zero count. With versions 1 and 3
        // present the new one becomes 4, whichever order they come in; with none it stays 1.
        for (; it != catalogue->end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const auto& item = CCatalogueItem::FromFile(*pointer.Get());
            if (item.GetSortName() != name)
                break;
            if (item.GetObjectType(false) == CCatArchive::kType && item.GetTertiaryKey() == 0 &&
                item.GetPrimaryKey() == 0 && item.GetSecondaryKey() >= version)
                version = item.GetSecondaryKey() + 1;
        }
        CCatArchive record(fragment->GetStartBlock(), name, fragment->GetDataSize(), fragment->GetDataSize(),
                           fragment->GetModificationTime());
        record.SetKeys(0, 0, version);
        // A fragment whose extent holds fewer bytes than the file is the first part of
        // a file that goes on on another tape: the record keeps the part's bytes.
        ULONGLONG offset = 0, part = 0, start = 0, reserved = 0;
        DWORD count = 0;
        // With a file of 1000 bytes and an extent of 400, the segment size becomes 400. An extent
        // of 0 or of the full 1000 leaves the record as a whole file.
        if (fragment->GetExtent(0, offset, part, count, start, reserved) && part > 0 &&
            part < fragment->GetDataSize())
            record.SetSegmentSize(part);
        if (fragment->GetTimeStamp() != 0)
            record.SetSecondTime(fragment->GetTimeStamp());
        const DWORD error = catalogue->Append(record);
        if (error != ERROR_SUCCESS)
            return CErrorNumber::OsError(QZ_SITE, error);
        // Set only after the append has succeeded, so the fragment never names a record that is
        // not in the catalogue. CreateFromArchiveFileFragment copies these keys into the
        // operation.
        fragment->m_keyA = 0;
        fragment->m_keyB = 0;
        fragment->m_keyC = version;
    } catch (DWORD error) {
        // The catalogue reports some errors by throwing a number. A thrown 0 is turned into
        // ERROR_GEN_FAILURE, as it would otherwise read as success.
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    } catch (const CMemoryException&) {
        return CErrorGenMemory(QZ_SITE, sizeof(CCatArchive));
    }
    return CStatus();
}

// Calls back for each record of the name whose three keys are equal to those given. Finding none
// is a success, so a caller that needs a record has to note whether its callback ran. The first
// failure from the callback ends the walk and is returned.
CStatus CArchiveFileSystem::ProcessCatalogueRecords(CSet<CVolume, 1>::pointer volume, const CFileName& name,
                                                    DWORD keyA, DWORD keyB, DWORD keyC,
                                                    const RecordCallback& callback)
{
    if (!volume)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    CFileListInternal& list = volume->GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, volume->GetName());
    try {
        // The search itself accepts any keys and so lands on the first record of the name; the
        // exact keys are compared inside the loop.
        const CCatSearch key(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
        for (auto it = list.find_name(name, key); it != list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            auto& item = const_cast<CCatalogueItem&>(CCatalogueItem::FromFile(*pointer.Get()));
            if (item.GetSortName() != name)
                break;
            // The order differs from the usual one: keyA is the tertiary key, keyB the primary and
            // keyC the secondary, which holds the version.
            if (item.GetTertiaryKey() != keyA || item.GetPrimaryKey() != keyB || item.GetSecondaryKey() != keyC)
                continue;
            CStatus status = callback(&item);
            if (status.IsFailure())
                return status;
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
    return CStatus();
}

// Fills the operation from a fragment. For the item to name its catalogue record,
// AnalyseForeignFile must have set the fragment's keys beforehand.
CStatus CArchiveFileSystemOperation::CreateFromArchiveFileFragment(CSystem*, CArchiveFileFragment* fragment,
                                                                   CArchiveFileSystem*)
{
    if (!fragment)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    // Has to come before the assignments, so that nothing from an earlier use of the operation is
    // left beside the new values.
    ClearParameters();
    Opcode = qz::kOpcodeFileItem;
    AnchoredFileName = fragment->MakeArchiveFileName();
    StartBlock = fragment->GetStartBlock();
    ByteCount = fragment->GetDataSize();
    auto* file = new (std::nothrow) CUserFragment(std::string(), AnchoredFileName);
    if (!file)
        return CErrorGenMemory(QZ_SITE, sizeof(CUserFragment));
    file->m_keyA = fragment->m_keyA;
    file->m_keyB = fragment->m_keyB;
    file->m_keyC = fragment->m_keyC;
    // Both sizes are that of the whole file, even when the fragment on this tape holds only its
    // first part.
    file->m_fileSize = fragment->GetDataSize();
    file->m_recordSize = fragment->GetDataSize();
    file->m_startBlock = fragment->GetStartBlock();
    file->m_entered = true;
    ItemFragment = file;
    return CStatus();
}
