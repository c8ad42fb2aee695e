// A small MXF writer for the files no real writer makes: header metadata without a
// Preface or with two, references that loop or lead to one set many times, lengths
// and offsets that point nowhere, time stamps that are not times. It writes what
// ST 377-1 lays out (partition packs, a primer, local sets, fill, a footer and a
// random index pack) from parts the tests choose, and nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mxftest {

using Bytes = std::vector<std::uint8_t>;

// Bytes from hex digits ('.' and ' ' ignored).
Bytes Hex(std::string_view text);
// An unsigned value big-endian in n bytes.
Bytes BigEndian(std::uint64_t value, int n);
Bytes Concat(std::initializer_list<Bytes> parts);

// A KLV item. lengthBytes 0 writes the short form (value below 128 bytes), else the
// long form 0x80 + lengthBytes; declaredLength, when given, is written in place of
// the value's size.
Bytes Klv(const Bytes& key, const Bytes& value, int lengthBytes = 4,
          std::optional<std::uint64_t> declaredLength = std::nullopt);

// A 16-byte identifier ending in n.
Bytes Uuid(std::uint8_t n);
// An MXF time stamp: year, month, day, hour, minute, second, milliseconds / 4.
Bytes Timestamp(int year, int month, int day, int hour, int minute, int second, int quarterMs = 0);
// A batch or array: item count, item size, the items.
Bytes Batch(const std::vector<Bytes>& items, std::uint32_t itemSize = 16);

namespace keys {
extern const Bytes ClosedCompleteHeader, OpenIncompleteHeader, CompleteFooter, BodyPartition, Primer, Fill, RIP;
extern const Bytes Preface, Identification, ContentStorage, MaterialPackage, Track, Sequence;
}  // namespace keys

// Local tags the writer's primer maps (the dictionary's labels).
namespace tags {
inline constexpr std::uint16_t InstanceUID = 0x3c0a, LastModifiedDate = 0x3b02, ContentStorageObject = 0x3b03,
                               Identifications = 0x3b06, ProductName = 0x3c02, Packages = 0x1901,
                               Tracks = 0x4403, Sequence = 0x4803, Name = 0x4402;
}  // namespace tags

struct Property {
    std::uint16_t tag;
    Bytes value;
};
// A local set: two-byte tags and two-byte lengths.
Bytes LocalSet(const Bytes& key, const std::vector<Property>& properties);
// A primer of every tag in tags::.
Bytes Primer();
// A partition pack with one essence container label.
Bytes PartitionPack(const Bytes& key, std::uint64_t thisPartition, std::uint64_t footer, std::uint64_t headerByteCount);

// Sets of a file that names itself: a Preface (InstanceUID 1, the time stamp, a strong
// reference to the ContentStorage) and the ContentStorage (its InstanceUID, no packages).
std::vector<Bytes> NamedSets(const Bytes& contentStorage, const Bytes& lastModified);

// A whole file: header partition (pack, fill to 512, primer, sets, fill to 512),
// essence (fill of essenceBytes), footer partition and random index pack.
struct File {
    std::vector<Bytes> sets;
    std::size_t essenceBytes = 4096;
    bool footer = true;
    // The header's FooterPartition: the footer's real offset unless given.
    std::optional<std::uint64_t> footerOffset;
    // The header's HeaderByteCount: the metadata's real length unless given.
    std::optional<std::uint64_t> headerByteCount;
    // Bytes put right after the header partition pack, before its fill (a damaged item).
    Bytes afterPack;

    Bytes Build() const;
};

}  // namespace mxftest
