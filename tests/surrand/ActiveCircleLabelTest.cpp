// The Active Circle label: which texts are labels, the identity they give and the time
// the volume-ID search starts from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "ActiveCircleLabel.h"

namespace {

class LabelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    static bool Parse(const std::string& text, ac::Label& label)
    {
        return ac::ParseLabel(reinterpret_cast<const BYTE*>(text.data()), text.size(), label);
    }
};

TEST_F(LabelTest, TheExampleGivesItsIdentityAndTime)
{
    ac::Label label;
    // A block: the text, then NUL padding and bytes after it that do not count.
    std::string block = "ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001";
    block.resize(512, '\0');
    block[400] = 'x';
    ASSERT_TRUE(Parse(block, label));
    EXPECT_EQ(label.identity, "VOL0001;Pool A;Mar 07, 2023 04:15:30 PM");
    EXPECT_EQ(label.seconds, 1678205730);
    EXPECT_EQ(label.dateText, "Mar 07, 2023 04:15:30 PM");
}

// The hour as written, 12 o'clock included: 12 PM is hour 24 (the next day's 00),
// 12 AM stays 12.
TEST_F(LabelTest, TheHourFollowsTheTwelveOClockRule)
{
    const struct {
        const char* time;
        LONGLONG seconds;
    } cases[] = {
        {"12:30:00 PM", 1678235400},  // 2023-03-08 00:30:00
        {"12:30:00 AM", 1678192200},  // 2023-03-07 12:30:00
        {"01:00:00 pm", 1678194000},  // 13:00:00
        {"01:00:00 AM", 1678150800},  // 01:00:00
        {"1:2:3 XM", 1678150923},     // any other word is taken as AM
    };
    for (const auto& c : cases) {
        ac::Label label;
        ASSERT_TRUE(Parse(std::string("ActiveCircle w Mar 07, 2023 ") + c.time + "\r\nb\r\nc", label)) << c.time;
        EXPECT_EQ(label.seconds, c.seconds) << c.time;
    }
}

TEST_F(LabelTest, TextsThatAreLabels)
{
    const char* labels[] = {
        "ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001\r\n",  // trimmed CR LF
        "  activecircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001 \t",  // any case; trimmed
        "ACTIVECIRCLE  March 7,2023 4 : 15 : 30 PM and more\r\n\r\nV",          // empty word and line
        "ActiveCircle x Mar  7,   2023\t04:15:30\nPM\r\nPool\r\nV",               // white space runs
    };
    for (const char* text : labels) {
        ac::Label label;
        EXPECT_TRUE(Parse(text, label)) << text;
    }
}

TEST_F(LabelTest, TextsThatAreNotLabels)
{
    const char* texts[] = {
        "ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001\r\nmore",  // a fourth line
        "ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A",                      // two lines
        "ActiveCircle Mar\r\nPool A\r\nVOL0001",                                       // one space in line 1
        "ActiveSquare Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001",           // another first word
        "ActiveCircle Backup Mar 07, 2023 04:15:30\r\nPool A\r\nVOL0001",              // no AM/PM
        "ActiveCircle Backup Max 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001",           // a bad month
        "ActiveCircle Backup Mar 07 2023 04:15:30 PM\r\nPool A\r\nVOL0001",            // no comma
        "ActiveCircle Backup Mar 07, 2023 13:15:30 PM\r\nPool A\r\nVOL0001",           // hour 13
        "ActiveCircle Backup Mar 32, 2023 04:15:30 PM\r\nPool A\r\nVOL0001",           // day 32
        "ActiveCircle Backup Mar 07, 2023 04:60:30 PM\r\nPool A\r\nVOL0001",           // minute 60
        "ActiveCircle Backup  Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001",          // date after two spaces
        "",
    };
    for (const char* text : texts) {
        ac::Label label;
        EXPECT_FALSE(Parse(text, label)) << text;
    }
}

TEST_F(LabelTest, ATarHeaderBlockIsNoLabel)
{
    std::string block(512, '\0');
    block.replace(0, 8, "file.txt");
    block.replace(257, 6, std::string("ustar\0", 6));
    ac::Label label;
    EXPECT_FALSE(Parse(block, label));
    EXPECT_EQ(label.text, "file.txt");
}

TEST_F(LabelTest, TheIdentityIsCutTo48Bytes)
{
    ac::Label label;
    ASSERT_TRUE(Parse("ActiveCircle B Mar 07, 2023 04:15:30 PM\r\nA pool with a long name\r\nVOLUME-0001", label));
    EXPECT_EQ(label.identity, std::string("VOLUME-0001;A pool with a long name;Mar 07, 2023 04:15:30 PM").substr(0, 48));
    ASSERT_TRUE(Parse("ActiveCircle B Mar 07, 2023 04:15:30 PM\r\n\r\nV", label));
    EXPECT_EQ(label.identity, "V;;Mar 07, 2023 04:15:30 PM");
}

}  // namespace
