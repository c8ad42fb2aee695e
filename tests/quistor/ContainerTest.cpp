// The binary structure containers and the payload filter, over bytes in memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "AXFParser.h"
#include "AXFTapeWriter.h"
#include "MemoryStream.h"

using namespace axftest;

namespace {

// Checks how framed structures are taken apart: by the containers alone, by a document handler
// that drives a container, and by the content filter. The container tests describe a frame in a
// Container, let Frame() turn it into bytes, and either call ReadHeader() over a MemoryStream or
// pass records to axf::ReadStructure(). Reset() with a block position comes before ReadHeader(),
// because the pre-standard container picks its framing from that position. The filter tests set
// Remaining themselves, call StartInflate() first when the input is compressed, and then repeat
// Step(). Code() turns a status into the number that refusals are compared by, 0 meaning success.
DWORD Code(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

// The handler owns its container, so the choice between the pre-standard and the standard layout
// is fixed when the document is made. A test that needs both layouts has to make a new document
// for each.
std::unique_ptr<CAXFDocumentHandler> Document(bool preStandard = false)
{
    if (preStandard)
        return std::make_unique<CAXFDocumentHandler>(std::make_unique<CPreAXFContainer>());
    return std::make_unique<CAXFDocumentHandler>(std::make_unique<CISO12034BinaryStructureContainer>());
}

// The numbers of a row obey one sum: 696 fixed bytes of header and footer, plus n1, the length of
// encodings, payload and padding, equal blocks * blockSize. For the first row this is 696 + 0 + 16
// + 1000 + 63824 = 65536.
struct FramingRow {
    const char* label;
    ULONGLONG blockSize;
    std::size_t n1;
    std::string encodings;
    std::size_t payload;
    ULONGLONG padding;
    ULONGLONG blocks;
};

// Header, payload, padding and footer fill whole blocks, and a read takes them all,
// also when the payload leaves no padding and the footer alone fills the last block.
TEST(AXFContainer, PadsToWholeBlocksAndReadsThemAll)
{
    const FramingRow rows[] = {
        {"B 65536, N2 16, P 1000", 65536, 0, "x-encoding/plain", 1000, 63824, 1},
        {"B 65536, N2 16, P 64824", 65536, 0, "x-encoding/plain", 64824, 0, 1},
        {"B 512, P 100", 512, 0, "", 100, 228, 2},
        {"B 512, footer across the last two blocks", 512, 0, "", 328, 0, 2},
        {"B 1024, N1 10, N2 5", 1024, 10, "a,b,c", 0, 313, 1},
    };
    for (const FramingRow& row : rows) {
        SCOPED_TRACE(row.label);
        Container c;
        c.label = "AXF_OBJECT_FILE_PAYLOAD_START";
        c.blockSize = row.blockSize;
        // n1 is only a length; the filler byte is nonzero, so an extension read from the wrong
        // offset would not compare equal below.
        c.extension = Bytes(row.n1, 0xA5);
        c.encodings = row.encodings;
        c.payload = Pattern(row.payload, 9);
        const Bytes framed = Frame(c);
        EXPECT_EQ(framed.size(), row.blocks * row.blockSize);

        CISO12034BinaryStructureContainer container;
        // The header is read from a plain stream here, which lets the computed padding be checked
        // apart from any record handling.
        container.Reset(4);
        MemoryStream stream(framed);
        ASSERT_TRUE(container.ReadHeader(&stream).IsSuccess());
        EXPECT_EQ(container.GetPaddingLength(), row.padding);
        EXPECT_EQ(container.GetPayloadLength(), row.payload);
        EXPECT_EQ(container.GetExtension(), c.extension);

        auto document = Document();
        Bytes next(row.blockSize, 0);
        std::vector<Bytes> records = Blocks(framed, row.blockSize);
        // One record more than the structure fills is on offer. GetBlocksRead() must still equal
        // row.blocks, so a reader that ran on into the following block would be noticed.
        records.push_back(next);
        ASSERT_TRUE(axf::ReadStructure(*document, records, 4).IsSuccess());
        EXPECT_EQ(document->GetBlocksRead(), row.blocks);
        // The label starts a file payload, whose bytes are data and not XML, so the document ends
        // up with no handler even though it has read the whole structure.
        EXPECT_TRUE(document->IsEmpty());
    }
}

TEST(AXFContainer, RefusesSizesItCannotHold)
{
    Container c;
    c.label = "AXF_OBJECT_FOOTER";
    c.blockSize = 0;
    auto document = Document();
    // A block size of zero has to be refused before the padding is computed, as that takes a
    // remainder by the block size.
    EXPECT_EQ(Code(axf::ReadStructure(*document, {Frame(c)}, 4)), axf::kCodeBadBlockSize);

    // A payload longer than one structure's XML may be is not read through.
    c.blockSize = 65536;
    // Only the declared length is large, one byte over the limit; the frame carries no such
    // payload. The refusal must therefore come from the header field and not from counting bytes.
    c.payloadLength = axf::kMaxInflated + 1;
    for (bool pre : {false, true}) {
        c.preStandard = pre;
        c.layoutWord = pre ? 0 : 1;
        document = Document(pre);
        EXPECT_EQ(Code(axf::ReadStructure(*document, {Frame(c)}, 4)), axf::kCodeInflatedTooLarge);
    }
}

TEST(AXFContainer, KeepsTheEncodingNamesInLowerCase)
{
    Container c;
    c.label = "AXF_OBJECT_HEADER";
    c.encodings = "  APPLICATION/ZLIB , Foo,,";
    CISO12034BinaryStructureContainer container;
    container.Reset(4);
    MemoryStream stream(Frame(c));
    ASSERT_TRUE(container.ReadHeader(&stream).IsSuccess());
    // The list is split at commas, blanks around a name are trimmed, and the empty names left by
    // the two trailing commas are dropped, so four pieces give two entries.
    EXPECT_EQ(container.GetEncodings(), (std::set<std::string>{"application/zlib", "foo"}));
    // The query is folded to lower case as well, so callers need not know how the names are
    // stored.
    EXPECT_TRUE(container.HasEncoding("Application/ZLIB"));
    EXPECT_FALSE(container.HasEncoding("gzip"));
}

TEST(AXFContainer, AnUnknownLabelIsRefusedBeforeAnythingMoreIsRead)
{
    // Only the 36 bytes of label and layout word are there: the refusal comes first.
    Bytes bytes(36, 0);
    // The 32 bytes copied fill the whole label field without a terminator, and the four bytes
    // after them stay zero.
    std::memcpy(bytes.data(), "<?xml version=\"1.0\" encoding=\"UTF-8", 32);
    for (bool pre : {false, true}) {
        std::unique_ptr<CAXFContainer> container;
        if (pre)
            container = std::make_unique<CPreAXFContainer>();
        else
            container = std::make_unique<CISO12034BinaryStructureContainer>();
        container->Reset(4);
        MemoryStream stream(bytes);
        EXPECT_EQ(Code(container->ReadHeader(&stream)), axf::kCodeUnexpectedLabel);
        // Exactly the label and layout word were taken. Had the reader asked for the rest of the
        // header first, the short stream would have given a different error.
        EXPECT_EQ(stream.Taken(), 36u);
    }
    // A known label whose header is cut short fails as a short read.
    std::memcpy(bytes.data(), "AXF_OBJECT_HEADER\0", 18);
    CISO12034BinaryStructureContainer container;
    container.Reset(4);
    MemoryStream stream(bytes);
    const CStatus status = container.ReadHeader(&stream);
    ASSERT_TRUE(status.IsFailure());
    EXPECT_EQ(status.GetError()->hresult, kHResultShortRead);
}

TEST(PreAXFContainer, IsUnframedAtTheMediumIdentifierOnly)
{
    CPreAXFContainer container;
    container.Reset(2);
    // Block 2 holds bare XML in this layout, so ReadHeader() supplies the label itself and
    // succeeds without a single byte to read.
    MemoryStream empty(Bytes{});
    EXPECT_TRUE(container.ReadHeader(&empty).IsSuccess());
    EXPECT_EQ(container.GetLabel(), CString(u"AXF_MEDIUM_IDENTIFIER"));
    // With no header there is no declared length. The largest value lets the payload run until the
    // input ends.
    EXPECT_EQ(container.GetPayloadLength(), ~0ULL);
    EXPECT_EQ(container.GetBlockSize(), 0u);
    EXPECT_FALSE(container.HasEncoding("application/zlib"));
    EXPECT_TRUE(container.ReadFooter(&empty).IsSuccess());

    for (ULONGLONG block : {4ULL, ~0ULL}) {
        // The same container object is used again: Reset() has to drop the unframed state left by
        // block 2. The largest position makes sure that only block 2 is special.
        container.Reset(block);
        EXPECT_EQ(container.GetFraming(), CPreAXFContainer::Framing::Framed);
    }
}

struct PreRow {
    const char* label;
    std::string compression;
    WORD l;
    bool zlib;
    ULONGLONG padding;
};

TEST(PreAXFContainer, ReadsItsOwnFrame)
{
    // The pre-standard frame has 718 fixed bytes, and L adds to them. With 1024-byte blocks and
    // 100 bytes of payload the padding is 1024 - 818 = 206, or 196 when L is 10.
    const PreRow rows[] = {
        {"RFC1950 in lower case", "rfc1950", 0, true, 1024 - (100 + 718) % 1024},
        {"another compression", "gzip", 0, false, 1024 - (100 + 718) % 1024},
        {"L enters the padding", "", 10, false, 1024 - (100 + 10 + 718) % 1024},
    };
    for (const PreRow& row : rows) {
        SCOPED_TRACE(row.label);
        Container c;
        c.label = "ObjectHeader";
        c.blockSize = 1024;
        c.preStandard = true;
        c.layoutWord = 0;
        c.compression = row.compression;
        c.l = row.l;
        c.payload = Pattern(100, 3);
        CPreAXFContainer container;
        container.Reset(4);
        MemoryStream stream(Frame(c));
        ASSERT_TRUE(container.ReadHeader(&stream).IsSuccess());
        EXPECT_EQ(container.GetLabel(), CString(u"ObjectHeader"));
        EXPECT_EQ(container.GetBlockSize(), 1024u);
        EXPECT_EQ(container.GetPayloadLength(), 100u);
        // The compression field names a method and not an encoding. RFC1950 in any letter case
        // must answer to the zlib encoding name, so that callers ask the same question of both
        // layouts.
        EXPECT_EQ(container.HasEncoding("Application/Zlib"), row.zlib);
        EXPECT_EQ(container.GetPaddingLength(), row.padding);
    }
}

TEST(PreAXFContainer, WithLayoutWordOneReadsAsTheStandard)
{
    Container c;
    c.label = "AXF_OBJECT_FOOTER";
    c.blockSize = 2048;
    c.encodings = "application/zlib";
    c.payload = Pattern(10, 4);
    c.preStandard = true;
    c.layoutWord = 1;
    CPreAXFContainer pre;
    CISO12034BinaryStructureContainer standard;
    pre.Reset(4);
    standard.Reset(4);
    // Each container gets its own stream over equal bytes, since reading a header moves the stream
    // on.
    MemoryStream a(Frame(c)), b(Frame(c));
    ASSERT_TRUE(pre.ReadHeader(&a).IsSuccess());
    ASSERT_TRUE(standard.ReadHeader(&b).IsSuccess());
    EXPECT_EQ(pre.GetLabel(), standard.GetLabel());
    EXPECT_EQ(pre.GetBlockSize(), standard.GetBlockSize());
    EXPECT_EQ(pre.GetPayloadLength(), standard.GetPayloadLength());
    EXPECT_EQ(pre.GetPaddingLength(), standard.GetPaddingLength());
    EXPECT_TRUE(pre.HasEncoding("application/zlib"));
}

TEST(PreAXFContainer, AnUnframedPayloadMustBeginAsXml)
{
    Container identifier;
    identifier.label = "AXF_MEDIUM_IDENTIFIER";
    // A complete binary frame is placed where this layout expects bare XML. It has a valid label,
    // yet it must be refused, because its first bytes do not begin an XML document.
    Bytes binary = Frame(identifier);
    binary.resize(65536);
    auto document = Document(true);
    EXPECT_EQ(Code(axf::ReadStructure(*document, {binary}, 2)), axf::kCodeUnexpectedLabel);

    // A UTF-8 byte order mark and white space may stand before the first tag.
    Bytes xml = ToBytes("\xEF\xBB\xBF \n<MediumIdentifier><UUID>u</UUID></MediumIdentifier>");
    // The zeros up to 4096 are what follows the document in its record; they must end the text and
    // not reach the parser as content.
    xml.resize(4096, 0);
    document = Document(true);
    ASSERT_TRUE(axf::ReadStructure(*document, {xml}, 2).IsSuccess());
    ASSERT_NE(document->IdentifierHandler, nullptr);
    EXPECT_EQ(document->IdentifierHandler->UUID, CString(u"u"));
}

// The filter

TEST(AXFContentFilter, CopiesUpToThePayloadsEnd)
{
    CString label;
    CMedium* medium = nullptr;
    ULONGLONG block = 0;
    CAXFContentFilter filter(label, medium, block);
    filter.Remaining = 5000;
    const Bytes input = Pattern(10000, 1);
    Bytes output(4096);
    const DWORD expected[] = {4096, 904, 0};
    for (DWORD want : expected) {
        // Both counts start at 7 so that a Step() that leaves one unset fails, above all in the
        // last round, where 0 is expected.
        DWORD produced = 7, consumed = 7;
        // The full input is offered each time, so only Remaining can limit the copy: 5000 - 4096 =
        // 904, then nothing.
        EXPECT_EQ(filter.Step(input.data(), 4096, input.size(), output.data(), produced, consumed), 0);
        EXPECT_EQ(produced, want);
        EXPECT_EQ(consumed, want);
    }
}

TEST(AXFContentFilter, KeepsInputThatInflateHasNotTaken)
{
    CString label;
    CMedium* medium = nullptr;
    ULONGLONG block = 0;
    CAXFContentFilter filter(label, medium, block);
    const Bytes plain = Pattern(100000, 5);
    const Bytes input = Compress(plain, Encoding::Gzip);
    filter.Remaining = input.size();
    ASSERT_TRUE(filter.StartInflate().IsSuccess());
    Bytes output(64), inflated;
    DWORD produced = 0, consumed = 0;
    ASSERT_EQ(filter.Step(input.data(), 64, input.size(), output.data(), produced, consumed), 0);
    EXPECT_EQ(consumed, input.size());  // the whole piece is taken
    EXPECT_EQ(produced, 64u);
    // 64 bytes of output cannot hold 100000, so the input already reported as consumed must be
    // kept by the filter, or it would be lost to the caller.
    EXPECT_FALSE(filter.Pending.empty());
    inflated.insert(inflated.end(), output.begin(), output.begin() + produced);
    // No new input is given; the rest comes out of Pending, 64 bytes at a time, in about 1560
    // rounds. The bound only stops a filter that never reports zero.
    for (int steps = 0; steps < 100000; ++steps) {
        ASSERT_EQ(filter.Step(nullptr, 64, 0, output.data(), produced, consumed), 0);
        EXPECT_EQ(consumed, 0u);
        if (produced == 0)
            break;
        inflated.insert(inflated.end(), output.begin(), output.begin() + produced);
    }
    EXPECT_EQ(inflated, plain);
}

TEST(AXFContentFilter, CapsWhatOneStructureInflatesTo)
{
    CString label(u"AXF_OBJECT_HEADER");
    CMedium* medium = nullptr;
    ULONGLONG block = 4;
    CAXFContentFilter filter(label, medium, block);
    // Blanks compress very well, so the input stays small and only a count of the output can find
    // that the limit is passed.
    const Bytes input = Compress(Bytes(axf::kMaxInflated + 1024, ' '), Encoding::Zlib);
    filter.Remaining = input.size();
    ASSERT_TRUE(filter.StartInflate().IsSuccess());
    Bytes output(65536);
    long answer = 0;
    std::size_t at = 0;
    for (int steps = 0; steps < 10000 && answer == 0; ++steps) {
        DWORD produced = 0, consumed = 0;
        // Unlike the copying test, the input moves on by what was consumed, as a stream's caller
        // would do.
        answer = filter.Step(input.data() + at, 65536, input.size() - at, output.data(), produced, consumed);
        at += consumed;
        // No progress and no error means the payload ended without a refusal; answer is then still
        // 0 and the check below fails.
        if (answer == 0 && produced == 0 && consumed == 0)
            break;
    }
    EXPECT_EQ(static_cast<DWORD>(answer), axf::kCodeInflatedTooLarge);
}

std::string HeaderXml()
{
    return ObjectXml("ObjectHeader", {FileSpec("a", Bytes(10)), FileSpec("b", Bytes(20))}, {2, 4});
}

TEST(AXFContentFilter, InflatesGzipAndZlibPayloads)
{
    for (Encoding encoding : {Encoding::Gzip, Encoding::Zlib}) {
        Container c;
        c.label = "AXF_OBJECT_HEADER";
        // Both wrappers go under the same encoding name, so the filter has to tell gzip from zlib
        // by the data itself.
        c.encodings = "application/zlib";
        c.payload = Compress(ToBytes(HeaderXml()), encoding);
        auto document = Document();
        ASSERT_TRUE(axf::ReadStructure(*document, {Frame(c)}, 4).IsSuccess());
        ASSERT_NE(document->ObjectHandler, nullptr);
        EXPECT_EQ(document->ObjectHandler->FileTree.Files.size(), 2u);
    }
}

TEST(AXFContentFilter, TakesPayloadBytesAfterTheCompressedStreamWithoutOutput)
{
    Container c;
    c.label = "AXF_OBJECT_HEADER";
    c.encodings = "application/zlib";
    c.payload = Compress(ToBytes(HeaderXml()), Encoding::Gzip);
    const Bytes tail = Pattern(300, 8);
    // The tail counts in the payload length. It must be consumed, or the footer would be looked
    // for too early, and it must yield no output, or it would follow the root element and break
    // the XML.
    c.payload.insert(c.payload.end(), tail.begin(), tail.end());
    auto document = Document();
    EXPECT_TRUE(axf::ReadStructure(*document, {Frame(c)}, 4).IsSuccess());
}

TEST(AXFContentFilter, ADamagedPayloadIsAZlibDataError)
{
    Container c;
    c.label = "AXF_OBJECT_HEADER";
    c.encodings = "application/zlib";
    c.payload = Compress(ToBytes(HeaderXml()), Encoding::Gzip);
    // A plain gzip header takes 10 bytes and the trailer 8. Both are left intact, so the stream is
    // still recognised and the error arises while inflating the data.
    for (std::size_t i = 12; i < c.payload.size() - 8; ++i)
        c.payload[i] ^= 0x5A;
    auto document = Document();
    EXPECT_EQ(Code(axf::ReadStructure(*document, {Frame(c)}, 4)), 0xC00075FAu);
}

}  // namespace
