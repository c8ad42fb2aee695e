// Reading AXF structures: the binary structure containers that frame every structure
// on an AXF tape (standard and pre-standard layouts), the payload filter that copies
// or inflates their XML, the document handler that the service's XML read drives,
// and the element handlers that collect the values of each kind of structure.
//
// Everything here reads tape bytes, so everything here is hostile-input code: the
// containers check their sizes, the filter caps what it inflates, the handlers cap
// what they collect. axf::ReadStructure runs one structure from bytes in memory.
#pragma once

#include <zlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mfc/CString.h"
#include "qzservice/SAXContentHandler.h"

class CMedium;

namespace axf {

// Codes of the AXF structures.
inline constexpr DWORD kCodeUnexpectedLabel = 0xC00037DE;   // medium, block, label
inline constexpr DWORD kCodeCollectedSet = 0xC00037DF;      // medium, block, element, value
inline constexpr DWORD kCodeProcessing = 0xC00037E0;        // medium, block, attribute, value
inline constexpr DWORD kCodeInflatedTooLarge = 0xC00037E6;  // medium, block, label, limit (payload or inflated)
inline constexpr DWORD kCodeTooManyFiles = 0xC00037E7;      // medium, block, limit
inline constexpr DWORD kCodeBadBlockSize = 0xC00037E8;      // medium, block, label, block size
inline constexpr DWORD kCodeMisplacedElement = 0xC0002909;  // qualified name, state
// zlib's answers as codes: Z_NEED_DICT, Z_STREAM_ERROR, Z_DATA_ERROR, Z_MEM_ERROR,
// Z_BUF_ERROR, any other.
inline constexpr DWORD kCodeZlibNeedDictionary = 0xC00075F8;
inline constexpr DWORD kCodeZlibOther = 0xC00075FD;

// Limits on what one structure may make the reader hold.
inline constexpr ULONGLONG kMaxInflated = 64ull * 1024 * 1024;  // payload and inflated bytes per container
inline constexpr std::size_t kMaxFiles = 1000000;               // file records per object
inline constexpr std::size_t kMaxChecksums = 16;                // checksums kept per file record
inline constexpr int kMaxChecksumText = 512;                    // characters kept of a method or value

// The two names of each structure: the standard's and the pre-standard one.
inline constexpr const char16_t* kMediumIdentifier[] = {u"AXF_MEDIUM_IDENTIFIER", u"MediumIdentifier"};
inline constexpr const char16_t* kObjectHeader[] = {u"AXF_OBJECT_HEADER", u"ObjectHeader"};
inline constexpr const char16_t* kPayloadStart[] = {u"AXF_OBJECT_FILE_PAYLOAD_START", u"ObjectFilePayloadStart"};
inline constexpr const char16_t* kFileFooter[] = {u"AXF_FILE_FOOTER", u"FileFooter"};
inline constexpr const char16_t* kObjectFooter[] = {u"AXF_OBJECT_FOOTER", u"ObjectFooter"};
inline constexpr const char16_t* kFragmentFooter[] = {u"AXF_OBJECT_FRAGMENT_FOOTER", u"ObjectFragmentFooter"};

// True when the label is one of the structure's two names (letter case counts).
bool IsLabel(const CString& label, const char16_t* const (&names)[2]);
// True when the label names any structure that an AXF tape holds.
bool IsKnownLabel(const CString& label);

// A failure of a structure's read, with the medium's name and the structure's block.
CStatus StructureError(CSourceSite site, DWORD code, CMedium* medium, ULONGLONG block, const CString& third,
                       const CString& fourth = CString());

}  // namespace axf

// The reader of a structure's binary frame.
class CAXFContainer {
public:
    virtual ~CAXFContainer() = default;                        // 0
    // Clears what the last structure left, for one that starts at the block.
    virtual void Reset(ULONGLONG block) = 0;                   // 1
    virtual CStatus ReadHeader(IStream* stream) = 0;           // 2
    virtual CStatus ReadFooter(IStream* stream) = 0;           // 3
    virtual CString GetLabel() const = 0;                      // 4
    virtual ULONGLONG GetBlockSize() const = 0;                // 5
    virtual bool HasEncoding(const CStringA& name) const = 0;  // 6
    virtual ULONGLONG GetPayloadLength() const = 0;            // 7

    // The medium the structures are read from: its name for messages, its largest
    // block as the bound of a structure's block size.
    void SetMedium(CMedium* medium);

protected:
    CStatus UnknownLabel(CSourceSite site) const;
    CStatus BadBlockSize(CSourceSite site, ULONGLONG blockSize) const;
    // True when a structure's block size can frame it on this medium.
    bool IsBlockSizeValid(ULONGLONG blockSize) const;
    // A payload is at most as long as the XML that one structure may hold.
    CStatus CheckPayloadLength(ULONGLONG length) const;

    CMedium* m_medium = nullptr;
    DWORD m_maximumBlockSize = 0;  // 0: not known, no bound
    ULONGLONG m_block = 0;
};

// The standard's layout: label (32), layout word (4), block size B (8), 64 bytes, N1
// (2), N1 bytes, N2 (2), the encoding list (N2), payload length P (8), the payload,
// padding to fill whole blocks and a 576-byte footer.
class CISO12034BinaryStructureContainer : public CAXFContainer {
public:
    static constexpr ULONGLONG kFixed = 696;  // the 120 header bytes and the footer
    static constexpr std::size_t kFooter = 576;

    CISO12034BinaryStructureContainer() = default;

    void Reset(ULONGLONG block) override;
    CStatus ReadHeader(IStream* stream) override;
    CStatus ReadFooter(IStream* stream) override;
    CString GetLabel() const override;
    ULONGLONG GetBlockSize() const override;
    bool HasEncoding(const CStringA& name) const override;
    ULONGLONG GetPayloadLength() const override;

    ULONGLONG GetPaddingLength() const { return m_padding; }
    const std::set<std::string>& GetEncodings() const { return m_encodings; }
    const std::vector<BYTE>& GetExtension() const { return m_extension; }

    // The padding that fills a structure of these sizes to whole blocks.
    static ULONGLONG Padding(ULONGLONG blockSize, ULONGLONG fixedAndVariable);

protected:
    // The standard header after its first 36 bytes (which stand in m_labelWord).
    CStatus ReadStandardRest(IStream* stream);

    BYTE m_labelWord[36] = {};  // label and layout word
    BYTE m_fixed[74] = {};      // block size, 64 bytes, N1
    WORD m_n2 = 0;
    ULONGLONG m_payload = 0;
    BYTE m_footer[kFooter] = {};
    ULONGLONG m_padding = 0;
    std::vector<BYTE> m_extension;
    std::set<std::string> m_encodings;
};

// The pre-standard layout. A structure at block 0 to 2 (the medium identifier) is
// bare XML without a frame; later ones are framed: label (32), layout word (4), and
// either the standard's rest (layout word 1) or 106 bytes: block size B (8), 64
// bytes, L (2), 16 bytes, compression (8), payload length P (8); then the payload,
// padding and the footer.
class CPreAXFContainer : public CISO12034BinaryStructureContainer {
public:
    static constexpr ULONGLONG kPreFixed = 718;  // 36 + 106 header bytes and the footer

    enum class Framing : DWORD { None = 0, Unframed = 1, Framed = 2 };

    CPreAXFContainer() = default;

    void Reset(ULONGLONG block) override;
    CStatus ReadHeader(IStream* stream) override;
    CStatus ReadFooter(IStream* stream) override;
    CString GetLabel() const override;
    ULONGLONG GetBlockSize() const override;
    bool HasEncoding(const CStringA& name) const override;
    ULONGLONG GetPayloadLength() const override;

    Framing GetFraming() const { return m_framing; }

private:
    bool IsStandardLayout() const;

    BYTE m_labelArea[36] = {};
    BYTE m_preHeader[106] = {};
    Framing m_framing = Framing::None;
};

// The payload filter: copies the payload (mode 0) or inflates it (mode 1), and stops
// at the payload's end. It is the document handler's second base.
class CAXFContentFilter : public CSAXContentFilter {
public:
    CAXFContentFilter(const CString& label, CMedium* const& medium, const ULONGLONG& block);
    ~CAXFContentFilter() override;
    CAXFContentFilter(const CAXFContentFilter&) = delete;
    CAXFContentFilter& operator=(const CAXFContentFilter&) = delete;

    bool IsUnbounded() const override { return Remaining == ~0ULL; }

    // One filter step (the service's callback lands here).
    long Step(const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output, DWORD& produced, DWORD& consumed);
    // Initialises the inflate stream for a compressed payload (mode 1).
    CStatus StartInflate();
    // Copy mode without a limit, and no stream.
    void Clear();

    DWORD Mode = 0;
    ULONGLONG Remaining = ~0ULL;
    std::vector<BYTE> Pending;
    z_stream Stream{};
    // An unframed payload must begin as XML: its first significant byte is "<".
    bool CheckXmlStart = false;

private:
    CStatus ZlibFailure(int result) const;
    long Answer(const CStatus& status) const;
    long CopyStep(const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output, DWORD& produced,
                  DWORD& consumed);
    long InflateStep(const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output, DWORD& produced,
                     DWORD& consumed);
    void EndStream();

    const CString& m_label;
    CMedium* const& m_medium;
    const ULONGLONG& m_block;
    bool m_live = false;       // Stream is initialised
    bool m_ended = false;      // the compressed stream has ended
    ULONGLONG m_inflated = 0;  // bytes inflated in this container
};

// The element-handler frame: numbered states, the misplaced-element and bad-state
// errors, ignored subtrees, unknown elements through the element skipper, nested
// structures through sub-handlers and element text through PutValue. Each handler
// names its root element, its value elements and states, and what it ignores or
// nests.
class CAXFElementHandler : public CSAXContentHandler {
public:
    CStatus StartDocument() override;
    CStatus EndDocument() override;
    CStatus StartElement(CString uri, CString localName, CString qualifiedName,
                         const CSAXAttributes& attributes) override;
    CStatus EndElement(CString uri, CString localName, CString qualifiedName) override;
    CStatus Characters(CString text) override;
    CStatus WriteOutput(void* output, DWORD bytes) override;

    // The state after the root element's end tag.
    virtual DWORD FinalState() const = 0;

    DWORD State = 0;
    DWORD SkipDepth = 0;  // nesting inside an ignored subtree

protected:
    // A member that element text goes into.
    struct CValueRef {
        enum class Kind { None, Text, U32, U64, I32, Time } kind = Kind::None;
        void* target = nullptr;
    };
    static CValueRef Text(CString& s) { return {CValueRef::Kind::Text, &s}; }
    static CValueRef U32(DWORD& v) { return {CValueRef::Kind::U32, &v}; }
    static CValueRef U64(ULONGLONG& v) { return {CValueRef::Kind::U64, &v}; }
    static CValueRef I32(LONG& v) { return {CValueRef::Kind::I32, &v}; }
    static CValueRef Time(ULONGLONG& v) { return {CValueRef::Kind::Time, &v}; }
    CStatus PutInto(const CString& text, const CValueRef& ref);

    static bool Is(const CString& local, const char16_t* name) { return local.CompareNoCase(name) == 0; }

    virtual CString RootName() const = 0;
    virtual DWORD SkipperState() const = 0;
    // The state of a value element (0: not one), and the member of a value state.
    virtual DWORD ValueState(const CString&) const { return 0; }
    virtual CValueRef ValueOf(DWORD) { return {}; }
    // Ignored subtrees: the state while ignoring (0: nothing is ignored), the names
    // ignored, and whether unknown names with a "diva:" prefix are ignored too.
    virtual DWORD IgnoreState() const { return 0; }
    virtual bool IsIgnoredName(const CString&) const { return false; }
    virtual bool IgnoresDivaElements() const { return false; }
    // Nested structures: the state an element opens (0: none), the sub-handler that
    // a state delegates to (null: none), and making it when the element opens.
    virtual DWORD NestedState(const CString&) const { return 0; }
    // Names that belong inside a nested structure: misplaced anywhere else.
    virtual bool IsNestedChildName(const CString&) const { return false; }
    virtual CAXFElementHandler* NestedOf(DWORD) { return nullptr; }
    virtual CAXFElementHandler* OpenNested(DWORD state, CStatus& status);
    // The root element's attributes (read before the root moves the state on).
    virtual CStatus RootAttributes(const CSAXAttributes&) { return CStatus(); }
    // The elements and text of an ignored subtree as they pass, at their depth in it
    // (1: the ignored element itself); an element's end comes at its own depth.
    virtual void IgnoredElement(const CString&, const CSAXAttributes&, DWORD) {}
    virtual void IgnoredText(const CString&, DWORD) {}
    virtual void IgnoredEnd(DWORD) {}
    // Empties the values when a document starts.
    virtual void Clear() = 0;
    // Runs when the document has ended.
    virtual CStatus ClosingCheck() { return CStatus(); }

    CStatus BadState(int line) const;
    CStatus Misplaced(const CString& qualifiedName, int line) const;
};

// An entity of the medium identifier ("MediumPreparer", "MediumOwner").
class CAXFEntityHandler : public CAXFElementHandler {
public:
    explicit CAXFEntityHandler(const char16_t* elementName) : ElementName(elementName) {}
    DWORD FinalState() const override { return 9; }
    // The state of an entity's child element (0: not one).
    static DWORD ChildState(const CString& local);

    CString ElementName;
    CString EntityName, OperatorName, FacilityName, Description, Location;

protected:
    CString RootName() const override { return ElementName; }
    DWORD SkipperState() const override { return 8; }
    DWORD ValueState(const CString& local) const override;
    CValueRef ValueOf(DWORD state) override;
    void Clear() override;
};

// The medium identifier: the medium's UUID, label, block size and preparation time.
class CAXFMediumIdentifierHandler : public CAXFElementHandler {
public:
    CAXFMediumIdentifierHandler() = default;
    DWORD FinalState() const override { return 11; }

    CString UUID;
    CString MediumLabel;
    DWORD BlockSize = 0;
    ULONGLONG PreparedTime = 0;  // FILETIME; 0 when absent
    CAXFEntityHandler MediumPreparer{u"MediumPreparer"};
    CAXFEntityHandler MediumOwner{u"MediumOwner"};

protected:
    CString RootName() const override { return u"MediumIdentifier"; }
    DWORD SkipperState() const override { return 10; }
    DWORD ValueState(const CString& local) const override;
    CValueRef ValueOf(DWORD state) override;
    DWORD IgnoreState() const override { return 9; }
    bool IsIgnoredName(const CString& local) const override;
    bool IgnoresDivaElements() const override { return true; }
    DWORD NestedState(const CString& local) const override;
    bool IsNestedChildName(const CString& local) const override;
    CAXFElementHandler* NestedOf(DWORD state) override;
    void Clear() override;
};

// A checksum that a "File" carries: its method as written and its value as text.
struct CAXFChecksum {
    CString Method;
    CString Value;
};

// One "File" of an object header, an object footer or a file footer: the file
// record. Kind 0: object header, 1: object footer ("position" required), 2: file
// footer.
class CAXFFileHandler : public CAXFElementHandler {
public:
    CAXFFileHandler(DWORD kind, CMedium* medium, ULONGLONG block) : Kind(kind), Medium(medium), Block(block) {}
    DWORD FinalState() const override { return 5; }

    DWORD Kind;
    CMedium* Medium;
    ULONGLONG Block;
    CString Name;
    DWORD Index = 0;
    ULONGLONG Size = 0;
    DWORD Position = 0;  // blocks from the object's first block
    CString Processing;
    ULONGLONG CreationTime = 0, LastModifiedTime = 0, LastAccessedTime = 0;  // FILETIME
    std::vector<CAXFChecksum> Checksums;  // at most kMaxChecksums

protected:
    CString RootName() const override { return u"File"; }
    DWORD SkipperState() const override { return 4; }
    DWORD IgnoreState() const override { return 3; }
    bool IsIgnoredName(const CString& local) const override;
    void IgnoredElement(const CString& local, const CSAXAttributes& attributes, DWORD depth) override;
    void IgnoredText(const CString& text, DWORD depth) override;
    void IgnoredEnd(DWORD depth) override;
    CStatus RootAttributes(const CSAXAttributes& attributes) override;
    void Clear() override;
    CStatus ClosingCheck() override;

private:
    DWORD m_checksumDepth = 0;  // the depth of the "Checksum" whose text is its value; 0: none
};

// The "FileTree" of an object: one record per "File".
class CAXFFileTreeHandler : public CAXFElementHandler {
public:
    CAXFFileTreeHandler(DWORD kind, CMedium* medium, ULONGLONG block) : Kind(kind), Medium(medium), Block(block) {}
    DWORD FinalState() const override { return 6; }

    DWORD Kind;
    CMedium* Medium;
    ULONGLONG Block;
    std::vector<CAXFFileHandler> Files;  // in document order; the last one is being read

protected:
    CString RootName() const override { return u"FileTree"; }
    DWORD SkipperState() const override { return 5; }
    DWORD NestedState(const CString& local) const override;
    CAXFElementHandler* NestedOf(DWORD state) override;
    CAXFElementHandler* OpenNested(DWORD state, CStatus& status) override;
    void Clear() override;
};

// An object header (kind 0) or object footer (kind 1).
class CAXFObjectHandler : public CAXFElementHandler {
public:
    CAXFObjectHandler(const char16_t* elementName, DWORD kind, CMedium* medium, ULONGLONG block)
        : ElementName(elementName), Medium(medium), Block(block), FileTree(kind, medium, block)
    {
    }
    DWORD FinalState() const override { return 19; }
    bool IsEmpty() const override { return false; }

    CString ElementName;
    CMedium* Medium;
    ULONGLONG Block;
    CString UUID;
    ULONGLONG ChunkSize = 0;
    ULONGLONG CreationTime = 0, InstanceTime = 0;  // FILETIME
    DWORD CollectedSetSequence = 0;
    CString CollectedSetUUID;
    LONG ObjectIndexPosition = 0;
    LONG FooterPosition = 0, HeaderPosition = 0, PreviousHeaderPosition = 0, PreviousFooterPosition = 0;
    CString ObjectDescription, ObjectName;
    CAXFFileTreeHandler FileTree;

protected:
    CString RootName() const override { return ElementName; }
    DWORD SkipperState() const override { return 18; }
    DWORD ValueState(const CString& local) const override;
    CValueRef ValueOf(DWORD state) override;
    DWORD IgnoreState() const override { return 17; }
    bool IsIgnoredName(const CString& local) const override;
    bool IgnoresDivaElements() const override { return true; }
    DWORD NestedState(const CString& local) const override;
    bool IsNestedChildName(const CString& local) const override;
    CAXFElementHandler* NestedOf(DWORD state) override;
    void Clear() override;
    CStatus ClosingCheck() override;
};

// A file footer: the file again, with its path.
class CAXFFileFooterHandler : public CAXFElementHandler {
public:
    CAXFFileFooterHandler(CMedium* medium, ULONGLONG block) : File(2, medium, block) {}
    DWORD FinalState() const override { return 7; }

    CString FilePath;
    CAXFFileHandler File;
    CString SourceFile;

protected:
    CString RootName() const override { return u"FileFooter"; }
    DWORD SkipperState() const override { return 6; }
    DWORD ValueState(const CString& local) const override;
    CValueRef ValueOf(DWORD state) override;
    DWORD NestedState(const CString& local) const override;
    CAXFElementHandler* NestedOf(DWORD state) override;
    void Clear() override;
};

// An object fragment footer: the end of the part of an object that a tape holds.
class CAXFObjectFragmentHandler : public CAXFElementHandler {
public:
    CAXFObjectFragmentHandler(const char16_t* elementName, CMedium* medium, ULONGLONG block)
        : ElementName(elementName), Medium(medium), Block(block)
    {
    }
    DWORD FinalState() const override { return 20; }

    CString ElementName;
    CMedium* Medium;
    ULONGLONG Block;
    DWORD FragmentNumber = 0;
    CString FragmentPairUUID;
    DWORD SpannedFileIndex = 0;
    ULONGLONG SpannedFileOffset = 0;
    CString FilePath;
    CString PreviousMediumLabel, PreviousMediumUUID, NextMediumLabel, NextMediumUUID;
    LONG PreviousObjectIndexPosition = 0, FooterPosition = 0, FragmentHeaderPosition = 0, HeaderPosition = 0,
         PreviousHeaderPosition = 0, PreviousFooterPosition = 0;

protected:
    CString RootName() const override { return ElementName; }
    DWORD SkipperState() const override { return 19; }
    DWORD ValueState(const CString& local) const override;
    CValueRef ValueOf(DWORD state) override;
    void Clear() override;
};

// The top-level handler of every read: reads the container's frame, sets the filter
// up, and hands the XML events to the element handler that the container's label
// calls for.
class CAXFDocumentHandler : public CSAXContentHandler, public CAXFContentFilter {
public:
    explicit CAXFDocumentHandler(std::unique_ptr<CAXFContainer> container);
    ~CAXFDocumentHandler() override;

    CStatus StartContainer(IStream* stream, CMedium* medium, ULONGLONG block) override;
    CStatus EndContainer(IStream* stream) override;
    bool IsEmpty() const override;
    CStatus StartDocument() override;
    CStatus EndDocument() override;
    CStatus StartElement(CString uri, CString localName, CString qualifiedName,
                         const CSAXAttributes& attributes) override;
    CStatus EndElement(CString uri, CString localName, CString qualifiedName) override;
    CStatus Characters(CString text) override;
    void Reset() override;
    CStatus WriteOutput(void* output, DWORD bytes) override;

    // The label of the structure just read.
    CString GetLabel() const;

    CString Label;
    CMedium* Medium = nullptr;
    ULONGLONG Block = ~0ULL;
    std::unique_ptr<CAXFContainer> Container;
    std::unique_ptr<CSAXContentHandler> CurrentHandler;
    CAXFMediumIdentifierHandler* IdentifierHandler = nullptr;
    CAXFObjectHandler* ObjectHandler = nullptr;
    CAXFObjectFragmentHandler* FragmentHandler = nullptr;
    CAXFFileFooterHandler* FileFooterHandler = nullptr;

private:
    CStatus ChooseHandler();
};

namespace axf {

// The filter callback that the document handler's filter part is built with.
long FilterStep(CSAXContentHandler& handler, const BYTE* input, DWORD capacity, ULONGLONG count, BYTE* output,
                DWORD& produced, DWORD& consumed);

// Reads one structure from records in memory (the first at `block`) with a document
// handler, as the service's XML read does from tape.
CStatus ReadStructure(CAXFDocumentHandler& handler, std::vector<std::vector<BYTE>> records, ULONGLONG block,
                      CMedium* medium = nullptr);

}  // namespace axf
