// Reading a partition pack and the header metadata that follows it, from bytes.
//
// Partition pack (ST 377-1): major and minor version (UInt16 each), KAGSize (UInt32),
// ThisPartition, PreviousPartition, FooterPartition, HeaderByteCount, IndexByteCount
// (UInt64 each), IndexSID (UInt32), BodyOffset (UInt64), BodySID (UInt32),
// OperationalPattern (UL) and the EssenceContainers batch of ULs: 88 + 16 n bytes.
//
// Header metadata: KLV fill anywhere, the primer pack first (local tag -> label), then
// sets coded as local sets whose properties are named through the primer and the
// dictionary. Strong and weak references are resolved by InstanceUID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mxflib/Dictionary.h"
#include "mxflib/MDObject.h"

namespace mxflib {

// The largest partition pack that is read (a batch of over 4000 essence containers).
inline constexpr std::uint64_t kMaxPartitionPackBytes = 64 * 1024;
// The most header metadata that is read.
inline constexpr std::uint64_t kMaxHeaderMetadataBytes = 64u << 20;
// The most objects (sets, properties and array items) one header metadata makes.
inline constexpr std::size_t kMaxMetadataObjects = 200000;

// The labels of the partition pack's fields, in pack order.
namespace PackLabel {
extern const UL MajorVersion, MinorVersion, KAGSize, ThisPartition, PreviousPartition, FooterPartition,
    HeaderByteCount, IndexByteCount, IndexSID, BodyOffset, BodySID, OperationalPattern, EssenceContainers;
}

struct PartitionPack {
    UL key;
    std::uint16_t majorVersion = 0, minorVersion = 0;
    std::uint32_t kagSize = 0;
    std::uint64_t thisPartition = 0, previousPartition = 0, footerPartition = 0;
    std::uint64_t headerByteCount = 0, indexByteCount = 0;
    std::uint32_t indexSID = 0;
    std::uint64_t bodyOffset = 0;
    std::uint32_t bodySID = 0;
    UL operationalPattern;
    std::vector<UL> essenceContainers;
    // The pack as an object: its class name, its fields as children.
    MDObjectPtr object;
};

// True when the key names a partition pack in the dictionary (a class that derives
// from "PartitionPack").
bool IsPartitionPackKey(const Dictionary& dictionary, const UL& key);
// True for a footer partition pack: a class "Footer" or "CompleteFooter", or one
// derived from them.
bool IsFooterKey(const Dictionary& dictionary, const UL& key);

// Parses the value of a partition pack whose key is known to be one. False with a
// reason when its length is not 88 + 16 n (at most 64 KiB) or its batch does not fill
// the rest.
bool ParsePartitionPack(const Dictionary& dictionary, const UL& key, const std::uint8_t* value, std::size_t size,
                        PartitionPack& pack, std::string& error);

struct HeaderMetadata {
    // Every set (and any other item that is not fill or the primer), in file order.
    std::vector<MDObjectPtr> objects;
    // The objects that no resolved strong reference leads to, in file order.
    std::vector<MDObjectPtr> topLevel;
    // The primer: local tag -> label.
    std::map<std::uint16_t, UL> primer;
};

// Parses header metadata from its first byte (fill or the primer pack) to the end of
// the bytes. False with a reason when a KLV runs past the bytes, the primer is missing
// or malformed, a set's properties overrun it, or the objects exceed the limit.
bool ParseHeaderMetadata(const Dictionary& dictionary, const std::uint8_t* data, std::size_t size,
                         HeaderMetadata& metadata, std::string& error);

}  // namespace mxflib
