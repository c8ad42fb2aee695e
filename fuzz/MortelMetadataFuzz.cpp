// Mortel's metadata parser on its own: a DIVA object's metadata block (tagged records,
// each a tag byte, a 32-bit little-endian length and the value) read into its map, and
// the object's name, size and time read from it.
//
// Checked: every value read lies within the block (its length and the five bytes before
// it, each record once); a block that parses holds the marker record; the records read
// written back in the same form parse again to the same map; the name, size and time
// read through ReadDivaObjectMetadata are those the parser answers on its own.

#include <cstdint>
#include <map>
#include <vector>

#include "DivaMetadataParser.h"
#include "FuzzSupport.h"

namespace {

const CVolumeID kVolume;

void PutRecord(std::vector<BYTE>& block, BYTE tag, const std::vector<BYTE>& value)
{
    block.push_back(tag);
    const auto length = static_cast<std::uint32_t>(value.size());
    for (int i = 0; i < 4; ++i)
        block.push_back(static_cast<BYTE>(length >> (8 * i)));
    block.insert(block.end(), value.begin(), value.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CDivaMetadataParser parser;
    const CStatus parsed = parser.Parse(kVolume, data, size);
    std::size_t held = 0;
    for (const auto& [tag, value] : parser.Values())
        held += 5 + value.size();
    QZ_FUZZ_CHECK(held <= size);
    if (parsed.IsFailure())
        return 0;

    // The marker, then the records read, in tag order, and the end of the records.
    std::vector<BYTE> again;
    static const char kMarker[] = "DIVA_METADATA";
    PutRecord(again, diva::kTagMarker, std::vector<BYTE>(kMarker, kMarker + sizeof kMarker));
    for (const auto& [tag, value] : parser.Values())
        PutRecord(again, tag, value);
    again.push_back(diva::kEndOfRecords);
    CDivaMetadataParser reread;
    QZ_FUZZ_CHECK(reread.Parse(kVolume, again.data(), again.size()).IsSuccess());
    QZ_FUZZ_CHECK(reread.Values() == parser.Values());

    DivaObjectMetadata object;
    const CStatus read = ReadDivaObjectMetadata(kVolume, data, size, object);
    CString name;
    const bool named = parser.GetObjectName(kVolume, name).IsSuccess();
    QZ_FUZZ_CHECK(!named || name == object.name);
    ULONGLONG bytes = 0;
    const bool sized = parser.GetValue64(kVolume, diva::kTagSize, bytes).IsSuccess();
    if (named)
        QZ_FUZZ_CHECK(!sized || bytes == object.size);
    ULONGLONG fileTime = 0;
    const bool timed = parser.GetFileTime(kVolume, fileTime).IsSuccess();
    QZ_FUZZ_CHECK(read.IsSuccess() == (named && sized && timed));
    if (read.IsSuccess())
        QZ_FUZZ_CHECK(fileTime == object.fileTime);
    return 0;
}
