#include "TestPause.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "qzservice/TapeDrive.h"

namespace qzhost {

namespace {

// Hands every call on to the image's drive, and stops the process once, in the
// middle of a read, when the bytes delivered so far reach the chosen count.
class CPausingDrive : public CTapeDrive {
public:
    CPausingDrive(std::shared_ptr<CTapeDrive> drive, ULONGLONG bytes) : m_drive(std::move(drive)), m_left(bytes) {}

    CString GetName() const override { return m_drive->GetName(); }
    DWORD GetMediumType() const override { return m_drive->GetMediumType(); }
    CStatus ProbeBlockSize(DWORD& bytes) override { return m_drive->ProbeBlockSize(bytes); }
    DWORD GetMaximumBlockSize() const override { return m_drive->GetMaximumBlockSize(); }
    void SetPhysicalBlockSize(DWORD bytes) override { m_drive->SetPhysicalBlockSize(bytes); }
    DWORD GetPhysicalBlockSize() const override { return m_drive->GetPhysicalBlockSize(); }
    ULONGLONG AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const override
    {
        return m_drive->AdjustToPhysicalBlockBoundary(position, up);
    }
    DWORD GetLogicalBlockSize() const override { return m_drive->GetLogicalBlockSize(); }
    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override
    {
        return m_drive->Read(position, count, [&](const BYTE* data, std::size_t bytes) {
            const CStatus status = sink(data, bytes);
            if (m_left > 0) {
                m_left = bytes < m_left ? m_left - bytes : 0;
                if (m_left == 0)
                    std::raise(SIGSTOP);
            }
            return status;
        }, delivered);
    }
    CStatus ReadMark(ULONGLONG position, bool& atMark) override { return m_drive->ReadMark(position, atMark); }
    CStatus SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached) override
    {
        return m_drive->SpaceMarks(position, marks, reached);
    }
    CStatus FindLastWrittenBlock(ULONGLONG& endBlock) override { return m_drive->FindLastWrittenBlock(endBlock); }

private:
    std::shared_ptr<CTapeDrive> m_drive;
    ULONGLONG m_left;
};

}  // namespace

TestPause::TestPause()
{
    const char* at = std::getenv("QZSERVICE_TEST_PAUSE_AT");
    if (!at || !*at)
        return;
    if (std::strcmp(at, "placing") == 0)
        m_placing = true;
    else if (std::strncmp(at, "bytes:", 6) == 0)
        m_bytes = std::strtoull(at + 6, nullptr, 10);
    else
        m_step = std::strtol(at, nullptr, 10);
}

const TestPause& TestPause::Get()
{
    static const TestPause pause;
    return pause;
}

void TestPause::AfterStep(ULONGLONG steps) const
{
    if (m_step >= 0 && steps == static_cast<ULONGLONG>(m_step))
        std::raise(SIGSTOP);
}

void TestPause::BeforePlacing() const
{
    if (m_placing)
        std::raise(SIGSTOP);
}

std::shared_ptr<CTapeDrive> TestPause::Watch(std::shared_ptr<CTapeDrive> drive) const
{
    if (m_bytes == 0 || !drive)
        return drive;
    return std::make_shared<CPausingDrive>(std::move(drive), m_bytes);
}

}  // namespace qzhost
