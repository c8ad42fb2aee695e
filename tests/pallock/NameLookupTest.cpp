// Names asked for are looked up exactly as the listing shows them (escaped as tar
// escapes them) or as they are, and members whose names lead to one path of the
// restore folder restore in tape order.
#include <gtest/gtest.h>

#include <string>

#include "PallockTestSupport.h"

using namespace pallocktest;

namespace {

constexpr DWORD kCodeNoSuchFile = 0xC0001399;
constexpr DWORD kCodeNotRestored = 0xC0003783;
constexpr DWORD kCodeUnsafeName = 0xC0001395;

class PallockNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "a.txt", then an edited a.txt appended as "./a.txt", then "/abs.txt" (GNU tar
        // keeps a leading "/" with -P): what tar -x leaves is the later a.txt.
        WriteText(m_dir.Path("src/a.txt"), "first version\n");
        WriteText(m_dir.Path("src/abs.txt"), "absolute\n");
        Result r = Sh("tar --format=gnu -cf ../t.tar a.txt && echo 'second, longer version' > a.txt && "
                      "tar --format=gnu -rf ../t.tar ./a.txt && tar --format=gnu -P -rf ../t.tar \"$PWD/abs.txt\" "
                      "--transform 's|.*/abs.txt|/abs.txt|'",
                      m_dir.Path("src"));
        ASSERT_EQ(r.code, 0) << r.err;
        BuildSimh(Tape(), {m_dir.Path("t.tar")});
        r = m_qz({"catalogue", Tape()});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::string Tape() const { return m_dir.Path("t.tap"); }

    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
};

TEST_F(PallockNames, ANameIsLookedUpExactlyAsListed)
{
    const std::multiset<std::string> listed = ListedNames(m_qz({"list", Tape()}).out);
    for (const char* name : {"a.txt", "./a.txt", "/abs.txt"})
        ASSERT_EQ(listed.count(name), 1u) << name;

    struct Case {
        std::string name;
        std::string bytes;  // empty: not in the catalogue
    };
    const Case cases[] = {
        {"a.txt", "first version\n"},
        {"./a.txt", "second, longer version\n"},
        {"/abs.txt", "absolute\n"},
        {"/a.txt", ""},
        {"0/a.txt", ""},
        {"abs.txt", ""},
        {"a.txt/", "first version\n"},
    };
    for (const Case& c : cases) {
        const Result r = m_qz({"read", Tape(), c.name, "--offset", "0", "--length", "1000"});
        if (c.bytes.empty()) {
            EXPECT_NE(r.code, 0) << c.name;
            EXPECT_TRUE(r.HasCode(kCodeNoSuchFile)) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, "") << c.name;
        } else {
            EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.out, c.bytes) << c.name;
        }
    }
}

TEST_F(PallockNames, MembersOfOnePathRestoreInTapeOrder)
{
    const Result r = m_qz({"restore", Tape(), "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(Exec({"mkdir", m_dir.Path("ref")}, ".").code, 0);
    ASSERT_EQ(Exec({"tar", "-xf", m_dir.Path("t.tar"), "-C", m_dir.Path("ref")}, ".").code, 0);
    // Both restores hold the later a.txt; tar strips the leading "/" and so does the restore.
    const auto restored = RegularFiles(m_dir.Path("out"));
    const auto extract = RegularFiles(m_dir.Path("ref"));
    ASSERT_EQ(restored.size(), extract.size());
    for (const auto& [path, state] : extract) {
        ASSERT_TRUE(restored.count(path)) << path;
        EXPECT_EQ(restored.at(path).bytes, state.bytes) << path;
    }
    EXPECT_EQ(ReadFile(m_dir.Path("out/a.txt")), ReadFile(m_dir.Path("src/a.txt")));
}

// Names with a backslash, a newline or a tab are listed escaped; each is found by the
// listed form and by its own bytes (and a name with a control character is then
// refused by the restore). Where the listed form of one member is the raw
// name of another ("a\nb" with a newline, and with a backslash and an n), the listed
// form names the member it lists.
TEST(PallockEscapedNames, AreFoundAsListedAndAsTheyAre)
{
    TempDir dir;
    const std::map<std::string, std::string> members = {
        {"back\\slash.txt", "backslash\n"}, {"new\nline", "newline\n"}, {"tab\tx", "tab\n"},
        {"a\nb", "a newline b\n"},           {"a\\nb", "a backslash n b\n"}, {"caf\xc3\xa9", "utf-8\n"},
    };
    std::string names;
    for (const auto& [name, text] : members) {
        WriteText(dir.Path("src/" + name), text);
        names += " " + Quote(name);
    }
    Result r = Sh("tar --format=gnu --no-unquote -cf ../t.tar" + names, dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;
    Service qz(dir.Path("catalogues"));
    const std::string tape = dir.Path("t.tar");
    ASSERT_EQ(qz({"catalogue", tape}).code, 0);

    struct Case {
        std::string given;
        std::string member;
    };
    const Case cases[] = {
        {"back\\\\slash.txt", "back\\slash.txt"}, {"back\\slash.txt", "back\\slash.txt"},
        {"new\\nline", "new\nline"},               {"new\nline", "new\nline"},
        {"tab\\tx", "tab\tx"},                     {"tab\tx", "tab\tx"},
        {"a\\nb", "a\nb"},                         {"a\\\\nb", "a\\nb"},
        {"a\nb", "a\nb"},                          {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        r = qz({"read", tape, c.given, "--offset", "0", "--length", "100"});
        EXPECT_EQ(r.code, 0) << c.given << ": " << r.err;
        EXPECT_EQ(r.out, members.at(c.member)) << c.given;
        // The restore finds the same member; one whose name holds a control
        // character is refused.
        const std::string out = dir.Path("out-" + std::to_string(&c - cases));
        r = qz({"restore", tape, c.given, "--to", out});
        const auto restored = RegularFiles(out);
        if (c.member.find_first_of("\n\t") != std::string::npos) {
            EXPECT_EQ(r.code, 1) << c.given;
            EXPECT_TRUE(r.HasCode(kCodeUnsafeName)) << c.given << ": " << r.err;
            EXPECT_TRUE(restored.empty()) << c.given;
            continue;
        }
        EXPECT_EQ(r.code, 0) << c.given << ": " << r.err;
        ASSERT_EQ(restored.size(), 1u) << c.given;
        EXPECT_EQ(restored.begin()->first, c.member);
        EXPECT_EQ(restored.begin()->second.bytes, ReadFile(dir.Path("src/" + c.member)));
    }
    r = qz({"read", tape, "back\\q", "--offset", "0", "--length", "1"});
    EXPECT_TRUE(r.HasCode(kCodeNoSuchFile)) << r.err;
}

// A pax path holding NULs ("a.txt/" and three NULs) names a member of its own, listed
// with its NULs escaped: it is read by that name, never taken for "a.txt", and its
// restore is refused, as that of every name with a control character.
TEST(PallockNulInName, IsItsOwnMemberAndIsNotRestored)
{
    TempDir dir;
    craft::Archive archive;
    archive.PaxFile("a.txt", craft::PaxRecord("path", std::string("a.txt/\0\0\0", 9)), "hello")
        .File("a.txt", "abc")
        .End();
    const std::string tape = dir.Path("t.tar");
    archive.Write(tape);
    Service qz(dir.Path("catalogues"));
    ASSERT_EQ(qz({"catalogue", tape}).code, 0);
    const std::multiset<std::string> listed = ListedNames(qz({"list", tape}).out);
    EXPECT_EQ(listed.count(std::string("a.txt/\0\0\0", 9)), 1u);
    EXPECT_EQ(listed.count("a.txt"), 2u);  // the file, and the folder its name implies

    Result r = qz({"read", tape, "a.txt/\\000\\000\\000", "--offset", "0", "--length", "10"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hello");
    for (const char* name : {"a.txt", "a.txt/"}) {
        r = qz({"read", tape, name, "--offset", "0", "--length", "10"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "abc") << name;
    }
    r = qz({"restore", tape, "a.txt/\\000\\000\\000", "--to", dir.Path("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.HasCode(kCodeUnsafeName)) << r.err;
    EXPECT_TRUE(RegularFiles(dir.Path("out")).empty());
}

// A link holds no bytes of its own: reading it, at any offset, is refused rather than
// answered with nothing.
TEST(PallockLinkRead, AReadOfALinkFailsAtAnyOffset)
{
    TempDir dir;
    WriteText(dir.Path("src/target.txt"), "the target\n");
    Result r = Sh("ln -s target.txt link && tar --format=gnu -cf ../t.tar target.txt link", dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;
    BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});
    Service qz(dir.Path("catalogues"));
    r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* offset : {"0", "5"}) {
        r = qz({"read", dir.Path("t.tap"), "link", "--offset", offset, "--length", "10"});
        EXPECT_NE(r.code, 0) << offset;
        EXPECT_TRUE(r.HasCode(kCodeNotRestored)) << offset << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
    r = qz({"read", dir.Path("t.tap"), "target.txt", "--offset", "4", "--length", "100"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "target\n");
}

}  // namespace
