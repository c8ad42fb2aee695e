// KLV coding (SMPTE ST 336): 16-byte universal labels as keys, BER lengths, and the
// identifiers that MXF values carry. Everything here reads a byte buffer and checks
// each length against the bytes it was given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mxflib {

// A 16-byte universal label (a key, or a label value).
struct UL {
    std::array<std::uint8_t, 16> bytes{};

    UL() = default;
    explicit UL(const std::uint8_t* data);

    // 32 hex digits; '.', '-', ' ' and ':' between them are ignored. False (and the
    // label unchanged) for anything else.
    static bool Parse(std::string_view text, UL& out);

    // True for the SMPTE prefix 06 0e 2b 34.
    bool IsSMPTE() const;
    // The label with the bytes that do not tell labels apart cleared: byte 6 (how a
    // group codes its items) and byte 8 (the registry version).
    UL Normalised() const;
    // Equal once normalised.
    bool Matches(const UL& other) const { return Normalised() == other.Normalised(); }

    // "urn:smpte:ul:060e2b34.04010101.0d010201.01010900"
    std::string ToString() const;
    // 32 lower-case hex digits in four groups: "060e2b34.04010101.0d010201.01010900"
    std::string ToHex() const;

    bool operator==(const UL&) const = default;
    auto operator<=>(const UL&) const = default;
};

// Lower-case 8-4-4-4-12 text of a 16-byte identifier.
std::string UUIDText(const std::uint8_t* bytes);
// Lower-case hex of bytes, at most maxBytes of them, "..." after when cut.
std::string HexText(const std::uint8_t* bytes, std::size_t count, std::size_t maxBytes = 64);

enum class BERStatus {
    Ok,
    Truncated,  // the buffer ends inside the length
    Invalid,    // the indefinite form (0x80), a long form of more than eight bytes, or a value above 2^63
};

// A BER length: the short form (one byte below 0x80) or the long form 0x81 to 0x88
// followed by that many bytes, big-endian. used tells the bytes the length took.
BERStatus ReadBERLength(const std::uint8_t* data, std::size_t size, std::uint64_t& length, std::size_t& used);

// A KLV header: the key, the length of the value and the bytes the two take.
struct KLVHeader {
    UL key;
    std::uint64_t length = 0;
    std::size_t size = 0;  // 16 + the BER bytes
};

// The longest KLV header: a key and a nine-byte length.
inline constexpr std::size_t kMaxKLVHeader = 16 + 9;

BERStatus ReadKLVHeader(const std::uint8_t* data, std::size_t size, KLVHeader& header);

// Big-endian reads of values that are known to be there.
std::uint64_t ReadBigEndian(const std::uint8_t* data, std::size_t bytes);

// Keys of the items the readers treat themselves.
bool IsFillKey(const UL& key);
bool IsPrimerKey(const UL& key);
// A group coded as a local set with two-byte tags and two-byte lengths (byte 6 0x53).
bool IsLocalSetKey(const UL& key);

}  // namespace mxflib
