// Recognising a TAR tape and giving it its identity, and the analysis walk that
// enters every member into the catalogue.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "CatExtent.h"
#include "CatSync.h"
#include "GenericTarFileSystem.h"
#include "VolumeIdentity.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "GenericTarOps";

namespace {

constexpr DWORD kCodeZeroBlockThenHeader = 0xC0003778;
constexpr DWORD kCodeTooManyBlocks = 0xC000377C;
constexpr DWORD kCodeMarkNotAfterData = 0xC000377E;
constexpr DWORD kCodeNoGlobalHeader = 0xC000377F;

// A "GlobalHead.1" member larger than this is not a global header.
constexpr ULONGLONG kMaxGlobalHeader = 64 * 1024;

// Where a GNU continuation header ("M") holds the offset in the member at which
// this volume's part begins.
constexpr tar::Field kGnuOffset{369, 12};

ULONGLONG Blocks(ULONGLONG bytes)
{
    return bytes / 512 + (bytes % 512 ? 1 : 0);
}

CString Decimal(ULONGLONG value)
{
    CString text;
    text.Format(u"%I64u", value);
    return text;
}

bool AllZero(const BYTE* block)
{
    return std::all_of(block, block + tar::kBlock, [](BYTE b) { return b == 0; });
}

// The identity text: the time part, ", " and the hash in 16 hex digits, cut to 48 bytes.
void StoreIdentity(CGenericTarFileSystemOperation& op, const CStringA& text)
{
    std::memset(op.m_tapeIdentity, 0, sizeof op.m_tapeIdentity);
    std::memcpy(op.m_tapeIdentity, text.GetString(), std::min<std::size_t>(text.GetLength(), sizeof op.m_tapeIdentity));
}

// One line of a global header's data that gives the archive date, in local time.
bool ScanArchiveDate(const std::string& line, LONGLONG& seconds)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(line.c_str(), "36 ARCHIVE_DATE=%d/%d/%d-%d:%d:%d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    if (static_cast<unsigned>(year) < 1970 || static_cast<unsigned>(month) - 1 > 11 ||
        static_cast<unsigned>(day) - 1 > 30 || static_cast<unsigned>(hour) > 23 || static_cast<unsigned>(minute) > 59 ||
        static_cast<unsigned>(second) > 59)
        return false;  // a date out of range counts as a line that does not match
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const time_t t = std::mktime(&local);
    if (t == static_cast<time_t>(-1))
        return false;
    seconds = static_cast<LONGLONG>(t);
    return true;
}

}  // namespace

ULONGLONG Fnv1a64(const BYTE* bytes, std::size_t count, ULONGLONG hash)
{
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

bool FormatUtcTime(ULONGLONG seconds, CStringA& text)
{
    text.Empty();
    if (seconds > static_cast<ULONGLONG>(253402300799LL))  // beyond the year 9999
        return false;
    const time_t t = static_cast<time_t>(seconds);
    struct tm utc {};
    if (!gmtime_r(&t, &utc))
        return false;
    char buffer[128];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%F %T", &utc);
    text = CStringA(buffer, static_cast<int>(n));
    return true;
}

// The operation's block buffer and TAR header object, the header's first block
// appended to the buffer as the target of the next read.
CStatus CGenericTarFileSystem::PrepareHeaderRead(CGenericTarFileSystemOperation& op, CBlockBuffer* buffer)
{
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    op.m_tarFile.reset(qzfs::NewNoThrow<CGenericTarFile>());
    if (!op.m_tarFile)
        return CErrorGenMemory(QZ_SITE, sizeof(CGenericTarFile));
    return buffer->Append(op.m_tarFile->m_first, 512, nullptr);
}

// Recognition

CStatus CGenericTarFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CGenericTarFileSystemOperation&>(*base);
    RecogniserOutcome outcome = RecogniserOutcome::Continue;
    const CStatus answer = Recognise(op, outcome);
    return EndRecognition(*this, op, answer, outcome, Recogniser());
}

CStatus CGenericTarFileSystem::Recognise(CGenericTarFileSystemOperation& op, RecogniserOutcome& outcome)
{
    const DWORD replica = op.GetReplicaIndex();
    CVolume* volume = op.GetVolume();
    CSet<CMedium, 1>::pointer medium = volume ? volume->GetReplica(replica) : CSet<CMedium, 1>::pointer();
    CStatus status;
    switch (op.GetState()) {
    case 0: {
        SetRecognised(replica, false);
        if (!medium) {
            CString r;
            r.Format(u"%d", replica);
            return CErrorGenFileSystem(QZ_SITE, qz::kCodeNoMedium, GetVolumeID(), r);
        }
        op.m_alert = true;
        medium->DeallocationLock(&op);
        op.NextState(volume->GetBlockSizeOperation(&op, replica, 1), 1);
        return CStatus();
    }
    case 1: {
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        op.m_alert = false;
        const DWORD type = medium->GetAttribute().GetType();
        if (type == 3) {
            outcome = RecogniserOutcome::NotRecognised;
            return CStatus();
        }
        if (type != 1 && type != 2) {
            CString text;
            text.Format(u"0x%X", type);
            return CErrorGenMessage(QZ_SITE, qz::kCodeUnexpectedState, text);
        }
        const DWORD blockSize = medium->GetBlockSize();
        if (blockSize == 0 || blockSize % 512 != 0) {
            outcome = RecogniserOutcome::NotRecognised;
            return CStatus();
        }
        auto* buffer = qzfs::NewNoThrow<CBlockBuffer>(m_pSystem, 512u, blockSize, GetBlockSize(2), nullptr);
        status = PrepareHeaderRead(op, buffer);
        if (status.IsFailure())
            return status;
        op.NextState(volume->ReadBlocksOperation(&op, blockSize, replica, 1, op.m_headerReadPosition, 0, 0, buffer, 0,
                                                 false, false, nullptr, nullptr),
                     3);
        return CStatus();
    }
    case 2:
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        status = IdentifyFromGlobalHeader(op);
        if (status.IsFailure())
            return status;
        return op.GotoState(4);
    case 3: {
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        status = op.m_tarFile->CheckHeader(GetVolumeID(), op.m_headerReadPosition);
        if (status.IsFailure())
            return status;
        CString name;
        status = op.m_tarFile->GetPath(CP_OEMCP, name);
        op.m_alert = true;
        if (status.IsFailure())
            return status;
        if (CFileName(name).Compare(CFileName(u"CorvaneFormat.xml")) == 0) {
            outcome = RecogniserOutcome::NotRecognised;
            return CStatus();
        }
        if (name == CString(m_globalHeaderName)) {
            ULONGLONG size = 0;
            status = op.m_tarFile->GetSize(GetVolumeID(), size);
            if (status.IsFailure())
                return status;
            if (size <= kMaxGlobalHeader) {
                RaiseStandard(TarStandard::Ada);
                return ReadMemberData(op, 2);
            }
            // Too large for a global header: the tape is known by its first member.
        }
        status = IdentifyFromFirstMember(op, *op.m_tarFile);
        [[fallthrough]];
    }
    case 4:
        if (status.IsFailure() || op.m_stepStatus.IsFailure())
            return status;
        status = CreateUniqueVolumeID(CVolumeSetID(CSystemID(), 9), static_cast<LONGLONG>(op.m_tapeNumber), volume,
                                      [this, &op](const CCatalogueHeader& header, unsigned slot) {
                                          return MatchesIdentity(op, header, slot);
                                      });
        if (status.IsFailure())
            return status;
        op.m_committed = true;
        SetRecognised(0, true);
        op.NextState(volume->FindLastWrittenBlockOperation(&op, replica, 1), 5);
        return CStatus();
    case 5:
        if (op.m_stepStatus.IsFailure())
            return CStatus();
        medium->m_recognitionIndicator[1] = 1;
        medium->m_recognitionIndicator[0] = 0;
        outcome = RecogniserOutcome::Recognised;
        return volume->ConditionallyUpdateState(CVolume::CState::Recognised, false);
    default:
        return UnexpectedState(&op, __LINE__);
    }
}

CStatus CGenericTarFileSystem::ReadMemberData(CGenericTarFileSystemOperation& op, DWORD nextState)
{
    CBlockBuffer* buffer = op.GetBlockBuffer();
    buffer->Clear();
    ULONGLONG size = 0;
    CStatus status = op.m_tarFile->GetSize(GetVolumeID(), size);
    if (status.IsFailure())
        return status;
    if (size >= 0xFFFFFFFFULL) {
        CString block = Decimal(op.m_headerReadPosition);
        return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, GetVolumeID(), block);
    }
    const DWORD bytes = static_cast<DWORD>(size + 1);
    buffer->Clear();
    status = buffer->AppendMemory(bytes, nullptr);
    if (status.IsFailure())
        return status;
    op.m_headerReadPosition += 1;
    op.NextState(op.GetVolume()->ReadBlocksOperation(&op, bytes, op.GetReplicaIndex(), 1, op.m_headerReadPosition, 0, 0,
                                                     buffer, 0, false, false, nullptr, nullptr),
                 nextState);
    return CStatus();
}

CStatus CGenericTarFileSystem::IdentifyFromFirstMember(CGenericTarFileSystemOperation& op, CGenericTarFile& header)
{
    ULONGLONG seconds = 0;
    if (header.m_first[tar::kMtime.offset] != 0) {
        CStatus status = header.GetModificationTime(CVolumeID(), seconds);
        if (status.IsFailure())
            return status;
    }
    op.m_tapeNumber = seconds;
    CStringA text;
    if (!FormatUtcTime(seconds, text))
        op.m_tapeNumber = 0;  // no time part: the tape is known by its hash alone
    CString name;
    CStatus status = header.GetPath(CP_UTF7, name);
    if (status.IsFailure()) {
        StoreIdentity(op, text);
        return status;
    }
    std::string units;
    units.reserve(static_cast<std::size_t>(name.GetLength()) * 2);
    for (int i = 0; i < name.GetLength(); ++i) {
        units += static_cast<char>(name[i] & 0xFF);
        units += static_cast<char>(name[i] >> 8);
    }
    ULONGLONG hash = Fnv1a64(reinterpret_cast<const BYTE*>(units.data()), units.size());
    if (header.m_first[tar::kTypeflag.offset] == 'M') {
        // The volumes of one set that begin with continuations of the same member
        // differ only in where in the member they begin.
        hash = Fnv1a64(header.m_first + kGnuOffset.offset, kGnuOffset.size, hash);
    }
    text.AppendFormat(", %16.16p", hash);
    if (op.m_tapeNumber == 0)
        op.m_tapeNumber = hash;
    StoreIdentity(op, text);
    return CStatus();
}

CStatus CGenericTarFileSystem::IdentifyFromGlobalHeader(CGenericTarFileSystemOperation& op)
{
    BYTE* data = nullptr;
    DWORD length = 0;
    CStatus status = op.GetBlockBuffer()->GetData(data, length);
    if (status.IsFailure())
        return status;
    std::string text(reinterpret_cast<const char*>(data), length);
    text.resize(std::strlen(text.c_str()));  // the text ends at its first NUL
    const char* space = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(space);
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(space) - first + 1);

    op.m_tapeNumber = 0;
    CStringA identity;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find_first_of("\r\n", pos);
        const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        LONGLONG seconds = 0;
        if (ScanArchiveDate(line, seconds)) {
            if (FormatUtcTime(static_cast<ULONGLONG>(seconds), identity))
                op.m_tapeNumber = static_cast<ULONGLONG>(seconds);
            break;
        }
        if (end == std::string::npos)
            break;
        pos = text.find_first_not_of("\r\n", end);
        if (pos == std::string::npos)
            break;
    }
    const ULONGLONG hash = Fnv1a64(reinterpret_cast<const BYTE*>(text.data()), text.size());
    identity.AppendFormat(", %16.16p", hash);
    if (op.m_tapeNumber == 0)
        op.m_tapeNumber = hash;
    StoreIdentity(op, identity);
    return CStatus();
}

bool CGenericTarFileSystem::MatchesIdentity(const CGenericTarFileSystemOperation& op, const CCatalogueHeader& header,
                                            unsigned slot) const
{
    return identity::SlotMatches(header, slot, op.m_tapeIdentity, sizeof op.m_tapeIdentity);
}

// Analysis

CStatus CGenericTarFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CGenericTarFileSystemOperation&>(*base);
    auto* context = static_cast<CGenericTarGetOperationContext*>(op.Context);
    if (!context)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    CStatus status;
    CMedium* medium = nullptr;
    if (op.GetState() == 0) {
        medium = BeginAnalysisStep(*this, op, context->m_position, status, kSourceUnit);
        if (!medium)
            return status;
    } else {
        CSet<CMedium, 1>::pointer handle = op.GetVolume()->GetReplica(op.GetReplicaIndex());
        if (!handle)
            return CErrorGenMessage(QZ_SITE, qz::kCodeNoMedium, op.GetVolume()->GetIDAsString(), CString(u"0"));
        medium = handle.get();
    }
    return Analyse(op, *context, *medium);
}

void CGenericTarFileSystem::SkippedRegion(CGenericTarGetOperationContext& context, ULONGLONG start, ULONGLONG bytes)
{
    CArchiveFileSystemOperation& item = context.GetItem();
    item.Opcode = 20;
    item.ClearParameters();
    item.SubCode = 9;
    item.StartBlock = start;
    item.ByteCount = bytes;
    ++context.m_itemCounter;
    item.SequenceNumber = context.m_itemCounter;
}

CStatus CGenericTarFileSystem::SkipMember(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context)
{
    ULONGLONG size = 0;
    CStatus status = op.m_tarFile->GetSize(GetVolumeID(), size);
    if (status.IsFailure())
        return status;
    const ULONGLONG blocks = Blocks(size);
    SkippedRegion(context, context.m_progress, (context.m_position + blocks - context.m_progress) * 512);
    context.m_position += blocks;
    return CStatus();
}

CStatus CGenericTarFileSystem::AddContinuedExtent(CGenericTarFileSystemOperation& op,
                                                  CGenericTarGetOperationContext& context, const CString& path,
                                                  ULONGLONG bytes, DWORD keyA, DWORD keyB, DWORD keyC)
{
    const ULONGLONG blocks = Blocks(bytes);
    if (blocks > 0xFFFFFFFFULL)
        return CErrorGenFileSystem(QZ_SITE, kCodeTooManyBlocks, GetVolumeID(), Decimal(2048));
    if (!op.Catalogue)
        return CStatus();
    try {
        CCatExtent extent(context.m_position, CString(u"0/") + path, static_cast<DWORD>(blocks), keyA, keyB, keyC);
        return CErrorNumber::OsError(QZ_SITE, op.Catalogue->Append(extent));
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
}

CStatus CGenericTarFileSystem::AddSync(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context,
                                       ULONGLONG block, ULONGLONG bytes)
{
    ++context.m_itemCounter;
    if (!op.Catalogue)
        return CStatus();
    try {
        CCatSync sync(block, bytes, context.m_itemCounter);
        return CErrorNumber::OsError(QZ_SITE, op.Catalogue->Append(sync));
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
}

CStatus CGenericTarFileSystem::Analyse(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context,
                                       CMedium& medium)
{
    CVolume* volume = op.GetVolume();
    const DWORD replica = op.GetReplicaIndex();
    CStatus status;
    CGenericTarFile* header = op.m_tarFile.get();
    CBlockBuffer* buffer = op.GetBlockBuffer();
    auto complete = [&op](const CStatus& s) {
        op.Complete(s, 0, nullptr);
        return s;
    };
    auto read = [&](ULONGLONG bytes, DWORD next) {
        op.NextState(volume->ReadBlocksOperation(&op, static_cast<DWORD>(bytes), replica, 1, context.m_position, 0, 0,
                                                 buffer, 0, false, false, nullptr, nullptr),
                     next);
    };
    auto space = [&](DWORD next) {
        op.NextState(volume->SpaceMarksOperation(&op, replica, 1, context.m_position, 1, &context.m_position), next);
        context.m_position += 1;  // the step writes the position it reached when it completes
    };
    const ULONGLONG markSpan = medium.AdjustToPhysicalBlockBoundary(1, true);

    DWORD state = op.GetState();
    switch (state) {
    case 0: {
        buffer = CreateBlockBuffer(11, &medium);
        status = PrepareHeaderRead(op, buffer);
        if (status.IsFailure())
            return status;
        context.m_progress = context.m_position;
        const ULONGLONG endBlock = *medium.GetEndBlockPointer();
        if (context.m_position != 0 && endBlock > markSpan && context.m_position == endBlock - markSpan) {
            // The data stops at the volume's last tape mark without closing zero
            // blocks: the archive goes on on the next volume.
            space(9);
            return CStatus();
        }
        const DWORD next = context.m_position == 0 ? 2 : context.m_phase == 2 ? 4 : 5;
        read(512, next);
        context.m_position += 1;
        return CStatus();
    }
    case 1:  // the data of the tape's first "GlobalHead.1" member has been read
        status = IdentifyFromGlobalHeader(op);
        if (status.IsFailure())
            return status;
        if (m_standard == TarStandard::Ada) {
            context.m_phase = 1;
            status = SkipMember(op, context);
            if (status.IsFailure())
                return status;
        }
        return op.GotoState(3);
    case 2: {  // the tape's first header has been read
        status = header->CheckHeader(GetVolumeID(), context.m_progress);
        if (status.IsSuccess()) {
            CString name;
            status = header->GetPath(CP_OEMCP, name);
            if (status.IsSuccess()) {
                bool global = name == CString(m_globalHeaderName);
                ULONGLONG size = 0;
                if (global && (header->GetSize(GetVolumeID(), size).IsFailure() || size > kMaxGlobalHeader))
                    global = false;
                if (global)
                    return ReadMemberData(op, 1);
                if (m_standard == TarStandard::Ada)
                    return CErrorGenFileSystem(QZ_SITE, kCodeNoGlobalHeader, GetVolumeID(), CString(m_globalHeaderName),
                                               Decimal(context.m_position));
                status = IdentifyFromFirstMember(op, *header);
            }
        }
        [[fallthrough]];
    }
    case 3:  // the tape identity goes into the catalogue's slot of this replica
        if (status.IsSuccess() && op.Catalogue)
            status = identity::WriteSlot(*op.Catalogue, replica, op.m_tapeIdentity, sizeof op.m_tapeIdentity, false,
                                         QZ_SITE);
        if (context.m_phase == 1)
            return complete(status);
        if (status.IsFailure())
            return status;
        [[fallthrough]];
    case 5: {  // a header is in the first block
        if (AllZero(header->m_first)) {
            // The end of an archive: the next block must be zero too.
            buffer->Clear();
            buffer->Append(header->m_first, 512, nullptr);
            read(512, 8);
            context.m_position += 1;
            return CStatus();
        }
        status = header->CheckHeader(GetVolumeID(), context.m_progress);
        if (status.IsFailure())
            return status;
        if (header->m_paxLength != 0) {
            RaiseStandard(TarStandard::Posix);
            const DWORD n = header->m_paxLength;
            status = header->GrowPaxBuffer(n);
            if (status.IsFailure())
                return CErrorGenMemory(QZ_SITE, static_cast<ULONGLONG>(n) + 511);
            buffer->Clear();
            buffer->Append(header->m_pax, n, nullptr, header->m_paxCapacity);
            buffer->Append(header->m_second, 512, nullptr);
            ULONGLONG count = 0;
            buffer->GetByteCount(count);
            const ULONGLONG blocks = Blocks(count);
            if (m_standard == TarStandard::Ada) {
                // A sync item covers the extended header and its data; a failure to
                // enter it is answered before any read starts.
                status = AddSync(op, context, context.m_progress, blocks * 512);
                if (status.IsFailure())
                    return status;
                context.m_progress += blocks;
            }
            read(static_cast<ULONGLONG>(n) + 512, 6);
            context.m_position += blocks;
            return CStatus();
        }
        if (header->m_first[tar::kTypeflag.offset] == 'K') {
            // A GNU long link target belongs to the member whose header follows its
            // data; the catalogue keeps no link targets, so the data is stepped over.
            RaiseStandard(TarStandard::Gnu);
            ULONGLONG size = 0;
            status = header->GetSize(GetVolumeID(), size);
            if (status.IsFailure())
                return status;
            context.m_position += Blocks(size);
            return op.GotoState(7);
        }
        if (header->m_first[tar::kTypeflag.offset] == 'L') {
            RaiseStandard(TarStandard::Gnu);
            ULONGLONG size = 0;
            status = header->GetSize(GetVolumeID(), size);
            if (status.IsFailure())
                return status;
            if (size > tar::kMaxLongName)
                return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, GetVolumeID(), Decimal(context.m_progress));
            buffer->Clear();
            status = header->GrowPaxBuffer(static_cast<std::size_t>(size));
            if (status.IsFailure())
                return CErrorGenMemory(QZ_SITE, size + 511);
            BYTE* name = header->m_pax;
            const DWORD capacity = header->m_paxCapacity;
            header->m_pax = nullptr;
            header->m_paxCapacity = 0;
            header->m_paxLength = 0;
            header->SetLongName(name, static_cast<DWORD>(size), capacity);
            buffer->Append(header->m_longName, static_cast<DWORD>(size), nullptr);
            ULONGLONG count = 0;
            buffer->GetByteCount(count);
            const ULONGLONG blocks = Blocks(count);
            read(size + 512, 7);
            context.m_position += blocks;
            return CStatus();
        }
        [[fallthrough]];
    }
    case 6: {  // the member's own header is in force
        if (state == 6) {
            status = header->CheckHeader(GetVolumeID(), context.m_progress);
            if (status.IsFailure())
                return complete(status);
        }
        CString path;
        status = header->GetPath(CP_OEMCP, path);
        if (status.IsFailure())
            return complete(status);
        // The volume's data stops one physical block (its last tape mark) before the end block.
        const ULONGLONG endBlock = *medium.GetEndBlockPointer();
        const ULONGLONG dataEnd = endBlock > markSpan ? endBlock - markSpan : 0;
        ULONGLONG size = 0;
        if (header->m_first[tar::kTypeflag.offset] == 'M') {
            // The rest of a member begun on the previous volume.
            RaiseStandard(TarStandard::Gnu);
            ULONGLONG offset = 0;
            const BYTE* offsetField = header->m_first + kGnuOffset.offset;
            if (offsetField[0] != 0 &&
                CTarFile::ParseOctalField(GetVolumeID(), offsetField, kGnuOffset.size, offset).IsSuccess() &&
                offset == 0) {
                // Nothing of the member was on the previous volume (it ended between
                // members): the member's own header follows this one.
                SkippedRegion(context, context.m_progress, (context.m_position - context.m_progress) * 512);
                return complete(CStatus());
            }
            status = header->GetSize(GetVolumeID(), size);
            if (status.IsFailure())
                return complete(status);
            const ULONGLONG blocks = Blocks(size);
            if (medium.AdjustToPhysicalBlockBoundary(context.m_position + blocks, true) > dataEnd) {
                // It runs off this volume too: the part here, then the filemark.
                const ULONGLONG avail = dataEnd > context.m_position ? dataEnd - context.m_position : 0;
                status = AddContinuedExtent(op, context, path, avail * 512, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
                if (status.IsFailure())
                    return complete(status);
                SkippedRegion(context, context.m_progress, (context.m_position + avail - context.m_progress) * 512);
                context.m_position += avail;
                context.m_savedPosition = context.m_position;
                space(10);
                return CStatus();
            }
            status = AddContinuedExtent(op, context, path, size, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);
            if (status.IsFailure())
                return complete(status);
            SkippedRegion(context, context.m_progress, (context.m_position - context.m_progress + blocks) * 512);
            context.m_position += blocks;
            return complete(CStatus());
        }
        ULONGLONG mtime = 0;
        status = header->GetModificationTime(GetVolumeID(), mtime);
        if (status.IsFailure())
            return complete(status);
        // A member dated 0 (or before 1970) keeps 1970-01-01 00:00:00: TimeToFileTime
        // would make it "no time".
        const ULONGLONG fileTime = mtime == 0 ? kUnixEpochFileTime : TimeToFileTime(static_cast<LONGLONG>(mtime));
        const BYTE typeflag = header->HeaderInForce()[tar::kTypeflag.offset];
        if (typeflag == '5') {
            CArchiveFileSystemOperation& item = context.GetItem();
            item.Opcode = 16;
            item.ClearParameters();
            item.AnchoredFileName = path;
            item.SubCode = 0;
            item.StartBlock = context.m_progress;
            item.ByteCount = fileTime;
            return complete(CStatus());
        }
        status = header->GetSize(GetVolumeID(), size);
        if (status.IsFailure())
            return complete(status);
        const ULONGLONG blocks = Blocks(size);
        // Sparse members are entered as files without data extents: their packed data
        // is not the file, so they cannot be restored.
        const bool sparse = typeflag == 'S' || !header->FindPaxRecord("GNU.sparse.major").IsEmpty() ||
                            !header->FindPaxRecord("GNU.sparse.map").IsEmpty() ||
                            !header->FindPaxRecord("GNU.sparse.size").IsEmpty() ||
                            !header->FindPaxRecord("GNU.sparse.numblocks").IsEmpty();
        CGenericTarFragment fragment(path, size, context.m_progress, fileTime);
        status = AnalyseForeignFile(&fragment, op.Catalogue, medium.GetBlockSize(), 1, 0, nullptr, false);
        if (status.IsSuccess())
            status = context.GetItem().CreateFromArchiveFileFragment(m_pSystem, &fragment, this);
        if (status.IsFailure())
            return complete(status);
        const ULONGLONG end = medium.AdjustToPhysicalBlockBoundary(context.m_position + blocks, true);
        if (end > dataEnd) {
            // The data runs off this volume: it stops one physical block before its end.
            const ULONGLONG avail = dataEnd > context.m_position ? dataEnd - context.m_position : 0;
            if (!sparse) {
                status = AddContinuedExtent(op, context, path, avail * 512, fragment.m_keyA, fragment.m_keyB,
                                            fragment.m_keyC);
                if (status.IsFailure())
                    return complete(status);
            }
            context.m_position += avail;
            context.m_savedPosition = context.m_position;
            space(10);
            return CStatus();
        }
        if (!sparse)
            status = AddContinuedExtent(op, context, path, size, fragment.m_keyA, fragment.m_keyB, fragment.m_keyC);
        context.m_position += blocks;
        return complete(status);
    }
    case 4: {  // the first header after an archive that began with "GlobalHead.1"
        status = header->CheckHeader(GetVolumeID(), context.m_progress);
        if (status.IsFailure())
            return status;
        CString name;
        status = header->GetPath(CP_OEMCP, name);
        if (status.IsFailure())
            return status;
        if (name != CString(m_globalHeaderName))
            return CErrorGenFileSystem(QZ_SITE, kCodeNoGlobalHeader, GetVolumeID(), CString(m_globalHeaderName),
                                       Decimal(context.m_position));
        context.m_phase = 1;
        status = SkipMember(op, context);
        if (status.IsFailure())
            return status;
        return complete(status);
    }
    case 7:  // a GNU long name has been read: now the member's own header
        buffer->Clear();
        buffer->Append(header->m_first, 512, nullptr);
        read(512, 5);
        context.m_position += 1;
        return CStatus();
    case 8:  // the block after a zero block
        if (!AllZero(header->m_first))
            return CErrorGenFileSystem(QZ_SITE, kCodeZeroBlockThenHeader, GetVolumeID(),
                                       Decimal(context.m_position - 1));
        space(9);
        return CStatus();
    case 9:  // the end of an archive
        if (context.m_phase == 1)
            context.m_phase = 2;
        SkippedRegion(context, context.m_progress, (context.m_position - context.m_progress) * 512);
        return complete(CStatus());
    case 10:  // the filemark after data that left the volume
        if (context.m_position == context.m_savedPosition + markSpan) {
            status = AddSync(op, context, context.m_savedPosition, markSpan * 512);
            return complete(status);
        }
        return CErrorGenFileSystem(QZ_SITE, kCodeMarkNotAfterData, GetVolumeID(), Decimal(context.m_position));
    default:
        return UnexpectedState(&op, __LINE__);
    }
}
