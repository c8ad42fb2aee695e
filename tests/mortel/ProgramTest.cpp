// DIVA tapes through the qzservice program: every object catalogued under its name
// and restored byte for byte, parts read from any offset, and a tape that no longer
// holds what its catalogue says refused without writing a file.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "DivaTapeWriter.h"
#include "PallockTestSupport.h"

using namespace pallocktest;
using divatape::Metadata;
using divatape::Object;
using divatape::Tape;

namespace {

constexpr DWORD kCodeNotTheCatalogued = 0xC0003849;
constexpr DWORD kCodeUnsafeName = 0xC0001395;

// Objects of every shape: more than one data record, exactly one, none, a second
// name, names with folders and with bytes that are not UTF-8.
std::vector<Object> Objects()
{
    std::vector<Object> objects = divatape::FixtureObjects();
    objects.push_back({"three records", divatape::Contents(2 * divatape::kDataRecord + 12345, 11), "", 1500000000});
    objects.push_back({"exactly one record", divatape::Contents(divatape::kDataRecord, 12), "", 1500000001});
    objects.push_back({"projects/2024", divatape::Contents(777, 13), "final cut", 1500000002});
    objects.push_back({"caf\xE9", divatape::Contents(5, 14), "", 1500000003});
    objects.push_back({"second", {}, "second", 1500000004});
    return objects;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The name an object is catalogued under.
std::string NameOf(const Object& object)
{
    return object.second.empty() || object.second == object.name ? object.name : object.name + "/" + object.second;
}

class MortelProgram : public ::testing::Test {
protected:
    std::string Image(const std::string& name) const { return m_dir.Path(name); }
    void Write(const Tape& tape, const std::string& image) { ASSERT_TRUE(tape.Write(Image(image))); }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

TEST_F(MortelProgram, EveryObjectIsListedAndRestoredAsItWasWritten)
{
    Tape tape;
    tape.Label("PROGRAM1");
    for (const Object& object : Objects())
        tape.Object(object);
    Write(tape, "t.tap");

    Result r = m_qz({"recognise", Image("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Diva\t", 0), 0u) << r.out;
    r = m_qz({"catalogue", Image("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;

    std::multiset<std::string> expected;
    for (const Object& object : Objects())
        expected.insert(NameOf(object));
    // The service adds the folders of names with a "/" (listed with a "/" after them).
    std::multiset<std::string> listed;
    for (const std::string& line : Lines(m_qz({"list", Image("t.tap")}).out))
        if (line.back() != '/')
            listed.merge(ListedNames(line));
    EXPECT_EQ(listed, expected);

    // Each object is listed with its time (a blank time where it has none), in either
    // order.
    std::map<std::string, std::string> times;
    for (const Object& object : Objects()) {
        std::string shown(19, ' ');
        if (object.seconds != 0) {
            const time_t t = static_cast<time_t>(object.seconds);
            struct tm tmv {};
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", gmtime_r(&t, &tmv));
            shown = text;
        }
        times[NameOf(object)] = shown;
    }
    for (const char* order : {"--sort=tape", "--sort=name"}) {
        SCOPED_TRACE(order);
        r = m_qz({"list", Image("t.tap"), "--utc", order});
        ASSERT_EQ(r.code, 0) << r.err;
        std::size_t seen = 0;
        for (const std::string& line : Lines(r.out)) {
            if (line.back() == '/')
                continue;
            const std::string name = *ListedNames(line).begin();
            ASSERT_EQ(times.count(name), 1u) << line;
            EXPECT_EQ(line.substr(14, 19), times[name]) << line;
            ++seen;
        }
        EXPECT_EQ(seen, times.size());
    }

    r = m_qz({"restore", Image("t.tap"), "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto restored = RegularFiles(m_dir.Path("out"));
    EXPECT_EQ(restored.size(), Objects().size());
    for (const Object& object : Objects()) {
        SCOPED_TRACE(NameOf(object));
        const auto it = restored.find(NameOf(object));
        ASSERT_NE(it, restored.end());
        EXPECT_TRUE(it->second.bytes == object.data);
        if (object.seconds != 0) {
            EXPECT_EQ(it->second.mtime, static_cast<long long>(object.seconds));
        }
    }

    // Parts from offsets inside, across and at the edges of the data records.
    const Object big = Objects()[3];
    for (ULONGLONG offset : {0ULL, 1ULL, 0x7FFFFULL, 0x80000ULL, 0xFFFFFULL, 0x100000ULL, 0x100000ULL + 12344}) {
        SCOPED_TRACE(offset);
        r = m_qz({"read", Image("t.tap"), NameOf(big), "--offset", std::to_string(offset), "--length", "70000"});
        ASSERT_EQ(r.code, 0) << r.err;
        const std::size_t end = std::min<std::size_t>(big.data.size(), offset + 70000);
        EXPECT_TRUE(divatape::Bytes(r.out.begin(), r.out.end()) == divatape::Bytes(big.data.begin() + offset, big.data.begin() + end));
    }
}

// The tape was rewritten under the same label after it was catalogued: the object
// at the catalogued block is another one now.
TEST_F(MortelProgram, ATapeThatNoLongerHoldsTheCataloguedObjectIsRefused)
{
    const Object first{"clip", divatape::Contents(1000, 1), "take1", 1700000000};
    const Object second{"news", divatape::Contents(1000, 2), "", 1700000000};
    Write(Tape().Label("REUSED01").Object(first).Object(second), "t.tap");
    ASSERT_EQ(m_qz({"catalogue", Image("t.tap")}).code, 0);
    m_qz.ForgetTapeFingerprints();
    Write(Tape().Label("REUSED01").Object(second).Object(first), "t.tap");

    for (const std::string& name : {std::string("clip/take1"), std::string("news")}) {
        SCOPED_TRACE(name);
        Result r = m_qz({"restore", Image("t.tap"), name, "--to", m_dir.Path("out")});
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(kCodeNotTheCatalogued)) << r.err;
        EXPECT_NE(r.err.find("catalogue it again"), std::string::npos) << r.err;
        EXPECT_TRUE(RegularFiles(m_dir.Path("out")).empty());

        r = m_qz({"read", Image("t.tap"), name, "--offset", "0", "--length", "10"});
        EXPECT_NE(r.code, 0);
        EXPECT_TRUE(r.HasCode(kCodeNotTheCatalogued)) << r.err;
        EXPECT_EQ(r.out, "");
    }

    // Catalogued again, both restore.
    ASSERT_EQ(m_qz({"catalogue", Image("t.tap")}).code, 0);
    ASSERT_EQ(m_qz({"restore", Image("t.tap"), "--to", m_dir.Path("out")}).code, 0);
    EXPECT_TRUE(ReadFile(m_dir.Path("out/clip/take1")) == first.data);
    EXPECT_TRUE(ReadFile(m_dir.Path("out/news")) == second.data);
}

// Names come from tape: one that climbs out of the restore folder is refused.
TEST_F(MortelProgram, NamesThatLeaveTheRestoreFolderAreRefused)
{
    const Object escape{"../escape", divatape::Contents(10, 1), "", 1700000000};
    const Object fine{"fine", divatape::Contents(10, 2), "", 1700000000};
    Write(Tape().Label("HOSTILE1").Object(escape).Object(fine), "t.tap");
    ASSERT_EQ(m_qz({"catalogue", Image("t.tap")}).code, 0);
    const Result r = m_qz({"restore", Image("t.tap"), "--to", m_dir.Path("box/out")});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeUnsafeName)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(m_dir.Path("box/escape")));
    EXPECT_TRUE(ReadFile(m_dir.Path("box/out/fine")) == fine.data);
}

}  // namespace
