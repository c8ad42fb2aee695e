// A scripted tape drive for tests of file systems: zero-filled 512-byte blocks, each
// kind of step made to fail at will.
#pragma once

#include <vector>

#include "qzservice/Status.h"
#include "qzservice/TapeDrive.h"

namespace qztest {

inline CStatus Fail(DWORD code, const char* unit = "Test")
{
    return code ? CStatus(CErrorGenMessage(CSourceSite{unit, 1}, code)) : CStatus();
}

// A tape of zero-filled 512-byte blocks. Each kind of step can be made to fail.
class FakeDrive : public CTapeDrive {
public:
    CString GetName() const override { return u"fake"; }
    DWORD GetMediumType() const override { return 1; }
    CStatus ProbeBlockSize(DWORD& bytes) override
    {
        bytes = blockSize;
        return Fail(probeFailure, "FakeDrive");
    }
    DWORD GetMaximumBlockSize() const override { return blockSize; }
    void SetPhysicalBlockSize(DWORD bytes) override { m_physical = bytes; }
    DWORD GetPhysicalBlockSize() const override { return m_physical; }
    ULONGLONG AdjustToPhysicalBlockBoundary(ULONGLONG position, bool) const override { return position; }
    DWORD GetLogicalBlockSize() const override { return 512; }
    CStatus Read(ULONGLONG, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override
    {
        delivered = 0;
        if (readFailure)
            return Fail(readFailure, "FakeDrive");
        std::vector<BYTE> zeros(count);
        delivered = count;
        return sink(zeros.data(), zeros.size());
    }
    CStatus ReadMark(ULONGLONG, bool& atMark) override
    {
        atMark = false;
        return CStatus();
    }
    CStatus SpaceMarks(ULONGLONG position, DWORD, ULONGLONG& reached) override
    {
        reached = position;
        return CStatus();
    }
    CStatus FindLastWrittenBlock(ULONGLONG& end) override
    {
        end = endBlock;
        return Fail(lastBlockFailure, "FakeDrive");
    }

    // Set before a step is started; the step reads them.
    DWORD blockSize = 512;
    ULONGLONG endBlock = 100;
    DWORD probeFailure = 0;
    DWORD readFailure = 0;
    DWORD lastBlockFailure = 0;

private:
    DWORD m_physical = 512;
};

}  // namespace qztest
