// Preparing and starting the reads of a TAR walk.
#include "TarFile.h"

#include <limits>

#include "DecimalText.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Operation.h"
#include "qzservice/Volume.h"

// Turns a member's size into one drive read whose end moves the operation to the state the caller
// chose. ReadMemberData checks the size and prepares the buffer before it calls StartRead, so a
// failure on the way returns with no read started and no next state set.
static const char kSourceUnit[] = "TarRead";

namespace tar {

void StartRead(COperation& op, CVolume& volume, DWORD replica, ULONGLONG block, const ReadSize& read,
               CBlockBuffer& buffer, DWORD nextState)
{
    op.NextState(volume.ReadBlocksOperation(&op, read.bytes, replica, 1, block, 0, 0, &buffer, 0, false, false, nullptr,
                                            nullptr),
                 nextState);
}

CStatus ReadMemberData(COperation& op, CVolume& volume, DWORD replica, const CVolumeID& id, CTarFile& header,
                       ULONGLONG headerBlock, ULONGLONG dataBlock, CBlockBuffer& buffer, DWORD nextState)
{
    buffer.Clear();
    ULONGLONG size = 0;
    CStatus status = header.GetSize(id, size);
    if (status.IsFailure())
        return status;
    // Leaves room for the extra byte in a DWORD: 4294967294 passes and becomes 4294967295, while
    // 4294967295 would wrap to 0.
    if (size >= std::numeric_limits<DWORD>::max())
        return CErrorGenFileSystem(QZ_SITE, kCodeBadField, id, qzfs::Decimal(headerBlock));
    ReadSize read;
    read.bytes = static_cast<DWORD>(size + 1);
    read.blocks = Blocks(read.bytes);
    status = buffer.AppendMemory(read.bytes, nullptr);
    if (status.IsFailure())
        return status;
    StartRead(op, volume, replica, dataBlock, read, buffer, nextState);
    return CStatus();
}

}  // namespace tar
