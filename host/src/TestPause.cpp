/*
 * Turns one environment variable into at most one armed stopping point, read on the first Get()
 * and fixed from then on. The hooks raise SIGSTOP when their moment matches, which holds the
 * process until SIGCONT or a kill. Byte counts work through a drive wrapper from Watch instead.
 */
#include "TestPause.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "qztape/ForwardingTapeDrive.h"

namespace qzhost {

namespace {

// Stops the process once, in the middle of a read, when the bytes the image's drive
// has delivered so far reach the chosen count.
class CPausingDrive : public CForwardingTapeDrive {
public:
    CPausingDrive(std::shared_ptr<CTapeDrive> drive, ULONGLONG bytes)
        : CForwardingTapeDrive(std::move(drive)), m_left(bytes)
    {
    }

    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override
    {
        // The sink runs first, so the bytes that reach the count are already passed on when the
        // process stops.
        const Sink counting = [&](const BYTE* data, std::size_t bytes) {
            const CStatus status = sink(data, bytes);
            if (m_left > 0) {
                // With 10 left, a block of 512 gives 0 instead of wrapping the unsigned count.
                m_left = bytes < m_left ? m_left - bytes : 0;
                if (m_left == 0)
                    std::raise(SIGSTOP);
            }
            return status;
        };
        return CForwardingTapeDrive::Read(position, count, counting, delivered);
    }

private:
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
    else if (std::strcmp(at, "sealed") == 0)
        m_sealed = true;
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
    // The sign is tested first, since the cast would make the unset -1 a huge count.
    if (m_step >= 0 && steps == static_cast<ULONGLONG>(m_step))
        std::raise(SIGSTOP);
}

void TestPause::BeforePlacing() const
{
    if (m_placing)
        std::raise(SIGSTOP);
}

void TestPause::AfterSealing() const
{
    if (m_sealed)
        std::raise(SIGSTOP);
}

std::shared_ptr<CTapeDrive> TestPause::Watch(std::shared_ptr<CTapeDrive> drive) const
{
    if (m_bytes == 0 || !drive)
        return drive;
    // Each wrapper counts down from the full m_bytes on its own.
    return std::make_shared<CPausingDrive>(std::move(drive), m_bytes);
}

}  // namespace qzhost
