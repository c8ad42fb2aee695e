// Image files and reads for the tape image tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qzservice/TapeDrive.h"
#include "qztape/ImageTapeDrive.h"
#include "qztape/SimhImageWriter.h"

// A folder of its own under the temporary folder, removed with everything in it.
class CTempFolder {
public:
    CTempFolder();
    ~CTempFolder();
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The bytes of test record `record`: recognisable by record and offset.
std::vector<BYTE> RecordData(ULONGLONG record, std::size_t length);

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes);
std::vector<BYTE> ReadWholeFile(const std::string& path);
void AppendBytes(const std::string& path, const std::vector<BYTE>& bytes);
std::vector<BYTE> LittleEndian(DWORD word);

// Writes a SIMH image through the writer from a layout of words separated by spaces:
// D<length> a data record holding RecordData of its tape record index, D<length>x<n>
// n of them, B<length> a bad record, M a tape mark, E an erase gap, H a half gap,
// EOM the end-of-medium marker.
void WriteSimh(const std::string& path, const std::string& layout);

std::shared_ptr<CImageTapeDrive> OpenSimh(const std::string& path);
std::shared_ptr<CImageTapeDrive> OpenPlain(const std::string& path, DWORD blockSize);

// A drive that passes every call on to another; tests override what they watch.
class CForwardingTapeDrive : public CTapeDrive {
public:
    explicit CForwardingTapeDrive(std::shared_ptr<CTapeDrive> inner) : m_inner(std::move(inner)) {}
    CString GetName() const override { return m_inner->GetName(); }
    DWORD GetMediumType() const override { return m_inner->GetMediumType(); }
    CStatus ProbeBlockSize(DWORD& bytes) override { return m_inner->ProbeBlockSize(bytes); }
    DWORD GetMaximumBlockSize() const override { return m_inner->GetMaximumBlockSize(); }
    void SetPhysicalBlockSize(DWORD bytes) override { m_inner->SetPhysicalBlockSize(bytes); }
    DWORD GetPhysicalBlockSize() const override { return m_inner->GetPhysicalBlockSize(); }
    ULONGLONG AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const override
    {
        return m_inner->AdjustToPhysicalBlockBoundary(position, up);
    }
    DWORD GetLogicalBlockSize() const override { return m_inner->GetLogicalBlockSize(); }
    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override
    {
        return m_inner->Read(position, count, sink, delivered);
    }
    CStatus ReadMark(ULONGLONG position, bool& atMark) override { return m_inner->ReadMark(position, atMark); }
    CStatus SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached) override
    {
        return m_inner->SpaceMarks(position, marks, reached);
    }
    CStatus FindLastWrittenBlock(ULONGLONG& endBlock) override { return m_inner->FindLastWrittenBlock(endBlock); }

private:
    std::shared_ptr<CTapeDrive> m_inner;
};

struct ReadOutcome {
    DWORD code = 0;  // GetInternalErrorCode of the read
    ULONGLONG delivered = 0;
    std::vector<BYTE> data;
};
ReadOutcome ReadTape(CTapeDrive& drive, ULONGLONG position, ULONGLONG count);
DWORD CodeOf(const CStatus& status);
