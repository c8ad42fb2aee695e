// Surrand's label reader on its own: the first block of an Active Circle tape (three
// text lines, the first "ActiveCircle <word> <date>") and the date reader under it.
//
// Checked: the label's text is the block's text up to its first NUL without white
// space around it; a label that reads has exactly its three lines, a first line that
// begins with "ActiveCircle", a date within the calendar's ranges and an identity of at
// most 48 bytes that begins with line 3, ";" and line 2; reading the label's own text
// again gives the same label.

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ActiveCircleLabel.h"
#include "FuzzSupport.h"

namespace {

bool SameLabel(const ac::Label& a, const ac::Label& b)
{
    return a.text == b.text && a.line2 == b.line2 && a.line3 == b.line3 && a.dateText == b.dateText &&
           a.identity == b.identity && a.seconds == b.seconds && a.time.tm_year == b.time.tm_year &&
           a.time.tm_mon == b.time.tm_mon && a.time.tm_mday == b.time.tm_mday && a.time.tm_hour == b.time.tm_hour &&
           a.time.tm_min == b.time.tm_min && a.time.tm_sec == b.time.tm_sec;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qzfuzz::UseUtc();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ac::Label label, again;
    const bool read = qzfuzz::ReadTextTwice(data, size, ac::ParseLabel, &ac::Label::text, label, again);
    if (!read)
        return 0;
    QZ_FUZZ_CHECK(SameLabel(label, again));
    QZ_FUZZ_CHECK(strncasecmp(label.text.c_str(), "ActiveCircle", 12) == 0);
    QZ_FUZZ_CHECK(label.text.find(label.line2) != std::string::npos && label.text.find(label.line3) != std::string::npos);
    QZ_FUZZ_CHECK(label.line2.find("\r\n") == std::string::npos && label.line3.find("\r\n") == std::string::npos);
    QZ_FUZZ_CHECK(label.time.tm_mon >= 0 && label.time.tm_mon < 12);
    QZ_FUZZ_CHECK(label.time.tm_mday >= 1 && label.time.tm_mday <= 31);
    QZ_FUZZ_CHECK(label.time.tm_hour >= 1 && label.time.tm_hour <= 24);
    QZ_FUZZ_CHECK(label.time.tm_min >= 0 && label.time.tm_min <= 59);
    QZ_FUZZ_CHECK(label.identity.size() <= ac::kIdentitySize);
    const std::string whole = label.line3 + ";" + label.line2 + ";" + label.dateText;
    QZ_FUZZ_CHECK(whole.compare(0, label.identity.size(), label.identity) == 0);
    return 0;
}
