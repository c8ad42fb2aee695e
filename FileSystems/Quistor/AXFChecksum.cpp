/*
 * Computes file checksums over bytes that arrive in pieces, and turns recorded checksum texts into
 * raw bytes to compare with them. A CChecksum starts from its method's initial state; Update cuts
 * the input into 64-byte blocks and keeps the remainder pending, Block mixes a block into m_state,
 * and Digest pads and finishes a copy. CRC-32 bypasses the blocks and goes straight to zlib.
 * ReadChecksumValue yields bytes in the order Digest does, so the two vectors can be compared
 * directly.
 */
#include "AXFChecksum.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace axf {

namespace {

// For n from 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The same holds for RotateRight.
std::uint32_t RotateLeft(std::uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

std::uint32_t RotateRight(std::uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 01 02
// 03 04 gives 0x04030201, and 0x01020304 in BigEndianWord.
std::uint32_t LittleEndianWord(const BYTE* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint32_t BigEndianWord(const BYTE* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// The first 32 bits of a number's fraction.
std::uint32_t FractionBits(long double x)
{
    // Scaling by 2^32 moves the first 32 fraction bits in front of the point: the square root of
    // 2, 1.41421356..., gives 0x6A09E667.
    return static_cast<std::uint32_t>(std::floor((x - std::floor(x)) * 4294967296.0L));
}

// MD5's sine table and shift amounts.
struct Md5Tables {
    // Entry i is |sin(i + 1)| scaled by 2^32, the angle in radians; k[0] is 0xD76AA478.
    std::array<std::uint32_t, 64> k{};
    Md5Tables()
    {
        for (unsigned i = 0; i < 64; ++i)
            k[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(static_cast<long double>(i + 1))) *
                                                         4294967296.0L));
    }
};
// A row serves 16 steps and its four amounts repeat within it: step 17 takes row 1, column 1, a
// shift of 9.
constexpr unsigned kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// SHA-256's round constants and initial state: the fractions of the cube roots of the
// first 64 primes and of the square roots of the first 8.
struct Sha256Tables {
    std::array<std::uint32_t, 64> k{};
    std::array<std::uint32_t, 8> initial{};
    // Finds the primes by trial division and fills both tables on the way; the 64th prime, 311,
    // ends the loop. The first entry, from the prime 2, is k[0] = 0x428A2F98.
    Sha256Tables()
    {
        unsigned found = 0;
        for (unsigned n = 2; found < 64; ++n) {
            bool prime = true;
            // A composite n has a divisor no greater than its square root, so the search can stop
            // there.
            for (unsigned d = 2; d * d <= n && prime; ++d)
                prime = n % d != 0;
            if (!prime)
                continue;
            k[found] = FractionBits(std::cbrt(static_cast<long double>(n)));
            if (found < 8)
                initial[found] = FractionBits(std::sqrt(static_cast<long double>(n)));
            ++found;
        }
    }
};

const Md5Tables& Md5()
{
    // Built at the first call; C++ makes that initialisation happen once even when threads race
    // for it, and afterwards the table is only read.
    static const Md5Tables tables;
    return tables;
}

const Sha256Tables& Sha256()
{
    static const Sha256Tables tables;
    return tables;
}

// The 0 for Unknown is what makes ReadChecksumValue refuse a value without a known method.
std::size_t DigestBytes(ChecksumMethod method)
{
    switch (method) {
    case ChecksumMethod::Crc32:
        return 4;
    case ChecksumMethod::Md5:
        return 16;
    case ChecksumMethod::Sha1:
        return 20;
    case ChecksumMethod::Sha256:
        return 32;
    case ChecksumMethod::Unknown:
        break;
    }
    return 0;
}

int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The standard alphabet; the "-" and "_" of the URL variant are refused.
int Base64Digit(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        return c - u'A';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 26;
    if (c >= u'0' && c <= u'9')
        return c - u'0' + 52;
    if (c == u'+')
        return 62;
    if (c == u'/')
        return 63;
    return -1;
}

// Two digits make a byte, so an odd length fails. After a bad digit the vector keeps the bytes
// read so far; use it only when the answer is true.
bool ReadHex(std::u16string_view text, std::vector<BYTE>& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<BYTE>(high << 4 | low));
    }
    return true;
}

// Gathers 6 bits a digit and writes three bytes after every fourth. The text must be padded to a
// multiple of four characters, and white space inside it is refused.
bool ReadBase64(std::u16string_view text, std::vector<BYTE>& bytes)
{
    if (text.empty() || text.size() % 4 != 0)
        return false;
    bytes.clear();
    std::uint32_t bits = 0;
    unsigned count = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'=') {
            // Padding may stand only in the last two places: of 24 characters, at index 22 or 23.
            if (i + 2 < text.size())
                return false;
            ++padding;
            continue;
        }
        const int digit = Base64Digit(text[i]);
        // The padding test refuses a digit after "=", as in "ab=c".
        if (digit < 0 || padding > 0)
            return false;
        bits = bits << 6 | static_cast<std::uint32_t>(digit);
        if (++count == 4) {
            bytes.push_back(static_cast<BYTE>(bits >> 16));
            bytes.push_back(static_cast<BYTE>(bits >> 8));
            bytes.push_back(static_cast<BYTE>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Three digits left over hold 18 bits: two bytes and 2 spare low bits. "TWE=" gives 0x4D 0x61.
    // Two digits hold 12 bits, one byte and 4 spare.
    if (count == 3) {
        bytes.push_back(static_cast<BYTE>(bits >> 10));
        bytes.push_back(static_cast<BYTE>(bits >> 2));
    } else if (count == 2) {
        bytes.push_back(static_cast<BYTE>(bits >> 4));
    } else if (count != 0) {
        // A single digit cannot be left over while the length is a multiple of four and at most
        // two "=" are accepted; the branch keeps the function right if those tests change.
        return false;
    }
    return true;
}

}  // namespace

ChecksumMethod ChecksumMethodOf(const CString& name)
{
    CString key;
    for (char16_t c : name.view())
        if (c != u'-' && c != u'_' && c != u' ')
            key += c;
    // One spelling per method is enough after this: "sha_256" has become "SHA256".
    key.MakeUpper();
    if (key == CString(u"CRC32"))
        return ChecksumMethod::Crc32;
    if (key == CString(u"MD5"))
        return ChecksumMethod::Md5;
    if (key == CString(u"SHA1"))
        return ChecksumMethod::Sha1;
    if (key == CString(u"SHA256"))
        return ChecksumMethod::Sha256;
    return ChecksumMethod::Unknown;
}

const char16_t* ChecksumMethodName(ChecksumMethod method)
{
    switch (method) {
    case ChecksumMethod::Crc32:
        return u"CRC32";
    case ChecksumMethod::Md5:
        return u"MD5";
    case ChecksumMethod::Sha1:
        return u"SHA-1";
    case ChecksumMethod::Sha256:
        return u"SHA-256";
    case ChecksumMethod::Unknown:
        break;
    }
    return u"?";
}

bool ReadChecksumValue(ChecksumMethod method, const CString& text, std::vector<BYTE>& digest)
{
    std::u16string_view value = text.view();
    const auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (!value.empty() && space(value.front()))
        value.remove_prefix(1);
    while (!value.empty() && space(value.back()))
        value.remove_suffix(1);
    const std::size_t bytes = DigestBytes(method);
    if (bytes == 0)
        return false;
    // A CRC is read as hexadecimal alone and padded on the left to eight digits: "0x1A2B" becomes
    // "00001A2B", the bytes 00 00 1A 2B. A bare "0x" keeps its prefix and fails on the "x".
    if (method == ChecksumMethod::Crc32) {
        if (value.size() > 2 && value[0] == u'0' && (value[1] == u'x' || value[1] == u'X'))
            value.remove_prefix(2);
        if (value.empty() || value.size() > 8)
            return false;
        std::u16string padded(8 - value.size(), u'0');
        padded += value;
        return ReadHex(padded, digest);
    }
    // The length tells the two notations apart: an MD5 takes 32 characters in hexadecimal and 24
    // in base64, a SHA-1 40 and 28, a SHA-256 64 and 44.
    if (value.size() == 2 * bytes)
        return ReadHex(value, digest);
    // Base64 of another length can decode without error, so the byte count has to be checked as
    // well.
    return ReadBase64(value, digest) && digest.size() == bytes;
}

CString ChecksumText(const std::vector<BYTE>& digest)
{
    static const char16_t kDigits[] = u"0123456789abcdef";
    CString text;
    for (BYTE b : digest) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

CChecksum::CChecksum(ChecksumMethod method) : m_method(method)
{
    switch (method) {
    case ChecksumMethod::Md5:
        // MD5 fills four of the eight words and SHA-1 five; the rest stay zero and are not part of
        // the digest.
        m_state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
        break;
    case ChecksumMethod::Sha1:
        m_state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
        break;
    case ChecksumMethod::Sha256:
        m_state = Sha256().initial;
        break;
    case ChecksumMethod::Crc32:
        m_crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        break;
    case ChecksumMethod::Unknown:
        break;
    }
}

// How the bytes are split between calls does not change the result. After 100 bytes one block is
// done and 36 bytes wait; 50 more fill it up with 28, run the second block and leave 22 waiting.
void CChecksum::Update(const BYTE* data, std::size_t count)
{
    if (m_method == ChecksumMethod::Crc32) {
        while (count > 0) {
            // zlib takes the length as uInt, which can be narrower than size_t, so a large buffer
            // goes in pieces.
            const auto piece = static_cast<uInt>(std::min<std::size_t>(count, std::numeric_limits<uInt>::max()));
            m_crc = static_cast<std::uint32_t>(crc32(m_crc, data, piece));
            data += piece;
            count -= piece;
        }
        return;
    }
    if (m_method == ChecksumMethod::Unknown)
        return;
    m_total += count;
    if (m_pendingBytes > 0) {
        const std::size_t take = std::min(count, m_pending.size() - m_pendingBytes);
        std::copy_n(data, take, m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingBytes));
        m_pendingBytes += take;
        data += take;
        count -= take;
        // The input is used up and the block still incomplete; going on would run Block over stale
        // bytes and drop the pending ones.
        if (m_pendingBytes < m_pending.size())
            return;
        Block(m_pending.data());
        m_pendingBytes = 0;
    }
    // Whole blocks are read straight from the caller's buffer. Fewer than 64 bytes remain
    // afterwards, so they fit into m_pending.
    for (; count >= m_pending.size(); data += m_pending.size(), count -= m_pending.size())
        Block(data);
    std::copy_n(data, count, m_pending.begin());
    m_pendingBytes = count;
}

// Finishes a copy, so this object is unchanged and can take more bytes afterwards.
std::vector<BYTE> CChecksum::Digest() const
{
    std::vector<BYTE> digest;
    if (m_method == ChecksumMethod::Crc32) {
        for (int shift = 24; shift >= 0; shift -= 8)
            digest.push_back(static_cast<BYTE>(m_crc >> shift));
        return digest;
    }
    if (m_method == ChecksumMethod::Unknown)
        return digest;
    // The padding: a one bit, zeros up to 8 bytes before a block's end, and the
    // length in bits (little-endian for MD5, big-endian for the SHAs).
    CChecksum last = *this;
    // The length of the message alone: feeding the tail adds the padding to the copy's m_total,
    // not to this one.
    const std::uint64_t bits = m_total * 8;
    // The longest tail is 72 bytes, at 56 pending: the 0x80, 63 zeros and the length.
    BYTE tail[72] = {0x80};
    // With 55 or fewer bytes pending the length still fits into this block, otherwise it goes to
    // the end of the next. 3 pending give 52 zeros, and 3 + 1 + 52 + 8 = 64.
    const std::size_t zeros = (m_pendingBytes < 56 ? 56 : 120) - m_pendingBytes - 1;
    for (unsigned i = 0; i < 8; ++i)
        tail[1 + zeros + i] =
            static_cast<BYTE>(m_method == ChecksumMethod::Md5 ? bits >> (8 * i) : bits >> (8 * (7 - i)));
    // The tail ends exactly on a block boundary, so nothing stays pending and m_state is final.
    last.Update(tail, 1 + zeros + 8);
    const std::size_t words = m_method == ChecksumMethod::Md5 ? 4 : m_method == ChecksumMethod::Sha1 ? 5 : 8;
    for (std::size_t w = 0; w < words; ++w)
        for (unsigned i = 0; i < 4; ++i)
            digest.push_back(static_cast<BYTE>(m_method == ChecksumMethod::Md5 ? last.m_state[w] >> (8 * i)
                                                                               : last.m_state[w] >> (8 * (3 - i))));
    return digest;
}

namespace {

// The words a checksum carries from block to block.
using State = std::array<std::uint32_t, 8>;

// One 64-byte block through MD5, SHA-1 and SHA-256.
void Md5Block(State& h, const BYTE* block)
{
    // MD5 reads its words little-endian, unlike the two SHA functions below.
    std::uint32_t m[16];
    for (unsigned i = 0; i < 16; ++i)
        m[i] = LittleEndianWord(block + 4 * i);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (unsigned i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        unsigned g = 0;
        // Each round of 16 steps has its own mixing function and its own order g of the message
        // words: step 17 reads word (5 * 17 + 1) % 16 = 6.
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // Must come before the registers move, as it needs the old a. Sums wrap at 2^32, as the
        // method requires.
        f += a + Md5().k[i] + m[g];
        a = d;
        d = c;
        c = b;
        // b still holds its old value here, which c has just copied.
        b += RotateLeft(f, kMd5Shifts[i / 16][i % 4]);
    }
    // Adding to the old state, not replacing it, chains this block to those before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

void Sha1Block(State& h, const BYTE* block)
{
    std::uint32_t w[80];
    for (unsigned i = 0; i < 16; ++i)
        w[i] = BigEndianWord(block + 4 * i);
    // Stretches 16 message words to 80; the rotation by 1 is part of SHA-1.
    for (unsigned i = 16; i < 80; ++i)
        w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (unsigned i = 0; i < 80; ++i) {
        std::uint32_t f = 0, k = 0;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            // The majority of the three bits at each position.
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        // Uses all five old registers, so it is computed before they move down.
        const std::uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void Sha256Block(State& h, const BYTE* block)
{
    std::uint32_t w[64];
    for (unsigned i = 0; i < 16; ++i)
        w[i] = BigEndianWord(block + 4 * i);
    for (unsigned i = 16; i < 64; ++i) {
        // The last term in s0 and s1 is a plain shift that drops bits, not a rotation.
        const std::uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth register is hh because h names the state.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (unsigned i = 0; i < 64; ++i) {
        const std::uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        // Picks the bit of f where e has a 1, and the bit of g where it has a 0.
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = hh + s1 + ch + Sha256().k[i] + w[i];
        const std::uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        // Has to precede d = c, since it needs the old d.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

}  // namespace

// The default case is SHA-256 alone: Update returns before reaching here for CRC-32 and Unknown.
void CChecksum::Block(const BYTE* block)
{
    switch (m_method) {
    case ChecksumMethod::Md5:
        Md5Block(m_state, block);
        return;
    case ChecksumMethod::Sha1:
        Sha1Block(m_state, block);
        return;
    default:
        Sha256Block(m_state, block);
        return;
    }
}

}  // namespace axf
