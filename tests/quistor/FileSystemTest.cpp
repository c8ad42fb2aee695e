// The AXF file-system classes for what no tape shows: the operation and its frame
// reader made without throwing, the space estimates, the persisted values, the walk
// context's answers, and the frame reader's bounds on a medium.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "AXFFileSystem.h"
#include "AXFTapeWriter.h"
#include "FakeDrive.h"
#include "HandlerFrames.h"
#include "PallockTestSupport.h"
#include "qzservice/BlockBuffer.h"
#include "Allocation.h"
#include "MemoryStream.h"

using namespace axftest;

namespace {

// A drive whose longest record is `longest` bytes.
std::shared_ptr<qztest::FakeDrive> StubDrive(DWORD longest)
{
    auto drive = std::make_shared<qztest::FakeDrive>();
    drive->blockSize = longest;
    return drive;
}

// Stands in for a persisted settings node by keeping numbers and texts in two maps, which the
// tests can look into directly. A name counts as present when either map has it.
class MapNode : public CPersistanceEngine::CNode {
public:
    bool HasValue(const CString& name) const override { return m_numbers.count(name) || m_texts.count(name); }
    CStatus WriteText(CSystem*, const CString& name, const char16_t* value) override
    {
        m_texts[name] = value;
        return CStatus();
    }
    CStatus WriteText(CSystem*, const CString& name, const CString& value) override
    {
        m_texts[name] = value;
        return CStatus();
    }
    CStatus WriteDword(const CString& name, DWORD value) override
    {
        m_numbers[name] = value;
        return CStatus();
    }
    CStatus ReadText(CSystem*, const CString& name, CString& value) override
    {
        value = m_texts[name];
        return CStatus();
    }
    CStatus ReadDword(const CString& name, DWORD& value) override
    {
        // A missing number is an operating system error and not a zero, so Load() can tell an
        // absent value from a stored 0.
        auto it = m_numbers.find(name);
        if (it == m_numbers.end())
            return CErrorNumber::OsError(CSourceSite{"Test", 1}, ERROR_FILE_NOT_FOUND);
        value = it->second;
        return CStatus();
    }
    std::map<CString, DWORD> m_numbers;
    std::map<CString, CString> m_texts;
};

class AXFFileSystem : public ::testing::Test {
protected:
    // Declared first because both file systems are given its address: members are built in this
    // order and destroyed in reverse.
    CSystem m_system;
    CISO12034FileSystem m_axf{&m_system};
    CPreAXFFileSystem m_pre{&m_system};
};

TEST_F(AXFFileSystem, MakesItsOperationWithoutThrowing)
{
    {
        qzfs::CFailingAllocations fail(1);  // the frame reader
        // An allocation failure must come back as a null operation and not as an exception. The
        // braces end the failing state before the next operation is made.
        EXPECT_EQ(m_axf.CreateOperation(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr), nullptr);
    }
    std::unique_ptr<CArchiveFileSystemOperation> pre(
        m_pre.CreateOperation(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr));
    ASSERT_NE(pre, nullptr);
    auto& op = static_cast<CAXFFileSystemOperation&>(*pre);
    // The base class pointer hides which layout was chosen; only the dynamic type of the container
    // shows that the pre-standard file system installed its own frame reader.
    EXPECT_NE(dynamic_cast<CPreAXFContainer*>(op.m_document.Container.get()), nullptr);
    EXPECT_EQ(m_pre.GetFormatName(), CString(u"PRE-AXF"));
    EXPECT_EQ(m_axf.GetFormatName(), CString(u"AXF"));
}

struct SpaceRow {
    DWORD opcode;
    ULONGLONG size;       // the size parameter (opcode 4) or byte count (opcode 20)
    ULONGLONG blocks;
    ULONGLONG bytes;
    bool flag;
};

TEST_F(AXFFileSystem, EstimatesSpaceInItsBlocks)
{
    m_axf.m_blockSize = 65536;
    // Opcode 4 rounds 100000 bytes up to 2 blocks and answers one more, 3, with the bytes counted
    // as whole blocks. Opcode 20 rounds the blocks up but keeps the exact bytes: 65537 needs 2
    // blocks. Opcode 16 answers zero whatever its size.
    const SpaceRow rows[] = {
        {0, 0, 0, 0, false},           {3, 0, 4, 65536 + 80, false}, {4, 100000, 3, 3 * 65536, true},
        {20, 0, 0, 0, false},          {20, 1, 1, 1, false},         {20, 65537, 2, 65537, false},
        {16, 5, 0, 0, false},
    };
    for (const SpaceRow& row : rows) {
        CArchiveFileSystemOperation op(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr);
        op.Opcode = row.opcode;
        op.Size = row.size;
        op.ByteCount = row.size;
        ULONGLONG blocks = 9, bytes = 9;
        // The outputs start out wrong, the flag as the opposite of what is expected, so a case
        // that forgets to set one of them fails.
        bool flag = !row.flag;
        ASSERT_TRUE(m_axf.GetOperationSpace(nullptr, &op, blocks, bytes, flag).IsSuccess()) << row.opcode;
        EXPECT_EQ(blocks, row.blocks) << row.opcode << " " << row.size;
        EXPECT_EQ(bytes, row.bytes) << row.opcode << " " << row.size;
        EXPECT_EQ(flag, row.flag) << row.opcode;
    }
    CArchiveFileSystemOperation other(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr);
    other.Opcode = 7;
    ULONGLONG blocks = 0, bytes = 0;
    bool flag = false;
    EXPECT_EQ(m_axf.GetOperationSpace(nullptr, &other, blocks, bytes, flag).GetInternalErrorCode(),
              qz::kCodeNotImplemented);
    // Before the block size is known nothing is divided by it.
    m_axf.m_blockSize = 0;
    // Opcode 20 with one byte would have to round up to blocks, which is the division that a zero
    // block size must prevent.
    other.Opcode = 20;
    other.ByteCount = 1;
    EXPECT_EQ(m_axf.GetOperationSpace(nullptr, &other, blocks, bytes, flag).GetInternalErrorCode(),
              qz::kCodeUnknownBlockSize);
}

TEST_F(AXFFileSystem, KeepsItsBlockSizeAndLastObjectIndex)
{
    m_axf.m_blockSize = 65536;
    m_axf.m_lastObjectIndex = 7;
    MapNode node;
    ASSERT_TRUE(m_axf.Save(&m_system, node).IsSuccess());
    EXPECT_EQ(node.m_numbers[u"BlockSize"], 65536u);
    EXPECT_EQ(node.m_numbers[u"LastObjectIndex"], 7u);
    // The other file system loads what this one saved. Its own fields were not set here, so the
    // values can only come from the node, and both classes must use the same names.
    ASSERT_TRUE(m_pre.Load(&m_system, node).IsSuccess());
    EXPECT_EQ(m_pre.m_blockSize, 65536u);
    EXPECT_EQ(m_pre.m_lastObjectIndex, 7u);
}

TEST_F(AXFFileSystem, TheWalkIsAtItsEndOnlyWithNothingLeftToHandOut)
{
    auto medium = CSet<CMedium, 1>::pointer(std::make_shared<CMedium>(StubDrive(65536)));
    // The end block gives the total: 20 * 65536 bytes, of which position 3 has done 3 * 65536.
    medium->SetEndBlock(20);
    CAXFGetOperationContext walk(65536, CSet<CVolume, 1>::pointer(), medium);
    walk.m_position = 3;
    EXPECT_EQ(walk.GetBytesDone(), 3u * 65536);
    EXPECT_EQ(walk.GetBytesTotal(), 20u * 65536);
    walk.m_lastBlock = 19;
    // Standing on the last block is enough for the end, provided that nothing found earlier is
    // still waiting.
    walk.m_position = 19;
    EXPECT_TRUE(walk.IsAtEnd());
    // A region that has been started but not yet handed out keeps the walk open; zero means that
    // there is none.
    walk.m_pendingRegionStart = 17;
    EXPECT_FALSE(walk.IsAtEnd());
    walk.m_pendingRegionStart = 0;
    // A collected fragment holds the end back in the same way, and it is what the remaining count
    // reports.
    walk.m_fragments.emplace(6, CAXFFragment(u"a", 1, 6, 0, 0));
    EXPECT_FALSE(walk.IsAtEnd());
    EXPECT_EQ(walk.GetRemainingItemCount(), 1u);
}

TEST_F(AXFFileSystem, ARestoreTargetThatCannotOpenHearsItsFailure)
{
    std::unique_ptr<CArchiveFileSystemOperation> base(
        m_axf.CreateOperation(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr));
    auto& op = static_cast<CAXFFileSystemOperation&>(*base);
    op.SendResult = true;
    pallocktest::TempDir folder;
    // The parent step in the name would lead out of the folder, so no file gets opened. The object
    // is counted by references, hence the plain new here and Release() at the end.
    auto* target = new CUserFragment(folder.Path(), u"0/../outside");  // refused by Open
    CBlockBuffer buffer(&m_system, 65536, 0, 65536, nullptr);
    const CStatus status = BindRestoreTarget(op, *target, buffer, 10, 0);
    EXPECT_TRUE(status.IsFailure());
    // Although opening failed, the target has been started, so whoever waits for it gets an
    // answer. Neither the operation nor the buffer may keep hold of it.
    EXPECT_TRUE(target->IsStarted());
    EXPECT_FALSE(op.m_restoreTarget);
    EXPECT_EQ(buffer.GetFragmentFile(), nullptr);
    // Finishing with success later does not cover up the first failure.
    EXPECT_TRUE(target->Finish(CStatus()).IsFailure());
    target->Release();
}

// The frame reader on a medium

TEST(AXFContainerOnAMedium, RefusesABlockSizeOverTheLongestRecord)
{
    CMedium medium(StubDrive(1024));
    // A block is one record on the medium. 1024 just fits the drive's longest record and is
    // accepted; 2048 could never be read in one piece.
    for (ULONGLONG blockSize : {1024ULL, 2048ULL}) {
        Container c;
        c.label = "AXF_OBJECT_FILE_PAYLOAD_START";
        c.blockSize = blockSize;
        CAXFDocumentHandler document(std::make_unique<CISO12034BinaryStructureContainer>());
        const CStatus status = axf::ReadStructure(document, Blocks(Frame(c), blockSize), 4, &medium);
        EXPECT_EQ(status.GetInternalErrorCode(), blockSize == 1024 ? 0u : axf::kCodeBadBlockSize);
    }
}

TEST(AXFContainerOnAMedium, APaddingReadWithoutBytesEndsTheFooter)
{
    Container c;
    c.label = "AXF_OBJECT_FOOTER";
    c.blockSize = 65536;
    Bytes framed = Frame(c);
    framed.resize(200);  // the header and a little of the padding
    CISO12034BinaryStructureContainer container;
    container.Reset(4);
    MemoryStream stream(framed, true);
    ASSERT_TRUE(container.ReadHeader(&stream).IsSuccess());
    // The stream runs dry inside the padding. A loop that only waited for the padding to be used
    // up would not end, so a read that brings no bytes has to be a failure.
    EXPECT_TRUE(container.ReadFooter(&stream).IsFailure());
}

TEST(AXFContainerOnAMedium, ALabelThatFillsItsFieldEndsThere)
{
    Bytes bytes(36, 'A');
    // The byte after the 32-byte field is not zero and not an A, so a label read past its field
    // would be longer and would show it.
    bytes[32] = 1;
    CISO12034BinaryStructureContainer container;
    container.Reset(4);
    MemoryStream stream(bytes, true);
    // The status does not matter here: the label has to be kept whether or not the header is
    // accepted.
    container.ReadHeader(&stream).NotPropagated();
    EXPECT_EQ(container.GetLabel(), CString(std::u16string(32, u'A')));
}

TEST(AXFContainerOnAMedium, AReadThatEndsInsideACompressedPayloadLeavesNoStream)
{
    Container c;
    c.label = "AXF_OBJECT_HEADER";
    c.encodings = "application/zlib";
    // The XML breaks off inside a tag, so the read fails while an inflate stream is in use.
    c.payload = Compress(ToBytes("<ObjectHeader><FileTree><Bad"), Encoding::Zlib);
    auto document = std::make_unique<CAXFDocumentHandler>(std::make_unique<CISO12034BinaryStructureContainer>());
    EXPECT_TRUE(axf::ReadStructure(*document, {Frame(c)}, 4).IsFailure());
    // The next structure starts afresh; the sanitizer build sees any stream left.
    c.payload = Compress(ToBytes("<ObjectHeader/>"), Encoding::Zlib);
    EXPECT_TRUE(axf::ReadStructure(*document, {Frame(c)}, 4).IsSuccess());
    // Failing once more as the last step lets the document be destroyed right after a broken read,
    // the other moment at which a stream could be left behind.
    c.payload = Compress(ToBytes("<ObjectHeader><Bad"), Encoding::Zlib);
    EXPECT_TRUE(axf::ReadStructure(*document, {Frame(c)}, 4).IsFailure());
}

}  // namespace
