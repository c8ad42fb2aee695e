// Giving a foreign tape a volume ID, and keeping its identity in the catalogue.
//
// The catalogue user header has one 48-byte identity slot per replica (0 to 15) at
// byte 88 + 128 x replica. A replica index of 16 or more has no slot: nothing is
// read or written for it and no slot ever matches it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "OperationBase.h"
#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/Catalogue.h"

namespace identity {

inline constexpr std::size_t kSlotSize = 48;
inline constexpr DWORD kSlotCount = 16;
inline constexpr std::size_t kCountOffset = 2056;

// The byte offset of a replica's slot, or 0 when the replica has none.
std::size_t SlotOffset(DWORD replica);

// True when the first compareLength bytes of the slot equal the identity's (the
// whole 48 bytes, or in the prefix form only as many as the identity is long).
bool SlotMatches(const CCatalogueHeader& header, DWORD slot, const BYTE* identity, std::size_t compareLength);

// The analysers' slot write: reads the user header of the list and, when the
// replica's slot differs from the identity, writes the identity (zero padded) there
// and the header back. In the prefix form only identityLength bytes are compared.
CStatus WriteSlot(CFileListInternal& list, DWORD replica, const BYTE* identity, std::size_t identityLength,
                  bool prefixForm, CSourceSite site);

// The volume-number search of a plug-in that runs its own: the service's search
// (qz::SearchVolumeNumber) under volume-set kind `kind`, matching the first
// compareLength bytes of a slot against the identity (see SlotMatches).
CStatus SearchVolumeNumber(CVolume& volume, DWORD kind, DWORD start, const BYTE* identity, std::size_t compareLength,
                           const std::function<void()>& perPass, CSourceSite site);

// The 32-bit hash of an identity text.
DWORD Hash(const BYTE* bytes, std::size_t count);

// A tape's identity as a slot holds it: at most kSlotSize bytes, zero padded. Its
// slot operations compare and write all kSlotSize bytes.
class TapeIdentity {
public:
    // The first kSlotSize of the bytes (at most); the rest of the slot is zero.
    void Assign(const BYTE* bytes, std::size_t count);
    void Assign(const CStringA& text);

    const BYTE* Bytes() const { return m_bytes.data(); }
    // How many bytes were assigned.
    std::size_t Length() const { return m_length; }

    bool Matches(const CCatalogueHeader& header, DWORD slot) const;
    CStatus WriteSlot(CFileListInternal& list, DWORD replica, CSourceSite site) const;
    CStatus SearchVolumeNumber(CVolume& volume, DWORD kind, DWORD start, const std::function<void()>& perPass,
                               CSourceSite site) const;

private:
    std::array<BYTE, kSlotSize> m_bytes{};
    std::size_t m_length = 0;
};

}  // namespace identity
