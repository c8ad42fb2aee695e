// The catalogue of a volume as the service keeps it: a Tallyset list of catalogue
// items with a 2096-byte user header.
#pragma once

#include <cstring>

#include "mfc/WinTypes.h"

class CFileListFile;

// The user header of a volume catalogue, read and written whole.
struct CCatalogueHeader {
    static constexpr DWORD kSize = 2096;
    BYTE bytes[kSize] = {};
};

namespace qz {
// Rebuilds a catalogue item from its object-type byte (the catalogue's allocator).
CFileListFile* AllocateCatalogueItem(BYTE objectType);
}  // namespace qz
