/*
 * Compares, writes and searches for tape identities in the per-replica slots of the catalogue user
 * header. TapeIdentity holds a padded copy and hands it to the free functions at full slot length,
 * while other callers may pass a shorter length to compare a prefix. Hash works apart from the
 * slots.
 */
#include "VolumeIdentity.h"

#include <algorithm>
#include <cstring>

namespace identity {

std::size_t SlotOffset(DWORD replica)
{
    // Replica 2 gives 88 + 256 = 344. The first slot is at 88, so 0 is free to mean "no slot".
    return replica < kSlotCount ? 88 + 128 * static_cast<std::size_t>(replica) : 0;
}

bool SlotMatches(const CCatalogueHeader& header, DWORD slot, const BYTE* identity, std::size_t compareLength)
{
    const std::size_t offset = SlotOffset(slot);
    if (offset == 0)
        return false;
    if (compareLength > kSlotSize)
        compareLength = kSlotSize;
    // The identity buffer must hold compareLength bytes; a length of 0 matches any existing slot.
    return std::memcmp(header.bytes + offset, identity, compareLength) == 0;
}

CStatus WriteSlot(CFileListInternal& list, DWORD replica, const BYTE* identity, std::size_t identityLength,
                  bool prefixForm, CSourceSite site)
{
    const std::size_t offset = SlotOffset(replica);
    if (offset == 0)
        return CStatus();  // no slot for this replica
    if (identityLength > kSlotSize)
        identityLength = kSlotSize;
    CCatalogueHeader header;
    DWORD error = list.GetUserHeader(header.bytes, CCatalogueHeader::kSize);
    if (error != ERROR_SUCCESS)
        return CErrorNumber::OsError(site, error);
    BYTE wanted[kSlotSize] = {};
    std::memcpy(wanted, identity, identityLength);
    // With a 10-byte identity the prefix form ignores slot bytes 10 to 47, so leftovers there
    // cause no rewrite; the full form requires them to be zero.
    const std::size_t compared = prefixForm ? identityLength : kSlotSize;
    if (std::memcmp(header.bytes + offset, wanted, compared) == 0)
        return CStatus();
    std::memcpy(header.bytes + offset, wanted, kSlotSize);
    error = list.SetUserHeader(header.bytes, CCatalogueHeader::kSize);
    return CErrorNumber::OsError(site, error);
}

CStatus SearchVolumeNumber(CVolume& volume, DWORD kind, DWORD start, const BYTE* identity, std::size_t compareLength,
                           const std::function<void()>& perPass, CSourceSite site)
{
    // The lambda keeps only the pointer, so the identity bytes must outlive the search.
    return qz::SearchVolumeNumber(
        volume, CVolumeSetID(CSystemID(), kind), start,
        [identity, compareLength](const CCatalogueHeader& header, unsigned slot) {
            return SlotMatches(header, slot, identity, compareLength);
        },
        perPass, site);
}

DWORD Hash(const BYTE* bytes, std::size_t count)
{
    DWORD n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        DWORD t = n >> 24;
        if (t != 0)
            t ^= (n >> 16) & 0xFF;
        const DWORD mixed = (t ^ bytes[i]) & 0xFF;
        // Sign extension matters: a mixed byte of 0x80 or more sets all higher bits. Bytes 41 80
        // (hex) give 0xFFFFFF80, not 0x4180.
        const DWORD extended = static_cast<DWORD>(static_cast<LONG>(static_cast<signed char>(mixed)));
        n = (n << 8) | extended;
    }
    return n;
}

void TapeIdentity::Assign(const BYTE* bytes, std::size_t count)
{
    m_length = std::min(count, kSlotSize);
    // Clearing first keeps a shorter identity from retaining the tail of a longer one.
    m_bytes.fill(0);
    if (m_length != 0)
        std::memcpy(m_bytes.data(), bytes, m_length);
}

void TapeIdentity::Assign(const CStringA& text)
{
    Assign(reinterpret_cast<const BYTE*>(text.GetString()), static_cast<std::size_t>(text.GetLength()));
}

bool TapeIdentity::Matches(const CCatalogueHeader& header, DWORD slot) const
{
    return SlotMatches(header, slot, Bytes(), kSlotSize);
}

CStatus TapeIdentity::WriteSlot(CFileListInternal& list, DWORD replica, CSourceSite site) const
{
    return identity::WriteSlot(list, replica, Bytes(), kSlotSize, false, site);
}

CStatus TapeIdentity::SearchVolumeNumber(CVolume& volume, DWORD kind, DWORD start,
                                         const std::function<void()>& perPass, CSourceSite site) const
{
    return identity::SearchVolumeNumber(volume, kind, start, Bytes(), kSlotSize, perPass, site);
}

}  // namespace identity
