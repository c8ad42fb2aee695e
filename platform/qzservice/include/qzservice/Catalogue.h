// The catalogue of a volume as the service keeps it: a Tallyset list of catalogue
// items with a 2096-byte user header.
#pragma once

#include <cstring>

#include "mfc/WinTypes.h"

class CFileListFile;

// The user header of a volume catalogue, read and written whole.
struct CCatalogueHeader {
    static constexpr DWORD kSize = 2096;
    // The identity slots of the replicas: 48 bytes at 88 + 128 * i.
    static constexpr DWORD kSlots = 16;
    static constexpr DWORD kSlotSize = 48;
    static constexpr DWORD SlotOffset(DWORD slot) { return 88 + 128 * slot; }

    BYTE bytes[kSize] = {};

    // True when a file system has written a tape's identity into a slot: a catalogue
    // whose slots are all zero cannot be found by any tape's volume-number search.
    bool HoldsIdentity() const
    {
        for (DWORD slot = 0; slot < kSlots; ++slot)
            for (DWORD i = 0; i < kSlotSize; ++i)
                if (bytes[SlotOffset(slot) + i] != 0)
                    return true;
        return false;
    }
    // True when the two headers hold the same identity slots.
    bool SameIdentities(const CCatalogueHeader& other) const
    {
        for (DWORD slot = 0; slot < kSlots; ++slot)
            if (std::memcmp(bytes + SlotOffset(slot), other.bytes + SlotOffset(slot), kSlotSize) != 0)
                return false;
        return true;
    }
};

namespace qz {
// Rebuilds a catalogue item from its object-type byte (the catalogue's allocator).
CFileListFile* AllocateCatalogueItem(BYTE objectType);
}  // namespace qz
