/*
 * Decodes the two structures at the front of an MXF partition: the fixed-layout partition pack,
 * and the header metadata that follows it as a run of KLVs. The header metadata is read in one
 * pass: the primer pack fills a table from two-byte tags to labels, and each local set uses that
 * table to name and type its properties. References between sets are linked after the pass, since
 * a set may point to one further on. Both parsers build a local result and hand it over on success
 * alone, so a failed call leaves the caller's object unchanged.
 */
#include "mxflib/HeaderMetadata.h"

#include <cstdio>
#include <set>

namespace mxflib {

namespace {

// The text must be 32 hex digits plus separators: the result of Parse is not looked at, and a
// refused text would leave the default UL.
UL Label(const char* text)
{
    UL ul;
    UL::Parse(text, ul);
    return ul;
}

const UL kInstanceUID = Label("060e2b34.01010101.01011502.00000000");

std::string Offset(std::size_t offset)
{
    return std::to_string(offset);
}

// One field of the partition pack: its label, its type and its width.
struct PackField {
    const UL* label;
    ValueKind kind;
    std::size_t size;
};

// The pack is a four-byte count, a four-byte entry size and then the entries, each a two-byte tag
// and a 16-byte label. Two entries thus need 8 + 36 = 44 bytes. The total must match exactly, so
// the loop can't run past the value.
bool ParsePrimer(const std::uint8_t* value, std::size_t size, HeaderMetadata& metadata, std::string& error)
{
    if (size < 8) {
        error = "the primer pack has no room for its header";
        return false;
    }
    const std::uint64_t count = ReadBigEndian(value, 4);
    const std::uint64_t itemSize = ReadBigEndian(value + 4, 4);
    // count is below 2^32 and held in 64 bits, so the product can't wrap and let a huge count
    // through.
    if (itemSize != 18 || count * 18 != size - 8) {
        error = "the primer pack claims " + std::to_string(count) + " entries of " + std::to_string(itemSize) +
                " bytes in " + std::to_string(size - 8);
        return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = value + 8 + i * 18;
        metadata.primer[static_cast<std::uint16_t>(entry[0] << 8 | entry[1])] = UL(entry + 2);
    }
    return true;
}

// Reads properties one after another, each a two-byte tag, a two-byte length and the value. The
// bytes 3c 0a 00 10 give tag 3c0a and length 16, so the next property starts 20 bytes on. The
// primer must already be parsed. The objects count runs on from set to set, and at serves the
// messages alone.
bool ParseSet(const Dictionary& dictionary, const UL& key, const std::uint8_t* value, std::size_t size,
              std::size_t at, HeaderMetadata& metadata, std::size_t& objects, std::string& error)
{
    const ClassDef* cls = dictionary.FindClass(key);
    auto set = std::make_shared<MDObject>(cls ? cls->name : UnknownName(key), key);
    ++objects;
    for (std::size_t q = 0; q < size;) {
        if (size - q < 4) {
            error = "the set at offset " + Offset(at) + " ends inside a property's tag";
            return false;
        }
        const auto tag = static_cast<std::uint16_t>(value[q] << 8 | value[q + 1]);
        const std::size_t length = static_cast<std::size_t>(value[q + 2] << 8 | value[q + 3]);
        q += 4;
        if (length > size - q) {
            char text[16];
            std::snprintf(text, sizeof text, "%04x", tag);
            error = "property " + std::string(text) + " of the set at offset " + Offset(at) + " claims " +
                    std::to_string(length) + " bytes, only " + std::to_string(size - q) + " remain";
            return false;
        }
        const auto primed = metadata.primer.find(tag);
        MDObjectPtr property;
        // A tag missing from the primer is not an error: the property is kept under a name made
        // from the tag, with a default UL as its key.
        if (primed == metadata.primer.end()) {
            char text[32];
            std::snprintf(text, sizeof text, "Unknown-tag-%04x", tag);
            property = std::make_shared<MDObject>(text, UL());
            DecodeValue(*property, TypeDef{}, value + q, length);
        } else {
            const UL& label = primed->second;
            const PropertyDef* def = dictionary.FindProperty(label);
            property = std::make_shared<MDObject>(def ? def->name : UnknownName(label), label);
            // DecodeProperty can fail on a bad array header and adds array items to objects;
            // DecodeValue reports no failure.
            if (def) {
                if (!DecodeProperty(*property, *def, value + q, length, objects, error))
                    return false;
            } else {
                DecodeValue(*property, TypeDef{}, value + q, length);
            }
            // Only a value of 16 bytes becomes the set's ID. With another length the property is
            // still kept, but it gives references nothing to find the set by.
            if (label.Matches(kInstanceUID) && length == 16) {
                std::array<std::uint8_t, 16> id{};
                std::copy(value + q, value + q + 16, id.begin());
                set->SetInstanceUID(id);
            }
        }
        set->AddChild(std::move(property));
        ++objects;
        if (objects > kMaxMetadataObjects) {
            error = "the header metadata holds more than " + std::to_string(kMaxMetadataObjects) + " objects";
            return false;
        }
        q += length;
    }
    metadata.objects.push_back(std::move(set));
    return true;
}

// Links every reference to the set with its InstanceUID (the first of that ID), and
// lists the objects that no strong reference leads to.
void ResolveReferences(HeaderMetadata& metadata)
{
    // The map has to be complete before the first lookup, because a reference may come earlier in
    // the metadata than its target.
    std::map<std::array<std::uint8_t, 16>, MDObjectPtr> byInstance;
    for (const MDObjectPtr& object : metadata.objects)
        if (object->GetInstanceUID())
            byInstance.emplace(*object->GetInstanceUID(), object);
    std::set<const MDObject*> referenced;
    // A reference whose target is absent stays unlinked and is no error. Weak references get a
    // link too, but they don't take the target off the top-level list.
    const auto resolve = [&](MDObject& reference) {
        if (reference.GetRefType() == ClassRefNone)
            return;
        const auto target = byInstance.find(reference.RefTarget());
        if (target == byInstance.end())
            return;
        reference.SetLink(target->second);
        if (reference.GetRefType() == ClassRefStrong)
            referenced.insert(target->second.get());
    };
    // Two levels are enough: a single reference sits on the property itself, and the elements of a
    // reference array are its children.
    for (const MDObjectPtr& object : metadata.objects)
        for (const MDObjectPtr& property : object->Children()) {
            resolve(*property);
            for (const MDObjectPtr& item : property->Children())
                resolve(*item);
        }
    for (const MDObjectPtr& object : metadata.objects)
        if (!referenced.count(object.get()))
            metadata.topLevel.push_back(object);
}

}  // namespace

namespace PackLabel {
// These keys are given to the children of the partition pack's object, so a value can be fetched
// from it with Child or GetUInt64.
const UL MajorVersion = Label("060e2b34.01010104.03010201.06000000");
const UL MinorVersion = Label("060e2b34.01010104.03010201.07000000");
const UL KAGSize = Label("060e2b34.01010105.03010201.09000000");
const UL ThisPartition = Label("060e2b34.01010104.06101003.01000000");
const UL PreviousPartition = Label("060e2b34.01010104.06101002.01000000");
const UL FooterPartition = Label("060e2b34.01010104.06101005.01000000");
const UL HeaderByteCount = Label("060e2b34.01010104.04060901.00000000");
const UL IndexByteCount = Label("060e2b34.01010104.04060902.00000000");
const UL IndexSID = Label("060e2b34.01010104.01030405.00000000");
const UL BodyOffset = Label("060e2b34.01010104.06080102.01030000");
const UL BodySID = Label("060e2b34.01010104.01030404.00000000");
const UL OperationalPattern = Label("060e2b34.01010105.01020203.00000000");
const UL EssenceContainers = Label("060e2b34.01010105.01020210.02010000");
}  // namespace PackLabel

// Goes by the dictionary's class tree, so with a dictionary that has no class named PartitionPack
// no key is recognised.
bool IsPartitionPackKey(const Dictionary& dictionary, const UL& key)
{
    return dictionary.KeyDerivesFrom(key, "PartitionPack");
}

bool IsFooterKey(const Dictionary& dictionary, const UL& key)
{
    return dictionary.KeyDerivesFrom(key, "Footer") || dictionary.KeyDerivesFrom(key, "CompleteFooter");
}

bool ParsePartitionPack(const Dictionary& dictionary, const UL& key, const std::uint8_t* value, std::size_t size,
                        PartitionPack& pack, std::string& error)
{
    // The fixed fields take 80 bytes and the batch header 8, followed by 16 bytes per label; a
    // pack with two labels is 120 bytes long.
    if (size < 88 || (size - 88) % 16 != 0 || size > kMaxPartitionPackBytes) {
        error = "a partition pack of " + std::to_string(size) + " bytes is not 88 + 16 n bytes of at most 64 KiB";
        return false;
    }
    const std::uint64_t count = ReadBigEndian(value + 80, 4);
    const std::uint64_t itemSize = ReadBigEndian(value + 84, 4);
    // An empty batch may state any item size, since no item is read with it.
    if (count * 16 != size - 88 || (count > 0 && itemSize != 16)) {
        error = "the partition pack's batch of essence containers claims " + std::to_string(count) + " labels of " +
                std::to_string(itemSize) + " bytes in " + std::to_string(size - 88);
        return false;
    }
    // The order and widths must follow the pack's layout, since the loop below finds each field by
    // adding up the widths before it. They sum to 80, where the batch begins.
    static const PackField fields[] = {
        {&PackLabel::MajorVersion, ValueKind::UInt16, 2},  {&PackLabel::MinorVersion, ValueKind::UInt16, 2},
        {&PackLabel::KAGSize, ValueKind::UInt32, 4},       {&PackLabel::ThisPartition, ValueKind::UInt64, 8},
        {&PackLabel::PreviousPartition, ValueKind::UInt64, 8}, {&PackLabel::FooterPartition, ValueKind::UInt64, 8},
        {&PackLabel::HeaderByteCount, ValueKind::UInt64, 8}, {&PackLabel::IndexByteCount, ValueKind::UInt64, 8},
        {&PackLabel::IndexSID, ValueKind::UInt32, 4},      {&PackLabel::BodyOffset, ValueKind::UInt64, 8},
        {&PackLabel::BodySID, ValueKind::UInt32, 4},       {&PackLabel::OperationalPattern, ValueKind::UL, 16},
    };
    const ClassDef* cls = dictionary.FindClass(key);
    PartitionPack parsed;
    parsed.key = key;
    parsed.object = std::make_shared<MDObject>(cls ? cls->name : UnknownName(key), key);
    std::size_t at = 0;
    for (const PackField& field : fields) {
        auto child = std::make_shared<MDObject>(dictionary.NameOf(*field.label), *field.label);
        DecodeValue(*child, TypeDef{field.kind, RefKind::None, false}, value + at, field.size);
        parsed.object->AddChild(std::move(child));
        at += field.size;
    }
    // The same bytes are read again into plain members at fixed offsets, so a change to the table
    // has to be made here too. For example KAGSize follows two 2-byte fields and thus sits at
    // offset 4.
    parsed.majorVersion = static_cast<std::uint16_t>(ReadBigEndian(value, 2));
    parsed.minorVersion = static_cast<std::uint16_t>(ReadBigEndian(value + 2, 2));
    parsed.kagSize = static_cast<std::uint32_t>(ReadBigEndian(value + 4, 4));
    parsed.thisPartition = ReadBigEndian(value + 8, 8);
    parsed.previousPartition = ReadBigEndian(value + 16, 8);
    parsed.footerPartition = ReadBigEndian(value + 24, 8);
    parsed.headerByteCount = ReadBigEndian(value + 32, 8);
    parsed.indexByteCount = ReadBigEndian(value + 40, 8);
    parsed.indexSID = static_cast<std::uint32_t>(ReadBigEndian(value + 48, 4));
    parsed.bodyOffset = ReadBigEndian(value + 52, 8);
    parsed.bodySID = static_cast<std::uint32_t>(ReadBigEndian(value + 60, 4));
    parsed.operationalPattern = UL(value + 64);

    const PropertyDef* containersDef = dictionary.FindProperty(PackLabel::EssenceContainers);
    auto containers = std::make_shared<MDObject>(dictionary.NameOf(PackLabel::EssenceContainers),
                                                 PackLabel::EssenceContainers);
    const std::string itemName = containersDef && !containersDef->item.empty() ? containersDef->item : "Item";
    for (std::uint64_t i = 0; i < count; ++i) {
        const UL label(value + 88 + i * 16);
        parsed.essenceContainers.push_back(label);
        auto item = std::make_shared<MDObject>(itemName, PackLabel::EssenceContainers);
        item->SetValue(label.ToString());
        containers->AddChild(std::move(item));
    }
    parsed.object->AddChild(std::move(containers));
    pack = std::move(parsed);
    return true;
}

bool ParseHeaderMetadata(const Dictionary& dictionary, const std::uint8_t* data, std::size_t size,
                         HeaderMetadata& metadata, std::string& error)
{
    HeaderMetadata parsed;
    bool primerSeen = false;
    std::size_t objects = 0;
    for (std::size_t pos = 0; pos < size;) {
        KLVHeader header;
        const BERStatus status = ReadKLVHeader(data + pos, size - pos, header);
        if (status == BERStatus::Truncated) {
            error = "the header metadata ends inside the KLV header at offset " + Offset(pos);
            return false;
        }
        if (status == BERStatus::Invalid) {
            error = "the KLV at offset " + Offset(pos) + " of the header metadata has no valid BER length";
            return false;
        }
        if (!header.key.IsSMPTE()) {
            error = "offset " + Offset(pos) + " of the header metadata holds no SMPTE key";
            return false;
        }
        // ReadKLVHeader succeeded, so header.size lies within the remaining bytes and this can't
        // wrap.
        const std::size_t left = size - pos - header.size;
        if (header.length > left) {
            error = "the KLV at offset " + Offset(pos) + " of the header metadata claims " +
                    std::to_string(header.length) + " bytes, only " + std::to_string(left) + " remain";
            return false;
        }
        const std::uint8_t* value = data + pos + header.size;
        const auto length = static_cast<std::size_t>(header.length);
        // Tested first so that fill is accepted anywhere, even ahead of the primer pack.
        if (IsFillKey(header.key)) {
            // fill: nothing to read
        } else if (!primerSeen) {
            if (!IsPrimerKey(header.key)) {
                error = "the header metadata does not begin with a primer pack";
                return false;
            }
            if (!ParsePrimer(value, length, parsed, error))
                return false;
            primerSeen = true;
        } else if (IsPrimerKey(header.key)) {
            error = "the header metadata holds a second primer pack at offset " + Offset(pos);
            return false;
        } else if (IsLocalSetKey(header.key)) {
            if (!ParseSet(dictionary, header.key, value, length, pos, parsed, objects, error))
                return false;
        } else {
            // Neither fill, primer nor local set: kept as one object without properties, so that
            // it still appears in the result.
            auto other = std::make_shared<MDObject>(dictionary.NameOf(header.key), header.key);
            DecodeValue(*other, TypeDef{}, value, length);
            parsed.objects.push_back(std::move(other));
            if (++objects > kMaxMetadataObjects) {
                error = "the header metadata holds more than " + std::to_string(kMaxMetadataObjects) + " objects";
                return false;
            }
        }
        pos += header.size + length;
    }
    if (!primerSeen) {
        error = "the header metadata holds no primer pack";
        return false;
    }
    ResolveReferences(parsed);
    metadata = std::move(parsed);
    return true;
}

}  // namespace mxflib
