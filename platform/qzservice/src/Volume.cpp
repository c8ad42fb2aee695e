#include "qzservice/Volume.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "CatalogueOrder.h"
#include "CatalogueRecords.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Catalogue.h"
#include "qzservice/OperationRunner.h"
#include "qzservice/SAXContentHandler.h"
#include "qzservice/System.h"

static const char kSourceUnit[] = "Volume";

namespace {

// A drive step: its work is performed, under the volume's drive lock, by whoever
// starts the step.
class CDriveStep : public CAsyncStatus {
public:
    using Work = std::function<CStatus(CTapeDrive&, CMedium&)>;

    CDriveStep(std::mutex& driveLock, CTapeDrive& drive, CMedium& medium, Work work)
        : m_driveLock(driveLock), m_drive(drive), m_medium(medium), m_work(std::move(work))
    {
    }

protected:
    void Run() override
    {
        CStatus status;
        {
            std::lock_guard<std::mutex> lock(m_driveLock);
            try {
                status = m_work(m_drive, m_medium);
            } catch (const std::bad_alloc&) {
                status = CErrorGenMemory(QZ_SITE, 0);
            }
        }
        // The completion hook runs without the lock: it may start the next step.
        Finish(status);
    }

private:
    std::mutex& m_driveLock;
    CTapeDrive& m_drive;
    CMedium& m_medium;
    Work m_work;
};

// In variable-block mode the drive reads one record at a time. A read into a restore
// target or a stream goes on record after record, from the start block, as the
// destination asks, each record holding at most the buffer's record length: a target
// takes records only while they fit in what it still wants (a longer one fails with
// the bad-length code), a stream takes whole records and keeps its part of them. A
// record shorter than the record length is data like any other. The read ends once
// the destination has what it wants, or at a tape mark that follows some data (the
// medium is then at the mark, and the destination is missing what it did not get).
CStatus ReadRecordsIntoDestination(CTapeDrive& drive, CBlockBuffer& buffer, ULONGLONG startBlock, ULONGLONG want,
                                   const CTapeDrive::Sink& sink, ULONGLONG& delivered, bool& atMark)
{
    const ULONGLONG recordLength = buffer.GetRecordLength();
    const bool wholeRecords = buffer.GetStream() != nullptr;
    delivered = 0;
    atMark = false;
    for (ULONGLONG position = startBlock; want > 0; ++position) {
        const ULONGLONG asked = wholeRecords ? recordLength : std::min(want, recordLength);
        ULONGLONG got = 0;
        CStatus status = drive.Read(position, asked, sink, got);
        got = std::min(got, asked);
        delivered += got;
        if (status.IsFailure()) {
            if (status.GetInternalErrorCode() == qz::kCodeTapeMark && delivered > 0) {
                atMark = true;
                return CStatus();
            }
            return status;
        }
        want = got < want ? want - got : 0;
    }
    return CStatus();
}

// The records of a container on tape, from its first block to the next tape mark:
// one record per position in variable-block mode, one block of P bytes otherwise.
class CDriveRecordSource : public qz::CRecordSource {
public:
    CDriveRecordSource(CTapeDrive& drive, ULONGLONG position) : m_drive(drive), m_position(position) {}

    bool NextRecord(std::vector<BYTE>& record, CStatus& status) override
    {
        status = CStatus();
        record.clear();
        if (m_ended)
            return false;
        const DWORD physical = m_drive.GetPhysicalBlockSize();
        const ULONGLONG count = physical ? physical : m_drive.GetMaximumBlockSize();
        ULONGLONG delivered = 0;
        status = m_drive.Read(
            m_position, count,
            [&record](const BYTE* data, std::size_t bytes) {
                // A long container ends at a stop request, as a long read does.
                if (qz::StopRequested())
                    return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
                record.insert(record.end(), data, data + bytes);
                return CStatus();
            },
            delivered);
        if (status.GetInternalErrorCode() == qz::kCodeTapeMark)
            status = CStatus();  // the container ends at a tape mark
        if (status.IsFailure() || record.empty()) {
            m_ended = true;
            return false;
        }
        m_position += physical ? physical / 512 : 1;
        return true;
    }

private:
    CTapeDrive& m_drive;
    ULONGLONG m_position;
    bool m_ended = false;
};

}  // namespace

CVolume::CVolume(CSystem* system, std::shared_ptr<CTapeDrive> drive) : m_system(system), m_drive(std::move(drive))
{
    if (m_drive) {
        m_medium = CSet<CMedium, 1>::pointer(std::make_shared<CMedium>(m_drive));
        m_name = m_drive->GetName();
        m_state = CState::Mounted;
        DWORD blockSize = 0;
        if (m_drive->ProbeBlockSize(blockSize).IsSuccess())
            m_medium->SetBlockSize(blockSize);
    }
}

CVolume::~CVolume()
{
    m_catalogue.Close();
}

void CVolume::SetID(const CVolumeID& id)
{
    m_id = id;
}

CString CVolume::GetIDAsString() const
{
    return m_id.ToString();
}

CString CVolume::GetName() const
{
    return m_name;
}

CSet<CMedium, 1>::pointer CVolume::GetReplica(DWORD replica) const
{
    return replica == 0 ? m_medium : CSet<CMedium, 1>::pointer();
}

DWORD CVolume::GetPhysicalBlockSize() const
{
    return m_drive ? m_drive->GetPhysicalBlockSize() : 0;
}

CStatus CVolume::ConditionallyUpdateState(CState state, bool)
{
    m_state = state;
    if (state == CState::Recognised && m_system) {
        auto self = CSet<CVolume, 1>::pointer(shared_from_this());
        m_system->GetVolumeSet().Remove(self);
        m_system->GetVolumeSet().Insert(m_id, self);
    }
    return CStatus();
}

std::string CVolume::GetCataloguePath() const
{
    const std::string folder = m_system ? m_system->GetCatalogueFolder() : std::string(".");
    return folder + "/" + mfc::WideToBytes(m_id.ToString().str()) + ".qzc";
}

CStatus CVolume::OpenCatalogue(bool create, bool)
{
    if (m_build)
        return CStatus();  // the catalogue being built is the volume's
    const std::string path = GetCataloguePath();
    if (m_catalogue.IsOpen()) {
        if (m_catalogue.GetPath() == path)
            return CStatus();
        m_catalogue.Close();
    }
    std::error_code ec;
    if (!create && !std::filesystem::exists(path, ec))
        return CStatus();  // no catalogue yet: the list stays closed
    if (!create) {
        const DWORD error = m_catalogue.OpenForReading(path, qz::AllocateCatalogueItem, &catalogue::kOrder);
        // A file that cannot be read as a catalogue names itself, so that it can be
        // moved aside (see qz::MoveDamagedCatalogue).
        if (error == ERROR_FILE_CORRUPT || error == ERROR_DATABASE_FAILURE)
            return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueDamaged, CString(mfc::BytesToWide(path).c_str()));
        return CErrorNumber::OsError(QZ_SITE, error);
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return CErrorNumber::OsError(QZ_SITE, m_catalogue.Open(path, qz::AllocateCatalogueItem, true, &catalogue::kOrder));
}

void CVolume::CloseCatalogue()
{
    m_catalogue.Close();
    m_build.reset();  // a build given up
}

CStatus CVolume::CreateCatalogue()
{
    const std::string path = GetCataloguePath();
    CloseCatalogue();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(path + suffix, ec);
    return OpenCatalogue(true, false);
}

CStatus CVolume::BeginCatalogueBuild(const qz::CCatalogueOrigin& origin)
{
    CloseCatalogue();
    const std::string path = GetCataloguePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    auto build = std::make_unique<qz::CCatalogueBuildFile>();
    DWORD error = build->Create(path);
    if (!error)
        error = m_catalogue.Open(build->Path(), qz::AllocateCatalogueItem, true, &catalogue::kOrder);
    if (!error) {
        qz::CCatalogueCompleteness running;
        running.state = qz::CCatalogueCompleteness::State::Running;
        error = qz::WriteCompleteness(m_catalogue, running);
    }
    if (!error && !origin.fingerprint.empty())
        error = qz::WriteOrigin(m_catalogue, origin);
    if (error) {
        m_catalogue.Close();
        return CErrorNumber::OsError(QZ_SITE, error);
    }
    // Its items are committed where the analysis says they are whole.
    m_catalogue.HoldBatches(true);
    m_build = std::move(build);
    return CStatus();
}

CStatus CVolume::ClaimCatalogue(bool& claimed)
{
    claimed = false;
    if (!m_build)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    CCatalogueHeader header;
    DWORD error = m_catalogue.GetUserHeader(header.bytes, CCatalogueHeader::kSize);
    if (error)
        return CErrorNumber::OsError(QZ_SITE, error);
    // Without the identity no search would find the claim: it waits for the step
    // that writes it.
    if (!header.HoldsIdentity())
        return CStatus();
    claimed = true;
    const std::string path = GetCataloguePath();
    std::error_code ec;
    if (std::filesystem::exists(path, ec))
        return CStatus();
    qz::CCatalogueBuildFile claim;
    error = claim.Create(path);
    if (!error) {
        CFileListInternal list;
        error = list.Open(claim.Path(), qz::AllocateCatalogueItem, true, &catalogue::kOrder);
        if (!error)
            error = list.SetUserHeader(header.bytes, CCatalogueHeader::kSize);
        if (!error) {
            qz::CCatalogueCompleteness running;
            running.state = qz::CCatalogueCompleteness::State::Running;
            error = qz::WriteCompleteness(list, running);
        }
        const qz::CCatalogueOrigin origin = qz::ReadOrigin(m_catalogue);
        if (!error && !origin.fingerprint.empty())
            error = qz::WriteOrigin(list, origin);
        const DWORD closed = list.CloseSealed();
        if (!error)
            error = closed;
    }
    if (!error)
        error = claim.PutInPlace(true);
    return CErrorNumber::OsError(QZ_SITE, error == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : error);
}

namespace {

// True when a stopped analysis is worth more than the catalogue in place at path.
bool GoesFurther(const std::string& path, const qz::CCatalogueCompleteness& end, const qz::CCatalogueOrigin& origin)
{
    CFileListInternal list;
    const DWORD error = list.OpenForReading(path, qz::AllocateCatalogueItem, &catalogue::kOrder);
    if (error == ERROR_FILE_NOT_FOUND)
        return true;
    if (error != ERROR_SUCCESS)
        return true;  // one that cannot be read is worth nothing
    // Another tape's catalogue is worth nothing to this one.
    if (qz::ReadOrigin(list).IsOtherTapeThan(origin))
        return true;
    const qz::CCatalogueCompleteness there = qz::ReadCompleteness(list);
    switch (there.state) {
    case qz::CCatalogueCompleteness::State::Complete:
        return false;
    case qz::CCatalogueCompleteness::State::Stopped:
        return end.block >= there.block;
    default:
        return true;
    }
}

}  // namespace

CStatus CVolume::EndCatalogueBuild(const qz::CCatalogueCompleteness& end, bool& placed,
                                   const std::function<void()>& sealed)
{
    placed = false;
    if (!m_build)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    std::unique_ptr<qz::CCatalogueBuildFile> build = std::move(m_build);
    const std::string path = GetCataloguePath();
    // An analysis that failed before it wrote the tape's identity and entered
    // anything leaves nothing worth keeping: in place, no search would find it, and
    // the next tape of the same start number would take the number after it.
    CCatalogueHeader header;
    const bool worthless = !end.IsComplete() && m_catalogue.GetCount() == 0 &&
                           m_catalogue.GetUserHeader(header.bytes, CCatalogueHeader::kSize) == ERROR_SUCCESS &&
                           !header.HoldsIdentity();
    const qz::CCatalogueOrigin origin = qz::ReadOrigin(m_catalogue);
    DWORD error = qz::WriteCompleteness(m_catalogue, end);
    const DWORD closed = m_catalogue.CloseSealed();
    if (!error)
        error = closed;
    if (!error && sealed)
        sealed();
    if (!error && !worthless && (end.IsComplete() || GoesFurther(path, end, origin))) {
        error = build->PutInPlace(false);
        placed = !error;
    }
    build.reset();  // dropped unless it was put in place
    return CErrorNumber::OsError(QZ_SITE, error);
}

CStatus CVolume::AdoptOrphanedBuild(bool& adopted)
{
    adopted = false;
    if (m_build)
        return CStatus();
    const std::string path = GetCataloguePath();
    CStatus status = OpenCatalogue(false, false);
    if (status.IsFailure() || !m_catalogue.IsOpen())
        return status;
    if (qz::ReadCompleteness(m_catalogue).state != qz::CCatalogueCompleteness::State::Running)
        return CStatus();
    bool builderAlive = false;
    const std::vector<std::string> orphans = qz::FindOrphanedBuilds(path, builderAlive);
    if (builderAlive || orphans.empty())
        return CStatus();
    CCatalogueHeader claimed;
    DWORD error = m_catalogue.GetUserHeader(claimed.bytes, CCatalogueHeader::kSize);
    if (error)
        return CErrorNumber::OsError(QZ_SITE, error);

    // The build that got furthest, of this catalogue's identity, is taken up; the
    // others go.
    std::unique_ptr<qz::CCatalogueBuildFile> best;
    qz::CCatalogueCompleteness bestProgress;
    ULONGLONG bestCount = 0;
    for (const std::string& orphan : orphans) {
        auto build = std::make_unique<qz::CCatalogueBuildFile>();
        if (build->Adopt(path, orphan) != ERROR_SUCCESS)
            continue;
        CFileListInternal list;
        CCatalogueHeader header;
        if (list.Open(orphan, qz::AllocateCatalogueItem, false, &catalogue::kOrder) != ERROR_SUCCESS ||
            list.GetUserHeader(header.bytes, CCatalogueHeader::kSize) != ERROR_SUCCESS ||
            !header.HoldsIdentity() || !header.SameIdentities(claimed))
            continue;  // dropped with the build file
        const qz::CCatalogueCompleteness progress = qz::ReadCompleteness(list);
        const ULONGLONG count = list.GetCount();
        list.Close();
        if (!best || progress.block > bestProgress.block ||
            (progress.block == bestProgress.block && count > bestCount)) {
            best = std::move(build);
            bestProgress = progress;
            bestCount = count;
        }
    }
    if (!best)
        return CStatus();

    CFileListInternal list;
    error = list.Open(best->Path(), qz::AllocateCatalogueItem, false, &catalogue::kOrder);
    if (!error) {
        // It records what it holds: the block its last commit stood at (a build that
        // was sealed whole had reached the end of the tape) and the files it holds.
        qz::CCatalogueCompleteness stopped;
        stopped.state = qz::CCatalogueCompleteness::State::Stopped;
        stopped.block = bestProgress.block;
        stopped.reason = "the process that catalogued it ended before it was done";
        if (bestProgress.IsComplete()) {
            if (m_medium)
                stopped.block = m_medium->GetEndBlock();
            stopped.reason = "the process that catalogued it ended after the analysis, before it put the catalogue in "
                             "place";
        }
        try {
            ULONGLONG folders = 0;
            catalogue::CountFilesAndFolders(list, stopped.files, folders);
        } catch (DWORD thrown) {
            error = thrown ? thrown : ERROR_GEN_FAILURE;
        }
        if (!error)
            error = qz::WriteCompleteness(list, stopped);
        const DWORD closed = list.CloseSealed();
        if (!error)
            error = closed;
    }
    if (!error) {
        m_catalogue.Close();
        error = best->PutInPlace(false);
    }
    if (error)
        return CErrorNumber::OsError(QZ_SITE, error);
    adopted = true;
    return OpenCatalogue(false, false);
}

qz::CCatalogueCompleteness CVolume::GetCatalogueCompleteness() const
{
    return qz::ReadCompleteness(m_catalogue);
}

// Drive steps.

COperationStatus CVolume::Reject(const CStatus& status)
{
    auto step = std::make_shared<CAsyncStatus>();
    step->Finish(status);
    return COperationStatus(step);
}

COperationStatus CVolume::MakeStep(DWORD replica, std::function<CStatus(CTapeDrive&, CMedium&)> work)
{
    // Only replica 0 exists, and only while the volume is mounted.
    if (replica != 0 || !m_drive || !m_medium) {
        CString text;
        text.Format(u"%u", replica);
        return Reject(CErrorGenMessage(QZ_SITE, qz::kCodeNoMedium, GetIDAsString(), text));
    }
    return COperationStatus(std::make_shared<CDriveStep>(m_driveLock, *m_drive, *m_medium, std::move(work)));
}

COperationStatus CVolume::GetBlockSizeOperation(COperation*, DWORD replica, DWORD)
{
    return MakeStep(replica, [](CTapeDrive& drive, CMedium& medium) {
        DWORD bytes = 0;
        CStatus status = drive.ProbeBlockSize(bytes);
        if (status.IsSuccess())
            medium.SetBlockSize(bytes);
        return status;
    });
}

COperationStatus CVolume::ReadBlocksOperation(COperation*, DWORD bytes, DWORD replica, DWORD, ULONGLONG startBlock,
                                              ULONGLONG fileOffset, ULONGLONG byteCount, CBlockBuffer* buffer, DWORD,
                                              bool, bool, CCorvaneFragmentImpl*, ULONGLONG* bytesRead)
{
    return MakeStep(replica, [=](CTapeDrive& drive, CMedium& medium) {
        ULONGLONG want = bytes ? bytes : byteCount;
        const bool toFile = buffer && buffer->HasDestination();
        if (buffer)
            buffer->BeginRead(fileOffset);  // memory fills again from its first region
        if (toFile) {
            if (want == 0)
                want = buffer->DestinationWants(fileOffset);
        } else if (buffer && buffer->GetRecordLength() > 1) {
            // Memory regions take whole records.
            const ULONGLONG record = buffer->GetRecordLength();
            want = (want + record - 1) / record * record;
        }
        // A long read (a whole file into a restore target) ends at a stop request too.
        const CTapeDrive::Sink sink = [buffer](const BYTE* data, std::size_t count) {
            if (qz::StopRequested())
                return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
            return buffer ? buffer->Deliver(data, count) : CStatus();
        };
        ULONGLONG delivered = 0;
        CStatus status;
        bool atMark = false;
        if (want > 0 && toFile && drive.GetPhysicalBlockSize() == 0 && buffer->GetRecordLength() > 1)
            status = ReadRecordsIntoDestination(drive, *buffer, startBlock, want, sink, delivered, atMark);
        else if (want > 0)
            status = drive.Read(startBlock, want, sink, delivered);
        medium.SetAtMark(atMark || status.GetInternalErrorCode() == qz::kCodeTapeMark ? 1 : 0);
        if (bytesRead)
            *bytesRead = delivered;
        return status;
    });
}

COperationStatus CVolume::ReadMarkOperation(COperation*, DWORD replica, DWORD, ULONGLONG block)
{
    return MakeStep(replica, [=](CTapeDrive& drive, CMedium& medium) {
        bool atMark = false;
        CStatus status = drive.ReadMark(block, atMark);
        medium.SetAtMark(status.IsSuccess() && atMark ? 1 : 0);
        return status;
    });
}

COperationStatus CVolume::SpaceMarksOperation(COperation*, DWORD replica, DWORD, ULONGLONG block, DWORD marks,
                                              ULONGLONG* reached)
{
    return MakeStep(replica, [=](CTapeDrive& drive, CMedium& medium) {
        ULONGLONG position = block;
        CStatus status = drive.SpaceMarks(block, marks, position);
        medium.SetAtMark(0);
        if (reached)
            *reached = position;
        return status;
    });
}

COperationStatus CVolume::FindLastWrittenBlockOperation(COperation*, DWORD replica, DWORD)
{
    return MakeStep(replica, [](CTapeDrive& drive, CMedium& medium) {
        ULONGLONG end = 0;
        CStatus status = drive.FindLastWrittenBlock(end);
        if (status.IsSuccess())
            medium.SetEndBlock(end);
        return status;
    });
}

COperationStatus CVolume::ReadXMLOperation(COperation*, DWORD replica, DWORD, ULONGLONG block,
                                           CSAXContentHandler* handler, CSAXContentFilter* filter, bool)
{
    if (!handler || !filter)
        return Reject(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    return MakeStep(replica, [=](CTapeDrive& drive, CMedium& medium) {
        CDriveRecordSource source(drive, block);
        return qz::ReadXMLContainer(source, &medium, block, *handler, *filter);
    });
}
