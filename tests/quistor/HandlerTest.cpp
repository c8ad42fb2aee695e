// The XML structures of AXF tapes through the document handler and its element
// handlers: what each structure collects, what it ignores or skips, and what it
// refuses, with the state the refusal names.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "AXFParser.h"
#include "AXFTapeWriter.h"

using namespace axftest;

namespace {

// Feeds small XML texts to the document handler and checks the values collected or the refusal
// given. Read() wraps the text in a frame under the label that selects the element handler, and
// axf::ReadStructure() passes it through. OutcomeOf() reduces the status to a code and a state,
// and RunRows() compares both for a table of rows, each with a new document. A row's check then
// looks at the handler that the document has kept, so it must run before the document goes away or
// reads another structure.
CStatus Read(CAXFDocumentHandler& document, const char* label, const std::string& xml)
{
    Container c;
    c.label = label;
    c.payload = ToBytes(xml);
    return axf::ReadStructure(document, Blocks(Frame(c), c.blockSize), 4);
}

std::string Text(const CString& s)
{
    return mfc::WideToBytes(s.str());
}

// The code of a failure and the state it names ("" when it names none).
struct Outcome {
    // Zero and an empty state together describe a success; a refusal that names no state differs
    // from it only by its code.
    DWORD code = 0;
    std::string state;
};

Outcome OutcomeOf(const CStatus& status)
{
    Outcome outcome;
    if (status.IsFailure()) {
        outcome.code = status.GetError()->code;
        const auto& texts = status.GetError()->texts;
        // The two kinds of refusal carry their state in different places: a misplaced element as
        // the second of two texts, an unexpected state as its only one. Checking the number of
        // texts keeps the index in range, and a change in the texts shows up as an empty state.
        if (outcome.code == axf::kCodeMisplacedElement && texts.size() == 2)
            outcome.state = Text(texts[1]);
        if (outcome.code == qz::kCodeUnexpectedState && texts.size() == 1)
            outcome.state = Text(texts[0]);
    }
    return outcome;
}

// The state must be a string even when none is expected, since it is compared with a std::string;
// use "" and not null. The check may be left out when the code and state say enough.
struct Row {
    const char* label;
    const char* structure;
    std::string xml;
    DWORD code;
    const char* state;
    std::function<void(CAXFDocumentHandler&)> check = nullptr;
};

void RunRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A new document for each row keeps values from an earlier row from making a later one
        // pass.
        CAXFDocumentHandler document(std::make_unique<CISO12034BinaryStructureContainer>());
        const Outcome outcome = OutcomeOf(Read(document, row.structure, row.xml));
        EXPECT_EQ(outcome.code, row.code) << std::hex << outcome.code;
        EXPECT_EQ(outcome.state, row.state);
        // The checks dereference handlers that exist only if the expected path was taken, so they
        // are skipped after a wrong code.
        if (row.check && outcome.code == row.code)
            row.check(document);
    }
}

const char* const kMedium = "AXF_MEDIUM_IDENTIFIER";
const char* const kHeader = "AXF_OBJECT_HEADER";
const char* const kFooter = "AXF_OBJECT_FOOTER";
const char* const kFileFooter = "AXF_FILE_FOOTER";
const char* const kFragment = "AXF_OBJECT_FRAGMENT_FOOTER";
constexpr DWORD kMisplaced = axf::kCodeMisplacedElement;
constexpr DWORD kBadState = qz::kCodeUnexpectedState;

std::string Medium(const std::string& body)
{
    return "<MediumIdentifier>" + body + "</MediumIdentifier>";
}

std::string Object(const char* root, const std::string& body)
{
    // The root is a parameter so that a row can put one structure's root under another structure's
    // label.
    return "<" + std::string(root) + ">" + body + "</" + root + ">";
}

TEST(AXFMediumIdentifier, CollectsItsValuesAndIgnoresWhatItDoesNotRead)
{
    const auto id = [](CAXFDocumentHandler& d) -> CAXFMediumIdentifierHandler& { return *d.IdentifierHandler; };
    // The state tells where a misplaced element stood: 1 before the root, 2 directly under it, 3
    // inside a value. Ignored and unknown elements are passed over with their whole subtree, which
    // is why a UUID inside one of them must not replace the real one. When a value element is
    // repeated, the last one counts.
    RunRows({
        {"all values", kMedium,
         Medium("<UUID>u-1</UUID><Label>L1</Label><BLOCKSIZE> 65536 </BLOCKSIZE>"
                "<PreparedTime>2020-01-01T00:00:00Z</PreparedTime>"
                "<MediumPreparer><EntityName>e</EntityName><Application>x</Application></MediumPreparer>"
                "<MediumOwner><Location>here</Location></MediumOwner>"),
         0, "",
         [&](CAXFDocumentHandler& d) {
             EXPECT_EQ(Text(id(d).UUID), "u-1");
             EXPECT_EQ(Text(id(d).MediumLabel), "L1");
             // The element is written in capitals and its number has blanks around it; neither may
             // matter.
             EXPECT_EQ(id(d).BlockSize, 65536u);
             // Times are counted in units of 100 nanoseconds since 1601. The Unix seconds of the
             // date are multiplied by 10000000 and the distance from 1601 to 1970 is added, which
             // gives 132223104000000000.
             EXPECT_EQ(id(d).PreparedTime, 1577836800ULL * 10000000 + 116444736000000000ULL);
             EXPECT_EQ(Text(id(d).MediumPreparer.EntityName), "e");
             EXPECT_EQ(Text(id(d).MediumOwner.Location), "here");
         }},
        {"no prepared time", kMedium, Medium("<UUID>u</UUID>"), 0, "",
         [&](CAXFDocumentHandler& d) { EXPECT_EQ(id(d).PreparedTime, 0u); }},
        {"ignored subtrees", kMedium,
         Medium("<Application><UUID>no</UUID></Application><Identifiers><a/></Identifiers>"
                "<diva:Extra><UUID>no</UUID></diva:Extra><UUID>yes</UUID>"),
         0, "", [&](CAXFDocumentHandler& d) { EXPECT_EQ(Text(id(d).UUID), "yes"); }},
        {"a known name with a diva prefix", kMedium, Medium("<diva:UUID>d</diva:UUID>"), 0, "",
         [&](CAXFDocumentHandler& d) { EXPECT_EQ(Text(id(d).UUID), "d"); }},
        {"a second UUID", kMedium, Medium("<UUID>a</UUID><UUID>b</UUID>"), 0, "",
         [&](CAXFDocumentHandler& d) { EXPECT_EQ(Text(id(d).UUID), "b"); }},
        {"an unknown element is skipped", kMedium, Medium("<Other><Deep>x</Deep></Other><UUID>u</UUID>"), 0, ""},
        {"an unknown element in a value", kMedium, Medium("<UUID><Other/></UUID>"), kMisplaced, "3"},
        {"an ignored element in a value ends the root early", kMedium,
         Medium("<UUID><Application/></UUID>"), kBadState, "11"},
        {"an entity's child under the root", kMedium, Medium("<EntityName>x</EntityName>"), kMisplaced, "2"},
        {"text between elements", kMedium, Medium("junk<UUID>u</UUID>"), qz::kCodeXmlUnexpectedText, ""},
        {"a block size that is not a number", kMedium, Medium("<BlockSize>64k</BlockSize>"),
         qz::kCodeXmlBadValue, ""},
        {"another root", kMedium, "<ObjectHeader/>", kMisplaced, "1"},
    });
}

TEST(AXFObject, CollectsTheObjectAndItsFiles)
{
    const auto object = [](CAXFDocumentHandler& d) -> CAXFObjectHandler& { return *d.ObjectHandler; };
    // A file complete enough for headers and footers alike; rows that need something missing spell
    // out their own element.
    const std::string file = "<File name=\"a/b\" size=\"100\" position=\"2\"/>";
    // The same handler reads headers and footers, but with different demands: a file may lack its
    // position in a header and not in a footer, while its size is required in both. A collection
    // is accepted only as its first set, and processing only as ADD, in any letter case.
    RunRows({
        {"values and files", kHeader,
         Object("ObjectHeader",
                "<UUID>o</UUID><ChunkSize>5000000000</ChunkSize><CollectionSequence>1</CollectionSequence>"
                "<CollectionUUID>c</CollectionUUID><PreviousObjectIndexPosition>-5</PreviousObjectIndexPosition>"
                "<CreatedBy><x/></CreatedBy><IDENTIFIERS/><identifier/><diva:Any/>"
                "<FileTree>" + file +
                    "<File name=\"c\" index=\"\" size=\"0\" processing=\"add\" "
                    "creation_time=\"2021-05-01T08:00:00Z\" last_modified_time=\"2021-06-01T12:00:00Z\">"
                    "<Checksum><Value>1</Value></Checksum><Unknown/></File></FileTree>"),
         0, "",
         [&](CAXFDocumentHandler& d) {
             const CAXFObjectHandler& o = object(d);
             // 5000000000 does not fit in 32 bits, so a narrower conversion would fail here.
             EXPECT_EQ(o.ChunkSize, 5000000000ULL);
             // The row uses the names CollectionSequence and CollectionUUID; they fill the same
             // fields as the CollectedSet names.
             EXPECT_EQ(o.CollectedSetSequence, 1u);
             EXPECT_EQ(Text(o.CollectedSetUUID), "c");
             // The position is signed: a negative value is kept as it is and not refused.
             EXPECT_EQ(o.ObjectIndexPosition, -5);
             // The count is asserted before the files are indexed, since a shorter list would be
             // read out of bounds.
             ASSERT_EQ(o.FileTree.Files.size(), 2u);
             EXPECT_EQ(Text(o.FileTree.Files[0].Name), "a/b");
             EXPECT_EQ(o.FileTree.Files[0].Size, 100u);
             EXPECT_EQ(o.FileTree.Files[0].Position, 2u);
             // An index attribute that is present but empty reads as 0 and is no error.
             EXPECT_EQ(o.FileTree.Files[1].Index, 0u);
             // The creation time in the row is a different date, so exchanging the two attributes
             // would be noticed.
             EXPECT_EQ(o.FileTree.Files[1].LastModifiedTime, 1622548800ULL * 10000000 + 116444736000000000ULL);
         }},
        {"a later set of a collection", kHeader,
         Object("ObjectHeader", "<CollectedSetSequence>2</CollectedSetSequence>"), axf::kCodeCollectedSet, ""},
        {"a file without position in a header", kHeader,
         Object("ObjectHeader", "<FileTree><File name=\"a\" size=\"1\"/></FileTree>"), 0, ""},
        {"a file without position in a footer", kFooter,
         Object("ObjectFooter", "<FileTree><File name=\"a\" size=\"1\"/></FileTree>"), qz::kCodeXmlNoAttribute, ""},
        {"a file without size", kHeader, Object("ObjectHeader", "<FileTree><File name=\"a\"/></FileTree>"),
         qz::kCodeXmlNoAttribute, ""},
        {"processing other than ADD", kHeader,
         Object("ObjectHeader", "<FileTree><File name=\"a\" size=\"1\" processing=\"XYZ\"/></FileTree>"),
         axf::kCodeProcessing, ""},
        {"an empty file tree", kFooter, Object("ObjectFooter", "<FileTree/>"), 0, "",
         [&](CAXFDocumentHandler& d) { EXPECT_TRUE(object(d).FileTree.Files.empty()); }},
        {"a second file tree starts afresh", kHeader,
         Object("ObjectHeader", "<FileTree>" + file + file + "</FileTree><FileTree>" + file + "</FileTree>"), 0, "",
         [&](CAXFDocumentHandler& d) { EXPECT_EQ(object(d).FileTree.Files.size(), 1u); }},
        {"a file under the root", kHeader, Object("ObjectHeader", file), kMisplaced, "2"},
        {"a footer's root in a header", kHeader, Object("ObjectFooter", ""), kMisplaced, "1"},
    });
}

TEST(AXFFileFooter, ReadsItsFileWithoutAPosition)
{
    // A file footer accepts a file without a position, unlike the footer of an object, but applies
    // the same rule to processing.
    RunRows({
        {"a file footer", kFileFooter,
         "<FileFooter><FilePath>p</FilePath><Application/><File name=\"p\" size=\"3\"/>"
         "<SourceFile>s</SourceFile></FileFooter>",
         0, ""},
        {"processing other than ADD", kFileFooter,
         "<FileFooter><File name=\"p\" size=\"3\" processing=\"XYZ\"/></FileFooter>", axf::kCodeProcessing, ""},
        // A checksum's method comes from an attribute, its value from "value" or its
        // own text; nothing else of the subtree is taken.
        {"the checksums of its file", kFileFooter,
         "<FileFooter><File name=\"p\" size=\"3\"><Checksum method=\"MD5\">ab<x>no</x></Checksum>"
         "<Checksums><Checksum type=\"SHA-1\" value=\"cd\">no</Checksum><Checksum algorithm=\"CRC32\"> ef "
         "</Checksum><Note>no</Note></Checksums><Checksum>gh</Checksum></File></FileFooter>",
         0, "",
         [](CAXFDocumentHandler& d) {
             // The test reaches this handler through CurrentHandler, which still holds it after
             // the structure has ended. The cast also proves that the label led to the right
             // class.
             const auto* footer = dynamic_cast<const CAXFFileFooterHandler*>(d.CurrentHandler.get());
             ASSERT_NE(footer, nullptr);
             std::vector<std::string> found;
             for (const CAXFChecksum& c : footer->File.Checksums)
                 found.push_back(Text(c.Method) + "=" + Text(c.Value));
             // Checksums directly under the file and those inside a Checksums group go into one
             // list in document order. A value attribute wins over the element's text, the text
             // keeps its blanks, text of nested elements is left out, and a missing method stays
             // empty.
             EXPECT_EQ(found, (std::vector<std::string>{"MD5=ab", "SHA-1=cd", "CRC32= ef ", "=gh"}));
         }},
        {"an element inside a value", kFileFooter, "<FileFooter><FilePath><diva:x/></FilePath></FileFooter>",
         kMisplaced, "3"},
    });
}

TEST(AXFFragmentFooter, ReadsWhereTheObjectGoesOn)
{
    const auto fragment = [](CAXFDocumentHandler& d) -> CAXFObjectFragmentHandler& { return *d.FragmentHandler; };
    RunRows({
        {"values", kFragment,
         "<ObjectFragmentFooter><SpannedFileOffset>18446744073709551615</SpannedFileOffset>"
         "<SpannedFileIndex>4</SpannedFileIndex><FilePath>f</FilePath><ObjectIndexPosition>9</ObjectIndexPosition>"
         "<Application/></ObjectFragmentFooter>",
         0, "",
         [&](CAXFDocumentHandler& d) {
             // The largest 64-bit number has to pass unchanged, whereas the index is limited to 32
             // bits: 4294967296 is one too many and is refused in the next row.
             EXPECT_EQ(fragment(d).SpannedFileOffset, ~0ULL);
             EXPECT_EQ(fragment(d).SpannedFileIndex, 4u);
             // The row has an ObjectIndexPosition of 9, which is not the element that this field
             // is read from, so it stays 0.
             EXPECT_EQ(fragment(d).PreviousObjectIndexPosition, 0);
         }},
        {"a 32-bit index", kFragment,
         "<ObjectFragmentFooter><SpannedFileIndex>4294967296</SpannedFileIndex></ObjectFragmentFooter>",
         qz::kCodeXmlBadValue, ""},
        {"an element inside a value", kFragment,
         "<ObjectFragmentFooter><FilePath><Application/></FilePath></ObjectFragmentFooter>", kMisplaced, "7"},
    });
}

TEST(AXFDocumentHandler, ChoosesTheHandlerByLabel)
{
    CAXFDocumentHandler document(std::make_unique<CISO12034BinaryStructureContainer>());
    // The label without the AXF prefix selects the same handler as AXF_MEDIUM_IDENTIFIER.
    ASSERT_TRUE(Read(document, "MediumIdentifier", Medium("<UUID>u</UUID>")).IsSuccess());
    EXPECT_NE(document.IdentifierHandler, nullptr);

    // A payload-start structure is not parsed; nothing is kept.
    ASSERT_TRUE(Read(document, "ObjectFilePayloadStart", "no XML here").IsSuccess());
    EXPECT_TRUE(document.IsEmpty());
    // The identifier read just before must be gone too: each structure replaces what the previous
    // one left, so callers have to take what they need between two reads.
    EXPECT_EQ(document.IdentifierHandler, nullptr);
    EXPECT_EQ(document.ObjectHandler, nullptr);
    // With no handler in place an element event is accepted and dropped, and nothing is
    // dereferenced.
    EXPECT_TRUE(document.StartElement(u"", u"a", u"a", {}).IsSuccess());

    // Labels count with their letter case.
    EXPECT_EQ(Read(document, "mediumidentifier", Medium("")).GetInternalErrorCode(), axf::kCodeUnexpectedLabel);

    // A second header in one operation replaces the first.
    ASSERT_TRUE(Read(document, kHeader, Object("ObjectHeader", "<UUID>1</UUID>")).IsSuccess());
    const CAXFObjectHandler* first = document.ObjectHandler;
    ASSERT_TRUE(Read(document, kHeader, Object("ObjectHeader", "<UUID>2</UUID>")).IsSuccess());
    ASSERT_NE(document.ObjectHandler, nullptr);
    // ObjectHandler is a typed view of the object that CurrentHandler owns. It has to follow each
    // replacement, and it must not be used after the next structure has been read.
    EXPECT_EQ(document.ObjectHandler, document.CurrentHandler.get());
    EXPECT_EQ(Text(document.ObjectHandler->UUID), "2");
    (void)first;
}

TEST(AXFDocumentHandler, CapsTheFilesOfAnObject)
{
    std::string xml = "<ObjectHeader><FileTree>";
    xml.reserve(axf::kMaxFiles * 20 + 64);
    // The loop includes its bound and so writes one file more than the limit; exactly kMaxFiles
    // would not be refused.
    for (std::size_t i = 0; i <= axf::kMaxFiles; ++i)
        xml += "<File name=\"f\" size=\"1\"/>";
    xml += "</FileTree></ObjectHeader>";
    Container c;
    c.label = kHeader;
    c.encodings = "application/zlib";
    // Compressing keeps the framed payload small in spite of the long list. The inflated XML must
    // stay below kMaxInflated up to the last file, or that limit would answer first with another
    // code.
    c.payload = Compress(ToBytes(xml), Encoding::Gzip);
    CAXFDocumentHandler document(std::make_unique<CISO12034BinaryStructureContainer>());
    EXPECT_EQ(axf::ReadStructure(document, Blocks(Frame(c), c.blockSize), 4).GetInternalErrorCode(),
              axf::kCodeTooManyFiles);
}

}  // namespace
