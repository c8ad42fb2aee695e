/*
 * Reads the low-level pieces of a KLV stream (16-byte labels, BER lengths, big-endian integers)
 * and prints labels and bytes as hex. ReadKLVHeader takes the key and leaves the length to
 * ReadBERLength, which in turn uses ReadBigEndian. The label constructor and ReadBigEndian check
 * no bounds, so their callers must; the two functions that return a BERStatus get a size and
 * report Truncated when it is too small.
 */
#include "mxflib/KLV.h"

#include <cstring>

namespace mxflib {

namespace {

const char kHex[] = "0123456789abcdef";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void AppendHex(std::string& out, std::uint8_t byte)
{
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
}

const UL kFill = [] {
    UL ul;
    UL::Parse("060e2b34.01010101.03010210.01000000", ul);
    return ul;
}();

const UL kPrimer = [] {
    UL ul;
    UL::Parse("060e2b34.02050101.0d010201.01050100", ul);
    return ul;
}();

}  // namespace

UL::UL(const std::uint8_t* data)
{
    std::memcpy(bytes.data(), data, bytes.size());
}

// Separators may stand anywhere, but exactly 32 digits are required; out is untouched otherwise.
// The output of ToHex is accepted, that of ToString is not, as the u of its prefix is no hex
// digit.
bool UL::Parse(std::string_view text, UL& out)
{
    UL parsed;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.' || c == '-' || c == ' ' || c == ':')
            continue;
        const int v = HexValue(c);
        if (v < 0 || digits >= 32)
            return false;
        parsed.bytes[digits / 2] = static_cast<std::uint8_t>(parsed.bytes[digits / 2] | (digits % 2 ? v : v << 4));
        ++digits;
    }
    if (digits != 32)
        return false;
    out = parsed;
    return true;
}

bool UL::IsSMPTE() const
{
    return bytes[0] == 0x06 && bytes[1] == 0x0e && bytes[2] == 0x2b && bytes[3] == 0x34;
}

// Dictionary entries and lookups both go through this, so labels that differ only in bytes 5 and 7
// find the same entry.
UL UL::Normalised() const
{
    UL n = *this;
    n.bytes[5] = 0;
    n.bytes[7] = 0;
    return n;
}

std::string UL::ToHex() const
{
    std::string out;
    out.reserve(35);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 8 || i == 12)
            out += '.';
        AppendHex(out, bytes[i]);
    }
    return out;
}

std::string UL::ToString() const
{
    return "urn:smpte:ul:" + ToHex();
}

std::string UUIDText(const std::uint8_t* bytes)
{
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        AppendHex(out, bytes[i]);
    }
    return out;
}

// With a maxBytes of 2, the bytes 01 02 03 give 0102 followed by three dots.
std::string HexText(const std::uint8_t* bytes, std::size_t count, std::size_t maxBytes)
{
    std::string out;
    const std::size_t shown = count < maxBytes ? count : maxBytes;
    out.reserve(shown * 2 + 3);
    for (std::size_t i = 0; i < shown; ++i)
        AppendHex(out, bytes[i]);
    if (shown < count)
        out += "...";
    return out;
}

// A first byte below 80 hex is the length itself; otherwise its low seven bits count the bytes
// that follow. 83 00 01 00 gives length 256 and used 4. Both outputs are written on Ok alone.
BERStatus ReadBERLength(const std::uint8_t* data, std::size_t size, std::uint64_t& length, std::size_t& used)
{
    if (size < 1)
        return BERStatus::Truncated;
    const std::uint8_t first = data[0];
    if (first < 0x80) {
        length = first;
        used = 1;
        return BERStatus::Ok;
    }
    const std::size_t count = first & 0x7f;
    // Count 0 is BER's indefinite form, and more than 8 bytes would not fit the result.
    if (count == 0 || count > 8)
        return BERStatus::Invalid;
    if (size < 1 + count)
        return BERStatus::Truncated;
    const std::uint64_t value = ReadBigEndian(data + 1, count);
    if (value >> 63)
        return BERStatus::Invalid;
    length = value;
    used = 1 + count;
    return BERStatus::Ok;
}

// Needs 17 bytes, the key and at least one byte of length. It doesn't check that the value itself
// is present; the caller has to compare header.length with what remains.
BERStatus ReadKLVHeader(const std::uint8_t* data, std::size_t size, KLVHeader& header)
{
    if (size < 17)
        return BERStatus::Truncated;
    std::uint64_t length = 0;
    std::size_t used = 0;
    const BERStatus status = ReadBERLength(data + 16, size - 16, length, used);
    if (status != BERStatus::Ok)
        return status;
    header.key = UL(data);
    header.length = length;
    header.size = 16 + used;
    return BERStatus::Ok;
}

// bytes may be at most 8; with more, the leading ones would be shifted out.
std::uint64_t ReadBigEndian(const std::uint8_t* data, std::size_t bytes)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value = (value << 8) | data[i];
    return value;
}

bool IsFillKey(const UL& key)
{
    return key.Matches(kFill);
}

bool IsPrimerKey(const UL& key)
{
    return key.Matches(kPrimer);
}

bool IsLocalSetKey(const UL& key)
{
    return key.IsSMPTE() && key.bytes[4] == 0x02 && key.bytes[5] == 0x53;
}

}  // namespace mxflib
