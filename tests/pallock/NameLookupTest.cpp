// Names asked for are looked up exactly as the listing shows them, and members whose
// names lead to one path of the restore folder restore in tape order.
#include <gtest/gtest.h>

#include <string>

#include "PallockTestSupport.h"

using namespace pallocktest;

namespace {

constexpr DWORD kCodeNoSuchFile = 0xC0001399;
constexpr DWORD kCodeNotRestored = 0xC0003783;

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
