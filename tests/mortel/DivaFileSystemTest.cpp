// The DIVA file system's own slots: the space an operation takes, and what every
// computation by the block size does while the block size is not known yet.

#include <gtest/gtest.h>

#include "DivaRig.h"

namespace {

using divatest::Rig;

TEST(DivaFileSystem, OperationSpace)
{
    struct Case {
        DWORD opcode;
        ULONGLONG size;
        DWORD code;
        ULONGLONG blocks;
        ULONGLONG bytes;
    };
    const Case cases[] = {
        {4, 0, 0, 4, 0},                   // metadata block, filemark and two filemarks
        {4, 0x80001, 0, 6, 0x80001},       // and two data blocks
        {4, 0x80000, 0, 5, 0x80000},
        {3, 99, 0, 2, 0},
        {0, 99, 0, 0, 0},
        {16, 99, 0, 0, 0},
        {20, 99, 0, 0, 0},
        {2, 99, qz::kCodeNotImplemented, 77, 77},  // the outs are not written
        {7, 99, qz::kCodeNotImplemented, 77, 77},
    };
    CSystem system;
    CDivaFileSystem fileSystem(&system);
    fileSystem.m_blockSize = diva::kDataBlockSize;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << c.opcode << " size " << c.size);
        CDivaFileSystemOperation op(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr);
        op.Opcode = c.opcode;
        op.Size = c.size;
        ULONGLONG blocks = 77, bytes = 77;
        bool flag = true;
        EXPECT_EQ(CodeOf(fileSystem.GetOperationSpace(nullptr, &op, blocks, bytes, flag)), c.code);
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(bytes, c.bytes);
        if (c.code == 0) {
            EXPECT_FALSE(flag);
        }
    }
}

// Before a recognition or a Load the block size is 0: nothing divides by it.
TEST(DivaFileSystem, NothingRunsWhileTheBlockSizeIsUnknown)
{
    Rig rig(divatape::FixtureTape());
    ASSERT_EQ(rig.fileSystem->m_blockSize, 0u);

    CDivaFileSystemOperation space(CPriority(), CResourceAffinity(), CSet<CVolume, 1>::pointer(), nullptr);
    space.Opcode = 4;
    space.Size = 10;
    ULONGLONG blocks = 0, bytes = 0;
    bool flag = false;
    EXPECT_EQ(CodeOf(rig.fileSystem->GetOperationSpace(nullptr, &space, blocks, bytes, flag)),
              qz::kCodeUnexpectedState);

    CUserFragment fragment(std::string(), CFileName(u"0/clip"));
    fragment.m_fileSize = 10;
    const ULONGLONG third[3] = {0, 0, 2};
    rig.Medium().SetEndBlock(1000);
    EXPECT_FALSE(rig.fileSystem->CheckFragmentFits(&rig.Medium(), &fragment, third));

    EXPECT_EQ(CodeOf(rig.AnalyseStep()), qz::kCodeUnexpectedState);
    std::vector<BYTE> bytesRead;
    EXPECT_EQ(CodeOf(rig.ReadPart(u"0/notes.txt", 12, 10, 0, 10, bytesRead)), qz::kCodeUnexpectedState);
    EXPECT_EQ(CodeOf(rig.Restore(u"0/notes.txt", 12, 10)), qz::kCodeUnexpectedState);
    EXPECT_TRUE(rig.drive->Steps().empty()) << "a step was started";
}

}  // namespace
