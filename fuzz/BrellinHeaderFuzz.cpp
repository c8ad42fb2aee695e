// Brellin's header reader on its own: the text block that begins a raw tape (six
// lines, the first the format mark, the sixth a date).
//
// Checked: the trimmed text is the block's text up to its first NUL without white
// space around it; a header that reads begins with the format mark, and its identity
// is its fourth and sixth lines, neither holding a line end; reading the trimmed text
// again gives the same header.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "RawTapeFileSystem.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qzfuzz::UseUtc();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    rawtape::Header header, again;
    const bool read = qzfuzz::ReadTextTwice(data, size, rawtape::ParseHeader, &rawtape::Header::trimmed, header, again);
    QZ_FUZZ_CHECK(again.trimmed == header.trimmed && again.identity == header.identity && again.time == header.time);
    if (!read) {
        QZ_FUZZ_CHECK(header.identity.empty() && header.time == -1);
        return 0;
    }
    QZ_FUZZ_CHECK(header.trimmed.compare(0, 12, "554362111000") == 0);
    QZ_FUZZ_CHECK(header.identity.find('\n') == std::string::npos);
    QZ_FUZZ_CHECK(header.identity.find(';') != std::string::npos);
    return 0;
}
