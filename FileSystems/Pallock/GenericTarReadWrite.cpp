// Reading catalogued TAR members back: whole files into the restore target, and parts
// of files into the service's stream, across this volume and the one that continues
// it ("NextVolume").

#include <algorithm>

#include "CatArchive.h"
#include "CatExtent.h"
#include "GenericTarFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "GenericTarReadWrite";

namespace {

constexpr DWORD kCodeNotInCatalogue = 0xC0000813;
constexpr DWORD kCodeBlocksMissing = 0xC0003779;
constexpr DWORD kCodeNoNextVolume = 0xC000377A;
constexpr DWORD kCodeNextVolumeOffline = 0xC000377B;
constexpr DWORD kCodeSparseMember = 0xC0003780;

}  // namespace

CStatus CGenericTarFileSystem::LocateFile(CGenericTarFileSystemOperation& op, const CFileName& name, DWORD keyA,
                                          DWORD keyB, DWORD keyC)
{
    CSet<CVolume, 1>::pointer volume = op.GetVolumeHandle();
    ULONGLONG found = 0;
    bool nextVolume = false;
    bool extentsHere = false;
    op.m_found = false;
    op.m_fileSize = 0;
    op.m_fileTime = 0;
    op.m_extents.clear();
    CStatus status;
    for (;;) {
        if (!volume->GetCatalogue().IsOpen()) {
            status = CErrorGenMessage(QZ_SITE, 0xC0000818, volume->GetName());
            break;
        }
        status = ProcessCatalogueRecords(volume, name, keyA, keyB, keyC, [&](CCatalogueItem* item) {
            switch (item->GetObjectType(false)) {
            case CCatArchive::kType:
                // The file's own record; a record of the same name on the next volume
                // is another file.
                if (!nextVolume) {
                    const auto* archive = static_cast<const CCatArchive*>(item);
                    op.m_found = true;
                    op.m_fileSize = archive->GetPartBytes();
                    op.m_fileTime = (archive->GetFlags() & CCatArchive::kFlagModificationTime)
                                        ? archive->GetModificationTime()
                                        : archive->GetSecondTime();
                }
                break;
            case CCatExtent::kType: {
                const auto* extent = static_cast<const CCatExtent*>(item);
                found += static_cast<ULONGLONG>(extent->GetMultiplier()) * extent->GetBlockCount() * 512;
                op.m_extents.push_back(CTarExtent{extent->GetBlockCount(), extent->GetStartBlock(), volume});
                extentsHere = extentsHere || !nextVolume;
                break;
            }
            default:
                break;
            }
            return CStatus();
        });
        if (status.IsFailure() || found >= op.m_fileSize || !IsNextVolumeSet() || nextVolume || !op.m_found)
            break;
        CSet<CVolume, 1>::pointer next = m_pSystem->GetVolumeSet().Find(m_nextVolume);
        if (!next) {
            status = CErrorGenFileSystem(QZ_SITE, kCodeNoNextVolume, GetVolumeID(), name, m_nextVolume.ToString());
            break;
        }
        if (!next->IsAccessible()) {
            status = CErrorGenFileSystem(QZ_SITE, kCodeNextVolumeOffline, GetVolumeID(), name, m_nextVolume.ToString());
            break;
        }
        volume = next;
        keyA = 1;
        keyB = 0xFFFFFFFFu;
        keyC = 0xFFFFFFFFu;
        nextVolume = true;
    }
    if (status.IsFailure())
        return status;
    if (!op.m_found)
        return CErrorGenFileSystem(QZ_SITE, kCodeNotInCatalogue, GetVolumeID(), name);
    if (!extentsHere && op.m_fileSize > 0)
        return CErrorGenFileSystem(QZ_SITE, kCodeSparseMember, GetVolumeID(), name);
    if (found < op.m_fileSize) {
        CString missing;
        missing.Format(u"%I64u", (op.m_fileSize - found + 511) / 512);
        return CErrorGenFileSystem(QZ_SITE, kCodeBlocksMissing, GetVolumeID(), name, missing);
    }
    return CStatus();
}

// Starts the read of the next extent that still has bytes for the reader; answers
// false (and starts nothing) when none is left.
CStatus CGenericTarFileSystem::StartNextRead(CGenericTarFileSystemOperation& op, bool partRead)
{
    CBlockBuffer* buffer = op.GetBlockBuffer();
    const ULONGLONG offset = op.ByteOffset;
    const ULONGLONG wantedEnd =
        partRead && op.ServiceFragment ? std::min(op.ServiceFragment->GetWantedEnd(), op.m_fileSize) : op.m_fileSize;
    while (!op.m_extents.empty()) {
        const CTarExtent extent = op.m_extents.front();
        op.m_extents.pop_front();
        const ULONGLONG extentBytes = static_cast<ULONGLONG>(extent.blockCount) * 512;
        ULONGLONG startBlock = extent.startBlock;
        ULONGLONG fileOffset = 0;
        ULONGLONG bytes = 0;
        if (partRead) {
            // The extent's bytes from the block that holds the offset on, up to what
            // the stream wants.
            const ULONGLONG extentStart = op.m_extentFileOffset;
            op.m_extentFileOffset += extentBytes;
            const ULONGLONG first = std::max(offset, extentStart);
            const ULONGLONG end = std::min(extentStart + extentBytes, wantedEnd);
            if (end <= first)
                continue;
            const ULONGLONG skip = (first - extentStart) / 512;
            startBlock += skip;
            fileOffset = extentStart + skip * 512;
            bytes = end - fileOffset;
        } else {
            fileOffset = op.m_bytesRead;
            bytes = std::min(op.m_fileSize - op.m_bytesRead, extentBytes);
            op.m_bytesRead += bytes;
            if (bytes == 0)
                continue;
        }
        const bool last = op.m_extents.empty() || (partRead ? op.m_extentFileOffset >= wantedEnd
                                                            : op.m_bytesRead >= op.m_fileSize);
        const DWORD progress = !partRead && op.SendResult ? (last ? 2 : 1) : 0;
        op.NextState(extent.volume->ReadBlocksOperation(&op, 0, op.GetReplicaIndex(), 1, startBlock, fileOffset, bytes,
                                                        buffer, progress, !partRead, !partRead && op.SecondFlag,
                                                        partRead ? nullptr : op.ServiceFragment, nullptr),
                     last ? 2 : 1);
        return CStatus();
    }
    // Nothing (more) to read.
    return op.GotoState(2);
}

CStatus CGenericTarFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CGenericTarFileSystemOperation&>(*base);
    switch (op.GetState()) {
    case 0: {
        CUserFragment* target = op.RestoreTarget;
        if (!target)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        CStatus status;
        CMedium* medium = BeginRead(*this, op, target->GetArchiveFileName(true), false, status, kSourceUnit);
        if (!medium)
            return status;
        status = LocateFile(op, target->GetCatalogueFileName(), target->GetKeyA(), target->GetKeyB(),
                            target->GetKeyC());
        if (status.IsFailure())
            return status;
        CBlockBuffer* buffer = CreateBlockBuffer(7, medium);
        if (!buffer)
            return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
        op.SetBlockBuffer(buffer);
        status = buffer->Append(target, nullptr, false);
        if (status.IsFailure())
            return status;
        if (op.SendResult) {
            target->ReportStatus(status, CStatus().GetOSStatus(), 0, nullptr, nullptr, true);
            if (status.IsSuccess())
                op.m_restoreTarget = true;
        }
        if (status.IsSuccess())
            target->Open(status, true, 0, op.SecondFlag ? 0x100 : 0);
        if (status.IsSuccess())
            target->SetSize(status, op.m_fileSize);
        if (status.IsSuccess())
            target->SetModificationTime(status, op.m_fileTime);
        if (status.IsFailure()) {
            if (op.m_restoreTarget) {
                ReportRestoreOutcome(*target, status.GetOSStatus());
                op.m_restoreTarget = false;
            }
            return status;
        }
        // From here on the block buffer holds the target.
        op.ReleaseRestoreTarget();
        if (op.SendResult)
            op.GetOperationStatus().SendResultToCaller(status, true, 0, nullptr);
        return StartNextRead(op, false);
    }
    case 1:
        return StartNextRead(op, false);
    case 2:
        if (op.m_fileSize == 0 && op.m_restoreTarget) {
            // An empty file: nothing was read, so the target hears the outcome here.
            if (CFragmentFile* target = op.GetBlockBuffer()->GetFragmentFile())
                ReportRestoreOutcome(*target, 0);
            op.m_restoreTarget = false;
        }
        op.GetBlockBuffer()->Clear();
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

CStatus CGenericTarFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CGenericTarFileSystemOperation&>(*base);
    switch (op.GetState()) {
    case 0: {
        CCorvaneFragmentImpl* fragment = op.ServiceFragment;
        if (!fragment)
            return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        CStatus status;
        CMedium* medium = BeginRead(*this, op, fragment->GetArchiveFileName(), false, status, kSourceUnit);
        if (!medium)
            return status;
        CBlockBuffer* buffer = CreateBlockBuffer(8, medium);
        if (!buffer)
            return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
        op.SetBlockBuffer(buffer);
        status = buffer->Append(static_cast<CStream*>(fragment));
        if (status.IsSuccess())
            status = LocateFile(op, fragment->GetFileName(), fragment->GetKeyA(), fragment->GetKeyB(),
                                fragment->GetKeyC());
        if (status.IsFailure())
            return status;
        fragment->SetSize(op.m_fileSize);
        op.m_extentFileOffset = 0;
        return StartNextRead(op, true);
    }
    case 1:
        return StartNextRead(op, true);
    case 2:
        op.Complete(CStatus(), 0, nullptr);
        return CStatus();
    default:
        return UnexpectedState(&op, __LINE__);
    }
}
