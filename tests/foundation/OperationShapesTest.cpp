// The operation, walk-context and fragment shapes that every plug-in fills.
#include "FoundationHarness.h"

using namespace fdn;

namespace {

// The context is made after the end block is set, so its block total of 500 comes from the medium.
// Walk position and reported progress are separate counters, and only the position, compared with
// the end block, decides whether the walk is over.
TEST(WalkContext, PositionProgressAndTheMediumsEnd)
{
    Rig rig(Plugin::Brellin);
    rig.Medium().SetEndBlock(500);
    std::unique_ptr<CGetOperationContext> made(
        rig.fileSystem->CreateGetOperationContext(rig.volume, rig.volume->GetReplica(0)));
    auto& context = static_cast<TestContext&>(*made);

    EXPECT_EQ(context.GetTransferSize(), 0x100000u);
    EXPECT_EQ(context.GetBlocksTotal(), 500u);
    EXPECT_EQ(context.m_position, 0u);
    EXPECT_EQ(context.GetBlocksDone(), 0u);
    context.SetBlocksDone(123);
    EXPECT_EQ(context.GetBlocksDone(), 123u);
    EXPECT_EQ(context.m_position, 0u);  // progress is not the walk position

    // The end block itself counts as past the end: with an end of 500, block 499 is the last one
    // before the walk stops.
    const std::pair<ULONGLONG, bool> cases[] = {{0, false}, {499, false}, {500, true}, {501, true}};
    for (const auto& [position, atEnd] : cases) {
        context.m_position = position;
        EXPECT_EQ(context.IsAtEnd(), atEnd) << position;
    }
    // The end block is read when asked: a later last-block step moves it.
    rig.Medium().SetEndBlock(1000);
    EXPECT_FALSE(context.IsAtEnd());
    EXPECT_EQ(context.GetRemainingItemCount(), 0u);
}

TEST(Fragment, ArchiveNameExtentAndTimes)
{
    using Role = CForeignFragment::TimeRole;
    const ULONGLONG time = 133444736000000000ull;
    // Same time, two roles: the role picks which of the two getters returns it, and the other one
    // answers 0.
    const CForeignFragment modified(u"dir/file.mxf", 5000, 42, time, Role::ModificationTime);
    const CForeignFragment stamped(u"", 0, 7, time, Role::TimeStamp);

    EXPECT_EQ(modified.m_keyA, 0u);
    EXPECT_EQ(modified.m_keyB, 0xFFFFFFFFu);
    EXPECT_EQ(modified.m_keyC, 0xFFFFFFFFu);
    EXPECT_EQ(Str(modified.MakeArchiveFileName()), u"0/dir/file.mxf");
    EXPECT_EQ(Str(stamped.MakeArchiveFileName()), u"0/");
    EXPECT_EQ(modified.GetStartBlock(), 42u);
    EXPECT_EQ(modified.GetDataSize(), 5000u);
    EXPECT_EQ(modified.GetModificationTime(), time);
    EXPECT_EQ(modified.GetTimeStamp(), 0u);
    EXPECT_EQ(stamped.GetModificationTime(), 0u);
    EXPECT_EQ(stamped.GetTimeStamp(), time);
    EXPECT_FALSE(modified.GetReserved6());
    EXPECT_EQ(modified.GetReserved7(), 0u);

    // Every output starts at 9, so a 0 found afterwards was really written by GetExtent.
    ULONGLONG offset = 9, size = 9, start = 9, last = 9;
    DWORD count = 9;
    EXPECT_TRUE(modified.GetExtent(3, offset, size, count, start, last));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(start, 42u);
    EXPECT_EQ(last, 0u);
}

// A kept failure is dropped with the operation and never raised again.
TEST(Operation, DeletingItDropsAKeptFailure)
{
    Rig rig(Plugin::Pallock);
    // This second holder shares the error object with the operation's status, which keeps it
    // readable after the operation is gone. The flag is then checked on that same object.
    const CStatus kept = Fail(0xC0001394);
    {
        auto op = rig.NewOperation(2);
        op->m_stepStatus = kept;
    }
    ASSERT_NE(kept.GetError(), nullptr);
    EXPECT_TRUE(kept.GetError()->notPropagated);
}

}  // namespace
