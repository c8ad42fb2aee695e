/*
 * Puts one finding of an analysis walk into an operation object. Each function sets the opcode,
 * clears the parameters and then stores only the values its kind carries; storing them before the
 * clear would risk losing them.
 */
#include "ItemDescriptions.h"

namespace qzfs {

void DescribeDirectory(CArchiveFileSystemOperation& item, const CString& path, ULONGLONG startBlock,
                       ULONGLONG fileTime)
{
    item.Opcode = qz::kOpcodeDirectoryItem;
    item.ClearParameters();
    item.AnchoredFileName = path;
    item.SubCode = qz::kSubCodeDirectory;
    item.StartBlock = startBlock;
    item.ByteCount = fileTime;
}

void DescribeSkippedRegion(CArchiveFileSystemOperation& item, ULONGLONG startBlock, ULONGLONG bytes,
                           ULONGLONG sequenceNumber)
{
    item.Opcode = qz::kOpcodeRegionItem;
    item.ClearParameters();
    item.SubCode = qz::kSubCodeSkippedRegion;
    item.StartBlock = startBlock;
    item.ByteCount = bytes;
    item.SequenceNumber = sequenceNumber;
}

void DescribeFile(CArchiveFileSystemOperation& item, const CString& path, CUserFragment* fragment,
                  ULONGLONG startBlock, ULONGLONG size)
{
    item.Opcode = qz::kOpcodeFileItem;
    item.ClearParameters();
    item.AnchoredFileName = path;
    item.ItemFragment = fragment;
    item.StartBlock = startBlock;
    item.ByteCount = size;
    // Only a file fills Size as well as ByteCount; for a directory or a region Size stays as
    // ClearParameters left it.
    item.Size = size;
}

void DescribeNothing(CArchiveFileSystemOperation& item)
{
    item.Opcode = qz::kOpcodeNoItem;
    item.ClearParameters();
}

}  // namespace qzfs
