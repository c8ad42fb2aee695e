// The service's SAX read of XML structures on tape: the content handler that receives
// a container's events, the content filter that its payload passes through, and the
// byte stream over the container's tape blocks.
//
// A read covers one container: a binary header that the handler reads itself from
// the stream (StartContainer), an XML payload that reaches the parser only through
// the filter, and a binary footer after it (EndContainer). CVolume::ReadXMLOperation
// runs it over a tape; qz::ReadXMLContainer runs it over any source of records.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "mfc/CString.h"
#include "mfc/WinTypes.h"
#include "qzservice/Status.h"

class CMedium;

// HRESULT of a stream read that could not deliver every byte asked for (the
// Windows error ERROR_HANDLE_EOF as an HRESULT).
inline constexpr HRESULT kHResultShortRead = static_cast<HRESULT>(0x80070026u);

// A byte stream. Read answers S_OK only when every byte asked for arrived; a read
// that meets the end answers kHResultShortRead with `read` telling what came.
class IStream {
public:
    virtual ~IStream() = default;
    virtual HRESULT Read(void* data, ULONG bytes, ULONG* read) = 0;
};

namespace qz {
// Codes of the XML read.
inline constexpr DWORD kCodeXmlNotWellFormed = 0xC00013B0;  // the parser's own error
inline constexpr DWORD kCodeXmlRefused = 0xC00013B1;        // a DOCTYPE or entity declaration
inline constexpr DWORD kCodeXmlTextTooLong = 0xC00013B2;    // a text run or attribute over the cap
inline constexpr DWORD kCodeXmlBadValue = 0xC00013B3;       // a text that is not of the value's form
inline constexpr DWORD kCodeXmlNoAttribute = 0xC00013B4;    // a required attribute is missing
inline constexpr DWORD kCodeXmlUnexpectedText = 0xC00013B5; // text where only elements may stand
inline constexpr DWORD kCodeXmlFilterFailed = 0xC00013B6;   // the filter answered a code that is not a message

// The longest text run or attribute value the read hands to a handler.
inline constexpr std::size_t kMaxXmlText = 1024 * 1024;
}  // namespace qz

class CSAXContentHandler;

// What the payload passes through on its way to the parser: the callback copies or
// transforms input bytes into the output buffer. A call that neither produces nor
// consumes anything ends the payload. A non-zero answer ends the read with that code.
class CSAXContentFilter {
public:
    using Callback = long (*)(CSAXContentHandler& handler, const BYTE* input, DWORD capacity, ULONGLONG count,
                              BYTE* output, DWORD& produced, DWORD& consumed);

    explicit CSAXContentFilter(Callback callback) : m_callback(callback) {}
    virtual ~CSAXContentFilter() = default;

    long Filter(CSAXContentHandler& handler, const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output,
                DWORD& produced, DWORD& consumed) const
    {
        produced = 0;
        consumed = 0;
        return m_callback ? m_callback(handler, input, capacity, count, output, produced, consumed) : 0;
    }
    // True while the payload has no length of its own: it then ends with its root
    // element, and nothing after that element is taken from the stream.
    virtual bool IsUnbounded() const { return false; }

private:
    Callback m_callback;
};

class CElementHandler;

class CSAXContentHandler {
public:
    // The attributes of one element, by qualified name as written.
    class CSAXAttributes {
    public:
        CSAXAttributes() = default;
        CSAXAttributes(CString element, std::vector<std::pair<CString, CString>> values)
            : m_element(std::move(element)), m_values(std::move(values))
        {
        }
        // A required attribute: a missing one fails (kCodeXmlNoAttribute).
        CStatus GetValue(const CString& uri, const CString& name, CString& value) const;
        // An optional attribute: a missing one leaves the value empty.
        CStatus GetOptionalValue(const CString& uri, const CString& name, CString& value) const;
        std::size_t GetLength() const { return m_values.size(); }

    private:
        const CString* Find(const CString& uri, const CString& name) const;

        CString m_element;
        std::vector<std::pair<CString, CString>> m_values;
    };

    CSAXContentHandler();
    // A copy holds the handler's own values; the read's state (blocks read, the
    // element skipper) is not copied.
    CSAXContentHandler(const CSAXContentHandler& other);
    CSAXContentHandler& operator=(const CSAXContentHandler& other);

    virtual ~CSAXContentHandler();                                                          // 0
    // Begins a container: resets the handler (Reset). The handler reads the
    // container's header from the stream itself.
    virtual CStatus StartContainer(IStream* stream, CMedium* medium, ULONGLONG block);      // 1
    // Ends a container; the stream stands at the byte after the payload.
    virtual CStatus EndContainer(IStream* stream);                                          // 2
    // True when the container's payload is not to be parsed.
    virtual bool IsEmpty() const;                                                           // 3
    virtual CStatus StartDocument();                                                        // 4
    virtual CStatus EndDocument();                                                          // 5
    virtual CStatus StartElement(CString uri, CString localName, CString qualifiedName,
                                 const CSAXAttributes& attributes);                         // 6
    virtual CStatus EndElement(CString uri, CString localName, CString qualifiedName);     // 7
    virtual CStatus Characters(CString text);                                               // 8
    virtual void Reset();                                                                   // 9
    virtual void ReadComplete();                                                            // 10
    virtual CStatus WriteOutput(void* output, DWORD bytes);                                 // 11
    virtual CStatus StartOutput();                                                          // 12
    virtual void EndOutput();                                                               // 13

    // The tape blocks of the last read, up to its furthest byte consumed.
    ULONGLONG GetBlocksRead() const { return m_blocksRead; }
    void SetBlocksRead(ULONGLONG blocks) { m_blocksRead = blocks; }

    // Conversions of element text into members. Numbers are decimal with white space
    // around them allowed; a time is an xs:dateTime, YYYY-MM-DDThh:mm:ss[.f] with "Z"
    // or an offset ±hh:mm (none: UTC), given as a FILETIME. The flag of the time form
    // is the service's; the stand-in reads every time the same way. A text that is
    // not of the form, or a number that does not fit, fails (kCodeXmlBadValue) and
    // leaves the member as it was.
    CStatus PutValue(const CString& text, CString& target);
    CStatus PutValue(const CString& text, DWORD& target);
    CStatus PutValue(const CString& text, ULONGLONG& target);
    CStatus PutValue(const CString& text, LONG& target);
    CStatus PutValue(const CString& text, ULONGLONG& target, bool flag);
    // Text between elements: only white space is accepted.
    CStatus CheckWhiteSpace(const CString& text);
    // Begins skipping an element the handler does not know: the element skipper
    // takes it (and all it contains) from here on.
    CStatus StartUnknownElement(const CString& uri, const CString& localName, const CString& qualifiedName,
                                const CSAXAttributes& attributes);
    // The element skipper (made by StartUnknownElement).
    CElementHandler& ElementSkipper();

private:
    ULONGLONG m_blocksRead = 0;
    std::unique_ptr<CElementHandler> m_skipper;
};

// Skips an element and everything inside it, counting the nesting.
class CElementHandler : public CSAXContentHandler {
public:
    CStatus StartDocument() override;
    CStatus EndDocument() override;
    CStatus StartElement(CString uri, CString localName, CString qualifiedName,
                         const CSAXAttributes& attributes) override;
    CStatus EndElement(CString uri, CString localName, CString qualifiedName) override;
    CStatus Characters(CString text) override;
    // True once the element that began the skip has ended.
    bool IsAtEnd() const { return m_depth == 0; }

private:
    ULONGLONG m_depth = 0;
};

namespace qz {

// A text as a FILETIME: the time form of PutValue. False when it is not one.
bool ParseXmlDateTime(const CString& text, ULONGLONG& fileTime);

// The records of a container as the read takes them, from its first block to the
// next tape mark.
class CRecordSource {
public:
    virtual ~CRecordSource() = default;
    // The next record. False at a tape mark or the end of the records (status
    // empty) or on a failure (status).
    virtual bool NextRecord(std::vector<BYTE>& record, CStatus& status) = 0;
};

// Records in memory.
class CMemoryRecordSource : public CRecordSource {
public:
    explicit CMemoryRecordSource(std::vector<std::vector<BYTE>> records) : m_records(std::move(records)) {}
    bool NextRecord(std::vector<BYTE>& record, CStatus& status) override;

private:
    std::vector<std::vector<BYTE>> m_records;
    std::size_t m_next = 0;
};

// Reads one container from the source: StartContainer (the handler reads the
// header); when the handler is empty the payload is drained through the filter,
// else StartDocument, the element events of the payload as the filter delivers it,
// EndDocument; then EndContainer with the stream after the payload. The first
// failure ends the read. The handler's GetBlocksRead answers the records consumed.
CStatus ReadXMLContainer(CRecordSource& source, CMedium* medium, ULONGLONG block, CSAXContentHandler& handler,
                         CSAXContentFilter& filter);

}  // namespace qz
