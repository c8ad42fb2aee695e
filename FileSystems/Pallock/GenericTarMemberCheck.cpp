// The readers' checks of what stands on tape against the catalogue.
#include "GenericTarMemberCheck.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "DecimalText.h"
#include "GenericTarCodes.h"
#include "GenericTarFileSystem.h"
#include "mfc/CodePage.h"

using qzfs::Decimal;

static const char kSourceUnit[] = "GenericTarMemberCheck";

namespace pallock {

namespace {

// The largest size an 11-digit octal size field holds.
constexpr ULONGLONG kMaxOctalSize = 0x1FFFFFFFFULL;

// A FILETIME in UTC, with its fraction of a second when it has one.
CString TimeText(ULONGLONG fileTime)
{
    LONGLONG seconds = 0;
    ULONG ticks = 0;
    FileTimeToUnixTime(fileTime, seconds, ticks);
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    char text[64];
    if (!gmtime_r(&t, &utc) || std::strftime(text, sizeof text, "%F %T", &utc) == 0)
        return Decimal(fileTime) + u" (FILETIME)";
    std::string shown(text);
    if (ticks != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%07u", static_cast<unsigned>(ticks));
        shown += fraction;
        shown.erase(shown.find_last_not_of('0') + 1);
    }
    return CString(mfc::BytesToWide(shown));
}

CString Described(const CString& path, ULONGLONG size, ULONGLONG fileTime)
{
    CString text = path.IsEmpty() ? CString() : path + u", ";
    return text + Decimal(size) + u" bytes, modified " + TimeText(fileTime);
}

// Whether a member's own header, read alone, holds the catalogued time as far as its
// mtime field can: the pax data before it, which the catalogue's time came from, may
// give a fraction of a second that the field rounds either way, or a time the octal
// field cannot hold.
bool FieldHoldsTime(ULONGLONG fieldTime, ULONGLONG catalogued)
{
    constexpr ULONGLONG kOctalEnd = kUnixEpochFileTime + 0x1FFFFFFFFULL * kFileTimeTicksPerSecond;
    if (catalogued < kUnixEpochFileTime || catalogued > kOctalEnd)
        return true;
    const ULONGLONG second = catalogued - (catalogued - kUnixEpochFileTime) % kFileTimeTicksPerSecond;
    return fieldTime == catalogued ||
           (catalogued != second && (fieldTime == second || fieldTime == second + kFileTimeTicksPerSecond));
}

// The text of a status without the "volume ...: " its error generator put first.
CString ReasonOf(const CStatus& status, const CVolumeID& volume)
{
    const CString text = status.GetText();
    const CString lead = CString(u"volume ") + volume.ToString() + u": ";
    return text.Left(lead.GetLength()) == lead ? text.Mid(lead.GetLength()) : text;
}

// Whether a name the header holds is the path, as far as it holds it: the same, or,
// when its field is full, the path's first bytes (a longer name that the header
// could not hold whole).
bool HoldsName(const std::string& held, bool fieldFull, const CString& path)
{
    const std::string full = mfc::WideToBytes(path.str(), CP_OEMCP);
    return held == full || (fieldFull && full.compare(0, held.size(), held) == 0);
}

std::size_t NameFieldLength(const BYTE* header)
{
    const void* nul = std::memchr(header + tar::kName.offset, 0, tar::kName.size);
    return nul ? static_cast<std::size_t>(static_cast<const BYTE*>(nul) - (header + tar::kName.offset))
               : tar::kName.size;
}

// The member's own header against the catalogue: empty when they agree, else what
// the tape holds.
CString CompareMember(const CVolumeID& volume, const CCataloguedMember& member, bool ownHeaderOnly,
                      ULONGLONG memberBlock, CGenericTarFile& header)
{
    CString path;
    ULONGLONG size = 0;
    ULONGLONG fileTime = 0;
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsSuccess())
        status = header.GetSize(volume, size);
    if (status.IsSuccess())
        status = header.GetMemberFileTime(volume, fileTime);
    if (status.IsFailure())
        return CString(u"the header at block ") + Decimal(memberBlock) + u" cannot be read: " +
               ReasonOf(status, volume);
    // A lone own header in the "Ada" dialect may leave its name and size to the pax
    // data before it.
    const bool lone = ownHeaderOnly && header.GetExtendedHeaderCount() == 0;
    const BYTE* own = header.HeaderInForce();
    const bool sameName = lone ? HoldsName(mfc::WideToBytes(path.str(), CP_OEMCP),
                                           NameFieldLength(own) == tar::kName.size, member.path)
                               : path == member.path;
    const bool sameSize = size == member.size || (lone && member.size > kMaxOctalSize);
    // A catalogue written before members took their own time holds the time of the
    // first header block, which for a pax member is the "x" header's own.
    ULONGLONG firstBlockTime = 0;
    const bool sameTime = fileTime == member.fileTime || (lone && FieldHoldsTime(fileTime, member.fileTime)) ||
                          (header.GetModificationTime(volume, firstBlockTime).IsSuccess() &&
                           MemberFileTime(firstBlockTime) == member.fileTime);
    if (sameName && sameSize && sameTime)
        return CString();
    return CString(u"the catalogue has ") + Described(CString(), member.size, member.fileTime) + u"; block " +
           Decimal(memberBlock) + u" holds " + Described(path, size, fileTime);
}

}  // namespace

CStatus MemberNotOnTape(const CVolumeID& volume, const CCataloguedMember& member, const CString& what)
{
    return CErrorGenFileSystem(QZ_SITE, pallock::kCodeNotAsCatalogued, volume, member.path, what);
}

CStatus CheckMemberHeaders(const CVolumeID& volume, const CCataloguedMember& member, bool ownHeaderOnly,
                           ULONGLONG block, const BYTE* data, std::size_t length, std::optional<DWORD>* permissions)
{
    const ULONGLONG dataBlock = block + tar::Blocks(length);
    CGenericTarFile header;
    std::size_t end = 0;
    const CStatus status = header.ReadHeaderChain(volume, block, data, length, end);
    if (status.IsFailure())
        return MemberNotOnTape(volume, member,
                               CString(u"the blocks from ") + Decimal(block) + u" are not its headers: " +
                                   ReasonOf(status, volume));
    if (end != length || header.KindInForce() != tar::HeaderKind::Member)
        return MemberNotOnTape(volume, member,
                               CString(u"the headers from block ") + Decimal(block) +
                                   u" do not end in a member's header where its data begin, at block " +
                                   Decimal(dataBlock));
    const CString mismatch = CompareMember(volume, member, ownHeaderOnly, dataBlock - 1, header);
    if (!mismatch.IsEmpty())
        return MemberNotOnTape(volume, member, mismatch);
    const CString kind = header.NotRestorableKind();
    if (!kind.IsEmpty())
        return CErrorGenFileSystem(QZ_SITE, pallock::kCodeNotRestorable, volume, member.path, kind);
    if (permissions)
        *permissions = header.GetPermissions();
    return CStatus();
}

CStatus NotContinued(const CVolumeID& volume, const CVolumeID& next, const CString& path, const CString& what)
{
    return CErrorGenFileSystem(QZ_SITE, pallock::kCodeNotContinued, volume, path, next.ToString(), what);
}

CStatus CheckContinuationHeader(const CVolumeID& volume, const CVolumeID& next, const CString& path,
                                ULONGLONG offset, ULONGLONG block, const BYTE* header)
{
    const CString at = CString(u"block ") + Decimal(block);
    if (CTarFile::ValidateHeaderBlock(header) != 0)
        return NotContinued(volume, next, path, at + u" is not a TAR header");
    CGenericTarFile continuation;
    continuation.SetFirstBlock(header);
    const std::size_t nameLength = NameFieldLength(header);
    const std::string name(reinterpret_cast<const char*>(header + tar::kName.offset), nameLength);
    const CString held(mfc::BytesToWide(name, CP_OEMCP));
    if (continuation.Typeflag() != 'M')
        return NotContinued(volume, next, path, at + u" is the header of " + held + u", not a continuation");
    if (!HoldsName(name, nameLength == tar::kName.size, path))
        return NotContinued(volume, next, path, at + u" continues " + held);
    ULONGLONG continuedFrom = 0;
    if (!continuation.GetContinuationOffset(continuedFrom))
        return NotContinued(volume, next, path, at + u" continues it from no readable offset");
    if (continuedFrom != offset)
        return NotContinued(volume, next, path,
                            at + u" continues it from byte " + Decimal(continuedFrom) + u", where the volumes "
                                u"before hold " + Decimal(offset) + u" bytes");
    return CStatus();
}

CStatus CheckVolumeHeaderContinuation(const CVolumeID& volume, const CVolumeID& next, const CString& path,
                                      ULONGLONG offset, const BYTE* data, std::size_t length)
{
    const ULONGLONG partBlock = length / tar::kBlock;
    if (length < tar::kBlock || CTarFile::ValidateHeaderBlock(data) != 0)
        return NotContinued(volume, next, path, u"block 0 is not a TAR header");
    CGenericTarFile header;
    header.SetFirstBlock(data);
    ULONGLONG size = 0;
    if (header.Typeflag() != 'g' || header.GetHeaderFieldSize(volume, size).IsFailure() ||
        size > tar::kMaxPaxLength || tar::Blocks(size) + 1 > partBlock)
        return NotContinued(volume, next, path, u"block 0 is not the global header of a volume that continues it");
    const std::size_t recordsEnd = static_cast<std::size_t>((1 + tar::Blocks(size)) * tar::kBlock);
    header.SetVolumeHeaderRecords(reinterpret_cast<const char*>(data + tar::kBlock), static_cast<std::size_t>(size));
    CString continued;
    ULONGLONG continuedFrom = 0;
    bool offsetKnown = false;
    if (!header.GetVolumeContinuation(continued, continuedFrom, offsetKnown))
        return NotContinued(volume, next, path, u"block 0 is a global header that continues no file");
    if (continued != path)
        return NotContinued(volume, next, path, CString(u"block 0 continues ") + continued);
    if (!offsetKnown)
        return NotContinued(volume, next, path, u"block 0 continues it from no readable offset");
    if (continuedFrom != offset)
        return NotContinued(volume, next, path,
                            u"block 0 continues it from byte " + Decimal(continuedFrom) + u", where the volumes "
                                u"before hold " + Decimal(offset) + u" bytes");
    CGenericTarFile part;
    std::size_t end = 0;
    const ULONGLONG partHeaders = recordsEnd / tar::kBlock;
    const CStatus status = part.ReadHeaderChain(volume, partHeaders, data + recordsEnd, length - recordsEnd, end);
    if (status.IsFailure() || end != length - recordsEnd || part.KindInForce() != tar::HeaderKind::Member)
        return NotContinued(volume, next, path,
                            u"the headers from block " + Decimal(partHeaders) +
                                u" do not end in the header of its part where the part begins, at block " +
                                Decimal(partBlock));
    return CStatus();
}

CString ReadFailureText(ULONGLONG block, const CStatus& status, const CVolumeID& volume)
{
    return CString(u"block ") + Decimal(block) + u" cannot be read: " + ReasonOf(status, volume);
}

}  // namespace pallock
