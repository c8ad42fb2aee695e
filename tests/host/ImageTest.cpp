// Images are taken for what their content is: a plain tar whatever its name, a SIMH
// image whatever its name, compressed files named as such; a plain image's block
// size follows its size unless one is given, and a given one must fit.
#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

class HostImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteFile(m_dir.Path("src/a"), Bytes(70000, 1));
        WriteFile(m_dir.Path("src/b"), Bytes(300, 2));
    }
    Result Run(const std::vector<std::string>& args) const { return Exec(Qz(m_dir.Path("cat"), args), "."); }
    // Catalogues and restores the image; the files must come back whole.
    void ExpectRestores(const std::string& image, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> catalogue = options;
        catalogue.insert(catalogue.end(), {"catalogue", image});
        Result r = Run(catalogue);
        ASSERT_EQ(r.code, 0) << image << ": " << r.err;
        const std::string out = m_dir.Path("out" + std::to_string(++m_restores));
        r = Run({"restore", image, "--to", out});
        ASSERT_EQ(r.code, 0) << image << ": " << r.err;
        EXPECT_EQ(ReadFile(out + "/a"), ReadFile(m_dir.Path("src/a")));
        EXPECT_EQ(ReadFile(out + "/b"), ReadFile(m_dir.Path("src/b")));
    }
    std::string Tar(const std::string& name, const std::string& options)
    {
        const Result r = Sh("tar " + options + " -cf ../" + name + " a b", m_dir.Path("src"));
        EXPECT_EQ(r.code, 0) << r.err;
        return m_dir.Path(name);
    }

    TempDir m_dir;
    int m_restores = 0;
};

TEST_F(HostImages, AreKnownByTheirContentNotTheirName)
{
    ExpectRestores(Tar("PLAIN.TAP", ""));
    const std::string tar = Tar("t.tar", "");
    BuildSimh(m_dir.Path("simh.img"), {tar});
    ExpectRestores(m_dir.Path("simh.img"));
}

// A member of several write spans, from a SIMH image of 10 KiB records, comes back
// as tar extracts it.
TEST_F(HostImages, ALargeMemberOfASimhImageComesBackWhole)
{
    WriteFile(m_dir.Path("src/big"), Bytes((9u << 20) + 4321, 7));
    const Result made = Sh("tar -b 20 -cf ../big.tar big a", m_dir.Path("src"));
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string image = m_dir.Path("big.tap");
    BuildSimh(image, {m_dir.Path("big.tar")});
    Result r = Run({"catalogue", image});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"restore", image, "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ExpectRestoredFilesWhole(m_dir.Path("out"), Extract(m_dir.Path("big.tar"), m_dir.Path("ref"))), 2u);
}

TEST_F(HostImages, ABlockSizeIsChosenThatDividesThePlainImage)
{
    ExpectRestores(Tar("b1.tar", "-b 1"));
    ExpectRestores(Tar("b64.tar", "-b 64"));
    ExpectRestores(Tar("b64again.tar", "-b 64"), {"--block-size", "512"});

    // In blocks of 32768, not of 10240.
    const std::string b64 = m_dir.Path("b64.tar");
    ASSERT_EQ(ReadFile(b64).size() % 32768, 0u);
    ASSERT_NE(ReadFile(b64).size() % 10240, 0u);
    const Result r = Run({"recognise", "--block-size", "10240", b64});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("a block size of 10240 does not divide the image's"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sizes that do: 32768, 16384,"), std::string::npos) << r.err;
}

TEST_F(HostImages, CompressedOnesAreNamed)
{
    for (const auto& [option, name] : {std::pair{"-z", "gzip"}, std::pair{"-j", "bzip2"}, std::pair{"-J", "xz"}}) {
        const std::string image = Tar(std::string("t.") + name, option);
        const Result r = Run({"catalogue", image});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(std::string("is compressed (") + name + "): decompress it first"), std::string::npos)
            << r.err;
    }
}

}  // namespace

namespace {

// A SIMH image is indexed by the command that first mounts it; the index is kept in
// the catalogue folder, and the commands after it take it, until the image changes.
TEST_F(HostImages, ASimhImageIsIndexedOnceUntilItChanges)
{
    const std::string image = m_dir.Path("t.tap");
    BuildSimh(image, {Tar("t.tar", "")});
    const std::string indexed = image + ": indexed, the index kept";
    const std::string taken = image + ": indexed before: its kept index taken";
    Result r = Run({"-vv", "catalogue", image});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(indexed), std::string::npos) << r.err;
    const std::vector<std::vector<std::string>> commands = {
        {"list", image},
        {"restore", image, "b", "--to", m_dir.Path("out")},
        {"read", image, "a", "--offset", "100", "--length", "10"},
    };
    for (const auto& command : commands) {
        std::vector<std::string> args{"-vv"};
        args.insert(args.end(), command.begin(), command.end());
        r = Run(args);
        EXPECT_EQ(r.code, 0) << command[0] << ": " << r.err;
        EXPECT_NE(r.err.find(taken), std::string::npos) << command[0] << ": " << r.err;
    }
    EXPECT_EQ(ReadFile(m_dir.Path("out/b")), ReadFile(m_dir.Path("src/b")));

    ASSERT_EQ(Sh("touch -d 2001-02-03 t.tap", m_dir.Path()).code, 0);
    r = Run({"-vv", "list", image});
    EXPECT_NE(r.err.find(indexed), std::string::npos) << r.err;
    r = Run({"-vv", "list", image});
    EXPECT_NE(r.err.find(taken), std::string::npos) << r.err;
}

}  // namespace
