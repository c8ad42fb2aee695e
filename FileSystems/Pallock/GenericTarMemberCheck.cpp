// The readers' checks of what stands on tape against the catalogue.
#include "GenericTarMemberCheck.h"

#include <cstring>
#include <string>

#include "GenericTarCodes.h"
#include "GenericTarFileSystem.h"
#include "mfc/CodePage.h"

static const char kSourceUnit[] = "GenericTarMemberCheck";

namespace {

// The largest size an 11-digit octal size field holds.
constexpr ULONGLONG kMaxOctalSize = 0x1FFFFFFFFULL;

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

CString TimeText(ULONGLONG seconds)
{
    CStringA text;
    if (!FormatUtcTime(seconds, text))
        return Decimal(seconds) + u" s";
    return CString(mfc::BytesToWide(text.str()));
}

// Seconds since 1970 of a FILETIME the walk made with MemberFileTime.
ULONGLONG FileTimeSeconds(ULONGLONG fileTime)
{
    return fileTime > kUnixEpochFileTime ? (fileTime - kUnixEpochFileTime) / 10000000ULL : 0;
}

CString Described(const CString& path, ULONGLONG size, ULONGLONG seconds)
{
    CString text = path.IsEmpty() ? CString() : path + u", ";
    return text + Decimal(size) + u" bytes, modified " + TimeText(seconds);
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
    ULONGLONG mtime = 0;
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsSuccess())
        status = header.GetSize(volume, size);
    if (status.IsSuccess())
        status = header.GetModificationTime(volume, mtime);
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
    if (sameName && sameSize && MemberFileTime(mtime) == member.fileTime)
        return CString();
    return CString(u"the catalogue has ") + Described(CString(), member.size, FileTimeSeconds(member.fileTime)) +
           u"; block " + Decimal(memberBlock) + u" holds " + Described(path, size, mtime);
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

CString ReadFailureText(ULONGLONG block, const CStatus& status, const CVolumeID& volume)
{
    return CString(u"block ") + Decimal(block) + u" cannot be read: " + ReasonOf(status, volume);
}
