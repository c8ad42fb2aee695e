// Reading catalogued tape files back: a whole file into its restore target, and a
// file from the block that holds a byte offset into the service's stream. A tape file
// is a plain run of blocks from its start block; nothing in it is parsed. The file's
// size may end before its tape file does (an MXF file sized from its footer), but the
// tape mark that ends the tape file must stand where the catalogue's next tape file
// begins: a tape written again since it was catalogued fails there.
//
// The whole-file reader (ReadFileData):
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 DataRead             the file's blocks were read               2
//    2 MarkSpaced           spacing over the tape file's mark ended   complete
//
// The part reader (ReadFileDataPart):
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 DataRead             the blocks were read into the stream      complete

#include "DecimalText.h"
#include "StartBlockSearch.h"
#include "RawTapeFileSystem.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "RawTapeReadWrite";

using qzfs::Decimal;

// One entry of a reader: the function of the operation's state.
class CRawTapeReader {
public:
    // The whole-file reader's states.
    enum class ReadState : DWORD {
        Start = 0,       // bind the target, read the file's blocks
        DataRead = 1,    // space over the mark that ends the tape file
        MarkSpaced = 2,  // the tape file ends where the catalogue's next begins
    };
    // The part reader's states.
    enum class PartState : DWORD {
        Start = 0,     // read from the block that holds the offset
        DataRead = 1,  // the read has ended
    };

    CRawTapeReader(CRawTapeFileSystem& fileSystem, CRawTapeFileSystemOperation& op)
        : m_fs(fileSystem), m_op(op), m_replica(op.GetReplicaIndex())
    {
    }

    Next EnterWhole();
    Next EnterPart();

private:
    Next WholeStart();
    Next WholeDataRead();
    Next MarkSpaced();
    Next PartStart();

    // The file's blocks: whole blocks, of which the target keeps the file's size.
    ULONGLONG FileBlocks(DWORD blockSize) const
    {
        return m_op.m_fileSize / blockSize + (m_op.m_fileSize % blockSize ? 1 : 0);
    }
    CVolume& Volume() const { return *m_op.GetVolume(); }

    CRawTapeFileSystem& m_fs;
    CRawTapeFileSystemOperation& m_op;
    DWORD m_replica;
};

CStatus CRawTapeFileSystem::ReadFileData(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    return EndState(op, rawtape::Guarded(kSourceUnit, [&] { return CRawTapeReader(*this, op).EnterWhole(); }));
}

CStatus CRawTapeFileSystem::ReadFileDataPart(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CRawTapeFileSystemOperation&>(*base);
    return EndState(op, rawtape::Guarded(kSourceUnit, [&] { return CRawTapeReader(*this, op).EnterPart(); }));
}

Next CRawTapeReader::EnterWhole()
{
    switch (static_cast<ReadState>(m_op.GetState())) {
    case ReadState::Start:
        return WholeStart();
    case ReadState::DataRead:
        return WholeDataRead();
    case ReadState::MarkSpaced:
        return MarkSpaced();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

// Tells the restore target that the read starts, opens it with the file's size and
// time, binds it to the block buffer and reads the file's blocks from its start.
Next CRawTapeReader::WholeStart()
{
    CUserFragment* target = m_op.RestoreTarget;
    if (!target)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    CStatus status;
    if (!BeginRead(m_fs, m_op, target->GetArchiveFileName(true), true, status, kSourceUnit))
        return Return(status);
    const DWORD blockSize = m_fs.m_blockSize;
    if (blockSize == 0)
        return Return(CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize));
    m_op.m_readBlock = m_op.StartBlockParam;
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(qz::kOpcodeReadFile);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    status = target->GetFileSize(m_op.m_fileSize);
    if (status.IsSuccess())
        status = BindRestoreTarget(m_op, *target, *buffer, m_op.m_fileSize, m_op.m_fileTime);
    if (status.IsFailure())
        return Return(status);
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, 0, m_replica, 1, m_op.m_readBlock, 0,
                                                  FileBlocks(blockSize) * blockSize, buffer, m_op.SendResult ? 2 : 0,
                                                  false, m_op.SecondFlag, m_op.ServiceFragment, nullptr),
                     ReadState::DataRead);
}

// The tape mark that ends the tape file: the first after the file's last block.
Next CRawTapeReader::WholeDataRead()
{
    const DWORD blockSize = m_fs.m_blockSize;
    if (blockSize == 0)
        return Return(CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize));
    m_op.m_fileEnd = 0;
    return StartStep(m_op,
                     Volume().SpaceMarksOperation(&m_op, m_replica, 1, m_op.m_readBlock + FileBlocks(blockSize), 1,
                                                  &m_op.m_fileEnd),
                     ReadState::MarkSpaced);
}

// Past the tape mark stands the next tape file the catalogue holds, when it holds one.
Next CRawTapeReader::MarkSpaced()
{
    CBlockBuffer* buffer = m_op.GetBlockBuffer();
    bool found = false;
    ULONGLONG next = 0;
    CString nextName;
    CStatus status = FindFirstStartAfter(Volume().GetCatalogue(), m_op.m_readBlock, found, next, nextName);
    if (status.IsFailure() || (found && next != m_op.m_fileEnd)) {
        if (status.IsSuccess())
            status = CErrorGenFileSystem(QZ_SITE, rawtape::kCodeFileChanged, m_fs.GetVolumeID(),
                                         Decimal(m_op.m_readBlock), Decimal(m_op.m_fileSize), Decimal(m_op.m_fileEnd),
                                         Decimal(next));
        if (m_op.m_restoreTarget && buffer && buffer->GetFragmentFile()) {
            ReportRestoreOutcome(*buffer->GetFragmentFile(), status.GetOSStatus());
            m_op.m_restoreTarget = false;
        }
        return Return(status);
    }
    if (buffer)
        buffer->Clear();
    return Complete(CStatus());
}

Next CRawTapeReader::EnterPart()
{
    switch (static_cast<PartState>(m_op.GetState())) {
    case PartState::Start:
        return PartStart();
    case PartState::DataRead:
        return Complete(CStatus());
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

// Reads from the block that holds the byte offset on; the stream takes the bytes
// from that block's first byte, which lies offset mod block size before the offset.
Next CRawTapeReader::PartStart()
{
    CCorvaneFragmentImpl* fragment = m_op.ServiceFragment;
    if (!fragment)
        return Return(CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER));
    CStatus status;
    if (!BeginRead(m_fs, m_op, fragment->GetArchiveFileName(), true, status, kSourceUnit))
        return Return(status);
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(qz::kOpcodeReadFilePart);
    if (!buffer)
        return Return(CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer)));
    m_op.SetBlockBuffer(buffer);
    buffer->Clear();
    status = buffer->Append(static_cast<CStream*>(fragment));
    if (status.IsFailure())
        return Return(status);
    const DWORD blockSize = m_fs.m_blockSize;
    if (blockSize == 0)
        return Return(CErrorGenMessage(QZ_SITE, qz::kCodeUnknownBlockSize));
    const ULONGLONG skipped = m_op.ByteOffset / blockSize;
    return StartStep(m_op,
                     Volume().ReadBlocksOperation(&m_op, 0, m_replica, 1, m_op.StartBlockParam + skipped,
                                                  skipped * blockSize, 0, buffer, 0, false, false, nullptr, nullptr),
                     PartState::DataRead);
}
