/*
 * Works out the name, size and modification time of a tape file from its MXF metadata.
 * AnalyseMXFFile gives the file its extent and hands it to NameMXFFile, which sets defaults, reads
 * the partition at the start and lets NameFromMetadata replace the name and time. That step builds
 * an XML document through AppendObjectElement, runs the naming transform over it and checks what
 * comes back. The footer scan may then replace the size, even when the naming failed. The
 * transform must be loaded beforehand, since a file with a readable partition fails without one.
 */
#include "MXFNaming.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "DecimalText.h"
#include "FileTimes.h"
#include "RawTapeFileSystem.h"
#include "TextFields.h"
#include "mfc/CodePage.h"
#include "mfc/SyncObjects.h"
#include "mxflib/Dictionary.h"
#include "qzservice/Volume.h"

static const char kSourceUnit[] = "MXFNaming";

using qzfs::Decimal;

// The embedded resources (generated from Resources/ at build time).
namespace rawtape {
extern const unsigned char kDictionaryText[];
extern const std::size_t kDictionaryTextSize;
extern const unsigned char kTransformText[];
extern const std::size_t kTransformTextSize;
}  // namespace rawtape

namespace {

// The dictionary is loaded once per process, under this lock.
CCriticalSection g_dictionaryLock;
// Set by the first load that succeeds; the dictionary then serves the process.
bool g_dictionaryLoaded = false;

// At most this many KLV items follow a footer partition pack.
constexpr int kMaxFooterItems = 65536;

CString Wide(const std::string& text)
{
    return CString(mfc::BytesToWide(text).c_str());
}

// A configuration text of the BRELLIN section; false when it is missing or empty.
bool ConfiguredPath(CSystem* system, const char16_t* key, std::string& path)
{
    CString value;
    // Without a system there is no configuration to ask, so the answer is false and the callers
    // take the embedded resource.
    if (!system || !system->GetConfiguration().GetValue(rawtape::kSection, key, value) || value.IsEmpty())
        return false;
    path = mfc::WideToBytes(value.str());
    return true;
}

// The footer scan: the end of the unbroken run of KLV items after the footer
// partition pack, read by their keys and lengths alone. Answers false (the size
// stays) when no footer partition can be read.
bool FooterEnd(mxflib::MXFFile& file, const mxflib::Partition& header, DWORD blockSize, std::uint64_t& end,
               std::string& why)
{
    const std::uint64_t size = file.Size();
    // Zero stands for an unknown footer here. An offset outside the file is turned into zero as
    // well, so both cases lead to the search near the end, which with blocks of 65536 bytes is
    // given 131072 bytes.
    std::uint64_t footer = header.Object()->GetUInt64(mxflib::PackLabel::FooterPartition);
    if (footer >= size)
        footer = 0;  // an offset outside the file: search for the footer instead
    if (footer == 0)
        footer = file.FindFooterPartition(2ULL * blockSize);
    if (footer == 0)
        return false;
    file.Seek(footer);
    const mxflib::PartitionPtr partition = file.ReadPartition();
    const auto dictionary = file.GetDictionary();
    // The offset comes from the tape and may lead to some other partition, so the key must prove
    // that this is a footer before its end is used.
    if (!partition || !dictionary || !mxflib::IsFooterKey(*dictionary, partition->Pack().key))
        return false;
    // This is the answer when no item follows the footer pack. Each complete item below moves it
    // forward.
    end = file.Tell();
    for (int items = 0;; ++items) {
        if (items == kMaxFooterItems) {
            // Returning false makes the caller ignore the end reached so far and keep the size it
            // had.
            why = "more than " + std::to_string(kMaxFooterItems) + " KLV items follow its footer partition";
            return false;
        }
        const std::uint64_t at = file.Tell();
        mxflib::KLVHeader klv;
        // Bytes that are no KLV header end the run without an error, and the end stays behind the
        // last complete item.
        if (!file.ReadKLVHeader(klv) || !klv.key.IsSMPTE())
            break;
        const std::uint64_t valueStart = at + klv.size;
        // The start of the value is tested first so that the subtraction cannot wrap, and the
        // length is never added before it is known to fit. With a size of 1000 and a value
        // starting at 900, a length of 100 is accepted and 101 ends the run.
        if (valueStart > size || klv.length > size - valueStart)
            break;
        // The value is skipped, not read, so a large item costs no read of its contents here.
        file.Seek(valueStart + klv.length);
        end = file.Tell();
    }
    return true;
}

}  // namespace

std::string LoadResourceText(int resource)
{
    switch (resource) {
    case rawtape::kDictionaryResource:
        // The text is taken by its stated size, so it needs no zero byte at its end.
        return std::string(reinterpret_cast<const char*>(rawtape::kDictionaryText), rawtape::kDictionaryTextSize);
    case rawtape::kTransformResource:
        return std::string(reinterpret_cast<const char*>(rawtape::kTransformText), rawtape::kTransformTextSize);
    default:
        return std::string();
    }
}

CStatus LoadMXFDictionary(CSystem* system)
{
    // The lock is held through the whole load: a second caller waits, then finds the flag set and
    // does not load again.
    CSingleLock lock(&g_dictionaryLock, true);
    if (g_dictionaryLoaded)
        return CStatus();
    std::string path;
    std::string error;
    const bool configured = ConfiguredPath(system, rawtape::kDictionaryKey, path);
    // A configured file that fails to load is an error. The embedded dictionary is used only when
    // no path is configured, not as a second try.
    const int result = configured ? mxflib::LoadDictionary(path, &error)
                                  : mxflib::LoadDictionaryText(LoadResourceText(rawtape::kDictionaryResource), &error);
    if (result != 0)
        return CErrorGenMessage(QZ_SITE, rawtape::kCodeNoDictionary,
                                configured ? Wide(path) : CString(u"embedded dictionary"), Wide(error));
    g_dictionaryLoaded = true;
    return CStatus();
}

CStatus LoadMXFTransform(CSystem* system, std::unique_ptr<qzxslt::CStylesheet>& transform)
{
    std::string path;
    std::string error;
    const bool configured = ConfiguredPath(system, rawtape::kTransformKey, path);
    // The same rule as for the dictionary: a configured path that fails does not fall back to the
    // embedded text. On failure the caller's pointer is left null, whatever it held before.
    transform = configured ? qzxslt::CStylesheet::FromFile(path, error)
                           : qzxslt::CStylesheet::FromText(LoadResourceText(rawtape::kTransformResource), error);
    if (!transform)
        return CErrorGenMessage(QZ_SITE, rawtape::kCodeNoTransform,
                                configured ? Wide(path) : CString(u"embedded transform"), Wide(error));
    return CStatus();
}

bool IsAcceptableFileName(const std::string& name)
{
    if (name.empty() || name.size() > rawtape::kMaxFileName || name[0] == '/')
        return false;
    // The bytes are compared as unsigned, since a signed char of 0x80 or more would be negative
    // and be refused as a control character.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\\')
            return false;
    // Checks the name part by part. For "a/" the first part is "a", then start equals the length
    // of the name and the last part is empty, so the name is refused; "a//b" fails in the same way
    // at its middle part.
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool ReadMXFTime(const std::string& text, ULONGLONG& fileTime)
{
    // Set before anything is parsed, so the caller gets 0 on a false answer too.
    fileTime = 0;
    using rawtape::ReadField;
    using rawtape::ReadSeparator;
    std::size_t at = 0;
    rawtape::SkipSpace(text, at);
    if (at == text.size())
        return true;  // no time
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!ReadField(text, at, 4, year) || !ReadSeparator(text, at, '-') || !ReadField(text, at, 2, month) ||
        !ReadSeparator(text, at, '-') || !ReadField(text, at, 2, day))
        return false;
    rawtape::SkipSpace(text, at);
    if (!ReadField(text, at, 2, hour) || !ReadSeparator(text, at, ':') || !ReadField(text, at, 2, minute) ||
        !ReadSeparator(text, at, ':') || !ReadField(text, at, 2, second))
        return false;
    // This test has to come before the range check, which would refuse month 0 and day 0 and turn
    // an unknown time into an error.
    if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0)
        return true;  // a writer that does not know the time writes zeros
    // Second 60 is let through for a leap second; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    if (year < 1601)
        return true;  // before what a FILETIME holds
    // The standard's time stamps are UTC.
    struct tm utc {};
    // A struct tm counts years from 1900 and months from 0, so 2021-03-05 is stored as year 121,
    // month 2 and day 5.
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm takes the fields as UTC, where mktime would shift them by the local time zone of the
    // machine.
    fileTime = TimeToFileTime(static_cast<LONGLONG>(timegm(&utc)));
    return true;
}

// Walks the object tree depth first, writing each object under its parent element. The first
// failure ends the walk and leaves the document partly built, so the caller must give it up.
CStatus AppendObjectElement(const mxflib::MDObjectPtr& object, qzxslt::CDocument& document,
                            qzxslt::CDocument::Element parent, std::set<const mxflib::MDObject*>& expanded, int depth)
{
    const std::string& name = object->Name();
    // Prepared once for all the returns below, because a refused element or attribute is reported
    // as lack of memory.
    const CStatus noMemory = CErrorGenMemory(QZ_SITE, name.size() + 64);
    // A name that XML does not allow cannot become an element name, so it is kept as the ID
    // attribute instead. Children of such an object are not written.
    if (name.find("Unknown") != std::string::npos || !qzxslt::IsXmlName(name)) {
        qzxslt::CDocument::Element e = document.AppendElement(parent, "Unknown");
        if (!e || !document.SetAttribute(e, "ID", name) || !document.SetAttribute(e, "value", object->GetString()))
            return noMemory;
        return CStatus();
    }
    qzxslt::CDocument::Element e = document.AppendElement(parent, name);
    if (!e)
        return noMemory;
    if (const mxflib::MDObjectPtr link = object->GetLink()) {
        // A reference that is not strong ends here as a bare element, so its target is neither
        // expanded nor marked as expanded.
        if (object->GetRefType() != mxflib::ClassRefStrong)
            return CStatus();
        if (!document.SetAttribute(e, "ID", object->GetString()))
            return noMemory;
        // Each set once per document, and only so deep: references from tape may
        // loop or lead to one set many times.
        if (depth >= rawtape::kMaxReferenceDepth || !expanded.insert(link.get()).second)
            return CStatus();
        // References met at depths 0 to 31 are followed. Depth is tested before the insert above,
        // so a set met too deep is not marked, and a shallower reference later in the walk can
        // still expand it.
        return AppendObjectElement(link, document, e, expanded, depth + 1);
    }
    if (object->HasValue() && !document.SetAttribute(e, "value", object->GetString()))
        return noMemory;
    for (const mxflib::MDObjectPtr& child : object->Children()) {
        // Children keep the same depth: only followed references count against the limit, not
        // nesting inside a set.
        CStatus status = AppendObjectElement(child, document, e, expanded, depth);
        if (status.IsFailure())
            return status;
    }
    return CStatus();
}

namespace {

// Steps 3 to 10 of the naming: the partition as a document, the transform, and the
// name and time from its result.
CStatus NameFromMetadata(mxflib::Partition& partition, const CVolumeID& volume, ULONGLONG start,
                         const qzxslt::CStylesheet* transform, MXFFileName& result, std::string& fallback)
{
    if (!transform)
        return CErrorGenMessage(QZ_SITE, rawtape::kCodeNoTransform, CString(u"(none)"), CString(u"not loaded"));

    // The partition as a document.
    qzxslt::CDocument document;
    qzxslt::CDocument::Element root = document.IsValid() ? document.CreateRoot("Partition") : nullptr;
    if (!root)
        return CErrorGenMemory(QZ_SITE, sizeof(qzxslt::CDocument));
    // One set of marks serves the whole document, so it must outlive every call that appends to
    // it.
    std::set<const mxflib::MDObject*> expanded;
    CStatus status = AppendObjectElement(partition.Object(), document, root, expanded, 0);
    if (status.IsFailure())
        return status;
    // When this gives 0 the document holds just the partition pack, and the transform still runs
    // on it.
    if (partition.ReadMetadata() != 0) {
        for (const mxflib::MDObjectPtr& object : partition.TopLevelMetadata()) {
            // Marked before it is written, so that a reference leading back to this set, from
            // itself or from a later one, does not expand it again. The result of the insert is
            // ignored: a top-level set gets its own element even if a reference has already
            // expanded it.
            expanded.insert(object.get());
            status = AppendObjectElement(object, document, root, expanded, 0);
            if (status.IsFailure())
                return status;
        }
    }
    // Kept for the case below where the transform gives no result document; otherwise it is not
    // reported.
    const std::string metadataError = partition.Error();

    // The transform and its result.
    const CString where = Decimal(start);
    std::string resultText;
    std::string error;
    if (!transform->Apply(document, resultText, error))
        return CErrorGenFileSystem(QZ_SITE, rawtape::kCodeTransformFailed, volume, where, Wide(error));
    qzxslt::CResultDocument parsed;
    if (!parsed.Parse(resultText, error)) {
        // No Preface (or several) gives no document: the file keeps its default name.
        if (!metadataError.empty()) {
            fallback = "its header metadata cannot be read: " + metadataError;
        } else {
            const auto& top = partition.TopLevelMetadata();
            const auto prefaces = std::count_if(top.begin(), top.end(), [](const mxflib::MDObjectPtr& object) {
                return object->Name() == "Preface";
            });
            fallback = "the naming transform gave no result document (its header metadata has " +
                       std::to_string(prefaces) + (prefaces == 1 ? " Preface)" : " Prefaces)");
        }
        return CStatus();
    }
    // Once there is a result document it must hold exactly one name. None or several is a failure,
    // while a missing document is only a fall-back.
    const std::vector<std::string> names = parsed.ChildTexts("Attributes", "FileName");
    if (names.size() != 1)
        return CErrorGenFileSystem(QZ_SITE, rawtape::kCodeNamingCount, volume, where, CString(u"Attributes/FileName"));
    // A result of "clip.mxf" becomes "0/clip.mxf". A refused name leaves the default one in place,
    // and the date is still read.
    if (IsAcceptableFileName(names[0]))
        result.name = CString(u"0/") + Wide(names[0]);
    else
        fallback = "the naming transform gave the name \"" + qzxslt::XmlSafeText(names[0]).substr(0, 300) +
                   "\", which cannot name a file";

    const std::vector<std::string> dates = parsed.ChildTexts("Attributes", "LastModifiedDate");
    if (dates.size() != 1)
        return CErrorGenFileSystem(QZ_SITE, rawtape::kCodeNamingCount, volume, where,
                                   CString(u"Attributes/LastModifiedDate"));
    ULONGLONG fileTime = 0;
    // A bad date fails the naming, but a name already accepted stays in the result.
    if (!ReadMXFTime(dates[0], fileTime))
        return CErrorGenFileSystem(QZ_SITE, rawtape::kCodeBadDate, volume, where, Wide(dates[0].substr(0, 300)));
    result.fileTime = fileTime;

    return CStatus();
}

}  // namespace

CStatus NameMXFFile(mxflib::MXFFile& file, const CVolumeID& volume, ULONGLONG start, DWORD blockSize,
                    const qzxslt::CStylesheet* transform, bool scanFileSizes, MXFFileName& result,
                    std::string& fallback)
{
    fallback.clear();
    // The defaults are set first so that every early return leaves a usable result. A start of 2
    // gives "0/00000002.dat"; the number is padded to eight digits and grows beyond them when
    // needed.
    result.name.Format(u"0/%8.8I64d.dat", start);
    result.size = file.Size();
    result.fileTime = 0;

    file.Seek(0);
    const mxflib::PartitionPtr partition = file.ReadPartition();
    if (!partition) {
        // An empty error text means that the file does not begin as MXF, which is normal and gives
        // no reason to report.
        if (!file.LastError().empty())
            fallback = "it begins with an MXF partition pack that cannot be read: " + file.LastError();
        return CStatus();  // not MXF: the default name
    }
    const CStatus status = NameFromMetadata(*partition, volume, start, transform, result, fallback);
    // The size does not depend on the name: a file whose naming failed is sized too.
    if (scanFileSizes && (status.IsSuccess() || status.GetError()->kind != CError::Kind::Memory)) {
        std::uint64_t end = 0;
        std::string why;
        // A missing footer leaves the size and the reason alone. A reason from the scan is
        // reported only if the naming has not given one already.
        if (FooterEnd(file, *partition, blockSize, end, why))
            result.size = end;
        else if (!why.empty() && fallback.empty())
            fallback = "its size is taken from its blocks: " + why;
    }
    return status;
}

CStatus AnalyseMXFFile(CMXFOnTapeFile& file, ULONGLONG start, ULONGLONG blocks, ULONGLONG bytes,
                       const qzxslt::CStylesheet* transform, bool scanFileSizes, std::string& fallback)
{
    // This has to come before the naming: until the extent is set only block 0 can be read, and
    // the default size is taken from the extent's bytes.
    file.SetExtent(start, blocks, bytes);
    CVolume* volume = file.GetOperation().GetVolume();
    MXFFileName result;
    const CStatus status = NameMXFFile(file, volume ? volume->GetID() : CVolumeID(), start, file.GetBlockSize(),
                                       transform, scanFileSizes, result, fallback);
    // Copied on failure too, so the file has at least its default name. The size is changed only
    // now, after the scan, because Size and SeekEnd answer from this field.
    file.m_name = result.name;
    file.m_size = result.size;
    file.m_fileTime = result.fileTime;
    return status;
}
