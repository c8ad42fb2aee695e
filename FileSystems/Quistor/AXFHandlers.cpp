// The handlers of the AXF XML structures: the element-handler frame, one handler per
// structure, and the document handler that chooses among them.

#include <new>

#include "AXFParser.h"
#include "DecimalText.h"
#include "qzservice/Medium.h"

static const char kSourceUnit[] = "AXFHandlers";

using qzfs::Decimal;

namespace {

struct ValueName {
    const char16_t* name;
    DWORD state;
};

template <std::size_t N>
DWORD FindValue(const ValueName (&table)[N], const CString& local)
{
    for (const ValueName& row : table)
        if (local.CompareNoCase(row.name) == 0)
            return row.state;
    return 0;
}

}  // namespace

// The element-handler frame

CStatus CAXFElementHandler::BadState(int line) const
{
    return CErrorGenMessage(CSourceSite{kSourceUnit, line}, qz::kCodeUnexpectedState, Decimal(State));
}

CStatus CAXFElementHandler::Misplaced(const CString& qualifiedName, int line) const
{
    return CErrorGenMessage(CSourceSite{kSourceUnit, line}, axf::kCodeMisplacedElement, qualifiedName,
                            Decimal(State));
}

CStatus CAXFElementHandler::WriteOutput(void*, DWORD)
{
    return CErrorGenMessage(QZ_SITE, qz::kCodeNotImplemented);
}

CAXFElementHandler* CAXFElementHandler::OpenNested(DWORD state, CStatus&)
{
    return NestedOf(state);
}

CStatus CAXFElementHandler::PutInto(const CString& text, const CValueRef& ref)
{
    switch (ref.kind) {
    case CValueRef::Kind::Text:
        return PutValue(text, *static_cast<CString*>(ref.target));
    case CValueRef::Kind::U32:
        return PutValue(text, *static_cast<DWORD*>(ref.target));
    case CValueRef::Kind::U64:
        return PutValue(text, *static_cast<ULONGLONG*>(ref.target));
    case CValueRef::Kind::I32:
        return PutValue(text, *static_cast<LONG*>(ref.target));
    case CValueRef::Kind::Time:
        return PutValue(text, *static_cast<ULONGLONG*>(ref.target), false);
    case CValueRef::Kind::None:
        break;
    }
    return BadState(__LINE__);
}

CStatus CAXFElementHandler::StartDocument()
{
    if (State != 0)
        return BadState(__LINE__);
    State = 1;
    SkipDepth = 0;
    Clear();
    return CStatus();
}

CStatus CAXFElementHandler::EndDocument()
{
    if (State != FinalState())
        return BadState(__LINE__);
    State = 0;
    return ClosingCheck();
}

CStatus CAXFElementHandler::StartElement(CString uri, CString localName, CString qualifiedName,
                                         const CSAXAttributes& attributes)
{
    if (SkipDepth != 0) {
        ++SkipDepth;
        IgnoredElement(localName, attributes, SkipDepth);
        return CStatus();
    }
    if (State == SkipperState())
        return ElementSkipper().StartElement(uri, localName, qualifiedName, attributes);
    if (CAXFElementHandler* nested = NestedOf(State))
        return nested->StartElement(uri, localName, qualifiedName, attributes);

    const DWORD before = State;
    CStatus status;
    if (localName.CompareNoCase(RootName()) == 0) {
        status = RootAttributes(attributes);
        if (status.IsSuccess() && State == 1)
            State = 2;
    } else if (const DWORD value = ValueState(localName)) {
        if (State == 2)
            State = value;
    } else if (IgnoreState() != 0 && IsIgnoredName(localName)) {
        ++SkipDepth;
        State = IgnoreState();
        IgnoredElement(localName, attributes, SkipDepth);
    } else if (const DWORD nestedState = NestedState(localName)) {
        if (State == 2) {
            CAXFElementHandler* nested = OpenNested(nestedState, status);
            if (nested) {
                status = nested->StartDocument();
                if (status.IsSuccess())
                    status = nested->StartElement(uri, localName, qualifiedName, attributes);
            }
            // The structure is open even when its start failed.
            State = nestedState;
        }
    } else if (IsNestedChildName(localName)) {
        // Misplaced: it belongs inside a nested structure.
    } else if (IgnoreState() != 0 && IgnoresDivaElements() && qualifiedName.Left(5) == CString(u"diva:")) {
        ++SkipDepth;
        State = IgnoreState();
    } else if (State == 2) {
        status = StartUnknownElement(uri, localName, qualifiedName, attributes);
        if (status.IsSuccess())
            State = SkipperState();
    }
    if (status.IsSuccess() && State == before)
        return Misplaced(qualifiedName, __LINE__);
    return status;
}

CStatus CAXFElementHandler::EndElement(CString uri, CString localName, CString qualifiedName)
{
    if (State == 2) {
        State = FinalState();
        return CStatus();
    }
    if (State == 0 || State == 1 || State == FinalState())
        return BadState(__LINE__);
    if (ValueOf(State).kind != CValueRef::Kind::None) {
        State = 2;
        return CStatus();
    }
    if (IgnoreState() != 0 && State == IgnoreState()) {
        IgnoredEnd(SkipDepth);
        if (SkipDepth <= 1) {
            SkipDepth = 0;
            State = 2;
        } else {
            --SkipDepth;
        }
        return CStatus();
    }
    if (State == SkipperState()) {
        CElementHandler& skipper = ElementSkipper();
        CStatus status = skipper.EndElement(uri, localName, qualifiedName);
        if (status.IsSuccess() && skipper.IsAtEnd()) {
            status = skipper.EndDocument();
            State = 2;
        }
        return status;
    }
    if (CAXFElementHandler* nested = NestedOf(State)) {
        CStatus status = nested->EndElement(uri, localName, qualifiedName);
        if (status.IsSuccess() && nested->State == nested->FinalState()) {
            status = nested->EndDocument();
            State = 2;
        }
        return status;
    }
    return BadState(__LINE__);
}

CStatus CAXFElementHandler::Characters(CString text)
{
    if (State == 2)
        return CheckWhiteSpace(text);
    if (State == 0 || State == 1 || State == FinalState())
        return BadState(__LINE__);
    const CValueRef value = ValueOf(State);
    if (value.kind != CValueRef::Kind::None)
        return PutInto(text, value);
    if (IgnoreState() != 0 && State == IgnoreState()) {
        IgnoredText(text, SkipDepth);
        return CStatus();
    }
    if (State == SkipperState())
        return ElementSkipper().Characters(text);
    if (CAXFElementHandler* nested = NestedOf(State))
        return nested->Characters(text);
    return BadState(__LINE__);
}

// The entity handler

DWORD CAXFEntityHandler::ChildState(const CString& local)
{
    static const ValueName kValues[] = {
        {u"EntityName", 3}, {u"OperatorName", 4}, {u"FacilityName", 5}, {u"Description", 6}, {u"Location", 7}};
    return FindValue(kValues, local);
}

DWORD CAXFEntityHandler::ValueState(const CString& local) const
{
    return ChildState(local);
}

CAXFElementHandler::CValueRef CAXFEntityHandler::ValueOf(DWORD state)
{
    switch (state) {
    case 3:
        return Text(EntityName);
    case 4:
        return Text(OperatorName);
    case 5:
        return Text(FacilityName);
    case 6:
        return Text(Description);
    case 7:
        return Text(Location);
    default:
        return {};
    }
}

void CAXFEntityHandler::Clear()
{
    EntityName.Empty();
    OperatorName.Empty();
    FacilityName.Empty();
    Description.Empty();
    Location.Empty();
}

// The medium identifier handler

DWORD CAXFMediumIdentifierHandler::ValueState(const CString& local) const
{
    static const ValueName kValues[] = {
        {u"UUID", 3}, {u"MediumLabel", 4}, {u"Label", 4}, {u"BlockSize", 5}, {u"PreparedTime", 6}};
    return FindValue(kValues, local);
}

CAXFElementHandler::CValueRef CAXFMediumIdentifierHandler::ValueOf(DWORD state)
{
    switch (state) {
    case 3:
        return Text(UUID);
    case 4:
        return Text(MediumLabel);
    case 5:
        return U32(BlockSize);
    case 6:
        return Time(PreparedTime);
    default:
        return {};
    }
}

bool CAXFMediumIdentifierHandler::IsIgnoredName(const CString& local) const
{
    return Is(local, u"Application") || Is(local, u"Identifiers");
}

DWORD CAXFMediumIdentifierHandler::NestedState(const CString& local) const
{
    if (Is(local, u"MediumPreparer"))
        return 7;
    if (Is(local, u"MediumOwner"))
        return 8;
    return 0;
}

bool CAXFMediumIdentifierHandler::IsNestedChildName(const CString& local) const
{
    return CAXFEntityHandler::ChildState(local) != 0;
}

CAXFElementHandler* CAXFMediumIdentifierHandler::NestedOf(DWORD state)
{
    return state == 7 ? &MediumPreparer : state == 8 ? &MediumOwner : nullptr;
}

void CAXFMediumIdentifierHandler::Clear()
{
    UUID.Empty();
    MediumLabel.Empty();
    BlockSize = 0;
    PreparedTime = 0;
}

// The file record

bool CAXFFileHandler::IsIgnoredName(const CString& local) const
{
    return Is(local, u"Checksum") || Is(local, u"Checksums");
}

CStatus CAXFFileHandler::RootAttributes(const CSAXAttributes& attributes)
{
    const CString none;
    CString text;
    CStatus status = attributes.GetValue(none, u"name", text);
    if (status.IsSuccess())
        status = PutValue(text, Name);
    if (status.IsSuccess())
        status = attributes.GetOptionalValue(none, u"index", text);
    if (status.IsSuccess() && !text.IsEmpty())
        status = PutValue(text, Index);
    if (status.IsSuccess())
        status = attributes.GetValue(none, u"size", text);
    if (status.IsSuccess())
        status = PutValue(text, Size);
    if (status.IsSuccess())
        status = Kind == 1 ? attributes.GetValue(none, u"position", text)
                           : attributes.GetOptionalValue(none, u"position", text);
    if (status.IsSuccess() && !text.IsEmpty())
        status = PutValue(text, Position);
    if (status.IsSuccess())
        status = attributes.GetOptionalValue(none, u"processing", text);
    if (status.IsSuccess() && !text.IsEmpty())
        status = PutValue(text, Processing);
    const struct {
        const char16_t* name;
        ULONGLONG* target;
    } times[] = {{u"creation_time", &CreationTime},
                 {u"last_modified_time", &LastModifiedTime},
                 {u"last_accessed_time", &LastAccessedTime}};
    for (const auto& time : times) {
        if (status.IsSuccess())
            status = attributes.GetOptionalValue(none, time.name, text);
        if (status.IsSuccess() && !text.IsEmpty())
            status = PutValue(text, *time.target, false);
    }
    return status;
}

// A "Checksum" (alone, or among "Checksums") gives its method by an attribute and its
// value by a "value" attribute or its own text; what else the subtree holds is passed
// over, as the rest of it is.
void CAXFFileHandler::IgnoredElement(const CString& local, const CSAXAttributes& attributes, DWORD depth)
{
    if (!Is(local, u"Checksum") || Checksums.size() >= axf::kMaxChecksums)
        return;
    m_checksumDepth = 0;
    CAXFChecksum checksum;
    const CString none;
    for (const char16_t* name : {u"method", u"algorithm", u"type"}) {
        CString text;
        if (attributes.GetOptionalValue(none, name, text).IsSuccess() && !text.IsEmpty()) {
            checksum.Method = text.Left(axf::kMaxChecksumText);
            break;
        }
    }
    CString value;
    if (attributes.GetOptionalValue(none, u"value", value).IsSuccess() && !value.IsEmpty()) {
        checksum.Value = value.Left(axf::kMaxChecksumText);
    } else {
        m_checksumDepth = depth;  // its text is the value
    }
    Checksums.push_back(std::move(checksum));
}

void CAXFFileHandler::IgnoredText(const CString& text, DWORD depth)
{
    if (m_checksumDepth == 0 || depth != m_checksumDepth || Checksums.empty())
        return;
    CString& value = Checksums.back().Value;
    if (value.GetLength() < axf::kMaxChecksumText)
        value += text.Left(axf::kMaxChecksumText - value.GetLength());
}

void CAXFFileHandler::IgnoredEnd(DWORD depth)
{
    if (depth <= m_checksumDepth)
        m_checksumDepth = 0;
}

void CAXFFileHandler::Clear()
{
    Checksums.clear();
    m_checksumDepth = 0;
    Name.Empty();
    Processing.Empty();
    Index = 0;
    Size = 0;
    Position = 0;
    CreationTime = 0;
    LastModifiedTime = 0;
    LastAccessedTime = 0;
}

CStatus CAXFFileHandler::ClosingCheck()
{
    if (Processing.IsEmpty() || Processing.CompareNoCase(u"ADD") == 0)
        return CStatus();
    return axf::StructureError(QZ_SITE, axf::kCodeProcessing, Medium, Block, u"File::processing", Processing);
}

// The file tree

DWORD CAXFFileTreeHandler::NestedState(const CString& local) const
{
    return Is(local, u"File") ? 3 : 0;
}

CAXFElementHandler* CAXFFileTreeHandler::NestedOf(DWORD state)
{
    return state == 3 && !Files.empty() ? &Files.back() : nullptr;
}

CAXFElementHandler* CAXFFileTreeHandler::OpenNested(DWORD, CStatus& status)
{
    if (Files.size() >= axf::kMaxFiles) {
        status = axf::StructureError(QZ_SITE, axf::kCodeTooManyFiles, Medium, Block, Decimal(axf::kMaxFiles));
        return nullptr;
    }
    Files.emplace_back(Kind, Medium, Block);
    return &Files.back();
}

void CAXFFileTreeHandler::Clear()
{
    Files.clear();
}

// The object header and footer

DWORD CAXFObjectHandler::ValueState(const CString& local) const
{
    static const ValueName kValues[] = {{u"UUID", 3},
                                        {u"ChunkSize", 4},
                                        {u"CreationTime", 5},
                                        {u"InstanceTime", 6},
                                        {u"CollectedSetSequence", 7},
                                        {u"CollectionSetSequence", 7},
                                        {u"CollectionSequence", 7},
                                        {u"CollectedSetUUID", 8},
                                        {u"CollectionSetUUID", 8},
                                        {u"CollectionUUID", 8},
                                        {u"PreviousObjectIndexPosition", 9},
                                        {u"ObjectIndexPosition", 9},
                                        {u"FooterPosition", 10},
                                        {u"HeaderPosition", 11},
                                        {u"PreviousHeaderPosition", 12},
                                        {u"PreviousFooterPosition", 13},
                                        {u"ObjectDescription", 14},
                                        {u"ObjectName", 15}};
    return FindValue(kValues, local);
}

CAXFElementHandler::CValueRef CAXFObjectHandler::ValueOf(DWORD state)
{
    switch (state) {
    case 3:
        return Text(UUID);
    case 4:
        return U64(ChunkSize);
    case 5:
        return Time(CreationTime);
    case 6:
        return Time(InstanceTime);
    case 7:
        return U32(CollectedSetSequence);
    case 8:
        return Text(CollectedSetUUID);
    case 9:
        return I32(ObjectIndexPosition);
    case 10:
        return I32(FooterPosition);
    case 11:
        return I32(HeaderPosition);
    case 12:
        return I32(PreviousHeaderPosition);
    case 13:
        return I32(PreviousFooterPosition);
    case 14:
        return Text(ObjectDescription);
    case 15:
        return Text(ObjectName);
    default:
        return {};
    }
}

bool CAXFObjectHandler::IsIgnoredName(const CString& local) const
{
    // "Identifier" counts only as written; the others in any letter case.
    return local == CString(u"Identifier") || Is(local, u"Application") || Is(local, u"Identifiers") ||
           Is(local, u"ObjectOwner") || Is(local, u"ContentOwner") || Is(local, u"CreatedBy") ||
           Is(local, u"ModifiedBy") || Is(local, u"ChecksumTypes");
}

DWORD CAXFObjectHandler::NestedState(const CString& local) const
{
    return Is(local, u"FileTree") ? 16 : 0;
}

bool CAXFObjectHandler::IsNestedChildName(const CString& local) const
{
    return Is(local, u"File");
}

CAXFElementHandler* CAXFObjectHandler::NestedOf(DWORD state)
{
    return state == 16 ? &FileTree : nullptr;
}

void CAXFObjectHandler::Clear()
{
    UUID.Empty();
    CollectedSetUUID.Empty();
    ObjectDescription.Empty();
    ObjectName.Empty();
    ChunkSize = 0;
    CreationTime = 0;
    InstanceTime = 0;
    CollectedSetSequence = 0;
    ObjectIndexPosition = 0;
    FooterPosition = 0;
    HeaderPosition = 0;
    PreviousHeaderPosition = 0;
    PreviousFooterPosition = 0;
}

CStatus CAXFObjectHandler::ClosingCheck()
{
    if (CollectedSetSequence <= 1)
        return CStatus();
    return axf::StructureError(QZ_SITE, axf::kCodeCollectedSet, Medium, Block, u"CollectedSetSequence",
                               Decimal(CollectedSetSequence));
}

// The file footer

DWORD CAXFFileFooterHandler::ValueState(const CString& local) const
{
    static const ValueName kValues[] = {{u"FilePath", 3}, {u"SourceFile", 5}};
    return FindValue(kValues, local);
}

CAXFElementHandler::CValueRef CAXFFileFooterHandler::ValueOf(DWORD state)
{
    return state == 3 ? Text(FilePath) : state == 5 ? Text(SourceFile) : CValueRef{};
}

DWORD CAXFFileFooterHandler::NestedState(const CString& local) const
{
    return Is(local, u"File") ? 4 : 0;
}

CAXFElementHandler* CAXFFileFooterHandler::NestedOf(DWORD state)
{
    return state == 4 ? &File : nullptr;
}

void CAXFFileFooterHandler::Clear()
{
    FilePath.Empty();
    SourceFile.Empty();
}

// The object fragment footer

DWORD CAXFObjectFragmentHandler::ValueState(const CString& local) const
{
    static const ValueName kValues[] = {{u"FragmentNumber", 3},
                                        {u"FragmentPairUUID", 4},
                                        {u"SpannedFileIndex", 5},
                                        {u"SpannedFileOffset", 6},
                                        {u"FilePath", 7},
                                        {u"PreviousMediumLabel", 8},
                                        {u"PreviousMediumUUID", 9},
                                        {u"NextMediumLabel", 10},
                                        {u"NextMediumUUID", 11},
                                        {u"PreviousObjectIndexPosition", 12},
                                        {u"FooterPosition", 13},
                                        {u"FragmentHeaderPosition", 14},
                                        {u"HeaderPosition", 15},
                                        {u"PreviousHeaderPosition", 16},
                                        {u"PreviousFooterPosition", 17}};
    return FindValue(kValues, local);
}

CAXFElementHandler::CValueRef CAXFObjectFragmentHandler::ValueOf(DWORD state)
{
    switch (state) {
    case 3:
        return U32(FragmentNumber);
    case 4:
        return Text(FragmentPairUUID);
    case 5:
        return U32(SpannedFileIndex);
    case 6:
        return U64(SpannedFileOffset);
    case 7:
        return Text(FilePath);
    case 8:
        return Text(PreviousMediumLabel);
    case 9:
        return Text(PreviousMediumUUID);
    case 10:
        return Text(NextMediumLabel);
    case 11:
        return Text(NextMediumUUID);
    case 12:
        return I32(PreviousObjectIndexPosition);
    case 13:
        return I32(FooterPosition);
    case 14:
        return I32(FragmentHeaderPosition);
    case 15:
        return I32(HeaderPosition);
    case 16:
        return I32(PreviousHeaderPosition);
    case 17:
        return I32(PreviousFooterPosition);
    default:
        return {};
    }
}

void CAXFObjectFragmentHandler::Clear()
{
    FragmentPairUUID.Empty();
    FilePath.Empty();
    PreviousMediumLabel.Empty();
    PreviousMediumUUID.Empty();
    NextMediumLabel.Empty();
    NextMediumUUID.Empty();
    FragmentNumber = 0;
    SpannedFileIndex = 0;
    SpannedFileOffset = 0;
    PreviousObjectIndexPosition = 0;
    FooterPosition = 0;
    FragmentHeaderPosition = 0;
    HeaderPosition = 0;
    PreviousHeaderPosition = 0;
    PreviousFooterPosition = 0;
}

// The document handler

CAXFDocumentHandler::CAXFDocumentHandler(std::unique_ptr<CAXFContainer> container)
    : CAXFContentFilter(Label, Medium, Block), Container(std::move(container))
{
}

CAXFDocumentHandler::~CAXFDocumentHandler() = default;

CString CAXFDocumentHandler::GetLabel() const
{
    return Container ? Container->GetLabel() : CString();
}

void CAXFDocumentHandler::Reset()
{
    CSAXContentHandler::Reset();
    CAXFContentFilter::Clear();
    if (Container)
        Container->Reset(Block);
    CurrentHandler.reset();
    IdentifierHandler = nullptr;
    ObjectHandler = nullptr;
    FragmentHandler = nullptr;
    FileFooterHandler = nullptr;
}

CStatus CAXFDocumentHandler::StartContainer(IStream* stream, CMedium* medium, ULONGLONG block)
{
    Medium = medium;
    Block = block;
    CStatus status = CSAXContentHandler::StartContainer(stream, medium, block);
    if (status.IsFailure())
        return status;
    if (!Container)
        return CErrorGenMemory(QZ_SITE, sizeof(CPreAXFContainer));
    Container->SetMedium(medium);
    status = Container->ReadHeader(stream);
    if (status.IsFailure())
        return status;
    Remaining = Container->GetPayloadLength();
    // A payload without a length is bare XML (the pre-standard medium identifier).
    CheckXmlStart = Remaining == ~0ULL;
    if (Container->HasEncoding("application/zlib")) {
        status = StartInflate();
        if (status.IsFailure())
            return status;
    }
    Label = Container->GetLabel();
    return ChooseHandler();
}

CStatus CAXFDocumentHandler::ChooseHandler()
{
    using namespace axf;
    std::size_t size = 0;
    CSAXContentHandler* made = nullptr;
    CAXFMediumIdentifierHandler* identifier = nullptr;
    CAXFObjectHandler* object = nullptr;
    CAXFObjectFragmentHandler* fragment = nullptr;
    CAXFFileFooterHandler* fileFooter = nullptr;
    if (IsLabel(Label, kMediumIdentifier)) {
        size = sizeof(CAXFMediumIdentifierHandler);
        made = identifier = new (std::nothrow) CAXFMediumIdentifierHandler();
    } else if (IsLabel(Label, kObjectHeader)) {
        size = sizeof(CAXFObjectHandler);
        made = object = new (std::nothrow) CAXFObjectHandler(u"ObjectHeader", 0, Medium, Block);
    } else if (IsLabel(Label, kPayloadStart)) {
        return CStatus();  // nothing in it is read
    } else if (IsLabel(Label, kFileFooter)) {
        size = sizeof(CAXFFileFooterHandler);
        made = fileFooter = new (std::nothrow) CAXFFileFooterHandler(Medium, Block);
    } else if (IsLabel(Label, kObjectFooter)) {
        size = sizeof(CAXFObjectHandler);
        made = object = new (std::nothrow) CAXFObjectHandler(u"ObjectFooter", 1, Medium, Block);
    } else if (IsLabel(Label, kFragmentFooter)) {
        size = sizeof(CAXFObjectFragmentHandler);
        made = fragment = new (std::nothrow) CAXFObjectFragmentHandler(u"ObjectFragmentFooter", Medium, Block);
    } else {
        return StructureError(QZ_SITE, kCodeUnexpectedLabel, Medium, Block, Label);
    }
    IdentifierHandler = identifier;
    ObjectHandler = object;
    FragmentHandler = fragment;
    FileFooterHandler = fileFooter;
    if (!made)
        return CErrorGenMemory(QZ_SITE, size);
    CurrentHandler.reset(made);
    return CStatus();
}

CStatus CAXFDocumentHandler::EndContainer(IStream* stream)
{
    Mode = 0;
    Remaining = ~0ULL;
    CStatus status = Container ? Container->ReadFooter(stream) : CStatus();
    if (status.IsSuccess())
        status = CSAXContentHandler::EndContainer(stream);
    return status;
}

bool CAXFDocumentHandler::IsEmpty() const
{
    return !CurrentHandler || CurrentHandler->IsEmpty();
}

// Events with no element handler (a payload-start structure) are not for anyone.
CStatus CAXFDocumentHandler::StartDocument()
{
    return CurrentHandler ? CurrentHandler->StartDocument() : CStatus();
}

CStatus CAXFDocumentHandler::EndDocument()
{
    return CurrentHandler ? CurrentHandler->EndDocument() : CStatus();
}

CStatus CAXFDocumentHandler::StartElement(CString uri, CString localName, CString qualifiedName,
                                          const CSAXAttributes& attributes)
{
    return CurrentHandler ? CurrentHandler->StartElement(uri, localName, qualifiedName, attributes) : CStatus();
}

CStatus CAXFDocumentHandler::EndElement(CString uri, CString localName, CString qualifiedName)
{
    return CurrentHandler ? CurrentHandler->EndElement(uri, localName, qualifiedName) : CStatus();
}

CStatus CAXFDocumentHandler::Characters(CString text)
{
    return CurrentHandler ? CurrentHandler->Characters(text) : CStatus();
}

CStatus CAXFDocumentHandler::WriteOutput(void* output, DWORD bytes)
{
    return CurrentHandler ? CurrentHandler->WriteOutput(output, bytes) : CSAXContentHandler::WriteOutput(output, bytes);
}
