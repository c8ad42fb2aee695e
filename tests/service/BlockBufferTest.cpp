/*
 * Checks how CBlockBuffer spreads the bytes of a read over its memory regions, or passes them on
 * to a single destination. A typical test appends regions or a destination, calls BeginRead with a
 * file offset, pushes patterned bytes through Deliver, and compares the memory or the recorded
 * writes with the pattern. Guard bytes behind caller memory reveal a write past the end of a
 * region. The destination tests use recording classes in place of real streams and files, and the
 * last two tests count destructor calls to check who still holds a reference to a restore target.
 */
#include "qzservice/BlockBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "qzservice/Operation.h"

namespace {

// The values repeat every 251 bytes, and 251 does not divide 512, so data that lands a whole
// record too early or too late does not match: bytes 512 apart differ by 70 modulo 251. Seeds 3
// and 9 differ at every position, so leftovers of one read cannot pass for the next.
std::vector<BYTE> Pattern(std::size_t count, BYTE seed = 1)
{
    std::vector<BYTE> data(count);
    for (std::size_t i = 0; i < count; ++i)
        data[i] = static_cast<BYTE>((i * 7 + seed) % 251);
    return data;
}

// Hands the bytes to the buffer in pieces of the given size, as a drive does.
void DeliverInPieces(CBlockBuffer& buffer, const std::vector<BYTE>& data, std::size_t piece)
{
    // The piece size must be above zero or the loop never advances. The last piece takes what is
    // left: 1536 bytes in pieces of 100 make fifteen full pieces and one of 36.
    for (std::size_t at = 0; at < data.size(); at += piece) {
        const std::size_t n = std::min(piece, data.size() - at);
        // A failed ASSERT returns from this helper alone; the calling test carries on with a
        // partly delivered read.
        ASSERT_TRUE(buffer.Deliver(data.data() + at, n).IsSuccess());
    }
}

// The pattern can contain this value too, but two neighbouring pattern bytes always differ, so an
// overrun of two or more bytes cannot look like an untouched guard.
constexpr BYTE kGuard = 0xEE;
constexpr std::size_t kGuardBytes = 64;

// The expected values follow one rule: a region that another follows is rounded up to whole
// records, and the last one keeps its own length. Regions of 600 and 512 with 512-byte records
// start at 0 and 1024 and count 1024 + 512 = 1536 bytes.
struct LayoutCase {
    const char* what;
    DWORD recordLength;
    std::vector<DWORD> regions;        // the bytes of each caller-memory region
    std::size_t delivered;             // bytes the read brings
    std::size_t piece;                 // bytes per delivery call
    std::vector<std::size_t> starts;   // where each region's bytes start in the read
    // Can exceed the region's own length when another region follows (1024 for 600), and falls
    // short of it when the read ends early (188 of 512).
    std::vector<std::size_t> filled;   // how many bytes land in each region
    // Depends on the regions and not on the bytes delivered: three regions of 100 count 512 + 512
    // + 100 = 1124, and the rest of a 1536-byte read is dropped.
    ULONGLONG byteCount;
};

TEST(BlockBuffer, MemoryRegionsLieOnWholeRecords)
{
    // In the record length 1 case a delivery crosses a region boundary: the first piece of 7 gives
    // 3 bytes to the first region and 4 to the second, the next piece supplies the fifth, and the
    // remaining 12 of the 20 bytes go nowhere.
    const LayoutCase cases[] = {
        {"pax data and a header block", 512, {600, 512}, 1536, 100, {0, 1024}, {1024, 512}, 1536},
        {"one header block of a 10240-byte tape block", 512, {512}, 10240, 10240, {0}, {512}, 512},
        {"three short regions", 512, {100, 100, 100}, 1536, 512, {0, 512, 1024}, {512, 512, 100}, 1124},
        {"a short last region takes its own bytes", 512, {600}, 1024, 1024, {0}, {600}, 600},
        {"record length 0: no rounding", 0, {3, 5}, 8, 1, {0, 3}, {3, 5}, 8},
        {"record length 1: no rounding", 1, {3, 5}, 20, 7, {0, 3}, {3, 5}, 8},
        {"a read shorter than the regions", 512, {512, 512}, 700, 300, {0, 512}, {512, 188}, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CBlockBuffer buffer(nullptr, c.recordLength, 0, 0, nullptr);
        // The buffer gets raw pointers into these vectors, so they must not be resized between
        // Append and the checks.
        std::vector<std::vector<BYTE>> memory;
        for (std::size_t i = 0; i < c.regions.size(); ++i)
            memory.emplace_back(std::max<std::size_t>(c.filled[i], c.regions[i]) + kGuardBytes, kGuard);
        // The capacity passed leaves out the guard bytes, so the buffer is never told that they
        // exist.
        for (std::size_t i = 0; i < c.regions.size(); ++i)
            ASSERT_TRUE(buffer.Append(memory[i].data(), c.regions[i], nullptr, memory[i].size() - kGuardBytes)
                            .IsSuccess());

        ULONGLONG count = 0;
        ASSERT_TRUE(buffer.GetByteCount(count).IsSuccess());
        EXPECT_EQ(count, c.byteCount);
        EXPECT_FALSE(buffer.HasDestination());

        const auto data = Pattern(c.delivered);
        buffer.BeginRead(0);
        DeliverInPieces(buffer, data, c.piece);
        for (std::size_t i = 0; i < c.regions.size(); ++i) {
            SCOPED_TRACE(i);
            const auto first = data.begin() + static_cast<std::ptrdiff_t>(c.starts[i]);
            EXPECT_TRUE(std::equal(first, first + static_cast<std::ptrdiff_t>(c.filled[i]), memory[i].begin()));
            // Starts at the filled count rather than the region's length, so a short read must
            // also leave the unused tail of the region alone.
            EXPECT_TRUE(std::all_of(memory[i].begin() + static_cast<std::ptrdiff_t>(c.filled[i]), memory[i].end(),
                                    [](BYTE b) { return b == kGuard; }));
        }
    }
}

// A region that another follows takes its whole records: its memory must hold them,
// or the read would write past it.
TEST(BlockBuffer, RefusesARegionAfterOneThatCannotHoldItsRecords)
{
    struct Case {
        const char* what;
        DWORD bytes;
        ULONGLONG capacity;  // 0: the three-argument form
        bool appended;       // the first region is taken
        bool followed;       // a second region may follow it
    };
    // 600 bytes round up to 1024, so a capacity of 1024 is enough and 1023 is not. Lengths 512 and
    // 0 are already multiples of the record length and need no spare room. A capacity below the
    // byte count is refused at once, without waiting for a second region.
    const Case cases[] = {
        {"pax data in a buffer of whole records", 600, 1024, true, true},
        {"pax data without its rounding", 600, 0, true, false},
        {"capacity one byte short of the records", 600, 1023, true, false},
        {"a whole record needs no more", 512, 0, true, true},
        {"an empty region", 0, 0, true, true},
        {"capacity below the bytes", 600, 599, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CBlockBuffer buffer(nullptr, 512, 0, 0, nullptr);
        std::vector<BYTE> first(std::max<ULONGLONG>(c.capacity, c.bytes) + kGuardBytes, kGuard);
        const CStatus appended = c.capacity ? buffer.Append(first.data(), c.bytes, nullptr, c.capacity)
                                            : buffer.Append(first.data(), c.bytes, nullptr);
        ASSERT_EQ(appended.IsSuccess(), c.appended);
        if (!c.appended)
            continue;
        BYTE header[512];
        // The refusal comes here and not at the first append, because a last region takes just its
        // own bytes; it needs room for whole records once another follows.
        const CStatus second = buffer.Append(header, sizeof header, nullptr);
        EXPECT_EQ(second.IsSuccess(), c.followed);
        // Owned memory obeys the same rule as caller memory. In the accepted cases this adds a
        // third region.
        EXPECT_EQ(buffer.AppendMemory(512, nullptr).IsSuccess(), c.followed);
        if (c.followed)
            continue;
        // A status without an error object counts as 0, so the comparison fails instead of
        // dereferencing null.
        EXPECT_EQ(second.GetError() ? second.GetError()->osError : 0u, DWORD{ERROR_INSUFFICIENT_BUFFER});
        // The buffer is as it was: a read fills the one region and nothing past it.
        ULONGLONG count = 0;
        ASSERT_TRUE(buffer.GetByteCount(count).IsSuccess());
        EXPECT_EQ(count, c.bytes);
        buffer.BeginRead(0);
        DeliverInPieces(buffer, Pattern(2048), 512);
        EXPECT_TRUE(std::all_of(first.begin() + c.bytes, first.end(), [](BYTE b) { return b == kGuard; }));
    }
}

// The resynchronising scan's walk: data at a byte offset, one region's bytes at most,
// released before the next piece.
TEST(BlockBuffer, DataAtAnOffsetComesRegionByRegion)
{
    // The regions cover offsets 0 to 1023, 1024 to 1535 and 1536 to 6535, since the 600 bytes in
    // front are rounded up to 1024.
    CBlockBuffer buffer(nullptr, 512, 0, 0, nullptr);
    BYTE header[512] = {};
    std::vector<BYTE> pax(1024);
    ASSERT_TRUE(buffer.Append(pax.data(), 600, nullptr, pax.size()).IsSuccess());
    ASSERT_TRUE(buffer.Append(header, sizeof header, nullptr).IsSuccess());
    ASSERT_TRUE(buffer.AppendMemory(5000, nullptr).IsSuccess());
    ULONGLONG total = 0;
    ASSERT_TRUE(buffer.GetByteCount(total).IsSuccess());
    ASSERT_EQ(total, 1024u + 512u + 5000u);
    // The read brings 100 bytes more than the regions count, so the later failure at offset total
    // comes from the byte count and not from a lack of delivered data.
    const auto data = Pattern(static_cast<std::size_t>(total) + 100, 5);
    buffer.BeginRead(0);
    DeliverInPieces(buffer, data, 10240);

    struct Piece {
        ULONGLONG offset;
        DWORD length;
    };
    // The first limit leaves the region ends as the only bound. With 700 both bounds matter: at
    // offset 700 the first region has just 324 bytes left.
    for (const DWORD most : {0xFFFFFFFFu, 700u, 512u}) {
        SCOPED_TRACE(most);
        std::vector<BYTE> walked;
        std::vector<Piece> pieces;
        // The offset advances by the length returned, so the assertion that it is above zero also
        // keeps the loop from running forever.
        for (ULONGLONG offset = 0; offset < total;) {
            BYTE* piece = nullptr;
            DWORD length = 0;
            ASSERT_TRUE(buffer.GetData(CDeviceConnection::AnyNUMANode, offset, false, most, piece, length).IsSuccess());
            ASSERT_GT(length, 0u);
            ASSERT_LE(length, most);
            walked.insert(walked.end(), piece, piece + length);
            pieces.push_back({offset, length});
            EXPECT_TRUE(buffer.ReleaseData(offset, length).IsSuccess());
            offset += length;
        }
        EXPECT_TRUE(std::equal(walked.begin(), walked.end(), data.begin())) << "the read's bytes, in order";
        EXPECT_EQ(walked.size(), total);
        if (most == 0xFFFFFFFFu) {
            // One piece per region: the pax region's whole records, the header, the window.
            ASSERT_EQ(pieces.size(), 3u);
            EXPECT_EQ(pieces[0].length, 1024u);
            EXPECT_EQ(pieces[1].offset, 1024u);
            EXPECT_EQ(pieces[2].length, 5000u);
        }
    }
    // Within a region, at an odd offset.
    BYTE* piece = nullptr;
    DWORD length = 0;
    // Offset 6535 is the last counted byte, so a request for up to 100 bytes yields one.
    ASSERT_TRUE(buffer.GetData(CDeviceConnection::AnyNUMANode, 1536 + 4999, false, 100, piece, length).IsSuccess());
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(*piece, data[1536 + 4999]);

    // The end itself is out of range for GetData. The outputs still hold the previous piece, so
    // the next two checks show that a failure resets them.
    EXPECT_TRUE(buffer.GetData(CDeviceConnection::AnyNUMANode, total, false, 100, piece, length).IsFailure());
    EXPECT_EQ(piece, nullptr);
    EXPECT_EQ(length, 0u);
    // Releasing 11 bytes from 10 before the end goes one byte too far, while an empty release
    // exactly at the end is accepted.
    EXPECT_TRUE(buffer.ReleaseData(total - 10, 11).IsFailure());
    EXPECT_TRUE(buffer.ReleaseData(total, 0).IsSuccess());

    // The older form still answers the window; a cleared buffer holds nothing.
    ASSERT_TRUE(buffer.GetData(piece, length).IsSuccess());
    EXPECT_EQ(length, 5000u);
    buffer.Clear();
    EXPECT_TRUE(buffer.GetData(CDeviceConnection::AnyNUMANode, 0, false, 100, piece, length).IsFailure());
}

TEST(BlockBuffer, OwnedMemoryIsTheDataAndEachReadStartsAtItsBeginning)
{
    CBlockBuffer buffer(nullptr, 512, 0, 0, nullptr);
    BYTE header[512] = {};
    ASSERT_TRUE(buffer.Append(header, sizeof header, nullptr).IsSuccess());
    ASSERT_TRUE(buffer.AppendMemory(601, nullptr).IsSuccess());

    BYTE* data = nullptr;
    DWORD length = 0;
    ASSERT_TRUE(buffer.GetData(data, length).IsSuccess());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 601u);
    // Looks beyond the reported 601 bytes on purpose: the memory behind them is allocated up to
    // the record boundary at 1024.
    EXPECT_TRUE(std::all_of(data, data + 1024, [](BYTE b) { return b == 0; }));  // whole records, zeroed

    // The read is rounded to whole records, so the owned region takes 1024 bytes.
    const auto first = Pattern(512 + 1024, 3);
    buffer.BeginRead(0);
    DeliverInPieces(buffer, first, 512);
    EXPECT_TRUE(std::equal(first.begin() + 512, first.begin() + 512 + 601, data));

    // A second read into the same buffer lands at the start again.
    const auto second = Pattern(512 + 1024, 9);
    // Both regions are full from the first read; BeginRead moves the delivery position back to the
    // header without a new Append, and the data pointer obtained earlier stays valid.
    buffer.BeginRead(0);
    DeliverInPieces(buffer, second, 1536);
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + 512, header));
    EXPECT_TRUE(std::equal(second.begin() + 512, second.begin() + 512 + 601, data));

    ULONGLONG count = 0;
    ASSERT_TRUE(buffer.GetByteCount(count).IsSuccess());
    EXPECT_EQ(count, 512u + 601u);
}

TEST(BlockBuffer, DataWithoutOwnedMemoryIsTheLastCallerRegion)
{
    CBlockBuffer buffer(nullptr, 4096, 0, 4096, nullptr);
    BYTE* data = nullptr;
    DWORD length = 0;
    // With no region appended there is nothing to return, so the call fails rather than succeeding
    // with a length of zero.
    EXPECT_TRUE(buffer.GetData(data, length).IsFailure());

    std::vector<BYTE> block(4096);
    ASSERT_TRUE(buffer.Append(block.data(), 4096, nullptr).IsSuccess());
    ASSERT_TRUE(buffer.GetData(data, length).IsSuccess());
    EXPECT_EQ(data, block.data());
    EXPECT_EQ(length, 4096u);

    buffer.Clear();
    // Starts at 1 so that the check proves GetByteCount stored a zero.
    ULONGLONG count = 1;
    ASSERT_TRUE(buffer.GetByteCount(count).IsSuccess());
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(buffer.GetData(data, length).IsFailure());
}

// A stream that records where its bytes were written.
class RecordingStream : public CStream {
public:
    explicit RecordingStream(ULONGLONG wantedEnd) : m_wantedEnd(wantedEnd) {}
    CStatus WriteAt(ULONGLONG fileOffset, const BYTE* data, std::size_t count) override
    {
        // Keeps every write apart with its own copy of the bytes, so a test can check where each
        // began and how long it was.
        pieces.emplace_back(fileOffset, std::vector<BYTE>(data, data + count));
        return CStatus();
    }
    ULONGLONG GetWantedEnd() const override { return m_wantedEnd; }

    std::vector<std::pair<ULONGLONG, std::vector<BYTE>>> pieces;

private:
    ULONGLONG m_wantedEnd;
};

// A restore target that records its writes and counts its destruction.
class RecordingTarget : public CFragmentFile {
public:
    explicit RecordingTarget(int* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~RecordingTarget() override
    {
        // Tests that do not follow the target's lifetime pass no counter.
        if (m_destroyed)
            ++*m_destroyed;
    }
    void Open(CStatus&, bool, DWORD, DWORD) override {}
    void SetSize(CStatus&, ULONGLONG bytes) override { size = bytes; }
    void SetModificationTime(CStatus&, ULONGLONG) override {}
    void ReportStatus(CStatus&, DWORD, DWORD, void*, void*, bool) override {}
    CStatus WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count) override
    {
        offsets.push_back(offset);
        bytes.insert(bytes.end(), data, data + count);
        return CStatus();
    }
    ULONGLONG GetExpectedSize() const override { return size; }

    ULONGLONG size = 0;
    std::vector<ULONGLONG> offsets;
    std::vector<BYTE> bytes;

private:
    int* m_destroyed;
};

TEST(BlockBuffer, DestinationGetsTheBytesAtConsecutiveFileOffsets)
{
    RecordingStream stream(5000);
    CBlockBuffer buffer(nullptr, 512, 0, 0, nullptr);
    ASSERT_TRUE(buffer.Append(&stream).IsSuccess());
    EXPECT_TRUE(buffer.HasDestination());
    EXPECT_EQ(buffer.GetStream(), &stream);
    // The wanted amount is the end minus the offset, 5000 - 1000, and stays at 0 from the end
    // onwards instead of wrapping round as an unsigned difference would.
    EXPECT_EQ(buffer.DestinationWants(1000), 4000u);
    EXPECT_EQ(buffer.DestinationWants(5000), 0u);
    EXPECT_EQ(buffer.DestinationWants(6000), 0u);

    buffer.BeginRead(1000);
    const auto data = Pattern(1300);
    DeliverInPieces(buffer, data, 512);
    // 1300 bytes in pieces of 512 make writes of 512, 512 and 276, each starting where the one
    // before ended, counted from the offset given to BeginRead.
    ASSERT_EQ(stream.pieces.size(), 3u);
    EXPECT_EQ(stream.pieces[0].first, 1000u);
    EXPECT_EQ(stream.pieces[1].first, 1512u);
    EXPECT_EQ(stream.pieces[2].first, 2024u);
    EXPECT_EQ(stream.pieces[2].second.size(), 276u);

    // A target wants what its size call gave it.
    RecordingTarget* target = new RecordingTarget;
    CBlockBuffer toTarget(nullptr, 512, 0, 0, nullptr);
    ASSERT_TRUE(toTarget.Append(target, nullptr, false).IsSuccess());
    target->Release();  // the buffer's reference is the only one left
    EXPECT_EQ(toTarget.DestinationWants(0), 0u);
    target->size = 3000;
    EXPECT_EQ(toTarget.DestinationWants(1000), 2000u);
    toTarget.BeginRead(2048);
    DeliverInPieces(toTarget, data, 1000);
    // Delivery is not cut at the wanted size: the target expects 3000 bytes, yet the 1300 bytes
    // from offset 2048 are all written, up to 3348.
    EXPECT_EQ(target->offsets, (std::vector<ULONGLONG>{2048, 3048}));
    EXPECT_EQ(target->bytes, data);
}

TEST(BlockBuffer, BufferHoldsOneDestinationAndNoMemoryBesideIt)
{
    int destroyed = 0;
    auto* target = new RecordingTarget(&destroyed);
    RecordingStream stream(10);
    {
        CBlockBuffer buffer(nullptr, 512, 0, 0, nullptr);
        // The target now has two references, the test's own from new and the buffer's. The refused
        // appends below must leave that count alone.
        ASSERT_TRUE(buffer.Append(target, nullptr, false).IsSuccess());
        EXPECT_TRUE(buffer.Append(target, nullptr, false).IsFailure());
        EXPECT_TRUE(buffer.Append(&stream).IsFailure());
        EXPECT_TRUE(buffer.AppendMemory(512, nullptr).IsFailure());
        EXPECT_EQ(buffer.GetFragmentFile(), target);

        CBlockBuffer withMemory(nullptr, 512, 0, 0, nullptr);
        ASSERT_TRUE(withMemory.AppendMemory(512, nullptr).IsSuccess());
        EXPECT_TRUE(withMemory.Append(target, nullptr, false).IsFailure());
        EXPECT_TRUE(withMemory.Append(static_cast<CFragmentFile*>(nullptr), nullptr, false).IsFailure());
    }
    // Only the successful append took a reference: the caller's is the last one.
    EXPECT_EQ(destroyed, 0);
    // Had a refused append kept a reference, this call would not destroy the target; had one
    // dropped a reference, the target would have gone before it.
    target->Release();
    EXPECT_EQ(destroyed, 1);
}

// A restore target as the service makes it, counting its destruction.
class CountedFragment : public CUserFragment {
public:
    // No test here opens this target or delivers data to it; just its lifetime matters.
    explicit CountedFragment(int& destroyed) : CUserFragment("/nonexistent", u"0/file"), m_destroyed(destroyed) {}
    ~CountedFragment() override { ++m_destroyed; }

private:
    int& m_destroyed;
};

TEST(BlockBuffer, TargetHeldByOperationAndBufferIsReleasedOnceByEach)
{
    struct Step {
        const char* what;
        bool operationDropsTargetFirst;  // the reader clears the parameter once the buffer holds it
        bool clearBufferFirst;
    };
    const Step cases[] = {
        {"parameter cleared, then operation destroyed", true, false},
        {"parameter kept until the operation is destroyed", false, false},
        {"buffer cleared, then operation destroyed", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives outside the inner scope because the fragment's destructor writes to it while the
        // operation is being torn down.
        int destroyed = 0;
        {
            CArchiveFileSystemOperation operation(CPriority(), CResourceAffinity(), {}, nullptr);
            // The operation takes over the reference from new, and the buffer adds its own in
            // Append. The operation also takes over the buffer, which the test never deletes
            // itself.
            operation.RestoreTarget = new CountedFragment(destroyed);
            auto* buffer = new CBlockBuffer(nullptr, 512, 0, 0, nullptr);
            operation.SetBlockBuffer(buffer);
            ASSERT_TRUE(buffer->Append(operation.RestoreTarget, nullptr, false).IsSuccess());
            if (c.operationDropsTargetFirst) {
                // Drops the operation's reference alone; the buffer must keep the target alive
                // until it is destroyed with the operation.
                operation.ReleaseRestoreTarget();
                EXPECT_EQ(destroyed, 0);
                EXPECT_NE(buffer->GetFragmentFile(), nullptr);
            }
            if (c.clearBufferFirst) {
                // The reverse order: the buffer forgets the target and drops its reference, and
                // the operation's RestoreTarget still keeps the object alive.
                buffer->Clear();
                EXPECT_EQ(destroyed, 0);
                EXPECT_EQ(buffer->GetFragmentFile(), nullptr);
            }
        }
        // Zero here would mean a reference was left over after both holders had gone.
        EXPECT_EQ(destroyed, 1);
    }
}

}  // namespace
