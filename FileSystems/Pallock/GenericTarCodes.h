// The generic TAR file system's own codes, in one place for its units.
#pragma once

#include "mfc/WinTypes.h"

namespace pallock {

inline constexpr DWORD kCodeZeroBlockThenHeader = 0xC0003778;  // a zero block not followed by a second one
inline constexpr DWORD kCodeBlocksMissing = 0xC0003779;        // a file's extents cover fewer bytes than it has
inline constexpr DWORD kCodeNoNextVolume = 0xC000377A;         // NextVolume names no volume of the system
inline constexpr DWORD kCodeNextVolumeOffline = 0xC000377B;    // the NextVolume volume is not accessible
inline constexpr DWORD kCodeTooManyBlocks = 0xC000377C;        // more than 0xFFFFFFFF blocks in one extent
inline constexpr DWORD kCodeBadStandard = 0xC000377D;          // a saved "Standard" that names no dialect
inline constexpr DWORD kCodeMarkNotAfterData = 0xC000377E;     // no tape mark after data that left the volume
inline constexpr DWORD kCodeNoGlobalHeader = 0xC000377F;       // an Ada archive without its "GlobalHead.1"
inline constexpr DWORD kCodeSparseMember = 0xC0003780;         // a sparse member, not restored
inline constexpr DWORD kCodeRunsOffVolume = 0x80003781;        // a member continues past the volume's end
inline constexpr DWORD kCodeNotAsCatalogued = 0xC0003782;      // the tape does not hold what the catalogue says
inline constexpr DWORD kCodeNotRestorable = 0xC0003783;        // a link, FIFO or device
inline constexpr DWORD kCodeNotContinued = 0xC0003784;         // the next volume does not continue the file
inline constexpr DWORD kCodeContinuesOnItself = 0xC0003785;    // NextVolume set to the volume itself

}  // namespace pallock
