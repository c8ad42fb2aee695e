#include "qzservice/Volume.h"

#include <cstdio>
#include <filesystem>

#include "qzservice/BlockBuffer.h"
#include "qzservice/Catalogue.h"
#include "qzservice/Spin.h"
#include "qzservice/System.h"

static const char kSourceUnit[] = "Volume";

namespace {

// A drive step: its work runs on the volume's drive thread once the step is started.
class CDriveStep : public CAsyncStatus {
public:
    CDriveStep(CVolume* volume, CMedium* medium, std::function<CStatus(CTapeDrive&, CMedium&)> work)
        : m_volume(volume), m_medium(medium), m_work(std::move(work))
    {
    }

    void Run() override
    {
        m_volume->Submit([this] {
            CStatus status;
            try {
                status = m_work(*m_volume->GetDrive(), *m_medium);
            } catch (const std::bad_alloc&) {
                status = CErrorGenMemory(QZ_SITE, 0);
            }
            Finish(status);
        });
    }

private:
    CVolume* m_volume;
    CMedium* m_medium;
    std::function<CStatus(CTapeDrive&, CMedium&)> m_work;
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
        m_thread = std::thread([this] { DriveThread(); });
    }
}

CVolume::~CVolume()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueCv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_catalogue.Close();
}

void CVolume::DriveThread()
{
    for (;;) {
        std::function<void()> job;
        // The next step of an operation usually follows within microseconds.
        qz::SpinUntil([this] { return m_queued.load(std::memory_order_acquire) > 0; });
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_driveSleeping = true;
            m_queueCv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            m_driveSleeping = false;
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.fetch_sub(1, std::memory_order_relaxed);
        }
        job();
    }
}

void CVolume::Submit(std::function<void()> job)
{
    bool sleeping = false;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(job));
        m_queued.fetch_add(1, std::memory_order_release);
        sleeping = m_driveSleeping;
    }
    if (sleeping)
        m_queueCv.notify_one();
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
    const std::string path = GetCataloguePath();
    if (m_catalogue.IsOpen()) {
        if (m_catalogue.GetPath() == path)
            return CStatus();
        m_catalogue.Close();
    }
    std::error_code ec;
    if (!create && !std::filesystem::exists(path, ec))
        return CStatus();  // no catalogue yet: the list stays closed
    if (create)
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return CErrorNumber::OsError(QZ_SITE, m_catalogue.Open(path, qz::AllocateCatalogueItem, create));
}

void CVolume::CloseCatalogue()
{
    m_catalogue.Close();
}

CStatus CVolume::CreateCatalogue()
{
    const std::string path = GetCataloguePath();
    m_catalogue.Close();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(path + suffix, ec);
    return OpenCatalogue(true, false);
}

// Drive steps.

COperationStatus CVolume::Reject(const CStatus& status)
{
    auto step = std::make_shared<CAsyncStatus>();
    step->MarkStarted();
    step->Finish(status);
    return COperationStatus(step);
}

COperationStatus CVolume::MakeStep(std::function<CStatus(CTapeDrive&, CMedium&)> work)
{
    if (!m_drive || !m_medium)
        return Reject(CErrorGenMessage(QZ_SITE, 0xC0000FA2, GetIDAsString(), CString(u"0")));
    return COperationStatus(std::make_shared<CDriveStep>(this, m_medium.get(), std::move(work)));
}

COperationStatus CVolume::GetBlockSizeOperation(COperation*, DWORD replica, DWORD)
{
    if (replica != 0)
        return Reject(CErrorGenMessage(QZ_SITE, 0xC0000FA2, GetIDAsString(), CString(std::to_string(replica).c_str())));
    return MakeStep([](CTapeDrive& drive, CMedium& medium) {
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
    if (replica != 0)
        return Reject(CErrorGenMessage(QZ_SITE, 0xC0000FA2, GetIDAsString(), CString(std::to_string(replica).c_str())));
    return MakeStep([=](CTapeDrive& drive, CMedium& medium) {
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
        ULONGLONG delivered = 0;
        CStatus status;
        if (want > 0) {
            status = drive.Read(
                startBlock, want,
                [buffer](const BYTE* data, std::size_t count) { return buffer ? buffer->Deliver(data, count) : CStatus(); },
                delivered);
        }
        medium.SetAtMark(status.GetInternalErrorCode() == qz::kCodeTapeMark ? 1 : 0);
        if (bytesRead)
            *bytesRead = delivered;
        return status;
    });
}

COperationStatus CVolume::ReadMarkOperation(COperation*, DWORD replica, DWORD, ULONGLONG block)
{
    if (replica != 0)
        return Reject(CErrorGenMessage(QZ_SITE, 0xC0000FA2, GetIDAsString(), CString(std::to_string(replica).c_str())));
    return MakeStep([=](CTapeDrive& drive, CMedium& medium) {
        bool atMark = false;
        CStatus status = drive.ReadMark(block, atMark);
        medium.SetAtMark(status.IsSuccess() && atMark ? 1 : 0);
        return status;
    });
}

COperationStatus CVolume::SpaceMarksOperation(COperation*, DWORD replica, DWORD, ULONGLONG block, DWORD marks,
                                              ULONGLONG* reached)
{
    if (replica != 0)
        return Reject(CErrorGenMessage(QZ_SITE, 0xC0000FA2, GetIDAsString(), CString(std::to_string(replica).c_str())));
    return MakeStep([=](CTapeDrive& drive, CMedium& medium) {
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
    if (replica != 0)
        return Reject(CErrorGenMessage(QZ_SITE, 0xC0000FA2, GetIDAsString(), CString(std::to_string(replica).c_str())));
    return MakeStep([](CTapeDrive& drive, CMedium& medium) {
        ULONGLONG end = 0;
        CStatus status = drive.FindLastWrittenBlock(end);
        if (status.IsSuccess())
            medium.SetEndBlock(end);
        return status;
    });
}
