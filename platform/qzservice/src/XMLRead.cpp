// The XML read of one container: a byte stream over its records, the payload pulled
// through the content filter, and expat (push interface, no namespace processing)
// turning it into the handler's events.

#include <expat.h>

#include <deque>
#include <string>

#include "qzservice/SAXContentHandler.h"

static const char kSourceUnit[] = "XMLRead";

namespace {

// The container's bytes over its records. Peek and Advance serve the payload (bytes
// the filter leaves are offered again); Read serves the handler's header and footer.
// Only bytes taken count as consumed: looking ahead never does.
class CContainerStream : public IStream {
public:
    explicit CContainerStream(qz::CRecordSource& source) : m_source(source) {}

    HRESULT Read(void* data, ULONG bytes, ULONG* read) override
    {
        ULONG done = 0;
        auto* out = static_cast<BYTE*>(data);
        while (done < bytes) {
            const BYTE* piece = nullptr;
            std::size_t length = Peek(piece);
            if (length == 0)
                break;
            length = std::min<std::size_t>(length, bytes - done);
            std::copy(piece, piece + length, out + done);
            Advance(length);
            done += static_cast<ULONG>(length);
        }
        if (read)
            *read = done;
        return done == bytes ? S_OK : kHResultShortRead;
    }

    // The bytes from the cursor to the end of its record (loading the next record
    // when the cursor stands at the end of one); 0 at the end of the container.
    std::size_t Peek(const BYTE*& data)
    {
        while (m_records.empty() || m_offset >= m_records.front().size()) {
            if (!m_records.empty()) {
                m_records.pop_front();
                m_offset = 0;
                ++m_whole;
            }
            if (m_ended)
                return 0;
            std::vector<BYTE> record;
            CStatus status;
            if (!m_source.NextRecord(record, status)) {
                m_ended = true;
                m_failure = status;
                return 0;
            }
            m_records.push_back(std::move(record));
        }
        data = m_records.front().data() + m_offset;
        return m_records.front().size() - m_offset;
    }

    void Advance(std::size_t bytes) { m_offset += bytes; }

    // Records up to the furthest byte taken.
    ULONGLONG BlocksRead() const { return m_whole + (m_offset > 0 ? 1 : 0); }
    // The failure the source met, if any (a tape mark ends the container without one).
    const CStatus& SourceFailure() const { return m_failure; }

private:
    qz::CRecordSource& m_source;
    std::deque<std::vector<BYTE>> m_records;  // the record at the cursor first
    std::size_t m_offset = 0;                 // the cursor within the front record
    ULONGLONG m_whole = 0;                    // records taken whole and dropped
    bool m_ended = false;
    CStatus m_failure;
};

CString Wide(const char* text, std::size_t length)
{
    return CString(mfc::BytesToWide(text, length));
}

CString Wide(const char* text)
{
    return Wide(text, std::char_traits<char>::length(text));
}

CStatus FilterFailure(long code)
{
    const auto word = static_cast<DWORD>(code);
    if ((word >> 30) == 3)
        return CErrorGenMessage(QZ_SITE, word);
    if (static_cast<HRESULT>(word) < 0)
        return CErrorHRESULT(QZ_SITE, static_cast<HRESULT>(word));
    CString text;
    text.Format(u"0x%X", word);
    return CErrorGenMessage(QZ_SITE, qz::kCodeXmlFilterFailed, text);
}

// Pulls the payload through the filter: each call offers the bytes at the stream's
// cursor and takes what the filter consumed. Produced bytes go to `output`.
class CPayload {
public:
    static constexpr DWORD kCapacity = 64 * 1024;

    CPayload(CContainerStream& stream, CSAXContentFilter& filter, CSAXContentHandler& handler)
        : m_stream(stream), m_filter(filter), m_handler(handler), m_output(kCapacity)
    {
    }

    // The next piece of payload; false (with status empty) when the payload ended.
    bool Next(const BYTE*& data, DWORD& length, CStatus& status)
    {
        status = CStatus();
        for (;;) {
            const BYTE* input = nullptr;
            const std::size_t count = m_stream.Peek(input);
            DWORD produced = 0, consumed = 0;
            const long answer =
                m_filter.Filter(m_handler, input, kCapacity, count, m_output.data(), produced, consumed);
            if (answer != 0) {
                status = FilterFailure(answer);
                return false;
            }
            if (consumed > count || produced > kCapacity) {
                status = CErrorGenMessage(QZ_SITE, qz::kCodeXmlFilterFailed, CString(u"out of range"));
                return false;
            }
            m_stream.Advance(consumed);
            if (produced > 0) {
                data = m_output.data();
                length = produced;
                return true;
            }
            if (consumed == 0)
                return false;
        }
    }

    // Takes the rest of the payload without parsing it.
    CStatus Drain()
    {
        const BYTE* data = nullptr;
        DWORD length = 0;
        CStatus status;
        while (Next(data, length, status)) {
        }
        return status;
    }

private:
    CContainerStream& m_stream;
    CSAXContentFilter& m_filter;
    CSAXContentHandler& m_handler;
    std::vector<BYTE> m_output;
};

// The events of one document: expat's callbacks turned into the handler's.
class CDocumentParse {
public:
    explicit CDocumentParse(CSAXContentHandler& handler) : m_handler(handler), m_parser(XML_ParserCreate(nullptr))
    {
        if (!m_parser)
            return;
        XML_SetUserData(m_parser, this);
        XML_SetElementHandler(m_parser, &OnStart, &OnEnd);
        XML_SetCharacterDataHandler(m_parser, &OnText);
        XML_SetStartDoctypeDeclHandler(m_parser, &OnDoctype);
        XML_SetEntityDeclHandler(m_parser, &OnEntity);
        XML_SetExternalEntityRefHandler(m_parser, &OnExternalEntity);
        XML_SetParamEntityParsing(m_parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~CDocumentParse()
    {
        if (m_parser)
            XML_ParserFree(m_parser);
    }
    CDocumentParse(const CDocumentParse&) = delete;
    CDocumentParse& operator=(const CDocumentParse&) = delete;

    bool IsReady() const { return m_parser != nullptr; }
    bool RootEnded() const { return m_rootEnded; }

    // Parses a piece (last: the payload has ended). The first failing event ends
    // the parse with its status.
    CStatus Parse(const BYTE* data, DWORD length, bool last)
    {
        const XML_Status result =
            XML_Parse(m_parser, reinterpret_cast<const char*>(data), static_cast<int>(length), last);
        if (m_status.IsFailure())
            return m_status;
        if (result == XML_STATUS_ERROR) {
            CString where;
            where.Format(u"%I64u", static_cast<ULONGLONG>(XML_GetCurrentLineNumber(m_parser)));
            return CErrorGenMessage(QZ_SITE, qz::kCodeXmlNotWellFormed,
                                    Wide(XML_ErrorString(XML_GetErrorCode(m_parser))), where);
        }
        if (last && !m_rootEnded)
            return CErrorGenMessage(QZ_SITE, qz::kCodeXmlNotWellFormed, CString(u"the document ended early"),
                                    CString(u"0"));
        return CStatus();
    }

private:
    static CDocumentParse& Self(void* data) { return *static_cast<CDocumentParse*>(data); }

    void Stop(const CStatus& status)
    {
        if (m_status.IsSuccess())
            m_status = status;
        XML_StopParser(m_parser, XML_FALSE);
    }
    bool Stopped() const { return m_status.IsFailure() || m_rootEnded; }

    // The text gathered since the last element boundary, as one event.
    bool FlushText()
    {
        if (m_text.empty())
            return true;
        const CStatus status = m_handler.Characters(Wide(m_text.data(), m_text.size()));
        m_text.clear();
        if (status.IsFailure()) {
            Stop(status);
            return false;
        }
        return true;
    }

    static void Names(const char* name, CString& qualified, CString& local)
    {
        qualified = Wide(name);
        const int colon = qualified.Find(u':');
        local = colon >= 0 ? qualified.Mid(colon + 1) : qualified;
    }

    static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes)
    {
        CDocumentParse& self = Self(data);
        if (self.Stopped() || !self.FlushText())
            return;
        CString qualified, local;
        Names(name, qualified, local);
        std::vector<std::pair<CString, CString>> values;
        for (const XML_Char** a = attributes; a && a[0]; a += 2) {
            const std::size_t length = std::char_traits<char>::length(a[1]);
            if (length > qz::kMaxXmlText) {
                self.Stop(CErrorGenMessage(QZ_SITE, qz::kCodeXmlTextTooLong,
                                           CString(u"attribute ") + Wide(a[0]) + u" of " + qualified));
                return;
            }
            values.emplace_back(Wide(a[0]), Wide(a[1], length));
        }
        ++self.m_depth;
        const CStatus status = self.m_handler.StartElement(
            CString(), local, qualified, CSAXContentHandler::CSAXAttributes(qualified, std::move(values)));
        if (status.IsFailure())
            self.Stop(status);
    }

    static void XMLCALL OnEnd(void* data, const XML_Char* name)
    {
        CDocumentParse& self = Self(data);
        if (self.Stopped() || !self.FlushText())
            return;
        CString qualified, local;
        Names(name, qualified, local);
        const CStatus status = self.m_handler.EndElement(CString(), local, qualified);
        if (status.IsFailure()) {
            self.Stop(status);
            return;
        }
        if (--self.m_depth == 0) {
            // The document is complete: nothing after its root is parsed.
            self.m_rootEnded = true;
            XML_StopParser(self.m_parser, XML_TRUE);
        }
    }

    static void XMLCALL OnText(void* data, const XML_Char* text, int length)
    {
        CDocumentParse& self = Self(data);
        if (self.Stopped() || self.m_depth == 0 || length <= 0)
            return;
        if (self.m_text.size() + static_cast<std::size_t>(length) > qz::kMaxXmlText) {
            self.Stop(CErrorGenMessage(QZ_SITE, qz::kCodeXmlTextTooLong, CString(u"element text")));
            return;
        }
        self.m_text.append(text, static_cast<std::size_t>(length));
    }

    static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        Self(data).Stop(CErrorGenMessage(QZ_SITE, qz::kCodeXmlRefused, CString(u"DOCTYPE")));
    }

    static void XMLCALL OnEntity(void* data, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*)
    {
        Self(data).Stop(CErrorGenMessage(QZ_SITE, qz::kCodeXmlRefused, Wide(name)));
    }

    static int XMLCALL OnExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*)
    {
        return XML_STATUS_ERROR;
    }

    CSAXContentHandler& m_handler;
    XML_Parser m_parser;
    CStatus m_status;
    std::string m_text;  // UTF-8 text of the current run
    ULONGLONG m_depth = 0;
    bool m_rootEnded = false;
};

// The payload as a document: StartDocument, the events, EndDocument.
CStatus ParseDocument(CPayload& payload, CSAXContentHandler& handler)
{
    CDocumentParse parse(handler);
    if (!parse.IsReady())
        return CErrorGenMemory(QZ_SITE, sizeof(CDocumentParse));
    CStatus status = handler.StartDocument();
    while (status.IsSuccess() && !parse.RootEnded()) {
        const BYTE* data = nullptr;
        DWORD length = 0;
        if (payload.Next(data, length, status))
            status = parse.Parse(data, length, false);
        else if (status.IsSuccess())
            status = parse.Parse(nullptr, 0, true);
    }
    if (status.IsSuccess())
        status = handler.EndDocument();
    return status;
}

}  // namespace

namespace qz {

CStatus ReadXMLContainer(CRecordSource& source, CMedium* medium, ULONGLONG block, CSAXContentHandler& handler,
                         CSAXContentFilter& filter)
{
    CContainerStream stream(source);
    CStatus status = handler.StartContainer(&stream, medium, block);
    if (status.IsSuccess()) {
        CPayload payload(stream, filter, handler);
        if (handler.IsEmpty()) {
            status = payload.Drain();
        } else {
            status = ParseDocument(payload, handler);
            // A payload with a length is taken to its end; one without ends with its root.
            if (status.IsSuccess() && !filter.IsUnbounded())
                status = payload.Drain();
        }
        if (status.IsSuccess())
            status = handler.EndContainer(&stream);
    }
    handler.SetBlocksRead(stream.BlocksRead());
    // What the tape failed with explains a failed read better than its consequence.
    if (status.IsFailure() && stream.SourceFailure().IsFailure())
        return stream.SourceFailure();
    return status;
}

}  // namespace qz
