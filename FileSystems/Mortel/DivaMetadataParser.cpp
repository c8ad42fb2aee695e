/*
 * Turns the raw bytes of a metadata block into an object's name, size and time. Parse must run
 * first: it checks each record against the bytes left and stores its value by tag. The getters
 * then look values up in that map and check number lengths only when a number is asked for, so a
 * badly sized value under an unused tag does no harm. ReadDivaObjectMetadata runs the whole
 * sequence on a fresh parser and stops at the first failure.
 */
#include "DivaMetadataParser.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Allocation.h"
#include "DecimalText.h"
#include "FileTimes.h"
#include "mfc/CodePage.h"
#include "qzservice/Fragments.h"

static const char kSourceUnit[] = "DivaMetadataParser";

namespace {

// The value of the marker record.
constexpr BYTE kMarker[14] = {'D', 'I', 'V', 'A', '_', 'M', 'E', 'T', 'A', 'D', 'A', 'T', 'A', 0};

// Two hexadecimal digits for error messages, with a leading zero where needed: tag 0x05 gives
// "05".
CString TagText(BYTE tag)
{
    CString text;
    text.Format(u"%2.2X", static_cast<unsigned>(tag));
    return text;
}

DWORD ReadU32(const BYTE* p)
{
    // Each byte is widened before its shift, so a high top byte cannot run into the sign bit of an
    // int. The bytes 00 00 08 00 give 0x80000.
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// The value of a tag as a little-endian unsigned integer of `size` bytes.
CStatus GetNumber(const std::map<BYTE, std::vector<BYTE>>& values, const CVolumeID& volumeID, BYTE tag,
                  std::size_t size, ULONGLONG& value)
{
    const auto it = values.find(tag);
    if (it == values.end())
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeTagMissing, volumeID, TagText(tag));
    const std::vector<BYTE>& bytes = it->second;
    // The length must match exactly; a shorter number is not widened, nor a longer one cut.
    if (bytes.size() != size) {
        CString expected, found;
        expected.Format(u"%d", static_cast<int>(size));
        // Capped at the largest int because the format takes a signed one.
        found.Format(u"%d", static_cast<int>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF)));
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeValueLength, volumeID, TagText(tag), expected, found);
    }
    value = 0;
    // Runs from the last byte, the most significant, down to the first: 10 27 00 00 gives 0x2710,
    // which is 10000. The decrement sits in the condition because the unsigned index could never
    // fall below 0.
    for (std::size_t i = size; i-- > 0;)
        value = value << 8 | bytes[i];
    return CStatus();
}

}  // namespace

CDivaMetadataParser::~CDivaMetadataParser() = default;

// The map is not emptied here, so a parser serves one block: a tag kept from an earlier block
// would count as a duplicate.
CStatus CDivaMetadataParser::Parse(const CVolumeID& volumeID, const BYTE* data, std::size_t length)
{
    bool markerSeen = false;
    std::size_t pos = 0;
    while (pos < length) {
        const BYTE tag = data[pos];
        if (tag == diva::kEndOfRecords)
            break;
        // No wrap is possible, since pos is below length here.
        if (length - pos - 1 < 4)
            return CErrorGenFileSystem(QZ_SITE, diva::kCodeRecordCutShort, volumeID, TagText(tag));
        const DWORD valueLength = ReadU32(data + pos + 1);
        const std::size_t start = pos + 5;
        // The check above keeps start within length, so the subtraction cannot wrap. Adding
        // valueLength to start instead could overflow where std::size_t has 32 bits.
        if (valueLength > length - start) {
            return CErrorGenFileSystem(QZ_SITE, diva::kCodeValueTooLong, volumeID, TagText(tag),
                                       qzfs::Decimal(valueLength), qzfs::Decimal(length - start));
        }
        // A matching marker is only noted, not stored, so it may repeat. A tag 0 record with
        // another value is stored like the rest.
        if (tag == diva::kTagMarker && valueLength == sizeof kMarker &&
            std::memcmp(data + start, kMarker, sizeof kMarker) == 0) {
            markerSeen = true;
        } else {
            // Without this test emplace would silently keep the first value and drop the second.
            if (m_values.count(tag) != 0)
                return CErrorGenFileSystem(QZ_SITE, diva::kCodeTagTwice, volumeID, TagText(tag));
            if (qzfs::AllocationFails())
                return CErrorGenMemory(QZ_SITE, valueLength);
            try {
                m_values.emplace(tag, std::vector<BYTE>(data + start, data + start + valueLength));
            } catch (const std::bad_alloc&) {
                return CErrorGenMemory(QZ_SITE, valueLength);
            }
        }
        // Each record moves pos on by at least 5 bytes and never past length, so the loop ends
        // even without an end byte. The 14-byte marker record at 0 puts the next one at 19.
        pos = start + valueLength;
    }
    // The marker may stand anywhere among the records, so its absence is known only here. An empty
    // block fails this way too.
    if (!markerSeen)
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeNoMarker, volumeID);
    return CStatus();
}

CStatus CDivaMetadataParser::GetValue64(const CVolumeID& volumeID, BYTE tag, ULONGLONG& value) const
{
    return GetNumber(m_values, volumeID, tag, 8, value);
}

CStatus CDivaMetadataParser::GetValue32(const CVolumeID& volumeID, BYTE tag, DWORD& value) const
{
    ULONGLONG wide = 0;
    CStatus status = GetNumber(m_values, volumeID, tag, 4, wide);
    // On failure the value becomes 0, whereas GetValue64 leaves its output as it was.
    value = static_cast<DWORD>(wide);
    return status;
}

bool CDivaMetadataParser::GetText(BYTE tag, CString& text) const
{
    text.Empty();
    const auto it = m_values.find(tag);
    if (it == m_values.end())
        return false;
    const std::vector<BYTE>& bytes = it->second;
    // Without a zero byte the whole value is the text.
    const auto end = std::find(bytes.begin(), bytes.end(), BYTE{0});
    text = CString(mfc::BytesToWide(reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<std::size_t>(end - bytes.begin()), CP_ACP));
    return true;
}

CStatus CDivaMetadataParser::GetObjectName(const CVolumeID& volumeID, CString& name) const
{
    if (!GetText(diva::kTagName, name))
        return CErrorGenFileSystem(QZ_SITE, diva::kCodeTagMissing, volumeID, TagText(diva::kTagName));
    CString second;
    // "A" with a second name "B" gives "A/B". Equality is decided by CFileName's comparison, not
    // by that of plain strings.
    if (GetText(diva::kTagSecondName, second) && !second.IsEmpty() && CFileName(second).Compare(CFileName(name)) != 0)
        name += CString(u"/") + second;
    return CStatus();
}

CStatus CDivaMetadataParser::GetFileTime(const CVolumeID& volumeID, ULONGLONG& fileTime) const
{
    fileTime = 0;
    // Presence is tested apart from reading, so that a "P" value of the wrong length fails instead
    // of falling back to "C".
    if (m_values.count(diva::kTagTime64) != 0) {
        ULONGLONG seconds = 0;
        CStatus status = GetValue64(volumeID, diva::kTagTime64, seconds);
        if (status.IsSuccess())
            fileTime = TimeToFileTime(static_cast<LONGLONG>(seconds));
        return status;
    }
    if (m_values.count(diva::kTagTime32) != 0) {
        DWORD seconds = 0;
        CStatus status = GetValue32(volumeID, diva::kTagTime32, seconds);
        if (status.IsSuccess())
            fileTime = TimeToFileTime(static_cast<LONGLONG>(seconds));
        return status;
    }
    // An object without either time is accepted with time 0, unlike one without a name or size.
    return CStatus();
}

CStatus ReadDivaObjectMetadata(const CVolumeID& volumeID, const BYTE* data, std::size_t length,
                               DivaObjectMetadata& object)
{
    CDivaMetadataParser parser;
    CStatus status = parser.Parse(volumeID, data, length);
    // A failure keeps what was read before it: if the size is missing, the name is already set,
    // and the analysis walk copies it into its context before checking the status.
    if (status.IsSuccess())
        status = parser.GetObjectName(volumeID, object.name);
    if (status.IsSuccess())
        status = parser.GetValue64(volumeID, diva::kTagSize, object.size);
    if (status.IsSuccess())
        status = parser.GetFileTime(volumeID, object.fileTime);
    return status;
}
