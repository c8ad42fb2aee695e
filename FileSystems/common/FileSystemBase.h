// The part of a file system that every plug-in shares: the constant slots, the
// factory slots, the reporting and medium slots, the fit test, the block-size slots,
// the state check, the completion hook, the block-buffer factory, the persisted
// "BlockSize", the refusing handlers, MarkRecognised and HandleOpcode20.
//
// A plug-in's class derives from CFileSystemBase<itself> and provides:
//   using Operation, Context (its walk context), Replication (its replication context);
//   static const FileSystemRow& Row();  static CTraceName<...>::Name& TraceName();
//   static const CString& TypeName(); static const CString& DisplayName();
// and its own handlers (recognise, analyse, the two readers) and GetOperationSpace.
#pragma once

#include <atomic>
#include <cstring>

#include "Allocation.h"
#include "FileTimes.h"
#include "HandlerFrames.h"
#include "OperationSpace.h"
#include "OperationBase.h"
#include "Registration.h"
#include "mfc/CString.h"
#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Volume.h"

// What differs between the plug-ins in the shared slots.
struct FileSystemRow {
    // The enabled word of the description: the service's answer, or 1.
    enum class Enabled { FromService, One };
    // Which analyse-step statuses the completion hook keeps.
    // AsOperationSays: those the operation says are the handler's (KeepsStepStatus).
    enum class KeepAnalyse { Never, Always, AsOperationSays };
    // How the walk context is built: with the file system, with its block size, or
    // with the handles alone.
    enum class ContextForm { FileSystem, BlockSize, HandlesOnly };
    // Which block buffer CreateBlockBuffer makes: record length B, or 512-byte
    // records over the medium's blocks (TAR tapes).
    enum class BufferForm { Block, Tar };

    const char* mainUnit;      // source unit of the registration (for errors)
    Enabled enabled;
    int fitMargin;             // CheckFragmentFits margin; -1: answers true without looking
    bool isGreater;            // IsGreater answers a > b (else false)
    KeepAnalyse keepAnalyse;
    ContextForm contextForm;
    BufferForm bufferForm;
};

template <typename Derived>
class CFileSystemBase : public CArchiveFileSystem {
public:
    CFileSystemBase(CSystem* system, CTraceLoggable* trace) : CArchiveFileSystem(system, trace), m_pSystem(system) {}

    // 2, 3: the base values, then "BlockSize".
    CStatus Save(CSystem* system, CPersistanceEngine::CNode& node) override
    {
        CStatus status = CArchiveFileSystem::Save(system, node);
        if (status.IsFailure())
            return status;
        return node.WriteDword(u"BlockSize", m_blockSize);
    }
    CStatus Load(CSystem* system, CPersistanceEngine::CNode& node) override
    {
        CStatus status = CArchiveFileSystem::Load(system, node);
        if (status.IsFailure())
            return status;
        DWORD blockSize = m_blockSize;
        status = node.ReadDword(u"BlockSize", blockSize);
        m_blockSize = blockSize;
        return status;
    }

    // 5
    CArchiveFileSystemOperation* CreateOperation(CPriority priority, CResourceAffinity affinity,
                                                 CSet<CVolume, 1>::pointer volume,
                                                 refcnt_ptr<CCachedRequestOperation> request) override
    {
        // A plug-in whose operation is built with more than the service's arguments
        // overrides this slot.
        using Operation = typename Derived::Operation;
        if constexpr (std::is_constructible_v<Operation, CPriority, CResourceAffinity, CSet<CVolume, 1>::pointer,
                                              refcnt_ptr<CCachedRequestOperation>>) {
            auto* op = qzfs::NewNoThrow<Operation>(priority, affinity, volume, request);
            if (op) {
                op->m_pResource[0] = static_cast<CResource*>(this);
                op->m_pResource[1] = volume ? static_cast<CResource*>(volume.get()) : nullptr;
            }
            return op;
        } else {
            return nullptr;
        }
    }
    const CString& GetFormatName() const override { return Derived::TypeName(); }  // 6
    CMediumType GetMediumType() const override { return CTapeMedium::Type(); }    // 7
    DWORD GetReserved10() const override { return 0; }                             // 10
    DWORD GetDescriptionWord(ULONGLONG) const override { return 0; }               // 11
    CStatus CheckReserved12() const override { return CStatus(); }                 // 12
    ULONGLONG EstimateSize(ULONGLONG, ULONGLONG, ULONGLONG size) const override { return size + size / 4; }  // 14
    DWORD GetReserved15() const override { return 0; }                             // 15
    bool GetReserved16() const override { return false; }                          // 16
    bool GetReserved17() const override { return false; }                          // 17
    DWORD ReportEvent258(ULONGLONG argument) override { return SendMessage(qz::kMessageEvent258, argument); }  // 18
    DWORD ReportEvent259(CSet<CVolume, 1>::pointer volume, ULONGLONG argument) override             // 19
    {
        const DWORD answer = SendMessage(qz::kMessageEvent259, argument);
        volume.reset();
        return answer;
    }
    void DoReserved20() override {}                                                // 20
    void ReleaseVolume(CSet<CVolume, 1>::pointer volume) override { volume.reset(); }  // 21
    DWORD GetReserved22() const override { return 0; }                             // 22
    DWORD ReportEvent25A() override                                                // 23
    {
        SendMessage(qz::kMessageEvent25A, 0);
        return 0;
    }
    DWORD GetReserved24() const override { return 0; }                             // 24
    DWORD GetReserved25() const override { return 0; }                             // 25
    CGetOperationContext* CreateGetOperationContext(CSet<CVolume, 1>::pointer volume,
                                                    CSet<CMedium, 1>::pointer medium) override  // 26
    {
        using Context = typename Derived::Context;
        switch (Derived::Row().contextForm) {
        case FileSystemRow::ContextForm::FileSystem:
            if constexpr (std::is_constructible_v<Context, Derived*, CSet<CVolume, 1>::pointer, CSet<CMedium, 1>::pointer>)
                return qzfs::NewNoThrow<Context>(static_cast<Derived*>(this), volume, medium);
            break;
        case FileSystemRow::ContextForm::BlockSize:
            if constexpr (std::is_constructible_v<Context, DWORD, CSet<CVolume, 1>::pointer, CSet<CMedium, 1>::pointer>)
                return qzfs::NewNoThrow<Context>(m_blockSize.load(), volume, medium);
            break;
        case FileSystemRow::ContextForm::HandlesOnly:
            if constexpr (std::is_constructible_v<Context, CSet<CVolume, 1>::pointer, CSet<CMedium, 1>::pointer>)
                return qzfs::NewNoThrow<Context>(volume, medium);
            break;
        }
        return nullptr;
    }
    CReplicationContext* CreateReplicationContext() override                       // 27
    {
        return qzfs::NewNoThrow<typename Derived::Replication>();
    }
    CStatus CheckReserved28() const override { return CStatus(); }                 // 28
    bool GetReserved29() const override { return false; }                          // 29
    DWORD GetReserved30() const override { return 0; }                             // 30
    ULONGLONG GetReserved31() const override { return ~0ULL; }                     // 31
    ULONGLONG GetMediumEndBlock(CMedium* medium) const override { return *medium->GetEndBlockPointer(); }  // 32
    CStatus MarkLastWrittenBlock(CMedium* medium, ULONGLONG block) override         // 33
    {
        return medium->SetLastWrittenBlock(1, block);
    }
    DWORD GetReserved34() const override { return 0xFFFFFFFFu; }                   // 34
    bool CheckFragmentFits(CMedium* medium, CUserFragment* fragment, const ULONGLONG* third) override  // 35
    {
        const int margin = Derived::Row().fitMargin;
        if (margin < 0)
            return true;
        const ULONGLONG start = third ? third[2] : 0;
        if (start == 0)
            return false;
        ULONGLONG size = 0;
        CStatus status = fragment->ComputeFragmentFileSize(size);
        bool fits = false;
        if (status.IsSuccess()) {
            const DWORD blockSize = m_blockSize;
            if (blockSize == 0) {
                // Nothing fits a file system whose block size is not known yet.
                status = CErrorGenMessage(CSourceSite{Derived::Row().mainUnit, __LINE__}, qz::kCodeUnknownBlockSize);
            } else {
                const ULONGLONG blocks = size / blockSize + (size % blockSize ? 1 : 0);
                fits = start + static_cast<ULONGLONG>(margin) + blocks <= *medium->GetEndBlockPointer();
            }
        }
        CEventLog::LogStatus(status);
        return fits;
    }
    bool IsGreater(ULONGLONG a, ULONGLONG b) const override { return Derived::Row().isGreater && a > b; }  // 36
    DWORD GetBlockSize(DWORD) override { return m_blockSize; }                     // 38
    bool GetReserved39() const override { return false; }                          // 39
    DWORD DiscardFileName(CFileName* name) override                                // 40
    {
        delete name;
        return 0;
    }
    CStatus GetBlockSizeInfo(CVolume*, ULONGLONG, BYTE* record) override           // 41
    {
        return WriteBlockSizeInfo(record, m_blockSize);
    }
    DWORD CheckState(CMedium* medium) const override { return medium->GetState() == 1 ? 0 : qz::kCodeNotInState1; }  // 42
    CStatus DescribeFileSystem(ULONGLONG argument, BYTE* record) override          // 43
    {
        const DWORD enabled =
            Derived::Row().enabled == FileSystemRow::Enabled::One ? 1 : FilesysEnabled(false);
        return qzfs::DescribeFileSystem(record, Derived::TypeName(), Derived::DisplayName(),
                                        CTapeMedium::Type().GetValue(), enabled, GetDescriptionWord(argument),
                                        Derived::Row().mainUnit);
    }

    // The handlers every plug-in shares.
    CStatus MarkRecognised(CArchiveFileSystemOperation* op) override;
    CStatus HandleOpcode3(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode4(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode5(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode10(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode12(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode13(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode15(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode16(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode17(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode18(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode19(CArchiveFileSystemOperation* op) override { return Refuse(op); }
    CStatus HandleOpcode20(CArchiveFileSystemOperation* op) override;

    // The CResource part.
    DWORD GetResourceKind() const override { return 0; }  // 1
    bool OperationCompleted(COperation* operation, CStatus status) override;  // 2

    // An operation's block buffer for its opcode; null when memory runs out.
    CBlockBuffer* CreateBlockBuffer(DWORD opcode, CMedium* medium = nullptr)
    {
        if (Derived::Row().bufferForm == FileSystemRow::BufferForm::Tar)
            return qzfs::NewNoThrow<CBlockBuffer>(m_pSystem, 512u, medium ? medium->GetBlockSize() : 0u,
                                                  static_cast<Derived*>(this)->GetBlockSize(opcode), nullptr);
        return qzfs::NewNoThrow<CBlockBuffer>(m_pSystem, m_blockSize.load(), 0u,
                                              static_cast<Derived*>(this)->GetBlockSize(opcode), nullptr);
    }

    // Record byte 8 := 0, u32 at 12 := the block size, u32 at 16 := 0.
    static CStatus WriteBlockSizeInfo(BYTE* record, DWORD blockSize)
    {
        const DWORD zero = 0;
        record[8] = 0;
        std::memcpy(record + 12, &blockSize, 4);
        std::memcpy(record + 16, &zero, 4);
        return CStatus();
    }

    CSystem* m_pSystem;
    // Written by a recogniser (and Load) while other operations' handlers read it.
    std::atomic<DWORD> m_blockSize{0};

protected:
    // Fetches the medium of the operation's replica and lets it go again.
    void TouchMedium(CArchiveFileSystemOperation* op)
    {
        if (CVolume* volume = op->GetVolume())
            volume->GetReplica(op->GetReplicaIndex());
    }
    CStatus UnexpectedState(CArchiveFileSystemOperation* op, int line)
    {
        CString text;
        text.Format(u"0x%X", op->GetState());
        return CErrorGenMessage(CSourceSite{Derived::Row().mainUnit, line}, qz::kCodeUnexpectedState, text);
    }
    CStatus Refuse(CArchiveFileSystemOperation* op)
    {
        TouchMedium(op);
        if (op->GetState() != kFirstEntry)
            return UnexpectedState(op, __LINE__);
        return CErrorGenMessage(CSourceSite{Derived::Row().mainUnit, __LINE__}, qz::kCodeNotImplemented);
    }
};

template <typename Derived>
CStatus CFileSystemBase<Derived>::MarkRecognised(CArchiveFileSystemOperation* op)
{
    TouchMedium(op);
    if (op->GetState() != kFirstEntry)
        return UnexpectedState(op, __LINE__);
    SetRecognised(0, true);
    op->Complete(CStatus(), 0, nullptr);
    return CStatus();
}

template <typename Derived>
CStatus CFileSystemBase<Derived>::HandleOpcode20(CArchiveFileSystemOperation* op)
{
    TouchMedium(op);
    if (op->GetState() != kFirstEntry)
        return UnexpectedState(op, __LINE__);
    if (op->SubCode == qzfs::kSubCodeCompleted7 || op->SubCode == qzfs::kSubCodeCompleted8) {
        op->Complete(CStatus(), 0, nullptr);
        return CStatus();
    }
    CString text;
    text.Format(u"0x%X", op->SubCode);
    return CErrorGenMessage(CSourceSite{Derived::Row().mainUnit, __LINE__}, qz::kCodeUnexpectedState, text);
}

template <typename Derived>
bool CFileSystemBase<Derived>::OperationCompleted(COperation* operation, CStatus status)
{
    auto* op = static_cast<typename Derived::Operation*>(static_cast<CArchiveFileSystemOperation*>(operation));
    TouchMedium(op);
    // Keeps the step's status for the handler's next state.
    const auto keep = [op, &status] {
        if (!op->m_stepStatus.IsEmpty() || !status.IsEmpty())
            op->m_stepStatus = status;
    };
    switch (op->Opcode) {
    case qz::kOpcodeRecognise:
        if (op->m_alert)
            CEventLog::LogStatus(status);
        keep();
        return true;
    case qz::kOpcodeReadFile:
        if (op->m_restoreTarget) {
            if (CBlockBuffer* buffer = op->GetBlockBuffer())
                if (CFragmentFile* target = buffer->GetFragmentFile())
                    ReportRestoreOutcome(*target, status.GetOSStatus());
        }
        return false;
    case qz::kOpcodeAnalyse:
        switch (Derived::Row().keepAnalyse) {
        case FileSystemRow::KeepAnalyse::Always:
            keep();
            return true;
        case FileSystemRow::KeepAnalyse::AsOperationSays:
            // Only a status the operation claims is the handler's; any other stays
            // with the service.
            if constexpr (requires { op->KeepsStepStatus(); }) {
                if (op->KeepsStepStatus()) {
                    keep();
                    return true;
                }
            }
            return false;
        case FileSystemRow::KeepAnalyse::Never:
            return false;
        }
        return false;
    default:
        return false;
    }
}
