// An installed program, and a copy of it, find the service library and the plug-ins
// where the installation put them.
#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

TEST(HostInstall, TheInstalledProgramAndACopyOfItRun)
{
    TempDir dir;
    Result r = Exec({"cmake", "--install", QZ_BINARY_DIR, "--prefix", dir.Path("usr")}, ".");
    ASSERT_EQ(r.code, 0) << r.err;
    r = Exec({"cp", "-a", dir.Path("usr"), dir.Path("copy")}, ".");
    ASSERT_EQ(r.code, 0) << r.err;
    WriteText(dir.Path("src/x"), "x\n");
    r = Sh("tar -cf ../t.tar x", dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;

    for (const char* prefix : {"usr", "copy"}) {
        SCOPED_TRACE(prefix);
        const std::string program = dir.Path(std::string(prefix) + "/bin/qzservice");
        const std::string cat = dir.Path(std::string("cat-") + prefix);
        r = Exec({program, "--catalogues", cat, "catalogue", dir.Path("t.tar")}, ".");
        ASSERT_EQ(r.code, 0) << r.err;
        const std::string out = dir.Path(std::string("out-") + prefix);
        r = Exec({program, "--catalogues", cat, "restore", dir.Path("t.tar"), "--to", out}, ".");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(ReadFile(out + "/x"), ReadFile(dir.Path("src/x")));
    }
    // The build tree's program finds the plug-ins beside itself.
    r = Exec({QzservicePath(), "--catalogues", dir.Path("cat-build"), "recognise", dir.Path("t.tar")}, ".");
    EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
