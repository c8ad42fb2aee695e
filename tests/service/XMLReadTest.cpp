// The service's XML read over records in memory: the order of a container's calls,
// the events of its payload, what the read refuses, the blocks it counts, and the
// conversions of element text.
#include "qzservice/SAXContentHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<BYTE>>;

// A container of the tests: a 4-byte payload length, the payload, a 4-byte footer.
std::vector<BYTE> Container(const std::string& payload, const char* footer = "END.")
{
    // The eight extra bytes hold the length and the footer, so "<r/>" becomes 12 bytes. The length
    // is copied in the machine's own byte order, which is how Recorder::StartContainer reads it
    // back.
    std::vector<BYTE> out(payload.size() + 8);
    const auto length = static_cast<DWORD>(payload.size());
    std::memcpy(out.data(), &length, 4);
    std::memcpy(out.data() + 4, payload.data(), payload.size());
    std::memcpy(out.data() + 4 + payload.size(), footer, 4);
    return out;
}

// Cuts the bytes into records of recordSize, the last one shorter when they do not divide evenly;
// no bytes give no records. recordSize must not be zero, or the loop would never advance.
Records Split(const std::vector<BYTE>& bytes, std::size_t recordSize)
{
    Records records;
    for (std::size_t at = 0; at < bytes.size(); at += recordSize)
        records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + recordSize, bytes.size())));
    return records;
}

// Copies the payload up to the length the header gave (all of it when unbounded).
class LengthFilter : public CSAXContentFilter {
public:
    LengthFilter() : CSAXContentFilter(&Step) {}
    bool IsUnbounded() const override { return remaining == ~0ULL; }
    static long Step(CSAXContentHandler& handler, const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output,
                     DWORD& produced, DWORD& consumed);
    // Payload bytes still to pass. Recorder::StartContainer sets it for each container and Step
    // counts it down; ~0ULL means no limit and is never lowered.
    ULONGLONG remaining = 0;
};

// Records every call as a line of text.
class Recorder : public CSAXContentHandler {
public:
    explicit Recorder(LengthFilter& filter) : m_filter(filter) {}

    // Takes the length header off the stream itself, so that what follows is payload, and hands
    // the length to the filter. An unbounded payload has no header, so nothing is read for it.
    CStatus StartContainer(IStream* stream, CMedium* medium, ULONGLONG block) override
    {
        CSAXContentHandler::StartContainer(stream, medium, block).NotPropagated();
        log += "start;";
        if (unbounded) {
            m_filter.remaining = ~0ULL;
            return CStatus();
        }
        DWORD length = 0;
        ULONG read = 0;
        const HRESULT hr = stream->Read(&length, 4, &read);
        if (hr != S_OK)
            return CErrorHRESULT(CSourceSite{"Test", 1}, hr);
        m_filter.remaining = length;
        // The forced failure comes after the header is read and the filter is set, so it stands
        // for a handler that refuses a container it could read.
        return failStart ? CStatus(CErrorGenMessage(CSourceSite{"Test", 2}, 0xC0000001)) : CStatus();
    }
    // Reads the footer that follows the payload. The fifth byte of the buffer stays zero to end
    // the string, and the log gets whatever arrived even when the read fails.
    CStatus EndContainer(IStream* stream) override
    {
        log += "end;";
        if (unbounded)
            return CStatus();
        char footer[5] = {};
        ULONG read = 0;
        const HRESULT hr = stream->Read(footer, 4, &read);
        log += std::string("footer ") + footer + ";";
        return hr == S_OK ? CStatus() : CStatus(CErrorHRESULT(CSourceSite{"Test", 3}, hr));
    }
    bool IsEmpty() const override { return empty; }
    CStatus StartDocument() override
    {
        log += "doc;";
        return CStatus();
    }
    CStatus EndDocument() override
    {
        log += "/doc;";
        return CStatus();
    }
    CStatus StartElement(CString uri, CString local, CString qualified, const CSAXAttributes& attributes) override
    {
        CString value;
        // The attribute is looked up under the element's own URI. A missing one leaves the value
        // empty, so it is logged like one that is present but empty: not at all.
        attributes.GetOptionalValue(uri, u"a", value).NotPropagated();
        log += "<" + Narrow(qualified) + "|" + Narrow(local) + (value.IsEmpty() ? "" : " a=" + Narrow(value)) + ">";
        // The event is logged before it fails, so the failing element is the last entry in the
        // log. An empty failOn matches no element, since a local name is never empty.
        return Narrow(local) == failOn ? CStatus(CErrorGenMessage(CSourceSite{"Test", 4}, 0xC0000002)) : CStatus();
    }
    CStatus EndElement(CString, CString, CString qualified) override
    {
        log += "</" + Narrow(qualified) + ">";
        return CStatus();
    }
    CStatus Characters(CString text) override
    {
        log += "[" + Narrow(text) + "]";
        return CStatus();
    }

    static std::string Narrow(const CString& s) { return mfc::WideToBytes(s.str()); }

    std::string log;
    bool empty = false;
    bool failStart = false;
    bool unbounded = false;
    std::string failOn;
    LengthFilter& m_filter;
};

// Passes on the smallest of capacity, count and what remains: with 10 bytes remaining and 7
// offered, it copies 7 and leaves 3. Once nothing remains it reports zero bytes produced and
// consumed, which keeps the footer out of the payload. The cast requires the handler to be a
// Recorder.
long LengthFilter::Step(CSAXContentHandler& handler, const BYTE* input, DWORD capacity, ULONGLONG count,
                        BYTE* output, DWORD& produced, DWORD& consumed)
{
    LengthFilter* self = &static_cast<Recorder&>(handler).m_filter;
    ULONGLONG n = std::min<ULONGLONG>(capacity, count);
    if (self->remaining != ~0ULL) {
        n = std::min(n, self->remaining);
        self->remaining -= n;
    }
    std::memcpy(output, input, static_cast<std::size_t>(n));
    produced = consumed = static_cast<DWORD>(n);
    return 0;
}

class XMLRead : public ::testing::Test {
protected:
    CStatus Read(const Records& records)
    {
        qz::CMemoryRecordSource source(records);
        return qz::ReadXMLContainer(source, nullptr, 7, handler, filter);
    }
    // Gives 0 for a status without an error, so a comparison with a code also fails when the read
    // unexpectedly succeeds.
    static DWORD Code(const CStatus& status) { return status.GetError() ? status.GetError()->code : 0; }

    // Declared before the handler, which keeps a reference to it, so that it outlives the handler.
    LengthFilter filter;
    Recorder handler{filter};
};

TEST_F(XMLRead, DeliversAContainerInOrderAndCountsItsRecords)
{
    // Records of 7 bytes split the text runs: each run still arrives as one event,
    // and the record after the container is not counted.
    Records records = Split(Container("<r x:y='1'><x:a a='v'>one two</x:a>\n<b/></r>"), 7);
    // Taken before the extra record is added. The 44-byte payload makes a container of 52 bytes,
    // so 8 records, the last of 3 bytes; "one two" starts at byte 26 and is cut after "on".
    const std::size_t containerRecords = records.size();
    records.push_back({'n', 'e', 'x', 't'});
    ASSERT_TRUE(Read(records).IsSuccess());
    EXPECT_EQ(handler.log,
              "start;doc;<r|r><x:a|a a=v>[one two]</x:a>[\n]<b|b></b></r>/doc;end;footer END.;");
    EXPECT_EQ(handler.GetBlocksRead(), containerRecords);
}

TEST_F(XMLRead, ShortReadsFailAndEndTheRead)
{
    // The footer is cut short: the stream answers a failure, never S_OK with fewer bytes.
    std::vector<BYTE> bytes = Container("<r/>");
    // 12 bytes become 10: the header and the payload are whole, and only the footer read in
    // EndContainer comes up short, with 2 bytes of 4.
    bytes.resize(bytes.size() - 2);
    const CStatus status = Read({bytes});
    ASSERT_TRUE(status.IsFailure());
    EXPECT_EQ(status.GetError()->hresult, kHResultShortRead);
}

TEST_F(XMLRead, AFailedStartEndsTheReadWithoutEndContainer)
{
    handler.failStart = true;
    EXPECT_EQ(Code(Read({Container("<r/>")})), 0xC0000001u);
    EXPECT_EQ(handler.log, "start;");
}

// The payload would fail as XML, so success shows that it was not parsed. The footer reads as
// "END." only if all 14 payload bytes were taken off the stream first.
TEST_F(XMLRead, AnEmptyHandlerHasItsPayloadDrainedUnparsed)
{
    handler.empty = true;
    ASSERT_TRUE(Read({Container("not xml at all")}).IsSuccess());
    EXPECT_EQ(handler.log, "start;end;footer END.;");
}

// Nothing follows the failing start tag: no end of that element, no sibling, and neither
// EndDocument nor EndContainer.
TEST_F(XMLRead, TheFirstFailingEventStopsTheParser)
{
    handler.failOn = "a";
    EXPECT_EQ(Code(Read({Container("<r><a/><b/></r>")})), 0xC0000002u);
    EXPECT_EQ(handler.log, "start;doc;<r|r><a|a>");
}

TEST_F(XMLRead, AnUnboundedPayloadEndsWithItsRoot)
{
    // Zero padding after the document would not parse: it is never parsed.
    handler.unbounded = true;
    std::string payload = "<?xml version='1.0'?>\n<r>t</r>";
    payload.append(100, '\0');
    // The bytes are split without Container, as an unbounded payload has no header or footer. The
    // document takes 30 of the 130 bytes, so it ends in the first of three records and only that
    // one is counted.
    Records records = Split(std::vector<BYTE>(payload.begin(), payload.end()), 64);
    ASSERT_TRUE(Read(records).IsSuccess());
    EXPECT_EQ(handler.log, "start;doc;<r|r>[t]</r>/doc;end;");
    EXPECT_EQ(handler.GetBlocksRead(), 1u);
}

struct RefusedRow {
    const char* label;
    std::string payload;
    DWORD code;
};

TEST_F(XMLRead, RefusesWhatItDoesNotRead)
{
    // The entity row is refused for its document type, before the entity matters. An empty payload
    // still has a header, with length 0, and fails because no root element ever comes. The two
    // long rows are one character over the limit, in text and in an attribute value.
    const RefusedRow rows[] = {
        {"doctype", "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>", qz::kCodeXmlRefused},
        {"not well-formed", "<r><a></r>", qz::kCodeXmlNotWellFormed},
        {"ends early", "<r><a/>", qz::kCodeXmlNotWellFormed},
        {"no document", "", qz::kCodeXmlNotWellFormed},
        {"long text", "<r>" + std::string(qz::kMaxXmlText + 1, 'x') + "</r>", qz::kCodeXmlTextTooLong},
        {"long attribute", "<r a='" + std::string(qz::kMaxXmlText + 1, 'x') + "'/>", qz::kCodeXmlTextTooLong},
    };
    for (const RefusedRow& row : rows) {
        SCOPED_TRACE(row.label);
        handler.log.clear();
        EXPECT_EQ(Code(Read(Split(Container(row.payload), 65536))), row.code);
    }
}

TEST_F(XMLRead, ASourceFailureIsTheReadsFailure)
{
    class Failing : public qz::CRecordSource {
    public:
        bool NextRecord(std::vector<BYTE>&, CStatus& status) override
        {
            // Recorder turns a failed header read into an HRESULT error of its own; the test
            // expects the source's code to be reported instead.
            status = CErrorGenMessage(CSourceSite{"Test", 5}, qz::kCodeMediumError);
            return false;
        }
    } source;
    EXPECT_EQ(Code(qz::ReadXMLContainer(source, nullptr, 0, handler, filter)), qz::kCodeMediumError);
}

// Conversions of element text.

struct ValueRow {
    const char* text;
    bool ok;
    // The value expected after the call. Refused rows have 0 because each target starts at 0 and a
    // refusal must not change it.
    ULONGLONG value;
};

TEST(XMLValues, NumbersAreTrimmedDecimalsThatFit)
{
    CSAXContentHandler handler;
    // White space around the number and one plus sign are accepted; a minus sign, trailing letters
    // and blank text are not. 4294967295 is the largest 32-bit value, and one more is refused
    // rather than wrapped to 0.
    const ValueRow u32[] = {{" 42\n", true, 42}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
                            {"-1", false, 0},    {"4x", false, 0},                  {"", false, 0},
                            {" ", false, 0},     {"+7", true, 7}};
    for (const ValueRow& row : u32) {
        DWORD value = 0;
        EXPECT_EQ(handler.PutValue(CString(row.text), value).IsSuccess(), row.ok) << row.text;
        EXPECT_EQ(value, row.value) << row.text;
    }
    ULONGLONG u64 = 0;
    EXPECT_TRUE(handler.PutValue(u"18446744073709551615", u64).IsSuccess());
    EXPECT_EQ(u64, ~0ULL);
    EXPECT_FALSE(handler.PutValue(u"18446744073709551616", u64).IsSuccess());
    LONG i32 = 0;
    EXPECT_TRUE(handler.PutValue(u"-2147483648", i32).IsSuccess());
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_FALSE(handler.PutValue(u"2147483648", i32).IsSuccess());
    // Only one sign may precede the digits.
    EXPECT_FALSE(handler.PutValue(u"-+1", i32).IsSuccess());
    EXPECT_EQ(i32, INT32_MIN);  // a refused text leaves the member
}

TEST(XMLValues, TimesAreDateTimesInUtcUnlessTheyNameAZone)
{
    // Seconds from 1970 to 2020 in units of 100 nanoseconds, plus the units from 1601 to 1970:
    // times count from 1601, which is why the 1601 row gives 0.
    constexpr ULONGLONG k2020 = 1577836800ULL * 10000000ULL + 116444736000000000ULL;
    // A zone's offset is subtracted to reach UTC: 01:00 at +01:00 and 23:30 the day before at
    // -00:30 are both midnight. Fraction digits past the seventh are dropped, not rounded, so
    // .123456789 adds 1234567. A point needs digits after it, and a zone needs two-digit hours.
    const ValueRow rows[] = {
        {"2020-01-01T00:00:00Z", true, k2020},
        {"2020-01-01T00:00:00", true, k2020},
        {"2020-01-01T01:00:00+01:00", true, k2020},
        {"2019-12-31T23:30:00-00:30", true, k2020},
        {"2020-01-01T00:00:00.5Z", true, k2020 + 5000000},
        {"2020-01-01T00:00:00.123456789Z", true, k2020 + 1234567},
        {"1601-01-01T00:00:00Z", true, 0},
        {"2020-02-30T00:00:00Z", false, 0},
        {"2021-02-29T00:00:00Z", false, 0},
        {"2020-01-01 00:00:00", false, 0},
        {"2020-01-01T24:00:00Z", false, 0},
        {"1600-12-31T23:59:59Z", false, 0},
        {"2020-01-01T00:00:00.Z", false, 0},
        {"2020-01-01T00:00:00+1:00", false, 0},
    };
    CSAXContentHandler handler;
    for (const ValueRow& row : rows) {
        ULONGLONG value = 0;
        // The third argument selects the time conversion; without it, a ULONGLONG target takes a
        // decimal number.
        EXPECT_EQ(handler.PutValue(CString(row.text), value, false).IsSuccess(), row.ok) << row.text;
        EXPECT_EQ(value, row.value) << row.text;
    }
    // The counterpart of the refused 2021-02-29: the same day is valid in a leap year.
    ULONGLONG leap = 0;
    EXPECT_TRUE(handler.PutValue(u"2024-02-29T00:00:00Z", leap, false).IsSuccess());
}

TEST(XMLValues, WhiteSpaceAndAttributes)
{
    CSAXContentHandler handler;
    EXPECT_TRUE(handler.CheckWhiteSpace(u" \t\r\n").IsSuccess());
    EXPECT_EQ(handler.CheckWhiteSpace(u" x ").GetInternalErrorCode(), qz::kCodeXmlUnexpectedText);

    const CSAXContentHandler::CSAXAttributes attributes(u"File", {{u"name", u"a"}, {u"x:size", u"1"}});
    CString value;
    EXPECT_TRUE(attributes.GetValue(u"", u"name", value).IsSuccess());
    EXPECT_EQ(value, CString(u"a"));
    // The prefix is part of the stored name, so "size" does not find "x:size".
    EXPECT_EQ(attributes.GetValue(u"", u"size", value).GetInternalErrorCode(), qz::kCodeXmlNoAttribute);
    // For an optional attribute absence is a success, and the value must come back empty although
    // it held "a" from the first lookup.
    EXPECT_TRUE(attributes.GetOptionalValue(u"", u"size", value).IsSuccess());
    EXPECT_TRUE(value.IsEmpty());
}

TEST(XMLValues, TheElementSkipperCountsNesting)
{
    CSAXContentHandler handler;
    const CSAXContentHandler::CSAXAttributes none;
    // Starting the unknown element opens the first level. The nested b opens and closes a second,
    // so only the end of a brings the skipper to its end.
    ASSERT_TRUE(handler.StartUnknownElement(u"", u"a", u"a", none).IsSuccess());
    CElementHandler& skipper = handler.ElementSkipper();
    EXPECT_FALSE(skipper.IsAtEnd());
    skipper.StartElement(u"", u"b", u"b", none).NotPropagated();
    skipper.EndElement(u"", u"b", u"b").NotPropagated();
    EXPECT_FALSE(skipper.IsAtEnd());
    skipper.EndElement(u"", u"a", u"a").NotPropagated();
    EXPECT_TRUE(skipper.IsAtEnd());
}

}  // namespace
