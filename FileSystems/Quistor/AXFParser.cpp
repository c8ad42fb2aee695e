// The binary structure containers of AXF tapes, the payload filter, and the reading
// of one structure from bytes in memory.

#include "AXFParser.h"

#include <algorithm>
#include <cstring>

#include "DecimalText.h"
#include "qzservice/Medium.h"

// Turns the bytes of one tape structure into the XML that element handlers consume, and checks
// sizes on the way. A container takes Reset, then ReadHeader, which leaves the stream at the
// payload and works out the padding, and then ReadFooter, which relies on that padding once the
// payload has been consumed. Between the two, FilterStep leads to Step, which copies or inflates
// the payload piece by piece. The filter keeps its state between calls, so Clear must run before
// the next container's payload. Lengths taken from the tape are checked against block and payload
// limits, and failures carry the medium's name and the block.
static const char kSourceUnit[] = "AXFParser";

using qzfs::Decimal;

namespace {

// Builds the number from the highest byte down, so the result does not depend on the machine's
// byte order or on alignment. The bytes 34 12 give 0x12 first and then 0x1234.
template <typename T>
T Little(const BYTE* bytes)
{
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

// 8-bit text of a fixed field up to its first zero byte.
CStringA FieldText(const BYTE* field, std::size_t size)
{
    // A field that is filled completely has no terminator, so the field's size bounds the search
    // for one.
    const auto* text = reinterpret_cast<const char*>(field);
    return CStringA(text, static_cast<int>(strnlen(text, size)));
}

// Reads exactly `bytes` bytes; any answer but S_OK is the step's failure.
CStatus ReadExact(IStream* stream, void* data, ULONG bytes)
{
    // A length of 0 succeeds without touching the stream or the buffer, which optional parts such
    // as an empty extension rely on.
    if (bytes == 0)
        return CStatus();
    ULONG read = 0;
    // A null stream is answered like a stream that ended too early.
    const HRESULT hr = stream ? stream->Read(data, bytes, &read) : kHResultShortRead;
    if (hr != S_OK)
        return CErrorHRESULT(QZ_SITE, hr);
    // A stream may answer S_OK and still deliver less than was asked, so the count is checked as
    // well.
    if (read != bytes)
        return CErrorHRESULT(QZ_SITE, kHResultShortRead);
    return CStatus();
}

}  // namespace

namespace axf {

bool IsLabel(const CString& label, const char16_t* const (&names)[2])
{
    return label == names[0] || label == names[1];
}

// Both ReadHeader methods refuse a label that is not listed here, so a new kind of structure has
// to be added to this test before it can be read.
bool IsKnownLabel(const CString& label)
{
    return IsLabel(label, kMediumIdentifier) || IsLabel(label, kObjectHeader) || IsLabel(label, kPayloadStart) ||
           IsLabel(label, kFileFooter) || IsLabel(label, kObjectFooter) || IsLabel(label, kFragmentFooter);
}

CStatus StructureError(CSourceSite site, DWORD code, CMedium* medium, ULONGLONG block, const CString& third,
                       const CString& fourth)
{
    const CString name = medium ? medium->GetName() : CString();
    // An empty fourth text means that the message takes three inserts, so the argument is left out
    // rather than passed as an empty one.
    if (fourth.IsEmpty())
        return CErrorGenMessage(site, code, name, Decimal(block), third);
    return CErrorGenMessage(site, code, name, Decimal(block), third, fourth);
}

// The document handler derives from both the content handler and the content filter, so the same
// object is passed twice. The records are moved into a source that lives only for this call.
CStatus ReadStructure(CAXFDocumentHandler& handler, std::vector<std::vector<BYTE>> records, ULONGLONG block,
                      CMedium* medium)
{
    qz::CMemoryRecordSource source(std::move(records));
    return qz::ReadXMLContainer(source, medium, block, handler, handler);
}

}  // namespace axf

// CAXFContainer

void CAXFContainer::SetMedium(CMedium* medium)
{
    m_medium = medium;
    // The bound starts at 0, which IsBlockSizeValid takes as "no bound". A null medium therefore
    // leaves block sizes unbounded, and a failed query does not stop the caller.
    m_maximumBlockSize = 0;
    if (medium)
        medium->GetMaximumBlockSize(m_maximumBlockSize).NotPropagated();
}

CStatus CAXFContainer::UnknownLabel(CSourceSite site) const
{
    return axf::StructureError(site, axf::kCodeUnexpectedLabel, m_medium, m_block, GetLabel());
}

CStatus CAXFContainer::BadBlockSize(CSourceSite site, ULONGLONG blockSize) const
{
    return axf::StructureError(site, axf::kCodeBadBlockSize, m_medium, m_block, GetLabel(), Decimal(blockSize));
}

CStatus CAXFContainer::CheckPayloadLength(ULONGLONG length) const
{
    // The limit is inclusive: 67108864 bytes pass and one more fails. The message names the limit,
    // not the length that was found.
    if (length <= axf::kMaxInflated)
        return CStatus();
    return axf::StructureError(QZ_SITE, axf::kCodeInflatedTooLarge, m_medium, m_block, GetLabel(),
                               Decimal(axf::kMaxInflated));
}

bool CAXFContainer::IsBlockSizeValid(ULONGLONG blockSize) const
{
    // Zero is refused because the block size becomes a divisor in the padding calculation. An
    // unknown maximum drops only the upper bound.
    return blockSize != 0 && (m_maximumBlockSize == 0 || blockSize <= m_maximumBlockSize);
}

// The standard layout

ULONGLONG CISO12034BinaryStructureContainer::Padding(ULONGLONG blockSize, ULONGLONG fixedAndVariable)
{
    if (blockSize == 0)
        return 0;
    // With blocks of 512 bytes and 700 bytes used, the rest is 188 and the padding 324. An exact
    // fit gives 0, not a whole extra block.
    const ULONGLONG rest = fixedAndVariable % blockSize;
    return rest == 0 ? 0 : blockSize - rest;
}

// Must run before each structure. ReadStandardRest only adds to m_encodings, so names from the
// last structure would otherwise still match, and zeroed fixed bytes make GetBlockSize answer 0
// until a header is read.
void CISO12034BinaryStructureContainer::Reset(ULONGLONG block)
{
    m_block = block;
    std::memset(m_labelWord, 0, sizeof m_labelWord);
    std::memset(m_fixed, 0, sizeof m_fixed);
    m_n2 = 0;
    m_payload = 0;
    std::memset(m_footer, 0, sizeof m_footer);
    m_padding = 0;
    m_extension.clear();
    m_encodings.clear();
}

CStatus CISO12034BinaryStructureContainer::ReadHeader(IStream* stream)
{
    CStatus status = ReadExact(stream, m_labelWord, sizeof m_labelWord);
    if (status.IsFailure())
        return status;
    // Another kind of tape, or no structure at all: said before anything more is read.
    if (!axf::IsKnownLabel(GetLabel()))
        return UnknownLabel(QZ_SITE);
    return ReadStandardRest(stream);
}

// Reads the fields in tape order, since each variable part is preceded by its own length. On
// success the stream stands at the first payload byte.
CStatus CISO12034BinaryStructureContainer::ReadStandardRest(IStream* stream)
{
    CStatus status = ReadExact(stream, m_fixed, sizeof m_fixed);
    if (status.IsFailure())
        return status;
    const ULONGLONG blockSize = Little<ULONGLONG>(m_fixed);
    if (!IsBlockSizeValid(blockSize))
        return BadBlockSize(QZ_SITE, blockSize);
    // N1 follows the 8-byte block size and 64 more bytes, hence offset 72. As a 16-bit value it
    // limits the extension to 65535 bytes.
    const WORD n1 = Little<WORD>(m_fixed + 72);
    m_extension.resize(n1);
    status = ReadExact(stream, m_extension.data(), n1);
    BYTE word[8] = {};
    if (status.IsSuccess())
        status = ReadExact(stream, word, 2);
    if (status.IsFailure())
        return status;
    m_n2 = Little<WORD>(word);
    if (m_n2 != 0) {
        std::string list(m_n2, '\0');
        status = ReadExact(stream, list.data(), m_n2);
        if (status.IsFailure())
            return status;
        // Spaces are dropped and ASCII letters lowered so that HasEncoding can compare whole
        // names. "Application/ZLIB, text/xml" is stored as "application/zlib" and "text/xml".
        list.erase(std::remove(list.begin(), list.end(), ' '), list.end());
        for (char& c : list)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            // Empty items from doubled or trailing commas are skipped. After the last item, start
            // moves past the list's size, which ends the loop.
            if (end > start)
                m_encodings.insert(list.substr(start, end - start));
            start = end + 1;
        }
    }
    status = ReadExact(stream, word, 8);
    if (status.IsFailure())
        return status;
    m_payload = Little<ULONGLONG>(word);
    // Taking remainders before adding leaves the result unchanged and keeps the sum small. With
    // blocks of 1000, a payload of 5000, N1 of 0 and N2 of 20, the parts are 0 and 716, so the
    // padding is 284 and the structure fills 6000 bytes.
    m_padding = Padding(blockSize, m_payload % blockSize + (n1 + m_n2 + kFixed) % blockSize);
    return CheckPayloadLength(m_payload);
}

// Expects the stream to stand just after the payload. GetBlockSize is virtual, so this code also
// serves framed pre-standard structures, whose block size is kept elsewhere.
CStatus CISO12034BinaryStructureContainer::ReadFooter(IStream* stream)
{
    std::memset(m_footer, 0, sizeof m_footer);
    // A structure without a frame has no footer. A framed one always ends with its
    // footer, also when its payload fills its blocks without padding.
    if (GetBlockSize() == 0)
        return CStatus();
    BYTE scratch[4096];
    // Padding can be nearly a whole block long, so it is drained through a fixed buffer. Short
    // reads are fine here, because the loop asks again for what is left.
    for (ULONGLONG remaining = m_padding; remaining > 0;) {
        const auto want = static_cast<ULONG>(std::min<ULONGLONG>(remaining, sizeof scratch));
        ULONG read = 0;
        const HRESULT hr = stream ? stream->Read(scratch, want, &read) : kHResultShortRead;
        if (hr != S_OK)
            return CErrorHRESULT(QZ_SITE, hr);
        // An S_OK answer with no bytes would make no progress and keep the loop running forever.
        if (read == 0)
            return CErrorHRESULT(QZ_SITE, kHResultShortRead);
        // The minimum keeps the unsigned counter from wrapping below zero if a stream reports more
        // than was asked.
        remaining -= std::min<ULONGLONG>(read, remaining);
    }
    return ReadExact(stream, m_footer, sizeof m_footer);
}

CString CISO12034BinaryStructureContainer::GetLabel() const
{
    return CString(FieldText(m_labelWord, 32));
}

ULONGLONG CISO12034BinaryStructureContainer::GetBlockSize() const
{
    return Little<ULONGLONG>(m_fixed);
}

bool CISO12034BinaryStructureContainer::HasEncoding(const CStringA& name) const
{
    std::string lower(name.GetString(), static_cast<std::size_t>(name.GetLength()));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return m_encodings.count(lower) != 0;
}

ULONGLONG CISO12034BinaryStructureContainer::GetPayloadLength() const
{
    return m_payload;
}

// The pre-standard layout

void CPreAXFContainer::Reset(ULONGLONG block)
{
    CISO12034BinaryStructureContainer::Reset(block);
    std::memset(m_labelArea, 0, sizeof m_labelArea);
    std::memset(m_preHeader, 0, sizeof m_preHeader);
    // The block alone decides the framing, before any byte is read: block 2 is still bare XML,
    // block 3 is framed.
    m_framing = block <= 2 ? Framing::Unframed : Framing::Framed;
}

bool CPreAXFContainer::IsStandardLayout() const
{
    // The layout word follows the 32 label bytes. It is zero after Reset, so the answer is false
    // until a header has been read.
    return m_framing == Framing::Framed && Little<DWORD>(m_labelArea + 32) == 1;
}

CStatus CPreAXFContainer::ReadHeader(IStream* stream)
{
    // Nothing is read for bare XML, so its first bytes remain in the stream for the filter.
    if (m_framing != Framing::Framed)
        return CStatus();
    CStatus status = ReadExact(stream, m_labelArea, sizeof m_labelArea);
    if (status.IsFailure())
        return status;
    // The inherited methods take the label from m_labelWord. Without this copy, GetLabel would
    // return an empty text and the check below would refuse the structure.
    if (IsStandardLayout())
        std::memcpy(m_labelWord, m_labelArea, sizeof m_labelWord);
    if (!axf::IsKnownLabel(GetLabel()))
        return UnknownLabel(QZ_SITE);
    if (IsStandardLayout())
        return ReadStandardRest(stream);
    // A failure here is returned only at the end of the method, so the lines between must cope
    // with a header that was not filled.
    status = ReadExact(stream, m_preHeader, sizeof m_preHeader);
    const ULONGLONG blockSize = Little<ULONGLONG>(m_preHeader);
    if (status.IsSuccess() && !IsBlockSizeValid(blockSize))
        return BadBlockSize(QZ_SITE, blockSize);
    const ULONGLONG l = Little<WORD>(m_preHeader + 72);
    const ULONGLONG payload = Little<ULONGLONG>(m_preHeader + 98);
    // The test for 0 prevents a division by zero after a failed read, when the block size may
    // still be 0.
    m_padding = blockSize ? Padding(blockSize, payload % blockSize + (l + kPreFixed) % blockSize) : 0;
    return status.IsSuccess() ? CheckPayloadLength(payload) : status;
}

CStatus CPreAXFContainer::ReadFooter(IStream* stream)
{
    if (m_framing != Framing::Framed)
        return CStatus();
    return CISO12034BinaryStructureContainer::ReadFooter(stream);
}

CString CPreAXFContainer::GetLabel() const
{
    switch (m_framing) {
    case Framing::Unframed:
        // Bare XML carries no label, so the standard name of the medium identifier stands in and
        // callers can treat both layouts alike.
        return axf::kMediumIdentifier[0];
    case Framing::Framed:
        return IsStandardLayout() ? CISO12034BinaryStructureContainer::GetLabel()
                                  : CString(FieldText(m_labelArea, 32));
    default:
        return CString();
    }
}

ULONGLONG CPreAXFContainer::GetBlockSize() const
{
    if (IsStandardLayout())
        return CISO12034BinaryStructureContainer::GetBlockSize();
    // An unframed structure answers 0, which the inherited ReadFooter takes to mean that there is
    // no footer.
    return m_framing == Framing::Framed ? Little<ULONGLONG>(m_preHeader) : 0;
}

bool CPreAXFContainer::HasEncoding(const CStringA& name) const
{
    if (IsStandardLayout())
        return CISO12034BinaryStructureContainer::HasEncoding(name);
    if (m_framing != Framing::Framed)
        return false;
    // This layout has a compression field instead of an encoding list. Only the zlib name can
    // match, and only when the field reads "RFC1950", in any letter case.
    return name.CompareNoCase("application/zlib") == 0 && FieldText(m_preHeader + 90, 8).CompareNoCase("RFC1950") == 0;
}

ULONGLONG CPreAXFContainer::GetPayloadLength() const
{
    if (IsStandardLayout())
        return CISO12034BinaryStructureContainer::GetPayloadLength();
    switch (m_framing) {
    case Framing::Unframed:
        // This is the same value that the filter's Remaining uses for "no limit".
        return ~0ULL;
    case Framing::Framed:
        return Little<ULONGLONG>(m_preHeader + 98);
    default:
        return 0;
    }
}

// The payload filter

CAXFContentFilter::CAXFContentFilter(const CString& label, CMedium* const& medium, const ULONGLONG& block)
    : CSAXContentFilter(&axf::FilterStep), m_label(label), m_medium(medium), m_block(block)
{
}

CAXFContentFilter::~CAXFContentFilter()
{
    EndStream();
}

void CAXFContentFilter::EndStream()
{
    // inflateEnd may only run on an initialised stream. The flag makes repeated calls harmless, as
    // when a failure, Clear and the destructor each end the stream.
    if (m_live)
        inflateEnd(&Stream);
    m_live = false;
    // Zeroed allocator fields tell zlib to use its own allocation functions at the next
    // inflateInit2.
    Stream = z_stream{};
}

// Must come before StartInflate for each container: StartInflate keeps Pending and the inflated
// byte count, so old input and an old total would carry over.
void CAXFContentFilter::Clear()
{
    EndStream();
    Pending.clear();
    Mode = 0;
    Remaining = ~0ULL;
    CheckXmlStart = false;
    m_ended = false;
    m_inflated = 0;
}

CStatus CAXFContentFilter::ZlibFailure(int result) const
{
    // Z_NEED_DICT, Z_STREAM_ERROR, Z_DATA_ERROR, Z_MEM_ERROR and Z_BUF_ERROR have
    // codes of their own, in this order; any other result the last code.
    static const int kResults[] = {Z_NEED_DICT, Z_STREAM_ERROR, Z_DATA_ERROR, Z_MEM_ERROR, Z_BUF_ERROR};
    DWORD code = axf::kCodeZlibOther;
    for (DWORD i = 0; i < std::size(kResults); ++i)
        if (kResults[i] == result)
            code = axf::kCodeZlibNeedDictionary + i;
    // The label, medium and block are held by reference, so the message shows their values at the
    // time of the failure, not those at construction.
    return axf::StructureError(QZ_SITE, code, m_medium, m_block, m_label);
}

CStatus CAXFContentFilter::StartInflate()
{
    // Ends a stream that is still live, since initialising over it would leak its memory.
    EndStream();
    Mode = 1;
    m_ended = false;
    // 15 + 32: a zlib or a gzip wrapper, whichever the payload has.
    const int result = inflateInit2(&Stream, 47);
    if (result != Z_OK)
        return ZlibFailure(result);
    m_live = true;
    return CStatus();
}

long CAXFContentFilter::Answer(const CStatus& status) const
{
    CEventLog::LogStatus(status);
    const DWORD code = status.GetInternalErrorCode();
    // Codes with the top bit set already read as failures and pass unchanged, as does 0. Others
    // are wrapped as Win32 errors, so 13 becomes 0x8007000D.
    if (code == 0 || (code & 0x80000000u))
        return static_cast<long>(code);
    return static_cast<long>((code & 0xFFFFu) | 0x80070000u);
}

long CAXFContentFilter::Step(const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output, DWORD& produced,
                             DWORD& consumed)
{
    // Both counts are cleared first, so that an early exit reports no progress.
    produced = 0;
    consumed = 0;
    switch (Mode) {
    case 0:
        return CopyStep(input, capacity, count, output, produced, consumed);
    case 1:
        return InflateStep(input, capacity, count, output, produced, consumed);
    default:
        return 0;
    }
}

long CAXFContentFilter::CopyStep(const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output,
                                 DWORD& produced, DWORD& consumed)
{
    ULONGLONG n = std::min<ULONGLONG>(capacity, count);
    if (Remaining != ~0ULL) {
        // With 100 bytes remaining, a step offered 512 copies 100. The next one copies nothing and
        // reports 0 for both counts, which keeps the padding out of the XML.
        n = std::min(n, Remaining);
        Remaining -= n;
    }
    if (CheckXmlStart) {
        // Leading white space and a byte-order mark may come first; then a "<".
        for (ULONGLONG i = 0; i < n && CheckXmlStart; ++i) {
            const BYTE b = input[i];
            if (b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == 0xEF || b == 0xBB || b == 0xBF ||
                b == 0xFE || b == 0xFF)
                continue;
            // Not XML: the structure of another kind of tape, which is not logged.
            if (b != '<')
                return static_cast<long>(axf::kCodeUnexpectedLabel);
            CheckXmlStart = false;
        }
    }
    if (n > 0)
        std::memcpy(output, input, static_cast<std::size_t>(n));
    produced = static_cast<DWORD>(n);
    consumed = static_cast<DWORD>(n);
    return 0;
}

// Pending holds input that was reported as consumed but that inflate has not used yet, because the
// output was full. A call that starts with such a rest works it off first and may report 0 bytes
// consumed.
long CAXFContentFilter::InflateStep(const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output,
                                    DWORD& produced, DWORD& consumed)
{
    // Input is taken in pieces of at most this many bytes.
    constexpr ULONGLONG kMostInput = 1024 * 1024;
    bool taken = false;
    for (;;) {
        // Input is taken at most once per call, since consumed can report only one piece.
        if (Pending.empty() && !taken) {
            ULONGLONG t = std::min(count, kMostInput);
            if (Remaining != ~0ULL) {
                t = std::min(t, Remaining);
                // Remaining counts compressed payload bytes, not inflated ones.
                Remaining -= t;
            }
            consumed = static_cast<DWORD>(t);
            taken = true;
            // After the compressed stream's end the rest of the payload is taken
            // without output: it is padding of the payload, not more data.
            if (!m_ended)
                Pending.assign(input, input + t);
        }
        if (Pending.empty() || m_ended)
            return 0;
        if (!m_live)
            return Answer(ZlibFailure(Z_STREAM_ERROR));
        // The pointers are set anew in each round, because Pending changes between rounds. It is
        // filled only when empty, so its size stays within kMostInput and fits zlib's counter.
        Stream.next_in = Pending.data();
        Stream.avail_in = static_cast<uInt>(Pending.size());
        Stream.next_out = output;
        Stream.avail_out = capacity;
        const int result = inflate(&Stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END) {
            EndStream();
            return Answer(ZlibFailure(result));
        }
        produced = capacity - Stream.avail_out;
        // Keeps only what inflate left over: of 1000 pending bytes with 200 unused, the first 800
        // go.
        Pending.erase(Pending.begin(), Pending.begin() + static_cast<std::ptrdiff_t>(Pending.size() - Stream.avail_in));
        m_inflated += produced;
        // The total is checked after each inflate call, so a small payload that expands enormously
        // is stopped at most one output buffer past the limit.
        if (m_inflated > axf::kMaxInflated) {
            EndStream();
            return Answer(axf::StructureError(QZ_SITE, axf::kCodeInflatedTooLarge, m_medium, m_block, m_label,
                                              Decimal(axf::kMaxInflated)));
        }
        if (result == Z_STREAM_END) {
            const int ended = inflateEnd(&Stream);
            m_live = false;
            Stream = z_stream{};
            m_ended = true;
            // Bytes behind the end of the compressed stream are padding, so they are dropped here,
            // and later steps only count them as consumed.
            Pending.clear();
            if (ended != Z_OK)
                return Answer(ZlibFailure(ended));
            return 0;
        }
        // Nothing came out: inflate took all that was pending. Take more input now,
        // unless this step took some already (the service then asks again).
        if (produced > 0 || taken)
            return 0;
    }
}

long axf::FilterStep(CSAXContentHandler& handler, const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output,
                     DWORD& produced, DWORD& consumed)
{
    // The callback receives only the content handler base. The filter is a separate base of the
    // same object, so it is reached through the full document handler type, and any other handler
    // is refused.
    auto* document = dynamic_cast<CAXFDocumentHandler*>(&handler);
    if (!document) {
        produced = 0;
        consumed = 0;
        return static_cast<long>(0x80070057u);  // E_INVALIDARG
    }
    return static_cast<CAXFContentFilter&>(*document).Step(input, capacity, count, output, produced, consumed);
}
