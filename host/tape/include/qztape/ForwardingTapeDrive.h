// A drive that passes every call on to another; a subclass overrides what it watches
// (the host's test pauses, the tests' misbehaving drives).
#pragma once

#include <memory>

#include "qzservice/TapeDrive.h"

// Hands each call with its arguments unchanged to the drive in m_inner and returns that drive's
// answer, so positions and block mode live there and not here. A subclass sees the calls made
// through this object; those the inner drive makes on itself go past it.
class CForwardingTapeDrive : public CTapeDrive {
public:
    // The pointer must not be null, since no method checks it.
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
    // Shared, so the inner drive lives at least as long as this one. Being private, it is reached
    // by a subclass through the methods above or a pointer of its own.
    std::shared_ptr<CTapeDrive> m_inner;
};
