#include "TarFile.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "DecimalText.h"
#include "mfc/CodePage.h"
#include "qzservice/BlockBuffer.h"

static const char kSourceUnit[] = "TarFile";

using qzfs::Decimal;

namespace {

// The bytes that a scanf conversion skips before a number.
bool IsScanSpace(BYTE c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads an octal number from at most width bytes: leading white space is skipped, the
// number ends at the first byte that is not an octal digit or at the end of the
// field. False when there are no digits or the value does not fit in 64 bits.
bool ReadOctal(const BYTE* field, std::size_t width, ULONGLONG& value)
{
    std::size_t i = 0;
    while (i < width && IsScanSpace(field[i]))
        ++i;
    ULONGLONG v = 0;
    std::size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (v > (std::numeric_limits<ULONGLONG>::max() >> 3))
            return false;
        v = (v << 3) | static_cast<ULONGLONG>(field[i] - '0');
    }
    if (digits == 0)
        return false;
    value = v;
    return true;
}

// Eight bytes of a header, in the machine's order (the tests below treat each byte
// alike, whatever its place).
std::uint64_t Word(const BYTE* at)
{
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

constexpr std::uint64_t kEach(BYTE b)
{
    return 0x0101010101010101ULL * b;
}

// 0x80 in each byte of v that is zero, 0 in every other byte (exactly: no carry
// passes from one byte to the next).
std::uint64_t ZeroBytes(std::uint64_t v)
{
    return ~(((v & kEach(0x7F)) + kEach(0x7F)) | v | kEach(0x7F));
}

// 0x80 in each of the eight bytes that is NUL, a space or an octal digit, 0 in the
// others: a digit is 0x30 to 0x37 (0x30 once its low three bits are dropped); NUL and
// space differ only in the bit 0x20.
std::uint64_t OctalBytes(std::uint64_t w)
{
    return ZeroBytes((w & kEach(0xF8)) ^ kEach(0x30)) | ZeroBytes(w & kEach(0xDF));
}

bool IsOctalWord(std::uint64_t w)
{
    return OctalBytes(w) == kEach(0x80);
}

// Whether the field holds only NUL, space and octal digits. A GNU base-256 number
// (first byte 0x80, or 0xFF for a negative one) is exempt where the marker allows it.
// The numeric fields are at least 8 bytes: they are looked at eight bytes at a time,
// the last eight overlapping the word before them (a 12-byte field is two words).
bool IsOctalField(const BYTE* block, tar::Field field, bool positive256, bool negative256)
{
    const BYTE* at = block + field.offset;
    const BYTE first = at[0];
    if ((positive256 && first == 0x80) || (negative256 && first == 0xFF))
        return true;
    for (std::size_t i = 0; i + 8 < field.size; i += 8)
        if (!IsOctalWord(Word(at + i)))
            return false;
    return IsOctalWord(Word(at + field.size - 8));
}

// Whether every byte of the numeric fields is NUL, a space or an octal digit: mode to
// checksum lie end to end (bytes 100 to 155, seven words), then devmajor and devminor
// (two words). When this holds, every field passes the check of its own (which only
// adds the base-256 markers); when not, the fields are looked at one by one.
bool AllNumericBytesOctal(const BYTE* block)
{
    static_assert(tar::kMode.offset == 100 && tar::kUid.offset == 108 && tar::kGid.offset == 116 &&
                  tar::kSize.offset == 124 && tar::kMtime.offset == 136 && tar::kChksum.offset == 148 &&
                  tar::kChksum.size == 8 && tar::kDevmajor.offset == 329 && tar::kDevminor.offset == 337 &&
                  tar::kDevminor.size == 8);
    std::uint64_t ok = kEach(0x80);
    for (std::size_t at = 100; at < 156; at += 8)
        ok &= OctalBytes(Word(block + at));
    ok &= OctalBytes(Word(block + 329)) & OctalBytes(Word(block + 337));
    return ok == kEach(0x80);
}

// The sum of a block's bytes, unsigned, and how many of them are above 127.
void SumBlock(const BYTE* block, std::uint32_t& sum, std::uint32_t& high)
{
#if defined(__SSE2__)
    // Sixteen bytes at a time: their sum of absolute differences to zero is their sum;
    // a byte above 127 compares below zero as a signed byte, and each such byte adds
    // one to its lane of the count (at most 32 a lane).
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    __m128i highs = zero;
    for (std::size_t i = 0; i < tar::kBlock; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
        highs = _mm_sub_epi8(highs, _mm_cmplt_epi8(bytes, zero));
    }
    highs = _mm_sad_epu8(highs, zero);
    sum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    high = static_cast<std::uint32_t>(_mm_cvtsi128_si32(highs) + _mm_cvtsi128_si32(_mm_unpackhi_epi64(highs, highs)));
#else
    sum = 0;
    high = 0;
    for (std::size_t i = 0; i < tar::kBlock; ++i) {
        sum += block[i];
        high += block[i] >> 7;
    }
#endif
}

// The number of decimal digits of n (n > 0).
unsigned DecimalDigits(ULONGLONG n)
{
    unsigned d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Length of the text in a fixed field: up to its first NUL, at most the field size.
std::size_t FieldLength(const BYTE* block, tar::Field field)
{
    const void* nul = std::memchr(block + field.offset, 0, field.size);
    return nul ? static_cast<std::size_t>(static_cast<const BYTE*>(nul) - (block + field.offset)) : field.size;
}

// A GNU header ("ustar  " and NUL over magic and version) keeps access and change
// times where ustar has its prefix field.
bool IsGnuHeader(const BYTE* block)
{
    return std::memcmp(block + tar::kMagic.offset, "ustar  \0", 8) == 0;
}

// The bytes the buffer's regions span, and the whole blocks they fill.
CStatus SpanOf(const CBlockBuffer& buffer, ULONGLONG& blocks)
{
    ULONGLONG count = 0;
    CStatus status = buffer.GetByteCount(count);
    blocks = tar::Blocks(count);
    return status;
}

}  // namespace

namespace tar {

bool ReadDecimal(const char* text, std::size_t length, ULONGLONG& value)
{
    if (length == 0)
        return false;
    ULONGLONG v = 0;
    constexpr ULONGLONG kMax = std::numeric_limits<ULONGLONG>::max();
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const auto d = static_cast<ULONGLONG>(text[i] - '0');
        if (v > (kMax - d) / 10)
            return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

bool ReadPaxTime(const char* text, std::size_t length, LONGLONG& seconds, ULONG& ticks)
{
    std::size_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (negative)
        ++i;
    const std::size_t digitsStart = i;
    ULONGLONG whole = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto d = static_cast<ULONGLONG>(text[i] - '0');
        if (whole > (static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()) - d) / 10)
            return false;
        whole = whole * 10 + d;
    }
    if (i == digitsStart)
        return false;
    // The fraction to 100 ns; whether anything finer than that is not zero.
    ULONGLONG fraction = 0;
    bool finer = false;
    if (i < length && text[i] == '.') {
        unsigned places = 0;
        for (++i; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (places < 7) {
                fraction = fraction * 10 + static_cast<ULONGLONG>(text[i] - '0');
                ++places;
            } else if (text[i] != '0') {
                finer = true;
            }
        }
        for (; places < 7; ++places)
            fraction *= 10;
    }
    if (i != length)
        return false;
    if (!negative) {
        seconds = static_cast<LONGLONG>(whole);
        ticks = static_cast<ULONG>(fraction);
        return true;
    }
    // Before 1970: rounded down, so a fraction takes the time into the second before.
    if (finer)
        ++fraction;
    if (fraction >= kFileTimeTicksPerSecond) {
        fraction -= kFileTimeTicksPerSecond;
        ++whole;
    }
    seconds = -static_cast<LONGLONG>(whole) - (fraction > 0 ? 1 : 0);
    ticks = fraction > 0 ? static_cast<ULONG>(kFileTimeTicksPerSecond - fraction) : 0;
    return true;
}

bool ReadTimeField(const BYTE* field, LONGLONG& seconds)
{
    const std::size_t width = kMtime.size;
    if (field[0] == 0) {
        seconds = 0;  // some writers leave the time out
        return true;
    }
    if (field[0] == 0x80 || field[0] == 0xFF) {
        // Base-256, big-endian two's complement over the field: 0xFF marks a
        // negative value. The last eight bytes hold a 64-bit value when the bytes
        // before them only extend its sign.
        const bool negative = field[0] == 0xFF;
        const BYTE extension = negative ? 0xFF : 0x00;
        bool fits = (field[width - 8] >= 0x80) == negative;
        for (std::size_t i = 1; i < width - 8; ++i)
            fits = fits && field[i] == extension;
        if (!fits) {
            seconds = negative ? std::numeric_limits<LONGLONG>::min() : std::numeric_limits<LONGLONG>::max();
            return true;
        }
        ULONGLONG value = 0;
        for (std::size_t i = width - 8; i < width; ++i)
            value = (value << 8) | field[i];
        seconds = static_cast<LONGLONG>(value);
        return true;
    }
    ULONGLONG value = 0;
    if (!ReadOctal(field, width, value))
        return false;
    // Twelve octal digits hold at most 36 bits.
    seconds = static_cast<LONGLONG>(value);
    return true;
}

ULONGLONG FileTimeOf(LONGLONG seconds, ULONG ticks)
{
    const ULONGLONG base = UnixTimeToFileTime(seconds);
    if (base == 0 && seconds != -static_cast<LONGLONG>(kUnixEpochFileTime / kFileTimeTicksPerSecond))
        return 0;  // before 1601
    const ULONGLONG last = std::numeric_limits<ULONGLONG>::max();
    return base > last - ticks ? last : base + ticks;
}

}  // namespace tar

CTarFile::CTarFile()
{
    std::memset(m_first, 0, sizeof m_first);
    std::memset(m_second, 0, sizeof m_second);
}

CTarFile::~CTarFile()
{
    std::free(m_pax);
}

CString CTarFile::ByteListText(const BYTE* bytes, std::size_t count)
{
    // A record from tape may be megabytes long; its first bytes say enough.
    constexpr std::size_t kShown = 64;
    CString text(u"0x");
    for (std::size_t i = 0; i < count && i < kShown; ++i) {
        if (i > 0)
            text += u", ";
        text.AppendFormat(u"%2.2X", bytes[i]);
    }
    if (count > kShown)
        text.AppendFormat(u", ... (%I64u bytes)", static_cast<ULONGLONG>(count));
    return text;
}

CStatus CTarFile::GetPath(UINT codePage, CString& path)
{
    path.Empty();
    if (HasPaxData()) {
        const CStringA record = FindPaxRecord("path");
        if (!record.IsEmpty())
            path = CString(mfc::BytesToWide(record.str(), CP_UTF8));
    }
    if (!path.IsEmpty())
        return CStatus();

    const BYTE* header = HeaderInForce();
    const bool posix = header[tar::kVersion.offset] == '0' && header[tar::kVersion.offset + 1] == '0';
    const UINT nameCodePage = posix ? codePage : CP_OEMCP;
    const auto* name = reinterpret_cast<const char*>(header + tar::kName.offset);
    const std::size_t nameLength = FieldLength(header, tar::kName);
    const std::size_t prefix = IsGnuHeader(header) ? 0 : FieldLength(header, tar::kPrefix);
    if (prefix == 0) {
        path = CString(mfc::BytesToWide(name, nameLength, nameCodePage));
        return CStatus();
    }
    std::string bytes(reinterpret_cast<const char*>(header + tar::kPrefix.offset), prefix);
    if (bytes.back() != '/')
        bytes += '/';
    bytes.append(name, nameLength);
    path = CString(mfc::BytesToWide(bytes, nameCodePage));
    return CStatus();
}

CString CTarFile::GetLinkTarget() const
{
    if (HasPaxData()) {
        const CStringA record = FindPaxRecord("linkpath");
        if (!record.IsEmpty())
            return CString(mfc::BytesToWide(record.str()));
    }
    const BYTE* header = HeaderInForce();
    return CString(mfc::BytesToWide(reinterpret_cast<const char*>(header + tar::kLinkname.offset),
                                    FieldLength(header, tar::kLinkname)));
}

std::optional<DWORD> CTarFile::GetPermissions() const
{
    ULONGLONG mode = 0;
    if (!ReadOctal(HeaderInForce() + tar::kMode.offset, tar::kMode.size, mode))
        return std::nullopt;
    return static_cast<DWORD>(mode & 07777);
}

CString CTarFile::NotRestorableKind() const
{
    switch (TypeflagInForce()) {
    case '1':
        return CString(u"a hard link to ") + GetLinkTarget();
    case '2':
        return CString(u"a symbolic link to ") + GetLinkTarget();
    case '3':
        return u"a character device";
    case '4':
        return u"a block device";
    case '6':
        return u"a FIFO";
    default:
        return CString();
    }
}

CStatus CTarFile::GetSize(const CVolumeID& volume, ULONGLONG& size)
{
    bool present = false;
    const CStatus status = GetPaxNumber(volume, "size", size, present);
    if (present)
        return status;
    return ParseOctalField(volume, HeaderInForce() + tar::kSize.offset, tar::kSize.size, size);
}

CStatus CTarFile::GetPaxNumber(const CVolumeID& volume, const CStringA& key, ULONGLONG& value, bool& present) const
{
    const CStringA record = HasPaxData() ? FindPaxRecord(key) : CStringA();
    present = !record.IsEmpty();
    if (!present)
        return CStatus();
    if (!tar::ReadDecimal(record.GetString(), static_cast<std::size_t>(record.GetLength()), value)) {
        value = 0;
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadPaxSize, volume,
                                   ByteListText(reinterpret_cast<const BYTE*>(record.GetString()),
                                                static_cast<std::size_t>(record.GetLength())));
    }
    return CStatus();
}

CStatus CTarFile::GetDeviceNumbers(const CVolumeID& volume, ULONGLONG& numbers)
{
    // devmajor and devminor lie side by side: 16 bytes in all.
    return ParseOctalField(volume, m_first + tar::kDevmajor.offset, tar::kDevmajor.size + tar::kDevminor.size, numbers);
}

CStatus CTarFile::GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds)
{
    // An mtime of 0 stays 0, and so does an unreadable one: a member's time must not
    // depend on when it was read.
    return ParseOctalField(volume, m_first + tar::kMtime.offset, tar::kMtime.size, seconds);
}

CStatus CTarFile::GetMemberFileTime(const CVolumeID& volume, ULONGLONG& fileTime) const
{
    LONGLONG seconds = 0;
    ULONG ticks = 0;
    if (HasPaxData()) {
        // A record that is not a time is passed over, as tar passes it over.
        const CStringA record = FindPaxRecord("mtime");
        if (!record.IsEmpty() &&
            tar::ReadPaxTime(record.GetString(), static_cast<std::size_t>(record.GetLength()), seconds, ticks)) {
            fileTime = tar::FileTimeOf(seconds, ticks);
            return CStatus();
        }
    }
    const BYTE* field = HeaderInForce() + tar::kMtime.offset;
    if (!tar::ReadTimeField(field, seconds)) {
        fileTime = 0;
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, ByteListText(field, tar::kMtime.size));
    }
    fileTime = tar::FileTimeOf(seconds, 0);
    return CStatus();
}

CStatus CTarFile::CheckHeader(const CVolumeID& volume, ULONGLONG block)
{
    DWORD code = ValidateHeaderBlock(m_first);
    if (code == 0 && tar::IsPaxHeader(m_first[tar::kTypeflag.offset]) && !HasPaxData()) {
        ULONGLONG length = 0;
        const BYTE* field = m_first + tar::kSize.offset;
        if (!ReadOctal(field, tar::kSize.size, length)) {
            m_paxLength = 0;
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, ByteListText(field, tar::kSize.size));
        }
        if (length > tar::kMaxPaxLength) {
            m_paxLength = 0;
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
        }
        m_paxLength = static_cast<DWORD>(length);
    }
    if (code == 0 && HasPaxData())
        code = ValidateHeaderBlock(m_second);
    if (code != 0)
        return CErrorGenFileSystem(QZ_SITE, code, volume, Decimal(block));
    return CStatus();
}

DWORD CTarFile::ValidateHeaderBlock(const BYTE* block)
{
    const bool octal =
        AllNumericBytesOctal(block) ||
        (IsOctalField(block, tar::kMode, false, false) && IsOctalField(block, tar::kUid, true, true) &&
         IsOctalField(block, tar::kGid, true, true) && IsOctalField(block, tar::kSize, true, false) &&
         IsOctalField(block, tar::kMtime, true, true) && IsOctalField(block, tar::kChksum, false, false) &&
         IsOctalField(block, tar::kDevmajor, false, false) && IsOctalField(block, tar::kDevminor, false, false));
    if (!octal)
        return tar::kCodeBadField;

    // Writers differ in whether they summed signed or unsigned bytes; either is taken.
    // The checksum bytes count as spaces.
    // The unsigned sum and the count of bytes above 127 over the whole block; the
    // signed sum follows from them. Then the checksum field's own bytes are counted as
    // spaces.
    std::uint32_t sum = 0;
    std::uint32_t high = 0;
    SumBlock(block, sum, high);
    for (std::size_t i = tar::kChksum.offset; i < tar::kChksum.offset + tar::kChksum.size; ++i) {
        sum += ' ' - block[i];
        high -= block[i] >> 7;
    }
    const auto unsignedSum = static_cast<LONGLONG>(sum);
    const LONGLONG signedSum = unsignedSum - 256 * static_cast<LONGLONG>(high);

    if (block[tar::kTypeflag.offset] != 'M' && std::memcmp(block + tar::kMagic.offset, "ustar", 5) != 0)
        return tar::kCodeNoMagic;

    ULONGLONG recorded = 0;
    if (!ReadOctal(block + tar::kChksum.offset, tar::kChksum.size, recorded))
        return tar::kCodeBadChecksum;
    // An 8-byte octal field holds at most 24 bits: the cast cannot change the value.
    const auto value = static_cast<LONGLONG>(recorded);
    if (value != signedSum && value != unsignedSum)
        return tar::kCodeBadChecksum;
    return 0;
}

CStatus CTarFile::ParseOctalField(const CVolumeID& volume, const BYTE* field, std::size_t width, ULONGLONG& value)
{
    if (!ReadOctal(field, width, value)) {
        value = 0;
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, ByteListText(field, width));
    }
    return CStatus();
}

namespace {

// Writes value in exactly `digits` zero-filled octal digits and a NUL; a value that
// needs more digits writes nothing and fails.
CStatus FormatFixedOctal(const CVolumeID& volume, ULONGLONG value, int digits, BYTE* destination, CSourceSite site)
{
    CString text;
    text.Format(u"%0*I64o", digits, value);
    if (text.GetLength() > digits) {
        CString count;
        count.Format(u"%d", digits);
        return CErrorGenFileSystem(site, tar::kCodeFieldOverflow, volume, text, count);
    }
    for (int i = 0; i < digits; ++i)
        destination[i] = static_cast<BYTE>(text[i]);
    destination[digits] = 0;
    return CStatus();
}

}  // namespace

CStatus CTarFile::FormatOctalField(const CVolumeID& volume, DWORD value, BYTE* destination)
{
    return FormatFixedOctal(volume, value, 7, destination, QZ_SITE);
}

CStatus CTarFile::FormatLongOctalField(const CVolumeID& volume, ULONGLONG value, BYTE* destination)
{
    return FormatFixedOctal(volume, value, 11, destination, QZ_SITE);
}

CStatus CTarFile::AddPaxRecord(const CStringA& key, const CStringA& value)
{
    // The record's length counts its own digits: settle the digit count first.
    const ULONGLONG body = static_cast<ULONGLONG>(value.GetLength()) + static_cast<ULONGLONG>(key.GetLength()) + 3;
    unsigned digits = DecimalDigits(body);
    ULONGLONG length = body + digits;
    while (DecimalDigits(length) != digits) {
        digits = DecimalDigits(length);
        length = body + digits;
    }

    const ULONGLONG used = m_paxLength;
    const ULONGLONG capacity = m_paxCapacity;
    if (!m_pax || used + length >= capacity) {
        const ULONGLONG wanted = std::max(length + capacity, used + length);
        const ULONGLONG grown = (wanted + tar::kBlock - 1) / tar::kBlock * tar::kBlock;
        if (grown > std::numeric_limits<DWORD>::max())
            return CErrorGenMemory(QZ_SITE, length + capacity + 511);
        void* buffer = std::realloc(m_pax, static_cast<std::size_t>(grown));
        if (!buffer)
            return CErrorGenMemory(QZ_SITE, length + capacity + 511);
        m_pax = static_cast<BYTE*>(buffer);
        m_paxCapacity = static_cast<DWORD>(grown);
    }

    char* out = reinterpret_cast<char*>(m_pax) + used;
    char number[24];
    const int n = std::snprintf(number, sizeof number, "%llu ", static_cast<unsigned long long>(length));
    std::memcpy(out, number, static_cast<std::size_t>(n));
    out += n;
    std::memcpy(out, key.GetString(), static_cast<std::size_t>(key.GetLength()));
    out += key.GetLength();
    *out++ = '=';
    std::memcpy(out, value.GetString(), static_cast<std::size_t>(value.GetLength()));
    out += value.GetLength();
    *out = '\n';
    m_paxLength = static_cast<DWORD>(used + length);
    return CStatus();
}

CStringA CTarFile::FindPaxRecord(const CStringA& key) const
{
    if (!m_pax)
        return CStringA();
    // The length comes from tape: never look past the bytes the buffer holds.
    return tar::FindRecord(reinterpret_cast<const char*>(m_pax), std::min(m_paxLength, m_paxCapacity), key);
}

CStringA tar::FindRecord(const char* data, std::size_t end, const CStringA& key)
{
    const std::size_t keyLength = static_cast<std::size_t>(key.GetLength());
    // Every record is read, as tar reads them: one that repeats counts by its last
    // occurrence. A malformed record ends the walk; those before it stand.
    const char* value = nullptr;
    std::size_t valueLength = 0;
    std::size_t pos = 0;
    while (pos < end) {
        // The record's length counts the whole record, so it cannot exceed the data
        // left: a longer one is malformed, however many digits it has.
        std::size_t i = pos;
        std::size_t length = 0;
        while (i < end && data[i] >= '0' && data[i] <= '9') {
            length = length * 10 + static_cast<std::size_t>(data[i] - '0');
            if (length > end - pos)
                return value ? CStringA(value, static_cast<int>(valueLength)) : CStringA();
            ++i;
        }
        if (i == pos || length == 0)
            break;
        const std::size_t last = pos + length - 1;
        if (data[last] != '\n' || i > last)
            break;
        while (i < last && data[i] == ' ')
            ++i;
        const void* equals = std::memchr(data + i, '=', last - i);
        if (!equals)
            break;
        const std::size_t keyEnd = static_cast<std::size_t>(static_cast<const char*>(equals) - data);
        if (keyEnd - i == keyLength && std::memcmp(data + i, key.GetString(), keyLength) == 0) {
            value = data + keyEnd + 1;
            valueLength = last - keyEnd - 1;
        }
        pos += length;
    }
    return value ? CStringA(value, static_cast<int>(valueLength)) : CStringA();
}

CStatus CTarFile::InitialiseHeader(const CVolumeID& volume, const CString& name)
{
    DropPaxData();
    m_extendedHeaders = 0;
    std::memset(m_first, 0, sizeof m_first);
    std::memset(m_second, 0, sizeof m_second);

    bool wide = false;
    for (const char16_t unit : name.str())
        wide = wide || unit > 127;

    const CStringA narrow(mfc::WideToBytes(name.str(), CP_OEMCP));
    if (StoreName(narrow) || wide) {
        const CStatus status = AddPaxRecord("path", CStringA(mfc::WideToBytes(name.str(), CP_UTF8)));
        if (status.IsFailure())
            return status;
    }

    auto put = [this](tar::Field field, const char* text, std::size_t length) {
        std::memcpy(m_first + field.offset, text, std::min(length, field.size));
    };
    put(tar::kUname, "Administrator", 13);
    put(tar::kGname, "None", 4);
    put(tar::kMagic, "ustar", 6);
    put(tar::kVersion, "00", 2);
    put(tar::kTypeflag, "0", 1);
    CStatus status = FormatOctalField(volume, 0644, m_first + tar::kMode.offset);
    if (status.IsSuccess())
        status = FormatOctalField(volume, 0, m_first + tar::kUid.offset);
    if (status.IsSuccess())
        status = FormatOctalField(volume, 0, m_first + tar::kGid.offset);
    return status;
}

CStatus CTarFile::GrowPaxBuffer(std::size_t bytes)
{
    const ULONGLONG wanted = std::max<ULONGLONG>(bytes, 1);
    const ULONGLONG rounded = (wanted + tar::kBlock - 1) / tar::kBlock * tar::kBlock;
    if (rounded > std::numeric_limits<DWORD>::max())
        return CErrorGenMemory(QZ_SITE, static_cast<ULONGLONG>(bytes) + 511);
    void* buffer = std::realloc(m_pax, static_cast<std::size_t>(rounded));
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, static_cast<ULONGLONG>(bytes) + 511);
    m_pax = static_cast<BYTE*>(buffer);
    m_paxCapacity = static_cast<DWORD>(rounded);
    return CStatus();
}

void CTarFile::DropPaxData()
{
    std::free(m_pax);
    m_pax = nullptr;
    m_paxCapacity = 0;
    m_paxLength = 0;
}

CStatus CTarFile::SetPaxData(const void* data, std::size_t length)
{
    if (length > tar::kMaxPaxLength)
        return CErrorGenMemory(QZ_SITE, static_cast<ULONGLONG>(length) + 511);
    CStatus status = GrowPaxBuffer(length);
    if (status.IsFailure())
        return status;
    if (length > 0)
        std::memcpy(m_pax, data, length);
    m_paxLength = static_cast<DWORD>(length);
    return CStatus();
}

bool CTarFile::IsZeroBlock() const
{
    return std::all_of(m_first, m_first + tar::kBlock, [](BYTE b) { return b == 0; });
}

void CTarFile::SetFirstBlock(const BYTE* block)
{
    std::memcpy(m_first, block, tar::kBlock);
}

void CTarFile::SetSecondBlock(const BYTE* block)
{
    std::memcpy(m_second, block, tar::kBlock);
}

CStatus CTarFile::StoreSize(const CVolumeID& volume, ULONGLONG size)
{
    // 0x1FFFFFFFF: the largest size of 11 octal digits.
    if (size <= 0x1FFFFFFFFULL)
        return FormatLongOctalField(volume, size, m_first + tar::kSize.offset);
    CStatus status = FormatLongOctalField(volume, 0, m_first + tar::kSize.offset);
    if (status.IsFailure())
        return status;
    CStringA text;
    text.Format("%I64u", size);
    return AddPaxRecord("size", text);
}

ULONGLONG CTarFile::CountHeaderBlocks() const
{
    return HasPaxData() ? 1 + tar::Blocks(m_paxLength) + 1 : 1;
}

CStatus CTarFile::CountExtendedHeader(const CVolumeID& volume, ULONGLONG block)
{
    if (m_extendedHeaders >= tar::kMaxExtendedHeaders)
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
    ++m_extendedHeaders;
    return CStatus();
}

// Header reads

CStatus CTarFile::PrepareHeaderRead(CBlockBuffer& buffer, tar::ReadSize& read)
{
    buffer.Clear();
    CStatus status = buffer.Append(HeaderBlockInForce(), tar::kBlock, nullptr);
    if (status.IsFailure())
        return status;
    read.bytes = tar::kBlock;
    read.blocks = 1;
    return CStatus();
}

CStatus CTarFile::PreparePaxRead(const CVolumeID& volume, ULONGLONG block, CBlockBuffer& buffer, tar::ReadSize& read)
{
    ULONGLONG length = m_paxLength;
    if (HasPaxData()) {
        // An "x" header after pax data, in the second block: its data take the
        // place of those held, as tar keeps only the last "x" header before a member.
        if (!tar::IsPaxHeader(m_second[tar::kTypeflag.offset]))
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
        CStatus status = ParseOctalField(volume, m_second + tar::kSize.offset, tar::kSize.size, length);
        if (status.IsFailure())
            return status;
        if (length > tar::kMaxPaxLength)
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, Decimal(block));
    }
    // The data's region spans whole blocks, with the member's header after them.
    CStatus status = GrowPaxBuffer(static_cast<std::size_t>(tar::Blocks(length) * tar::kBlock));
    if (status.IsFailure())
        return CErrorGenMemory(QZ_SITE, length + 511);
    buffer.Clear();
    status = buffer.Append(m_pax, static_cast<DWORD>(length), nullptr, m_paxCapacity);
    if (status.IsSuccess())
        status = buffer.Append(m_second, tar::kBlock, nullptr);
    if (status.IsSuccess())
        status = SpanOf(buffer, read.blocks);
    if (status.IsFailure())
        return status;
    m_paxLength = static_cast<DWORD>(length);
    read.bytes = static_cast<DWORD>(length + tar::kBlock);
    return CStatus();
}
