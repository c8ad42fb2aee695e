// list as tar -tv shows an archive: in tape order, each folder before what is in it;
// or in name order; times in local time (or UTC), folders with size 0.
#include <algorithm>

#include "HostTestSupport.h"

using namespace pallocktest;
using namespace hosttest;

namespace {

// A tape that the script (in the folder, with a folder src) writes as t.tar,
// catalogued into cat.
std::string CataloguedTape(const TempDir& dir, const std::string& script)
{
    const Result made = Sh("mkdir -p src && " + script, dir.Path());
    EXPECT_EQ(made.code, 0) << made.err;
    const Result r = Exec(Qz(dir.Path("cat"), {"catalogue", dir.Path("t.tar")}), ".");
    EXPECT_EQ(r.code, 0) << r.err;
    return dir.Path("t.tar");
}

std::vector<std::string> NamesInOrder(const std::string& listing)
{
    std::vector<std::string> names;
    for (const std::string& line : LinesOf(listing))
        names.push_back(Unescape(line.substr(35)));
    return names;
}

TEST(HostListing, FollowsTheTapeLikeTarAndPutsFoldersBeforeTheirFiles)
{
    TempDir dir;
    MakeTree(dir.Path(), 20);
    const std::string tape = dir.Path("t.tar");
    const std::string cat = dir.Path("cat");
    ASSERT_EQ(Exec(Qz(cat, {"catalogue", tape}), ".").code, 0);

    const Result tar = Exec({"tar", "--quoting-style=literal", "-tf", tape}, ".");
    Result r = Exec(Qz(cat, {"list", tape}), ".");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(NamesInOrder(r.out), LinesOf(tar.out));
    for (const std::string& line : LinesOf(r.out))
        if (line.back() == '/') {
            EXPECT_EQ(line.substr(0, 12), "           0") << line;
        }

    r = Exec(Qz(cat, {"list", "--sort=name", tape}), ".");
    auto byName = NamesInOrder(r.out);
    auto byTape = LinesOf(tar.out);
    EXPECT_NE(byName, byTape);
    std::sort(byName.begin(), byName.end());
    std::sort(byTape.begin(), byTape.end());
    EXPECT_EQ(byName, byTape);
}

// An empty folder has no file to stand before: it comes after the files.
TEST(HostListing, ShowsFoldersWithNoFileInThemLast)
{
    TempDir dir;
    const std::string tape = CataloguedTape(
        dir, "mkdir -p src/a/empty src/b && echo x > src/a/x && echo y > src/b/y && cd src && tar -cf ../t.tar a b");
    const Result r = Exec(Qz(dir.Path("cat"), {"list", tape}), ".");
    const std::vector<std::string> names = NamesInOrder(r.out);
    ASSERT_EQ(names.size(), 5u) << r.out;
    EXPECT_EQ(names.back(), "a/empty/");
    EXPECT_LT(std::find(names.begin(), names.end(), "a/"), std::find(names.begin(), names.end(), "a/x"));
    EXPECT_LT(std::find(names.begin(), names.end(), "b/"), std::find(names.begin(), names.end(), "b/y"));
}

TEST(HostListing, ShowsLocalTimeUnlessAskedForUtc)
{
    TempDir dir;
    const std::string tape =
        CataloguedTape(dir, "echo x > src/x && cd src && tar --mtime=@1238877600 -cf ../t.tar x");
    const std::string cat = dir.Path("cat");
    // 2009-04-04 20:40:00 UTC; a zone five and a half hours east, without zone files.
    Child local(Qz(cat, {"list", tape}), ".", {"TZ=XST-5:30"});
    EXPECT_NE(local.Wait().out.find("2009-04-05 02:10:00  x"), std::string::npos);
    Child utc(Qz(cat, {"list", "--utc", tape}), ".", {"TZ=XST-5:30"});
    EXPECT_NE(utc.Wait().out.find("2009-04-04 20:40:00  x"), std::string::npos);
    const Result tar = Sh("TZ=XST-5:30 tar --full-time -tvf t.tar", dir.Path());
    EXPECT_NE(tar.out.find("2009-04-05 02:10:00 x"), std::string::npos) << tar.out;
}

}  // namespace
