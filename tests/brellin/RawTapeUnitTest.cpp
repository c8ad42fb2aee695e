// The raw-tape classes reached directly: the header, MXF time stamps, the space
// answers, the tape-backed MXF file, and the handlers on drives that misbehave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "BrellinTestSupport.h"
#include "MXFNaming.h"
#include "RawTapeFileSystem.h"
#include "TapeTestImages.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/OperationRunner.h"
#include "qzservice/Volume.h"
#include "qztape/TapeImage.h"

using namespace brellintest;

namespace {

TEST(RawTapeHeader, SixLinesAMarkAndADate)
{
    const std::string six = "554362111000\nb\nc\nTAPE07\ne\n";
    const struct {
        const char* label;
        std::string text;
        bool accepted;
    } cases[] = {
        {"plain", six + "28/10/2024 14:05", true},
        {"blanks around the separators", six + "28 / 10 / 2024 14 : 05", true},
        {"blank lines, padding and text after the minutes", "\n\n" + six + "\n\n28/10/2024 14:05 UTC\n\n\n", true},
        {"a seventh line", six + "28/10/2024 14:05\nextra", false},
        {"five lines", "554362111000\nb\nc\nTAPE07\n28/10/2024 14:05", false},
        {"CR LF line ends", "554362111000\r\nb\r\nc\r\nTAPE07\r\ne\r\n28/10/2024 14:05\r\n", false},
        {"another format mark", "554362111001\nb\nc\nTAPE07\ne\n28/10/2024 14:05", false},
        {"an ISO date", six + "2024-10-28 14:05", false},
        {"a thirteenth month", six + "28/13/2024 14:05", false},
        {"a sixtieth minute", six + "28/10/2024 14:60", false},
        {"a day of three digits", six + "128/10/2024 14:05", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string block = c.text;
        block.resize(512, '\0');
        rawtape::Header header;
        EXPECT_EQ(rawtape::ParseHeader(reinterpret_cast<const BYTE*>(block.data()), block.size(), header), c.accepted);
    }

    pallocktest::UseFixedLocale();  // the header time is local time; UTC here
    const std::string block = rawtapetest::StandardHeader("TAPE07", "01 / 02 / 2020 03 : 04");
    rawtape::Header header;
    ASSERT_TRUE(rawtape::ParseHeader(reinterpret_cast<const BYTE*>(block.data()), block.size(), header));
    EXPECT_EQ(header.identity, "TAPE07;01 / 02 / 2020 03 : 04");
    EXPECT_EQ(header.time, 0x5E34EAA0);
    const std::string same = rawtapetest::StandardHeader("TAPE07", "1/2/2020 3:4");
    ASSERT_TRUE(rawtape::ParseHeader(reinterpret_cast<const BYTE*>(same.data()), same.size(), header));
    EXPECT_EQ(header.time, 0x5E34EAA0);
}

// A rejected header's error repeats at most 256 characters of it.
TEST(RawTapeHeader, TheRejectedHeaderInTheErrorIsCut)
{
    CSystem system;
    CRawTapeFileSystemOperation op(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr);
    auto* buffer = new CBlockBuffer(&system, 4096, 0, 4096, nullptr);
    op.SetBlockBuffer(buffer);
    std::string block(4096, 'h');
    ASSERT_TRUE(buffer->Append(block.data(), 4096, nullptr).IsSuccess());
    const CStatus status = op.ParseVolumeLabel();
    ASSERT_EQ(status.GetInternalErrorCode(), rawtape::kCodeBadHeader);
    ASSERT_EQ(status.GetError()->texts.size(), 1u);
    EXPECT_EQ(status.GetError()->texts[0], CString(std::u16string(256, u'h')));
}

// MXF time stamps are UTC whatever the local time zone is.
TEST(MXFTimes, ReadAsUtc)
{
    const char* saved = std::getenv("TZ");
    const std::string before = saved ? saved : "";
    ::setenv("TZ", "EST5EDT", 1);
    ::tzset();
    const struct {
        const char* text;
        bool read;
        LONGLONG seconds;  // since 1970; -1: no time (FILETIME 0)
    } cases[] = {
        {"2021-03-04 05:06:07.888", true, 1614834367},
        {"2021 - 3 - 4 5 : 6 : 7", true, 1614834367},
        {"2021-07-04 05:06:07", true, 1625375167},  // summer time where EST5EDT is
        {"", true, -1},
        {"0000-00-00 00:00:00.000", true, -1},
        {"1500-01-01 00:00:00.000", true, -1},
        {"2021-13-04 05:06:07.000", false, 0},
        {"2021-03-04 24:00:00.000", false, 0},
        {"07e50304050607de", false, 0},
        {"2021-03-04", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ULONGLONG fileTime = 1;
        EXPECT_EQ(ReadMXFTime(c.text, fileTime), c.read);
        if (c.read) {
            EXPECT_EQ(fileTime, c.seconds < 0 ? 0 : UnixTimeToFileTime(c.seconds));
        }
    }
    ::setenv("TZ", before.c_str(), 1);
    ::tzset();
}

// A file system over a drive of our choice, with a catalogue folder.
class Rig {
public:
    explicit Rig(std::shared_ptr<CTapeDrive> drive)
    {
        system.SetCatalogueFolder(m_dir.Path("catalogues"));
        volume = CSet<CVolume, 1>::pointer(std::make_shared<CVolume>(&system, std::move(drive)));
        volume->SetID(CVolumeID(CVolumeSetID(CSystemID(), 7), 5));
        fileSystem = std::make_unique<CRawTapeFileSystem>(&system);
        fileSystem->SetVolume(volume);
    }
    explicit Rig(const std::string& image) : Rig(Open(image)) {}

    static std::shared_ptr<CTapeDrive> Open(const std::string& image)
    {
        CStatus status;
        auto drive = OpenTapeImage(image, TapeImageKind::Simh, 0, status);
        EXPECT_TRUE(drive) << image;
        return drive;
    }

    std::unique_ptr<CRawTapeFileSystemOperation> Operation(DWORD opcode)
    {
        auto* op = static_cast<CRawTapeFileSystemOperation*>(
            fileSystem->CreateOperation(CPriority(), CResourceAffinity(), volume, nullptr));
        op->Opcode = opcode;
        return std::unique_ptr<CRawTapeFileSystemOperation>(op);
    }
    CStatus Recognise()
    {
        auto op = Operation(qz::kOpcodeRecognise);
        return qz::RunOperation(*fileSystem, *op);
    }
    CMedium& Medium() { return *volume->GetReplica(0); }

    pallocktest::TempDir m_dir;
    CSystem system;
    CSet<CVolume, 1>::pointer volume;
    std::unique_ptr<CRawTapeFileSystem> fileSystem;
};

TEST(RawTapeSpace, OperationSpaceAndFragmentFit)
{
    Rig rig{std::shared_ptr<CTapeDrive>()};
    auto op = rig.Operation(4);
    ULONGLONG blocks = 9, bytes = 9;
    bool flag = true;
    // Neither the file system nor a medium knows a block size.
    EXPECT_EQ(rig.fileSystem->GetOperationSpace(nullptr, op.get(), blocks, bytes, flag).GetInternalErrorCode(),
              qz::kCodeUnknownBlockSize);
    rig.fileSystem->m_blockSize = 512;
    const struct {
        DWORD opcode;
        ULONGLONG size, blocks, bytes;
        DWORD code;
    } cases[] = {
        {4, 0, 1, 0, 0}, {4, 512, 2, 512, 0}, {4, 513, 3, 513, 0}, {3, 77, 2, 0, 0},
        {16, 77, 0, 0, 0}, {1, 77, 9, 9, qz::kCodeNotImplemented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        op->Opcode = c.opcode;
        op->Size = c.size;
        blocks = bytes = 9;
        EXPECT_EQ(rig.fileSystem->GetOperationSpace(nullptr, op.get(), blocks, bytes, flag).GetInternalErrorCode(),
                  c.code);
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// A drive over an image whose reads, or block-size answers, can be made to misbehave.
class MisbehavingDrive : public CForwardingTapeDrive {
public:
    using CForwardingTapeDrive::CForwardingTapeDrive;
    CStatus ProbeBlockSize(DWORD& bytes) override
    {
        CStatus status = CForwardingTapeDrive::ProbeBlockSize(bytes);
        if (zeroBlockSize)
            bytes = 0;
        return status;
    }
    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override
    {
        if (failReads > 0) {
            --failReads;
            delivered = 0;
            return CErrorGenMessage(CSourceSite{"MisbehavingDrive", 1}, qz::kCodeMediumError);
        }
        return CForwardingTapeDrive::Read(position, count, sink, delivered);
    }
    CStatus SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached) override
    {
        if (space == Space::Fails) {
            reached = position;
            return CErrorGenMessage(CSourceSite{"MisbehavingDrive", 2}, qz::kCodeMediumError);
        }
        if (space == Space::GoesBack) {
            reached = position - 1;
            return CStatus();
        }
        return CForwardingTapeDrive::SpaceMarks(position, marks, reached);
    }

    enum class Space { AsTheImage, Fails, GoesBack };
    bool zeroBlockSize = false;
    int failReads = 0;
    Space space = Space::AsTheImage;
};

class RawTapeDrives : public ::testing::Test {
protected:
    void SetUp() override
    {
        pallocktest::UseFixedLocale();
        m_tape.files = {Fixture("op1a.mxf"), Bytes(1500, 0x42)};
        m_image = m_dir.Path("raw.tap");
        ASSERT_TRUE(m_tape.Write(m_image));
    }
    std::shared_ptr<MisbehavingDrive> Drive() { return std::make_shared<MisbehavingDrive>(Rig::Open(m_image)); }

    pallocktest::TempDir m_dir;
    rawtapetest::RawTape m_tape;
    std::string m_image;
};

// The tape-backed file reads the blocks of its tape file and no others, one drive
// step per block missing from its cache, and asks again for a block whose read failed.
TEST_F(RawTapeDrives, TheTapeBackedFileReadsOnlyItsBlocksOnce)
{
    auto drive = Drive();
    Rig rig(drive);
    ASSERT_TRUE(rig.Recognise().IsSuccess());
    ASSERT_TRUE(rig.fileSystem->IsRecognised());
    auto op = rig.Operation(qz::kOpcodeAnalyse);
    CBlockBuffer buffer(&rig.system, 512, 0, 512, nullptr);
    CMXFOnTapeFile file(*op, 512, &buffer);
    file.SetExtent(m_tape.StartOf(1), 3);  // the 1500-byte file: blocks 29 to 31

    std::uint8_t bytes[1600];
    file.Seek(500);
    EXPECT_EQ(file.Read(bytes, 100), 100u);  // across blocks 0 and 1
    EXPECT_EQ(file.GetDriveReads(), 2u);
    EXPECT_EQ(bytes[0], 0x42);
    file.Seek(0);
    EXPECT_EQ(file.Read(bytes, 1024), 1024u);
    EXPECT_EQ(file.GetDriveReads(), 2u);  // both in the cache
    // The file ends with its third block, zero padded past 1500 bytes.
    file.Seek(1400);
    EXPECT_EQ(file.Read(bytes, 1600), 136u);
    EXPECT_EQ(bytes[99], 0x42);
    EXPECT_EQ(bytes[100], 0);

    CMXFOnTapeFile again(*op, 512, &buffer);
    again.SetExtent(m_tape.StartOf(1), 3);
    drive->failReads = 1;
    EXPECT_EQ(again.Read(bytes, 1024), 0u);
    EXPECT_EQ(again.Read(bytes, 1024), 1024u);  // block 0 read again
    EXPECT_EQ(again.GetDriveReads(), 3u);

    // Before it knows its tape file, a file reads its block 0 alone (the recogniser's
    // first block).
    CMXFOnTapeFile unplaced(*op, 512, &buffer);
    std::memset(unplaced.GetCachedBlock(0), 0x77, 512);
    EXPECT_EQ(unplaced.Read(bytes, 1024), 512u);
    EXPECT_EQ(unplaced.GetDriveReads(), 0u);

    // A file of block size 0 reads nothing.
    CMXFOnTapeFile none(*op, 0, &buffer);
    EXPECT_EQ(none.Read(bytes, 10), 0u);
    EXPECT_EQ(none.GetDriveReads(), 0u);
}

// A medium that answers a block size of 0 is not a raw tape; an analyser whose file
// system never learnt a block size fails before it reads.
TEST_F(RawTapeDrives, ABlockSizeOfZeroIsNeverDividedBy)
{
    auto drive = Drive();
    drive->zeroBlockSize = true;
    Rig rig(drive);
    const CStatus status = rig.Recognise();
    EXPECT_EQ(status.GetInternalErrorCode(), rawtape::kCodeNotRawTape);
    EXPECT_TRUE(status.IsIgnored());
    EXPECT_FALSE(rig.fileSystem->IsRecognised());
    EXPECT_TRUE(rig.Medium().GetAlertStatus().IsSuccess());

    std::unique_ptr<CGetOperationContext> context(rig.fileSystem->CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)));
    auto op = rig.Operation(qz::kOpcodeAnalyse);
    op->Context = context.get();
    EXPECT_EQ(qz::RunOperation(*rig.fileSystem, *op).GetInternalErrorCode(), qz::kCodeUnknownBlockSize);
}

// After a header the analyser does not accept, the walk is at its end: no later
// operation enters the blocks behind it as files.
TEST_F(RawTapeDrives, ARejectedHeaderEndsTheWalk)
{
    // A tape whose header is not a raw tape's, analysed with a known block size.
    m_tape.header = "not a header";
    ASSERT_TRUE(m_tape.Write(m_image));
    Rig changed(Drive());
    changed.fileSystem->m_blockSize = 512;
    changed.Medium().SetPhysicalBlockSize(0).NotPropagated();
    ULONGLONG end = 0;
    ASSERT_TRUE(changed.volume->GetDrive()->FindLastWrittenBlock(end).IsSuccess());
    changed.Medium().SetEndBlock(end);

    std::unique_ptr<CGetOperationContext> context(
        changed.fileSystem->CreateGetOperationContext(changed.volume, changed.volume->GetReplica(0)));
    auto op = changed.Operation(qz::kOpcodeAnalyse);
    op->Context = context.get();
    EXPECT_EQ(qz::RunOperation(*changed.fileSystem, *op).GetInternalErrorCode(), rawtape::kCodeBadHeader);
    EXPECT_TRUE(context->IsAtEnd());
}

// A failed read of a tape file's first block ends the operation; nothing is entered
// from the memory the read did not fill.
TEST_F(RawTapeDrives, AFailedFirstBlockReadEntersNothing)
{
    auto drive = Drive();
    Rig rig(drive);
    ASSERT_TRUE(rig.Recognise().IsSuccess());
    std::unique_ptr<CGetOperationContext> context(rig.fileSystem->CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)));
    auto* walk = static_cast<CRawTapeGetOperationContext*>(context.get());
    walk->m_position = m_tape.StartOf(1);
    auto op = rig.Operation(qz::kOpcodeAnalyse);
    op->Context = context.get();
    drive->failReads = 1;
    EXPECT_EQ(qz::RunOperation(*rig.fileSystem, *op).GetInternalErrorCode(), qz::kCodeMediumError);
    EXPECT_EQ(context->GetItem().Opcode, 0u);
    EXPECT_EQ(walk->m_position, m_tape.StartOf(1));
}

// A skip over a tape file's mark that fails, or that answers a place before the
// file's first block, ends the operation: nothing is entered, and the walk does not
// take the place it was given as the file's end.
TEST_F(RawTapeDrives, AMarkSkipThatFailsOrGoesBackEntersNothing)
{
    const struct {
        MisbehavingDrive::Space space;
        DWORD code;
    } cases[] = {{MisbehavingDrive::Space::Fails, qz::kCodeMediumError},
                 {MisbehavingDrive::Space::GoesBack, rawtape::kCodeWalkStalled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        auto drive = Drive();
        Rig rig(drive);
        ASSERT_TRUE(rig.Recognise().IsSuccess());
        std::unique_ptr<CGetOperationContext> context(
            rig.fileSystem->CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)));
        auto* walk = static_cast<CRawTapeGetOperationContext*>(context.get());
        walk->m_position = m_tape.StartOf(1);
        auto op = rig.Operation(qz::kOpcodeAnalyse);
        op->Context = context.get();
        drive->space = c.space;
        EXPECT_EQ(qz::RunOperation(*rig.fileSystem, *op).GetInternalErrorCode(), c.code);
        EXPECT_EQ(context->GetItem().Opcode, 0u);
    }
}

// A restore target whose opening throws, as a catalogue's error number or a failed
// allocation does.
class ThrowingTarget : public CUserFragment {
public:
    ThrowingTarget(const std::string& folder, bool memory) : CUserFragment(folder, u"0/f"), m_memory(memory) {}
    void Open(CStatus&, bool, DWORD, DWORD) override
    {
        if (m_memory)
            throw std::bad_alloc();
        throw DWORD(ERROR_DISK_FULL);
    }

private:
    bool m_memory;
};

// What a read's handler meets thrown becomes its failure: nothing thrown leaves it.
TEST_F(RawTapeDrives, WhatIsThrownUnderTheReadIsItsFailure)
{
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "lack of memory" : "an error number");
        Rig rig(Drive());
        rig.fileSystem->m_blockSize = 512;
        auto op = rig.Operation(qz::kOpcodeReadFile);
        op->RestoreTarget = new ThrowingTarget(m_dir.Path("out"), memory);  // the operation's reference
        op->StartBlockParam = m_tape.StartOf(1);
        CStatus status;
        EXPECT_NO_THROW(status = rig.fileSystem->ReadFileData(op.get()));
        EXPECT_EQ(status.GetInternalErrorCode(), memory ? qz::kCodeOutOfMemory : qz::kCodeOsError);
    }
}

}  // namespace
