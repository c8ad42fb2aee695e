// What a restore checks on tape before it writes a byte: that the headers before a
// file's data are those of the member its catalogue names, and that the member is a
// file at all (links, FIFOs and devices are catalogued but not restored).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "InProcessService.h"
#include "PallockTestSupport.h"
#include "mfc/CodePage.h"

using namespace pallocktest;

namespace {

constexpr DWORD kCodeNotAsCatalogued = 0xC0003782;
constexpr DWORD kCodeNotRestorable = 0xC0003783;

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A part read of the plug-in's own (opcode 8) into a scratch file: its status, and
// how many bytes reached the stream.
CStatus ReadPart(InProcess& service, qzhost::MountedTape& tape, const std::u16string& name, std::size_t& delivered)
{
    std::FILE* out = std::tmpfile();
    // The record keys of a file's first version: part 0, 0, version 1.
    CCorvaneFragmentImpl stream(CString(name.c_str()), 0, 0, 1, 0, 100000, out);
    const CStatus status = service.RunOperation(tape, 8, [&](CArchiveFileSystemOperation& op) {
        op.ServiceFragment = &stream;
        op.ByteOffset = 0;
    });
    std::fseek(out, 0, SEEK_END);
    delivered = static_cast<std::size_t>(std::ftell(out));
    std::fclose(out);
    return status;
}

// Two tapes that GNU tar writes from one folder on two days share the identity of
// their first member, the folder (an edit in place leaves its time as it was), and so,
// where the catalogue records no fingerprint to tell them apart, one volume ID and one
// catalogue. Through the first day's catalogue the second day's tape holds other
// headers where its files are said to begin: the restore fails with that and writes
// nothing under their names.
TEST(PallockTapeIdentity, AnotherTapeOfTheSameIdentityIsNotRestoredFrom)
{
    TempDir dir;
    const std::string src = dir.Path("src");
    WriteText(src + "/a.txt", "first day\n");
    WriteFile(src + "/b.bin", Bytes(3000, 1));
    WriteText(src + "/c.txt", "unchanged\n");
    const std::string write = "tar --format=gnu --sort=name -cf ";
    Result r = Sh("touch -d '2024-01-01 00:00:00' a.txt b.bin c.txt . && " + write + "../day1.tar .", src);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat before {};
    ASSERT_EQ(::stat(src.c_str(), &before), 0);
    // The next day a.txt is rewritten in place, longer, and the tape written again.
    r = Sh("printf '%0700d\\n' 2 >> a.txt && touch -d '2024-01-02 00:00:00' a.txt && " + write + "../day2.tar .",
           src);
    ASSERT_EQ(r.code, 0) << r.err;
    struct stat after {};
    ASSERT_EQ(::stat(src.c_str(), &after), 0);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the folder's time changed";
    BuildSimh(dir.Path("day1.tap"), {dir.Path("day1.tar")});
    BuildSimh(dir.Path("day2.tap"), {dir.Path("day2.tar")});

    Service qz(dir.Path("catalogues"));
    r = qz({"catalogue", dir.Path("day1.tap")});
    ASSERT_EQ(r.code, 0) << r.err;
    qz.ForgetTapeFingerprints();
    ASSERT_EQ(qz.VolumeID(dir.Path("day2.tap")), qz.VolumeID(dir.Path("day1.tap")))
        << "the tapes no longer share their identity: the test shows nothing";

    // a.txt's header stands where the catalogue says, but with the second day's size
    // and time; b.bin and c.txt moved on, so a.txt's data stand where their headers were.
    const std::string out = dir.Path("restored");
    r = qz({"restore", dir.Path("day2.tap"), "--to", out});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotAsCatalogued)) << r.err;
    for (const char* name : {"a.txt", "b.bin", "c.txt"}) {
        EXPECT_FALSE(Exists(out + "/" + name)) << name << " was restored from the other tape";
        EXPECT_NE(r.err.find(std::string("./") + name + ": "), std::string::npos) << name << "\n" << r.err;
    }
    EXPECT_NE(r.err.find("./a.txt (the catalogue has 10 bytes, modified 2024-01-01 00:00:00; block 1 holds ./a.txt, "
                         "711 bytes, modified 2024-01-02 00:00:00)"),
              std::string::npos)
        << r.err;

    // A part read hands nothing to its output.
    r = qz({"read", dir.Path("day2.tap"), "./b.bin", "--offset", "0", "--length", "100"});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(r.HasCode(kCodeNotAsCatalogued)) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes reached the output";

    // The tape the catalogue was made from restores as it is.
    r = qz({"restore", dir.Path("day1.tap"), "--to", dir.Path("day1")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.Path("day1/b.bin")), Bytes(3000, 1));
    EXPECT_EQ(ReadFile(dir.Path("day1/a.txt")), std::vector<BYTE>({'f', 'i', 'r', 's', 't', ' ', 'd', 'a', 'y', '\n'}));
}

// Members that are not files with data of their own: each restore and each part read
// fails, naming what the member is, and writes nothing; the files beside them restore.
TEST(PallockNotRestored, LinksFifosAndDevicesFailAndWriteNothing)
{
    TempDir dir;
    auto special = [](const std::string& name, char typeflag, const std::string& linkname) {
        craft::Header h;
        h.name = name;
        h.typeflag = typeflag;
        craft::Block b = craft::MakeHeader(h);
        std::copy(linkname.begin(), linkname.end(), b.begin() + 157);
        craft::Seal(b);
        return b;
    };
    const std::string longTarget = std::string(120, 'd') + "/file";
    craft::Archive archive;
    archive.File("file", "data\n")
        .Add(special("hard", '1', "file"))
        .Add(special("sym", '2', "file"))
        .Extended('K', longTarget + '\0')
        .Add(special("longsym", '2', longTarget.substr(0, 100)))
        .Add(special("chardev", '3', ""))
        .Add(special("blockdev", '4', ""))
        .Add(special("fifo", '6', ""))
        .End();
    archive.Write(dir.Path("t.tar"));
    BuildSimh(dir.Path("t.tap"), {dir.Path("t.tar")});
    Service qz(dir.Path("catalogues"));
    Result r = qz({"catalogue", dir.Path("t.tap")});
    ASSERT_EQ(r.code, 0) << r.err;

    struct Member {
        const char16_t* name;
        std::string kind;
    };
    const Member members[] = {
        {u"hard", "a hard link to file"},       {u"sym", "a symbolic link to file"},
        {u"longsym", "a symbolic link to " + longTarget}, {u"chardev", "a character device"},
        {u"blockdev", "a block device"},         {u"fifo", "a FIFO"},
    };
    const std::string out = dir.Path("restored");
    r = qz({"restore", dir.Path("t.tap"), "--to", out});
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(ReadFile(out + "/file"), std::vector<BYTE>({'d', 'a', 't', 'a', '\n'}));
    for (const Member& m : members) {
        const std::string name = mfc::WideToBytes(m.name);
        EXPECT_NE(r.err.find(name + " is not restored: it is " + m.kind + " (0xC0003783)"), std::string::npos)
            << name << "\n"
            << r.err;
        EXPECT_FALSE(Exists(out + "/" + name)) << name;
    }

    InProcess service(qz.Catalogues());
    qzhost::MountedTape* tape = service.MountKnown(dir.Path("t.tap"));
    ASSERT_TRUE(tape);
    for (const Member& m : members) {
        std::size_t delivered = 99;
        const CStatus status = ReadPart(service, *tape, std::u16string(u"0/") + m.name, delivered);
        EXPECT_EQ(CodeOf(status), kCodeNotRestorable) << qzhost::Output::Describe(status);
        EXPECT_EQ(delivered, 0u);
    }
    std::size_t delivered = 0;
    EXPECT_TRUE(ReadPart(service, *tape, u"0/file", delivered).IsSuccess());
    EXPECT_EQ(delivered, 5u);
}

}  // namespace
