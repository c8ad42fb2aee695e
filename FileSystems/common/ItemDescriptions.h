// What an analysis step hands the service to enter, described in one place: the walk
// context's item operation gets its opcode, ClearParameters, then the values of its
// kind. A file is described by CreateFromArchiveFileFragment, or by DescribeFile when
// the plug-in makes its fragment itself.
#pragma once

#include "mfc/CString.h"
#include "qzservice/Operation.h"

namespace qzfs {

// A directory: its path (no "0/"), its first block and its time (a FILETIME, which
// the item carries as its byte count).
void DescribeDirectory(CArchiveFileSystemOperation& item, const CString& path, ULONGLONG startBlock,
                       ULONGLONG fileTime);

// A skipped region: its first block, its bytes and its sequence number.
void DescribeSkippedRegion(CArchiveFileSystemOperation& item, ULONGLONG startBlock, ULONGLONG bytes,
                           ULONGLONG sequenceNumber);

// A file: its path ("0/" and the name), the fragment the item takes the operation's
// reference to, its first block and its size (the item's byte count and size).
void DescribeFile(CArchiveFileSystemOperation& item, const CString& path, CUserFragment* fragment,
                  ULONGLONG startBlock, ULONGLONG size);

// Nothing to enter.
void DescribeNothing(CArchiveFileSystemOperation& item);

}  // namespace qzfs
