/*
 * Builds MXF files in memory, byte by byte. Hex makes the labels, BigEndian the numbers, and Klv
 * wraps a value in its key and length; the primer, partition packs and local sets are values put
 * through Klv. File::Build joins these items, and it measures the metadata and essence first
 * because the header pack points past them. Arguments are written without range checks, so a test
 * can state a length, offset or date that does not hold.
 */
#include "MxfWriter.h"

#include <cctype>

namespace mxftest {

Bytes Hex(std::string_view text)
{
    Bytes out;
    // Holds the first digit of a pair, and -1 between pairs: "0e" stores 0, then pushes 0 << 4 |
    // 14 = 0x0e. An odd digit at the end is dropped.
    int high = -1;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

Bytes BigEndian(std::uint64_t value, int n)
{
    // Filled from the last byte back, so 512 in 4 bytes gives 00 00 02 00. Bits that do not fit
    // are lost: 0x10005 in 2 bytes gives 00 05.
    Bytes out(static_cast<std::size_t>(n));
    for (int i = n - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Klv(const Bytes& key, const Bytes& value, int lengthBytes, std::optional<std::uint64_t> declaredLength)
{
    // Only the length field follows declaredLength. The whole value is still appended, so the next
    // item starts where the real bytes end, not where the field says.
    const std::uint64_t length = declaredLength.value_or(value.size());
    Bytes out = key;
    if (lengthBytes == 0) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(static_cast<std::uint8_t>(0x80 | lengthBytes));
        const Bytes field = BigEndian(length, lengthBytes);
        out.insert(out.end(), field.begin(), field.end());
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Uuid(std::uint8_t n)
{
    Bytes id = Hex("5a5a5a5a.00004000.80001111.2222");
    id.push_back(0);
    id.push_back(n);
    return id;
}

Bytes Timestamp(int year, int month, int day, int hour, int minute, int second, int quarterMs)
{
    return Concat({BigEndian(static_cast<std::uint64_t>(year), 2),
                   Bytes{static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day),
                         static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                         static_cast<std::uint8_t>(second), static_cast<std::uint8_t>(quarterMs)}});
}

Bytes Batch(const std::vector<Bytes>& items, std::uint32_t itemSize)
{
    // itemSize is not compared with the items. An empty batch is still eight bytes, a count of 0
    // and the item size.
    Bytes out = Concat({BigEndian(items.size(), 4), BigEndian(itemSize, 4)});
    for (const Bytes& item : items)
        out.insert(out.end(), item.begin(), item.end());
    return out;
}

namespace keys {
const Bytes ClosedCompleteHeader = Hex("060e2b34.02050101.0d010201.01020400");
const Bytes OpenIncompleteHeader = Hex("060e2b34.02050101.0d010201.01020100");
const Bytes CompleteFooter = Hex("060e2b34.02050101.0d010201.01040400");
const Bytes BodyPartition = Hex("060e2b34.02050101.0d010201.01030400");
const Bytes Primer = Hex("060e2b34.02050101.0d010201.01050100");
const Bytes Fill = Hex("060e2b34.01010102.03010210.01000000");
const Bytes RIP = Hex("060e2b34.02050101.0d010201.01110100");
// The sixth byte of the set keys, 0x53, stands for two-byte tags and two-byte lengths, the form
// LocalSet writes.
const Bytes Preface = Hex("060e2b34.02530101.0d010101.01012f00");
const Bytes Identification = Hex("060e2b34.02530101.0d010101.01013000");
const Bytes ContentStorage = Hex("060e2b34.02530101.0d010101.01011800");
const Bytes MaterialPackage = Hex("060e2b34.02530101.0d010101.01013600");
const Bytes Track = Hex("060e2b34.02530101.0d010101.01013b00");
const Bytes Sequence = Hex("060e2b34.02530101.0d010101.01010f00");
}  // namespace keys

Bytes LocalSet(const Bytes& key, const std::vector<Property>& properties)
{
    Bytes value;
    for (const Property& p : properties) {
        // A value of 65536 bytes or more has its length written modulo 65536. A 16-byte identifier
        // makes a property of 2 + 2 + 16 = 20 bytes.
        const Bytes head = Concat({BigEndian(p.tag, 2), BigEndian(p.value.size(), 2)});
        value.insert(value.end(), head.begin(), head.end());
        value.insert(value.end(), p.value.begin(), p.value.end());
    }
    return Klv(key, value);
}

Bytes Primer()
{
    const std::pair<std::uint16_t, const char*> entries[] = {
        {tags::InstanceUID, "060e2b34.01010101.01011502.00000000"},
        {tags::LastModifiedDate, "060e2b34.01010102.07020110.02040000"},
        {tags::ContentStorageObject, "060e2b34.01010102.06010104.02010000"},
        {tags::Identifications, "060e2b34.01010102.06010104.06040000"},
        {tags::ProductName, "060e2b34.01010102.05200701.03010000"},
        {tags::Packages, "060e2b34.01010102.06010104.05010000"},
        {tags::Tracks, "060e2b34.01010102.06010104.06050000"},
        {tags::Sequence, "060e2b34.01010102.06010104.02040000"},
        {tags::Name, "060e2b34.01010101.01030302.01000000"},
    };
    Bytes value = Concat({BigEndian(std::size(entries), 4), BigEndian(18, 4)});
    for (const auto& [tag, label] : entries) {
        const Bytes entry = Concat({BigEndian(tag, 2), Hex(label)});
        value.insert(value.end(), entry.begin(), entry.end());
    }
    return Klv(keys::Primer, value);
}

Bytes PartitionPack(const Bytes& key, std::uint64_t thisPartition, std::uint64_t footer, std::uint64_t headerByteCount)
{
    // The fields come to 88 bytes, plus 16 for the one essence container label. Build repeats this
    // sum in packSize, so a field added here must be added there or its offsets go wrong.
    const Bytes value = Concat({BigEndian(1, 2), BigEndian(3, 2), BigEndian(512, 4), BigEndian(thisPartition, 8),
                                BigEndian(0, 8), BigEndian(footer, 8), BigEndian(headerByteCount, 8), BigEndian(0, 8),
                                BigEndian(0, 4), BigEndian(0, 8), BigEndian(1, 4),
                                Hex("060e2b34.04010101.0d010201.01010900"),
                                Batch({Hex("060e2b34.04010102.0d010301.02046001")})});
    return Klv(key, value);
}

std::vector<Bytes> NamedSets(const Bytes& contentStorage, const Bytes& lastModified)
{
    return {LocalSet(keys::Preface, {{tags::InstanceUID, Uuid(1)},
                                     {tags::LastModifiedDate, lastModified},
                                     {tags::ContentStorageObject, contentStorage}}),
            LocalSet(keys::ContentStorage, {{tags::InstanceUID, contentStorage}, {tags::Packages, Batch({})}})};
}

namespace {

// Fill from `at` up to the next multiple of 512 (or the one after, when the fill's own
// 21-byte header does not fit before it).
Bytes FillTo512(std::size_t at)
{
    // From 125 the end is 512, which leaves 366 value bytes. From 500 only 12 bytes remain, so the
    // end moves to 1024; without that step the unsigned subtraction below would wrap. A position
    // already on a multiple gets a full 512 bytes of fill.
    std::size_t end = (at + 511) / 512 * 512;
    if (end - at < 21)
        end += 512;
    return Klv(keys::Fill, Bytes(end - at - 21));
}

}  // namespace

Bytes File::Build() const
{
    const std::size_t packSize = 16 + 5 + 104;  // key, four-byte BER, 88 + 16 bytes
    const Bytes lead = FillTo512(packSize + afterPack.size());
    const std::size_t metadataStart = packSize + afterPack.size() + lead.size();
    Bytes metadata = Primer();
    for (const Bytes& set : sets)
        metadata.insert(metadata.end(), set.begin(), set.end());
    const Bytes tail = FillTo512(metadataStart + metadata.size());
    metadata.insert(metadata.end(), tail.begin(), tail.end());
    const Bytes essence = Klv(Hex("060e2b34.01020101.0d010301.15010500"), Bytes(essenceBytes, 0x5e));
    // Counted from the start of the file. Without sets or afterPack, the 191-byte primer and its
    // fill run from 512 to 1024 and the essence takes 21 + 4096 bytes, so the footer is at 5141.
    const std::uint64_t footerAt = metadataStart + metadata.size() + essence.size();

    // The overrides reach the header pack alone; the footer pack and the index pack keep the real
    // offset. The byte count covers primer, sets and closing fill, not the fill before the primer.
    Bytes out = PartitionPack(keys::ClosedCompleteHeader, 0, footerOffset.value_or(footer ? footerAt : 0),
                              headerByteCount.value_or(metadata.size()));
    for (const Bytes& part : {afterPack, lead, metadata, essence})
        out.insert(out.end(), part.begin(), part.end());
    if (footer) {
        const Bytes pack = PartitionPack(keys::CompleteFooter, footerAt, footerAt, 0);
        // Two entries of 4 + 8 bytes, for the header at 0 and for the footer, then the length of
        // this whole item, key included: 49 bytes.
        const Bytes rip = Klv(keys::RIP, Concat({BigEndian(0, 4), BigEndian(0, 8), BigEndian(0, 4),
                                                 BigEndian(footerAt, 8), BigEndian(16 + 5 + 24 + 4, 4)}));
        out.insert(out.end(), pack.begin(), pack.end());
        out.insert(out.end(), rip.begin(), rip.end());
    }
    return out;
}

}  // namespace mxftest
