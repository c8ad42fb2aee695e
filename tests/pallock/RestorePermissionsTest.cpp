// A restored file gets the permission bits of its member as tar -x gives them to a
// user who is not root (the set-user-ID, set-group-ID and sticky bits dropped, the
// umask applied), and a restored folder gets its member's time once its files are
// in it, as tar gives it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>

#include "PallockTestSupport.h"

using namespace pallocktest;

namespace {

struct Stat {
    unsigned mode = 0;
    long long mtime = 0;
};

Stat StatOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return Stat{static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_mtime)};
}

TEST(PallockRestorePermissions, AreThoseTarGivesAUserWhoIsNotRoot)
{
    TempDir dir;
    const std::map<std::string, unsigned> modes = {
        {"f0600", 0600}, {"f0640", 0640}, {"f0755", 0755}, {"f4755", 04755},
        {"f2755", 02755}, {"f1777", 01777}, {"f0444", 0444}, {"d/f0000", 0},
    };
    for (const auto& [name, mode] : modes) {
        WriteText(dir.Path("src/" + name), name + "\n");
        ASSERT_EQ(::chmod(dir.Path("src/" + name).c_str(), mode), 0) << name;
    }
    // The folder's time is older than its files': a restore that set it before them
    // would leave the time of their creation.
    Result r = Sh("touch -d '2001-02-03 04:05:06' d && tar --format=gnu -cf ../t.tar f* d", dir.Path("src"));
    ASSERT_EQ(r.code, 0) << r.err;

    // Both under one umask, tar as a user who is not root extracts.
    Service qz(dir.Path("catalogues"));
    const std::string tape = dir.Path("t.tar");
    ASSERT_EQ(qz({"catalogue", tape}).code, 0);
    r = Sh("umask 027 && mkdir ref && tar --no-same-permissions -xf t.tar -C ref && " + Quote(QzservicePath()) +
               " --catalogues catalogues restore t.tar --to out",
           dir.Path());
    ASSERT_EQ(r.code, 0) << r.err;

    for (const auto& [name, mode] : modes) {
        const unsigned restored = StatOf(dir.Path("out/" + name)).mode;
        EXPECT_EQ(restored, StatOf(dir.Path("ref/" + name)).mode) << name;
        EXPECT_EQ(restored, mode & 0777 & ~0027u) << name;
    }
    const long long folderTime = StatOf(dir.Path("ref/d")).mtime;
    EXPECT_EQ(folderTime, 981173106);
    EXPECT_EQ(StatOf(dir.Path("out/d")).mtime, folderTime);
}

}  // namespace
