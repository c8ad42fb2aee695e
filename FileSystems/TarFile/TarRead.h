// The reads of a TAR walk that start drive steps: a header, or a member's data. The
// block buffer is prepared by the header object (CTarFile::PrepareHeaderRead,
// PreparePaxRead) or here; the step's end enters the state the caller names.
#pragma once

#include "TarFile.h"

class COperation;
class CVolume;

namespace tar {

// Starts the read of read.bytes at block into the buffer; its end enters nextState.
void StartRead(COperation& op, CVolume& volume, DWORD replica, ULONGLONG block, const ReadSize& read,
               CBlockBuffer& buffer, DWORD nextState);

// Starts the read of the data of the member whose header the object holds, from
// dataBlock (the block after its header) into memory of the buffer's own: the
// member's size and one byte more. A size the read cannot take (4 GiB and more) is a
// damaged header at headerBlock.
CStatus ReadMemberData(COperation& op, CVolume& volume, DWORD replica, const CVolumeID& id, CTarFile& header,
                       ULONGLONG headerBlock, ULONGLONG dataBlock, CBlockBuffer& buffer, DWORD nextState);

}  // namespace tar
