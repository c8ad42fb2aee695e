// What the service enters into a catalogue after each analysis step: the item
// operation that the file system filled tells what the step found.
#pragma once

#include "qzservice/Operation.h"
#include "qzservice/Status.h"

class CFileListInternal;

namespace qz {

// Enters the step's item where the service enters it itself:
//   4  a file: when the file system described it without entering it (its fragment
//      is not marked entered), its archive record;
//   16 a directory: its directory item ("0/" + the path, the FILETIME the item
//      carries) unless the catalogue already has one of that path, then the missing
//      directories above it;
//   0 and 20 (nothing, a skipped region): nothing.
// Catalogue failures are answered as OS errors; an item of another opcode is refused.
CStatus EnterAnalysisItem(CFileListInternal& catalogue, CArchiveFileSystemOperation& item);

}  // namespace qz
