#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "TapeTestImages.h"
#include "qztape/TapeImage.h"

namespace {

TEST(OpenTapeImage, KindFollowsTheName)
{
    struct Case {
        const char* name;
        TapeImageKind kind;
        TapeImageKind resolved;
    };
    const Case cases[] = {
        {"dump.tap", TapeImageKind::Auto, TapeImageKind::Simh},
        {"DUMP.Tap", TapeImageKind::Auto, TapeImageKind::Simh},
        {"dump.tap.gz", TapeImageKind::Auto, TapeImageKind::Plain},
        {"tap", TapeImageKind::Auto, TapeImageKind::Plain},
        {"dump.tar", TapeImageKind::Auto, TapeImageKind::Plain},
        {"dump.tap", TapeImageKind::Plain, TapeImageKind::Plain},
        {"dump.img", TapeImageKind::Simh, TapeImageKind::Simh},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveTapeImageKind(c.name, c.kind), c.resolved) << c.name;

    CTempFolder folder;
    const std::string path = folder.Path("Backup.TAP");
    WriteSimh(path, "D80 M EOM");
    CStatus status;
    auto drive = OpenTapeImage(path, TapeImageKind::Auto, kDefaultPlainBlockSize, status);
    ASSERT_TRUE(drive);
    EXPECT_TRUE(status.IsSuccess());
    EXPECT_EQ(drive->GetMediumType(), 1u);
    EXPECT_EQ(drive->GetName(), CString(u"Backup.TAP"));
}

TEST(OpenTapeImage, Failures)
{
    CTempFolder folder;
    struct Case {
        const char* what;
        std::string path;
        DWORD blockSize;
        DWORD osError;
    };
    const std::vector<Case> cases = {
        {"missing file", folder.Path("missing.tap"), 10240, ERROR_FILE_NOT_FOUND},
        {"missing folder", folder.Path("none/x.img"), 10240, ERROR_FILE_NOT_FOUND},
        {"a folder", folder.Path(""), 10240, ERROR_GEN_FAILURE},
        {"no block size", folder.Path("missing.img"), 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CStatus status;
        EXPECT_FALSE(OpenTapeImage(c.path, TapeImageKind::Auto, c.blockSize, status));
        ASSERT_TRUE(status.IsFailure());
        EXPECT_EQ(status.GetError()->kind, CError::Kind::OsError);
        EXPECT_EQ(status.GetOSStatus(), c.osError);
    }
}

TEST(OpenTapeImage, PermissionDenied)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not apply to root";
    CTempFolder folder;
    const std::string path = folder.Path("locked.tap");
    WriteSimh(path, "D80");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    CStatus status;
    EXPECT_FALSE(OpenTapeImage(path, TapeImageKind::Auto, kDefaultPlainBlockSize, status));
    EXPECT_EQ(status.GetOSStatus(), ERROR_ACCESS_DENIED);
}

}  // namespace
