// Recognising a TAR tape and giving it its identity, and the analysis walk that
// enters every member into the catalogue.
//
// Recognition (RecogniseVolume). A failed step goes to the ending before a state's
// function runs.
//   state                   what has just happened                    next
//    0 Start                first entry                               1
//    1 BlockSizeKnown       the medium's block size is known          3; not recognised
//    2 GlobalHeaderRead     the data of a first "GlobalHead.1" read   4
//    3 FirstBlockRead       the tape's first block was read           2; 4 at once; not recognised
//    4 IdentityKnown        the tape's identity is known              5
//    5 LastBlockKnown       the last written block is known           recognised
//
// The analysis walk (AnalyseVolume): one operation per member, each from state 0. A
// header goes to the function of its kind (DispatchHeader), which answers the state
// the walk goes on in.
//   state                   what has just happened                    next
//    0 Start                each operation's first entry              2, 4, 5; 9 at the data's end
//    1 GlobalHeaderData     the data of the first "GlobalHead.1" read 3
//    2 FirstHeader          the tape's first header was read          1; 3 at once
//    3 Identity             the tape's identity is known              complete; 5 at once
//    4 AdaArchiveStart      an Ada archive's first header was read    complete
//    5 Header               a header was read                         6 to 13; complete
//    6 MemberHeader         pax data and the header after them read   6, 7, 10 to 13; complete
//    7 HeaderAfterExtended  an extended header's data were passed     5, 6
//    8 SecondZeroBlock      the block after a zero block was read     9
//    9 ArchiveEnd           the tape mark after an archive passed     complete
//   10 MarkAfterData        the tape mark after data off the volume   complete
//   11 SparseMapExtension   a sparse map's extension block was read   10, 11; complete
//   12 VolumeHeaderRecords  a volume header's records were read       5, 6, 10, 11; complete
//   13 AfterContinuation    the block after a continuation of offset  10; complete
//                           0 was read

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "CatExtent.h"
#include "CatSync.h"
#include "DecimalText.h"
#include "GenericTarCodes.h"
#include "GenericTarFileSystem.h"
#include "ItemDescriptions.h"
#include "ParentDirectories.h"
#include "TarFile.h"
#include "VolumeIdentity.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "GenericTarOps";

using namespace pallock;

namespace {

// A "GlobalHead.1" member larger than this is not a global header.
constexpr ULONGLONG kMaxGlobalHeader = 64 * 1024;

using qzfs::Decimal;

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

ULONGLONG pallock::Fnv1a64(const BYTE* bytes, std::size_t count, ULONGLONG hash)
{
    for (std::size_t i = 0; i < count; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

ULONGLONG pallock::MemberFileTime(ULONGLONG seconds)
{
    // A member dated 0 (or before 1970) keeps 1970-01-01 00:00:00: TimeToFileTime
    // would make it "no time".
    return seconds == 0 ? kUnixEpochFileTime : TimeToFileTime(static_cast<LONGLONG>(seconds));
}

bool pallock::FormatUtcTime(ULONGLONG seconds, CStringA& text)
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
CStatus CGenericTarFileSystem::PrepareFirstHeaderRead(CGenericTarFileSystemOperation& op, CBlockBuffer* buffer,
                                                      tar::ReadSize& read)
{
    if (!buffer)
        return CErrorGenMemory(QZ_SITE, sizeof(CBlockBuffer));
    op.SetBlockBuffer(buffer);
    op.m_tarFile.reset(qzfs::NewNoThrow<CGenericTarFile>());
    if (!op.m_tarFile)
        return CErrorGenMemory(QZ_SITE, sizeof(CGenericTarFile));
    return op.m_tarFile->PrepareHeaderRead(*buffer, read);
}

// Recognition

// One entry of the recogniser: the function of the operation's state.
class CGenericTarRecogniser {
public:
    // The states of recognition, numbered as its design numbers them.
    enum class RecogniseState : DWORD {
        Start = 0,             // clear the recognised flag; ask the block size
        BlockSizeKnown = 1,    // the medium checks; read the first tape block
        GlobalHeaderRead = 2,  // the data of a first "GlobalHead.1" member have been read
        FirstBlockRead = 3,    // the first header: its check and its name
        IdentityKnown = 4,     // the volume ID; recognised; ask the last written block
        LastBlockKnown = 5,    // the medium's recognition bytes and the volume state
    };

    CGenericTarRecogniser(CGenericTarFileSystem& fileSystem, CGenericTarFileSystemOperation& op, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_medium(medium), m_volume(*op.GetVolume()), m_replica(op.GetReplicaIndex())
    {
    }

    Next Enter();

private:
    Next Start();
    Next BlockSizeKnown();
    Next GlobalHeaderRead();
    Next FirstBlockRead();
    Next IdentityKnown();

    CGenericTarFileSystem& m_fs;
    CGenericTarFileSystemOperation& m_op;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CGenericTarFileSystem::RecogniseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CGenericTarFileSystemOperation&>(*base);
    return RunRecogniser(*this, op, Recogniser(), QZ_SITE,
                         [&](CMedium& medium) { return CGenericTarRecogniser(*this, op, medium).Enter(); });
}

Next CGenericTarRecogniser::Enter()
{
    switch (static_cast<RecogniseState>(m_op.GetState())) {
    case RecogniseState::Start:
        return Start();
    case RecogniseState::BlockSizeKnown:
        return BlockSizeKnown();
    case RecogniseState::GlobalHeaderRead:
        return GlobalHeaderRead();
    case RecogniseState::FirstBlockRead:
        return FirstBlockRead();
    case RecogniseState::IdentityKnown:
        return IdentityKnown();
    case RecogniseState::LastBlockKnown:
        return RecognisedVolumeState(m_volume, m_medium);
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CGenericTarRecogniser::Start()
{
    m_op.m_alert = true;
    m_medium.DeallocationLock(&m_op);
    return StartStep(m_op, m_volume.GetBlockSizeOperation(&m_op, m_replica, 1), RecogniseState::BlockSizeKnown);
}

// A tape of 512-byte records: its whole first block is read, of which only the first
// 512 bytes reach the header.
Next CGenericTarRecogniser::BlockSizeKnown()
{
    m_op.m_alert = false;
    if (const auto ending = UnrecognisableMedium(m_medium, QZ_SITE))
        return *ending;
    const DWORD blockSize = m_medium.GetBlockSize();
    if (blockSize == 0 || blockSize % 512 != 0)
        return NotRecognised();
    CBlockBuffer* buffer = m_fs.CreateBlockBuffer(qz::kOpcodeRecognise, &m_medium);
    tar::ReadSize read;
    const CStatus status = m_fs.PrepareFirstHeaderRead(m_op, buffer, read);
    if (status.IsFailure())
        return Return(status);
    read.bytes = blockSize;
    tar::StartRead(m_op, m_volume, m_replica, m_op.m_headerReadPosition, read, *buffer,
                   static_cast<DWORD>(RecogniseState::FirstBlockRead));
    return Started(RecogniseState::FirstBlockRead);
}

Next CGenericTarRecogniser::GlobalHeaderRead()
{
    const CStatus status = m_fs.IdentifyFromGlobalHeader(m_op);
    if (status.IsFailure())
        return Return(status);
    return GoTo(RecogniseState::IdentityKnown);
}

// The first header: a tape that begins with "CorvaneFormat.xml" is not this format;
// one that begins with "GlobalHead.1" is known by that member's data, any other by
// its first member.
Next CGenericTarRecogniser::FirstBlockRead()
{
    CGenericTarFile& header = *m_op.m_tarFile;
    CStatus status = header.CheckHeader(m_fs.GetVolumeID(), m_op.m_headerReadPosition);
    if (status.IsFailure())
        return Return(status);
    CString name;
    status = header.GetPath(CP_OEMCP, name);
    m_op.m_alert = true;
    if (status.IsFailure())
        return Return(status);
    if (CFileName(name).Compare(CFileName(u"CorvaneFormat.xml")) == 0)
        return NotRecognised();
    if (name == CString(m_fs.m_globalHeaderName)) {
        ULONGLONG size = 0;
        status = header.GetSize(m_fs.GetVolumeID(), size);
        if (status.IsFailure())
            return Return(status);
        if (size <= kMaxGlobalHeader) {
            m_fs.RaiseStandard(TarStandard::Ada);
            return StepStarted(m_fs.ReadMemberData(m_op, static_cast<DWORD>(RecogniseState::GlobalHeaderRead)),
                               RecogniseState::GlobalHeaderRead);
        }
        // Too large for a global header: the tape is known by its first member.
    }
    status = m_fs.IdentifyFromFirstMember(m_op, header);
    if (status.IsFailure())
        return Return(status);
    return IdentityKnown();
}

// The volume ID, then the commit.
Next CGenericTarRecogniser::IdentityKnown()
{
    const CStatus status = m_fs.CreateUniqueVolumeID(
        CVolumeSetID(CSystemID(), pallock::kVolumeSetKind), static_cast<LONGLONG>(m_op.m_tapeNumber), &m_volume,
        [this](const CCatalogueHeader& header, unsigned slot) { return m_fs.MatchesIdentity(m_op, header, slot); });
    if (status.IsFailure())
        return Return(status);
    m_op.m_committed = true;
    m_fs.SetRecognised(0, true);
    return StartStep(m_op, m_volume.FindLastWrittenBlockOperation(&m_op, m_replica, 1), RecogniseState::LastBlockKnown);
}

CStatus CGenericTarFileSystem::ReadMemberData(CGenericTarFileSystemOperation& op, DWORD nextState)
{
    const ULONGLONG header = op.m_headerReadPosition;
    CStatus status = tar::ReadMemberData(op, *op.GetVolume(), op.GetReplicaIndex(), GetVolumeID(), *op.m_tarFile, header,
                                         header + 1, *op.GetBlockBuffer(), nextState);
    if (status.IsSuccess())
        op.m_headerReadPosition = header + 1;
    return status;
}

CStatus CGenericTarFileSystem::IdentifyFromFirstMember(CGenericTarFileSystemOperation& op, CGenericTarFile& header)
{
    ULONGLONG seconds = 0;
    if (header.FirstBlock()[tar::kMtime.offset] != 0) {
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
        op.m_tapeIdentity.Assign(text);
        return status;
    }
    std::string units;
    units.reserve(static_cast<std::size_t>(name.GetLength()) * 2);
    for (int i = 0; i < name.GetLength(); ++i) {
        units += static_cast<char>(name[i] & 0xFF);
        units += static_cast<char>(name[i] >> 8);
    }
    ULONGLONG hash = Fnv1a64(reinterpret_cast<const BYTE*>(units.data()), units.size());
    if (header.FirstBlock()[tar::kTypeflag.offset] == 'M') {
        // The volumes of one set that begin with continuations of the same member
        // differ only in where in the member they begin.
        hash = Fnv1a64(header.FirstBlock() + tar::kGnuOffset.offset, tar::kGnuOffset.size, hash);
    }
    text.AppendFormat(", %16.16p", hash);
    if (op.m_tapeNumber == 0)
        op.m_tapeNumber = hash;
    op.m_tapeIdentity.Assign(text);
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
    op.m_tapeIdentity.Assign(identity);
    return CStatus();
}

bool CGenericTarFileSystem::MatchesIdentity(const CGenericTarFileSystemOperation& op, const CCatalogueHeader& header,
                                            unsigned slot) const
{
    return op.m_tapeIdentity.Matches(header, slot);
}

// Analysis

void CGenericTarFileSystem::SkippedRegion(CGenericTarGetOperationContext& context, ULONGLONG start, ULONGLONG bytes)
{
    qzfs::DescribeSkippedRegion(context.GetItem(), start, bytes, ++context.m_itemCounter);
}

CStatus CGenericTarFileSystem::SkipMember(CGenericTarFileSystemOperation& op, CGenericTarGetOperationContext& context)
{
    ULONGLONG size = 0;
    CStatus status = op.m_tarFile->GetSize(GetVolumeID(), size);
    if (status.IsFailure())
        return status;
    const ULONGLONG blocks = tar::Blocks(size);
    SkippedRegion(context, context.m_progress, (context.m_position + blocks - context.m_progress) * 512);
    context.m_position += blocks;
    return CStatus();
}

CStatus CGenericTarFileSystem::AddContinuedExtent(CGenericTarFileSystemOperation& op,
                                                  CGenericTarGetOperationContext& context, const CString& path,
                                                  ULONGLONG bytes, const RecordKeys& keys)
{
    const ULONGLONG blocks = tar::Blocks(bytes);
    if (blocks > 0xFFFFFFFFULL)
        return CErrorGenFileSystem(QZ_SITE, pallock::kCodeTooManyBlocks, GetVolumeID(), Decimal(2048));
    if (!op.Catalogue)
        return CStatus();
    try {
        CCatExtent extent(context.m_position, CString(u"0/") + path, static_cast<DWORD>(blocks), keys.a, keys.b,
                          keys.c);
        return CErrorNumber::OsError(QZ_SITE, op.Catalogue->Append(extent));
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
}

// The folders above a member that the volume before began. Their members, and so
// their times, are on the volumes before (or later on this one, where a folder
// follows its contents): the folders missing here are made without a time, which a
// folder member's time replaces, and which a restore of the set leaves to the
// volume that holds one.
CStatus CGenericTarFileSystem::AddFoldersOfContinuedMember(CGenericTarFileSystemOperation& op, const CString& path)
{
    if (!op.Catalogue)
        return CStatus();
    try {
        InsertDirectoriesAbove(*op.Catalogue, CString(u"0/") + path, 0);
        return CStatus();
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

// The analysis walk. Each analyse operation reads the next member of the tape and
// completes with what the service is to enter: a file, a directory or a skipped
// region. The walk goes by the states at the top of this file; a header is handled
// by the function of its kind, which answers the state the walk goes on in.

// One entry of the analyse handler: the state of the operation, run once.
class CGenericTarWalk {
public:
    // The states of the walk, numbered as the walk's design numbers them.
    enum class WalkState : DWORD {
        Start = 0,                // each operation: read the header at the position
        GlobalHeaderData = 1,     // the data of the tape's first "GlobalHead.1" member have been read
        FirstHeader = 2,          // the tape's first header has been read
        Identity = 3,             // the tape identity goes into the catalogue's slot of this replica
        AdaArchiveStart = 4,      // the first header after an archive that began with "GlobalHead.1"
        Header = 5,               // a header is in the first block
        MemberHeader = 6,         // pax data and the header after them have been read
        HeaderAfterExtended = 7,  // an extended header's data are passed: read the header after them
        SecondZeroBlock = 8,      // the block after a zero block has been read
        ArchiveEnd = 9,           // the tape mark after an archive has been passed
        MarkAfterData = 10,       // the tape mark after data that ran off the volume has been passed
        SparseMapExtension = 11,  // an extension block of a GNU sparse member's map has been read
        VolumeHeaderRecords = 12, // the records of a global header at the volume's start have been read
        AfterContinuation = 13,   // the block after a continuation of offset 0 has been read
    };

    CGenericTarWalk(CGenericTarFileSystem& fileSystem, CGenericTarFileSystemOperation& op,
                    CGenericTarGetOperationContext& context, CMedium& medium)
        : m_fs(fileSystem), m_op(op), m_context(context), m_medium(medium), m_volume(*op.GetVolume()),
          m_replica(op.GetReplicaIndex())
    {
    }

    CStatus Run();

private:
    // The steps: a read of headers or data, a space over one tape mark.
    Next Read(const tar::ReadSize& read, WalkState next);
    Next SpaceOverMark(WalkState next);

    // The states.
    Next Enter(WalkState state);
    Next Start();
    Next GlobalHeaderData();
    Next FirstHeader();
    Next Identity(CStatus status);
    Next AdaArchiveStart();
    Next Header();
    Next MemberHeader();
    Next HeaderAfterExtended();
    Next SecondZeroBlock();
    Next ArchiveEnd();
    Next MarkAfterData();
    Next SparseMapExtension();
    Next VolumeHeaderRecords();
    Next AfterContinuation();

    // The header kinds: the header in force is handed to the function of its kind.
    Next DispatchHeader();
    // Counts one more extended header of the chain before a member and raises the
    // dialect it shows.
    CStatus EnterExtendedHeader(TarStandard dialect);
    Next PaxHeader();
    Next LongName();
    Next SkippedExtendedHeader(TarStandard dialect);
    Next Continuation();
    // The part of a member begun on the previous volume, from `offset` on (when
    // known): a GNU continuation header's, or that of a POSIX set's volume header.
    Next ContinueMember(const CString& path, bool offsetKnown, ULONGLONG offset);
    // The continued part's data of `bytes` from the position on; the member is of
    // `size` bytes.
    Next ContinuedData(const CString& path, ULONGLONG bytes, ULONGLONG size);
    Next VolumeHeader();
    Next Member();
    Next ZeroBlock();
    // After a member entered as a file: the walk moves past its data of `size` bytes,
    // or past the part of them on this volume.
    Next PassData(const CString& path, ULONGLONG size);

    CGenericTarFile& HeaderObject() { return *m_op.m_tarFile; }
    CBlockBuffer& Buffer() { return *m_op.GetBlockBuffer(); }
    const CVolumeID& VolumeID() const { return m_fs.GetVolumeID(); }
    // The span of the volume's last tape mark, and the block where the volume's data
    // stop: one physical block (that tape mark) before the end block.
    ULONGLONG MarkSpan() const { return m_medium.AdjustToPhysicalBlockBoundary(1, true); }
    ULONGLONG DataEnd() const;
    // Whether `blocks` of data from the position run past the volume's data end; if
    // so, `here` is how many of them lie on this volume.
    bool RunsOffVolume(ULONGLONG blocks, ULONGLONG& here) const;
    // After the part of a member on this volume: a warning that the member (of size
    // bytes) continues past the volume's end, then the position moves past the part
    // and the walk spaces over the volume's last tape mark.
    Next LeaveVolume(const CString& path, ULONGLONG here, ULONGLONG size);

    CGenericTarFileSystem& m_fs;
    CGenericTarFileSystemOperation& m_op;
    CGenericTarGetOperationContext& m_context;
    CMedium& m_medium;
    CVolume& m_volume;
    DWORD m_replica;
};

CStatus CGenericTarFileSystem::AnalyseVolume(CArchiveFileSystemOperation* base)
{
    auto& op = static_cast<CGenericTarFileSystemOperation&>(*base);
    const auto entry = EnterAnalysis<CGenericTarGetOperationContext>(*this, op, kSourceUnit);
    if (!entry.context)
        return entry.status;
    return CGenericTarWalk(*this, op, *entry.context, *entry.medium).Run();
}

CStatus CGenericTarWalk::Run()
{
    const auto state = static_cast<WalkState>(m_op.GetState());
    if (state != WalkState::Start && (!m_op.m_tarFile || !m_op.GetBlockBuffer()))
        return m_fs.UnexpectedState(&m_op, __LINE__);
    return EndState(m_op, Enter(state));
}

Next CGenericTarWalk::Enter(WalkState state)
{
    switch (state) {
    case WalkState::Start:
        return Start();
    case WalkState::GlobalHeaderData:
        return GlobalHeaderData();
    case WalkState::FirstHeader:
        return FirstHeader();
    case WalkState::Identity:
        return Identity(CStatus());
    case WalkState::AdaArchiveStart:
        return AdaArchiveStart();
    case WalkState::Header:
        return Header();
    case WalkState::MemberHeader:
        return MemberHeader();
    case WalkState::HeaderAfterExtended:
        return HeaderAfterExtended();
    case WalkState::SecondZeroBlock:
        return SecondZeroBlock();
    case WalkState::ArchiveEnd:
        return ArchiveEnd();
    case WalkState::MarkAfterData:
        return MarkAfterData();
    case WalkState::SparseMapExtension:
        return SparseMapExtension();
    case WalkState::VolumeHeaderRecords:
        return VolumeHeaderRecords();
    case WalkState::AfterContinuation:
        return AfterContinuation();
    }
    return Return(m_fs.UnexpectedState(&m_op, __LINE__));
}

Next CGenericTarWalk::Read(const tar::ReadSize& read, WalkState next)
{
    tar::StartRead(m_op, m_volume, m_replica, m_context.m_position, read, Buffer(), static_cast<DWORD>(next));
    m_context.m_position += read.blocks;
    return Started(next);
}

Next CGenericTarWalk::SpaceOverMark(WalkState next)
{
    const Next started = StartStep(
        m_op, m_volume.SpaceMarksOperation(&m_op, m_replica, 1, m_context.m_position, 1, &m_context.m_position), next);
    m_context.m_position += 1;  // the step writes the position it reached when it completes
    return started;
}

ULONGLONG CGenericTarWalk::DataEnd() const
{
    const ULONGLONG endBlock = *m_medium.GetEndBlockPointer();
    const ULONGLONG markSpan = MarkSpan();
    return endBlock > markSpan ? endBlock - markSpan : 0;
}

bool CGenericTarWalk::RunsOffVolume(ULONGLONG blocks, ULONGLONG& here) const
{
    const ULONGLONG dataEnd = DataEnd();
    here = blocks;
    // The data end is where the recorded bytes stop: a whole block before the last
    // tape mark, or the end of a shorter last record.
    if (m_context.m_position <= dataEnd && blocks <= dataEnd - m_context.m_position)
        return false;
    // The data stop one physical block before the volume's end block.
    here = dataEnd > m_context.m_position ? dataEnd - m_context.m_position : 0;
    return true;
}

Next CGenericTarWalk::LeaveVolume(const CString& path, ULONGLONG here, ULONGLONG size)
{
    // Nothing on this volume says whether a next volume holds the rest: the host
    // warns, naming the member, so that a tape cut short does not look complete.
    const CString texts[] = {VolumeID().ToString(), path, Decimal(here * 512), Decimal(size)};
    CEventLog::LogMessage(pallock::kCodeRunsOffVolume, 4, texts);
    m_context.m_position += here;
    m_context.m_savedPosition = m_context.m_position;
    return SpaceOverMark(WalkState::MarkAfterData);
}

// Each operation reads the header at the position, unless the volume's data stop
// there.
Next CGenericTarWalk::Start()
{
    tar::ReadSize read;
    const CStatus status = m_fs.PrepareFirstHeaderRead(m_op, m_fs.CreateBlockBuffer(qz::kOpcodeAnalyse, &m_medium), read);
    if (status.IsFailure())
        return Return(status);
    m_context.m_progress = m_context.m_position;
    if (m_context.m_position != 0 && m_context.m_position == DataEnd()) {
        // The data stop at the volume's last tape mark without closing zero blocks:
        // the archive goes on on the next volume.
        return SpaceOverMark(WalkState::ArchiveEnd);
    }
    const WalkState next = m_context.m_position == 0 ? WalkState::FirstHeader
                           : m_context.m_phase == 2  ? WalkState::AdaArchiveStart
                                                     : WalkState::Header;
    return Read(read, next);
}

Next CGenericTarWalk::GlobalHeaderData()
{
    CStatus status = m_fs.IdentifyFromGlobalHeader(m_op);
    if (status.IsFailure())
        return Return(status);
    if (m_fs.m_standard == TarStandard::Ada) {
        m_context.m_phase = 1;
        status = m_fs.SkipMember(m_op, m_context);
        if (status.IsFailure())
            return Return(status);
    }
    return GoTo(WalkState::Identity);
}

Next CGenericTarWalk::FirstHeader()
{
    CGenericTarFile& header = HeaderObject();
    CStatus status = header.CheckHeader(VolumeID(), m_context.m_progress);
    if (status.IsSuccess()) {
        CString name;
        status = header.GetPath(CP_OEMCP, name);
        if (status.IsSuccess()) {
            bool global = name == CString(m_fs.m_globalHeaderName);
            ULONGLONG size = 0;
            if (global && (header.GetSize(VolumeID(), size).IsFailure() || size > kMaxGlobalHeader))
                global = false;
            if (global)
                return StepStarted(m_fs.ReadMemberData(m_op, static_cast<DWORD>(WalkState::GlobalHeaderData)),
                                   WalkState::GlobalHeaderData);
            if (m_fs.m_standard == TarStandard::Ada)
                return Return(CErrorGenFileSystem(QZ_SITE, pallock::kCodeNoGlobalHeader, VolumeID(),
                                                  CString(m_fs.m_globalHeaderName), Decimal(m_context.m_position)));
            status = m_fs.IdentifyFromFirstMember(m_op, header);
        }
    }
    return Identity(status);
}

// The tape identity goes into the catalogue's slot of this replica; then the first
// header is handled.
Next CGenericTarWalk::Identity(CStatus status)
{
    if (status.IsSuccess() && m_op.Catalogue)
        status = m_op.m_tapeIdentity.WriteSlot(*m_op.Catalogue, m_replica, QZ_SITE);
    if (m_context.m_phase == 1)
        return Complete(status);
    if (status.IsFailure())
        return Return(status);
    return Header();
}

Next CGenericTarWalk::AdaArchiveStart()
{
    CGenericTarFile& header = HeaderObject();
    CStatus status = header.CheckHeader(VolumeID(), m_context.m_progress);
    if (status.IsFailure())
        return Return(status);
    CString name;
    status = header.GetPath(CP_OEMCP, name);
    if (status.IsFailure())
        return Return(status);
    if (name != CString(m_fs.m_globalHeaderName))
        return Return(CErrorGenFileSystem(QZ_SITE, pallock::kCodeNoGlobalHeader, VolumeID(), CString(m_fs.m_globalHeaderName),
                                          Decimal(m_context.m_position)));
    m_context.m_phase = 1;
    status = m_fs.SkipMember(m_op, m_context);
    if (status.IsFailure())
        return Return(status);
    return Complete(status);
}

Next CGenericTarWalk::Header()
{
    CGenericTarFile& header = HeaderObject();
    if (header.IsZeroBlock())
        return ZeroBlock();
    const CStatus status = header.CheckHeader(VolumeID(), m_context.m_progress);
    if (status.IsFailure())
        return Return(status);
    return DispatchHeader();
}

Next CGenericTarWalk::MemberHeader()
{
    const CStatus status = HeaderObject().CheckHeader(VolumeID(), m_context.m_progress);
    if (status.IsFailure())
        return Complete(status);
    return DispatchHeader();
}

Next CGenericTarWalk::HeaderAfterExtended()
{
    CGenericTarFile& header = HeaderObject();
    tar::ReadSize read;
    const CStatus status = header.PrepareHeaderRead(Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    return Read(read, header.HasPaxData() ? WalkState::MemberHeader : WalkState::Header);
}

Next CGenericTarWalk::SecondZeroBlock()
{
    if (!HeaderObject().IsZeroBlock())
        return Return(
            CErrorGenFileSystem(QZ_SITE, pallock::kCodeZeroBlockThenHeader, VolumeID(), Decimal(m_context.m_position - 1)));
    return SpaceOverMark(WalkState::ArchiveEnd);
}

Next CGenericTarWalk::ArchiveEnd()
{
    if (m_context.m_phase == 1)
        m_context.m_phase = 2;
    m_fs.SkippedRegion(m_context, m_context.m_progress, (m_context.m_position - m_context.m_progress) * 512);
    return Complete(CStatus());
}

Next CGenericTarWalk::MarkAfterData()
{
    if (m_context.m_position == m_context.m_savedPosition + MarkSpan())
        return Complete(m_fs.AddSync(m_op, m_context, m_context.m_savedPosition, MarkSpan() * 512));
    return Return(CErrorGenFileSystem(QZ_SITE, pallock::kCodeMarkNotAfterData, VolumeID(), Decimal(m_context.m_position)));
}

// The header in force goes to the function of its kind. Extended headers (pax "x"
// and "g", GNU "L" and "K") may come several in a row before a member's own header;
// each is read and the walk goes on to the header after it, so that an extended
// header is never entered as a member.
Next CGenericTarWalk::DispatchHeader()
{
    switch (HeaderObject().KindInForce()) {
    case tar::HeaderKind::Pax:
        return PaxHeader();
    case tar::HeaderKind::LongName:
        return LongName();
    case tar::HeaderKind::LongLink:
        return SkippedExtendedHeader(TarStandard::Gnu);
    case tar::HeaderKind::ChainedGlobal:
        return SkippedExtendedHeader(TarStandard::None);
    case tar::HeaderKind::Continuation:
        return Continuation();
    case tar::HeaderKind::Member:
        break;
    }
    if (HeaderObject().TypeflagInForce() == 'g' && m_context.m_progress == 0)
        return VolumeHeader();
    return Member();
}

CStatus CGenericTarWalk::EnterExtendedHeader(TarStandard dialect)
{
    const CStatus status = HeaderObject().CountExtendedHeader(VolumeID(), m_context.m_progress);
    if (status.IsSuccess() && dialect != TarStandard::None)
        m_fs.RaiseStandard(dialect);
    return status;
}

// A pax extended header: its data and the header after them are read together.
Next CGenericTarWalk::PaxHeader()
{
    CStatus status = EnterExtendedHeader(TarStandard::Posix);
    tar::ReadSize read;
    if (status.IsSuccess())
        status = HeaderObject().PreparePaxRead(VolumeID(), m_context.m_progress, Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    if (m_fs.m_standard == TarStandard::Ada) {
        // A sync item covers the extended header and its data; a failure to enter it
        // is answered before any read starts.
        status = m_fs.AddSync(m_op, m_context, m_context.m_progress, read.blocks * 512);
        if (status.IsFailure())
            return Return(status);
        m_context.m_progress += read.blocks;
    }
    return Read(read, WalkState::MemberHeader);
}

// A GNU long name: its data go into the long-name buffer; the header after them is
// read on its own.
Next CGenericTarWalk::LongName()
{
    CStatus status = EnterExtendedHeader(TarStandard::Gnu);
    tar::ReadSize read;
    if (status.IsSuccess())
        status = HeaderObject().PrepareLongNameRead(VolumeID(), m_context.m_progress, Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    return Read(read, WalkState::HeaderAfterExtended);
}

// An extended header whose data the catalogue does not keep (a GNU long link target,
// a pax global header inside a chain): its data are stepped over.
Next CGenericTarWalk::SkippedExtendedHeader(TarStandard dialect)
{
    CStatus status = EnterExtendedHeader(dialect);
    ULONGLONG size = 0;
    if (status.IsSuccess())
        status = HeaderObject().GetHeaderFieldSize(VolumeID(), size);
    if (status.IsFailure())
        return Return(status);
    m_context.m_position += tar::Blocks(size);
    return GoTo(WalkState::HeaderAfterExtended);
}

// A GNU continuation header: the rest of a member begun on the previous volume.
Next CGenericTarWalk::Continuation()
{
    CGenericTarFile& header = HeaderObject();
    CString path;
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsFailure())
        return Complete(status);
    m_fs.RaiseStandard(TarStandard::Gnu);
    ULONGLONG offset = 0;
    const bool offsetKnown = header.GetContinuationOffset(offset);
    return ContinueMember(path, offsetKnown, offset);
}

Next CGenericTarWalk::ContinueMember(const CString& path, bool offsetKnown, ULONGLONG offset)
{
    CStatus status = m_fs.AddFoldersOfContinuedMember(m_op, path);
    if (status.IsFailure())
        return Complete(status);
    ULONGLONG size = 0;
    status = HeaderObject().GetSize(VolumeID(), size);
    if (status.IsFailure())
        return Complete(status);
    if (offsetKnown && offset == 0) {
        if (m_context.m_position >= DataEnd()) {
            m_fs.SkippedRegion(m_context, m_context.m_progress, (m_context.m_position - m_context.m_progress) * 512);
            return Complete(CStatus());
        }
        // None of the member's data were on the previous volume: it ended between
        // two members, and a member's own header follows (that of this member, or of
        // a folder before it), or it ended after the member's own headers, and its
        // data follow. The block after tells.
        m_context.m_continuedPath = path;
        m_context.m_continuedSize = size;
        tar::ReadSize read;
        status = HeaderObject().PrepareHeaderRead(Buffer(), read);
        if (status.IsFailure())
            return Complete(status);
        return Read(read, WalkState::AfterContinuation);
    }
    return ContinuedData(path, size, offsetKnown ? offset + size : size);
}

Next CGenericTarWalk::AfterContinuation()
{
    const CString path = m_context.m_continuedPath;
    const ULONGLONG size = m_context.m_continuedSize;
    m_context.m_continuedPath.Empty();
    m_context.m_position -= 1;  // back to the block read
    if (CTarFile::ValidateHeaderBlock(HeaderObject().HeaderInForce()) != 0)
        return ContinuedData(path, size, size);
    if (m_context.m_progress == 0) {
        // The volume begins with it: an extent of no blocks, of the continued part's
        // keys, keeps in the catalogue that the volume goes on from the one before.
        const CStatus status = m_fs.AddContinuedExtent(m_op, m_context, path, 0, pallock::kContinuationKeys);
        if (status.IsFailure())
            return Complete(status);
    }
    m_fs.SkippedRegion(m_context, m_context.m_progress, (m_context.m_position - m_context.m_progress) * 512);
    return Complete(CStatus());
}

Next CGenericTarWalk::ContinuedData(const CString& path, ULONGLONG bytes, ULONGLONG size)
{
    // When it runs off this volume too: the part here, then the filemark.
    ULONGLONG here = 0;
    const bool runsOff = RunsOffVolume(tar::Blocks(bytes), here);
    const CStatus status =
        m_fs.AddContinuedExtent(m_op, m_context, path, runsOff ? here * 512 : bytes, pallock::kContinuationKeys);
    if (status.IsFailure())
        return Complete(status);
    m_fs.SkippedRegion(m_context, m_context.m_progress, (m_context.m_position + here - m_context.m_progress) * 512);
    if (runsOff)
        return LeaveVolume(path, here, size);
    m_context.m_position += here;
    return Complete(CStatus());
}

// A global header ("g") at the start of the volume: a POSIX multi-volume set puts one
// there whose records name the member that the volume continues. Its records are
// read; a header that names no such member is a member of its own, as elsewhere.
Next CGenericTarWalk::VolumeHeader()
{
    CGenericTarFile& header = HeaderObject();
    ULONGLONG size = 0;
    if (header.GetHeaderFieldSize(VolumeID(), size).IsFailure() || size == 0 || size > tar::kMaxPaxLength)
        return Member();
    tar::ReadSize read;
    const CStatus status = header.PrepareVolumeHeaderRead(VolumeID(), m_context.m_progress, Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    return Read(read, WalkState::VolumeHeaderRecords);
}

Next CGenericTarWalk::VolumeHeaderRecords()
{
    CString path;
    ULONGLONG offset = 0;
    bool offsetKnown = false;
    if (!HeaderObject().GetVolumeContinuation(path, offset, offsetKnown)) {
        m_context.m_position = m_context.m_progress + 1;  // back to its data
        return Member();
    }
    // The part's own headers follow, the first of them an extended header.
    const CStatus status = EnterExtendedHeader(TarStandard::None);
    if (status.IsFailure())
        return Return(status);
    return HeaderAfterExtended();
}

// An ordinary member: a directory, or a file with the size its header gives; or the
// part of a member that a POSIX set's volume header names.
Next CGenericTarWalk::Member()
{
    CGenericTarFile& header = HeaderObject();
    CString path;
    ULONGLONG offset = 0;
    bool offsetKnown = false;
    if (header.GetVolumeContinuation(path, offset, offsetKnown))
        return ContinueMember(path, offsetKnown, offset);
    CStatus status = header.GetPath(CP_OEMCP, path);
    if (status.IsFailure())
        return Complete(status);
    ULONGLONG fileTime = 0;
    status = header.GetMemberFileTime(VolumeID(), fileTime);
    if (status.IsFailure())
        return Complete(status);
    const BYTE typeflag = header.TypeflagInForce();
    if (typeflag == '5' || typeflag == 'D') {
        qzfs::DescribeDirectory(m_context.GetItem(), path, m_context.m_progress, fileTime);
        if (typeflag == '5')
            return Complete(CStatus());
        // A GNU dumpdir is a folder whose data list its contents for tar's incremental
        // restores: they are stepped over, as tar steps over them.
        ULONGLONG size = 0;
        status = header.GetSize(VolumeID(), size);
        if (status.IsFailure())
            return Complete(status);
        return PassData(path, size);
    }
    ULONGLONG size = 0;
    status = header.GetSize(VolumeID(), size);
    if (status.IsFailure())
        return Complete(status);
    // Sparse members are entered as files of the size tar lists, without data
    // extents: their packed data is not the file, so they cannot be restored.
    const bool sparse = header.IsSparse();
    ULONGLONG fileSize = size;
    if (sparse) {
        status = header.GetSparseRealSize(VolumeID(), fileSize);
        if (status.IsFailure())
            return Complete(status);
    }
    CGenericTarFragment fragment(path, fileSize, m_context.m_progress, fileTime);
    status = m_fs.AnalyseForeignFile(&fragment, m_op.Catalogue, m_medium.GetBlockSize(), 1, 0, nullptr, false);
    if (status.IsSuccess())
        status = m_context.GetItem().CreateFromArchiveFileFragment(m_fs.m_pSystem, &fragment, &m_fs);
    if (status.IsFailure())
        return Complete(status);
    if (sparse) {
        // A GNU sparse header's map may go on in extension blocks before the data.
        return header.SparseMapContinues() ? SparseMapExtension() : PassData(path, size);
    }
    // Data that run off this volume: the part here, then the filemark.
    ULONGLONG here = 0;
    const bool runsOff = RunsOffVolume(tar::Blocks(size), here);
    status = m_fs.AddContinuedExtent(m_op, m_context, path, runsOff ? here * 512 : size, RecordKeys::Of(fragment));
    if (runsOff)
        return status.IsFailure() ? Complete(status) : LeaveVolume(path, here, size);
    m_context.m_position += here;
    return Complete(status);
}

Next CGenericTarWalk::PassData(const CString& path, ULONGLONG size)
{
    ULONGLONG here = 0;
    if (RunsOffVolume(tar::Blocks(size), here))
        return LeaveVolume(path, here, size);
    m_context.m_position += here;
    return Complete(CStatus());
}

// The extension blocks of a GNU sparse member's map, one at a time, up to the one
// that says no other follows; then the member's data.
Next CGenericTarWalk::SparseMapExtension()
{
    CGenericTarFile& header = HeaderObject();
    CStatus status;
    if (header.SparseMapContinues()) {
        tar::ReadSize read;
        status = header.PrepareSparseExtensionRead(Buffer(), read);
        if (status.IsFailure())
            return Complete(status);
        return Read(read, WalkState::SparseMapExtension);
    }
    CString path;
    ULONGLONG size = 0;
    status = header.GetPath(CP_OEMCP, path);
    if (status.IsSuccess())
        status = header.GetSize(VolumeID(), size);
    if (status.IsFailure())
        return Complete(status);
    return PassData(path, size);
}

// A zero block: the end of an archive, when the next block is zero too.
Next CGenericTarWalk::ZeroBlock()
{
    if (m_context.m_position == DataEnd()) {
        // The volume's data end with this block, before its last tape mark: a
        // multi-volume writer puts the second zero block on a further volume. The
        // volume's data end here.
        return SpaceOverMark(WalkState::ArchiveEnd);
    }
    tar::ReadSize read;
    const CStatus status = HeaderObject().PrepareHeaderRead(Buffer(), read);
    if (status.IsFailure())
        return Return(status);
    return Read(read, WalkState::SecondZeroBlock);
}
