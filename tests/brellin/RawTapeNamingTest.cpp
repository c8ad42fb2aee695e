// Naming through the real program: MXF files that no real writer makes, configured
// transforms and dictionaries, and names that cannot name a file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "BrellinTestSupport.h"

using namespace brellintest;
using namespace pallocktest;
using namespace mxftest;

namespace {

using Bytes = rawtapetest::Bytes;

// Runs the real program on a tape written for each call and reads its listing back. DefaultName
// and WarningAbout work from m_tape, so they answer for the tape of the last Catalogue call.
class RawTapeNaming : public ::testing::Test {
protected:
    // Writes a tape of op1a followed by the files, catalogues it with the settings and
    // answers the listing; warnings is what the catalogue run said on standard error.
    std::map<std::string, Listed> Catalogue(const std::vector<Bytes>& files, const std::string& settings,
                                            std::string& warnings, int expectedCode = 0)
    {
        // The fixture is always tape file 0, so files[i] is tape file i + 1; the tests count that
        // way when they ask for a name or a warning.
        m_tape.files = {Fixture("op1a.mxf")};
        m_tape.files.insert(m_tape.files.end(), files.begin(), files.end());
        m_image = m_dir.Path("raw.tap");
        EXPECT_TRUE(m_tape.Write(m_image));
        const std::string config = m_dir.Path("brellin.ini");
        WriteText(config, "[BRELLIN]\n" + settings);
        Result r = m_qz({"--config", config, "catalogue", m_image});
        EXPECT_EQ(r.code, expectedCode) << r.err;
        warnings = r.err;
        // A run that was expected to fail has no listing to read; its caller looks only at the
        // warnings.
        if (r.code != 0)
            return {};
        r = m_qz({"list", "--all", m_image});
        EXPECT_EQ(r.code, 0) << r.err;
        return ListedFiles(r.out);
    }
    std::string DefaultName(std::size_t file) const
    {
        char name[32];
        // The name is the file's first block in at least eight digits: block 5 gives
        // "00000005.dat".
        std::snprintf(name, sizeof name, "%08llu.dat", static_cast<unsigned long long>(m_tape.StartOf(file)));
        return name;
    }
    // The warning said about the tape file, or "".
    std::string WarningAbout(const std::string& warnings, std::size_t file) const
    {
        // The blank at the end keeps block 1 from matching a line about block 12.
        const std::string at = "at block " + std::to_string(m_tape.StartOf(file)) + " ";
        std::istringstream lines(warnings);
        for (std::string line; std::getline(lines, line);)
            if (line.find("warning") != std::string::npos && line.find(at) != std::string::npos)
                return line;
        return "";
    }

    // Must stand before m_qz, whose initialiser uses it; the folder also outlives the service this
    // way.
    TempDir m_dir;
    Service m_qz{m_dir.Path("catalogues")};
    rawtapetest::RawTape m_tape;
    std::string m_image;
};

// A chain of packages each listing the next one twice: expanded every time, the
// document would hold 2^depth copies of the last.
std::vector<Bytes> RepeatedReferences(BYTE storage, int depth)
{
    using namespace tags;
    // The Preface leads to the ContentStorage, and that to package 100. With depth 40 the loop
    // makes packages 100 to 139 and the last one is 140. Package 101 is reached 2 times, 102 4
    // times and 140 2^40 times, though the file holds only 43 sets. Identifiers are one byte, so
    // depth may be at most 155, and storage must differ from 1 and from the package numbers.
    std::vector<Bytes> sets = {
        LocalSet(keys::Preface, {{InstanceUID, Uuid(1)}, {ContentStorageObject, Uuid(storage)}}),
        LocalSet(keys::ContentStorage, {{InstanceUID, Uuid(storage)}, {Packages, Batch({Uuid(100)})}})};
    for (int i = 0; i < depth; ++i) {
        const Bytes next = Uuid(static_cast<BYTE>(101 + i));
        sets.push_back(LocalSet(keys::MaterialPackage,
                                {{InstanceUID, Uuid(static_cast<BYTE>(100 + i))}, {Tracks, Batch({next, next})}}));
    }
    // The last one leads back to the first.
    sets.push_back(LocalSet(keys::MaterialPackage,
                            {{InstanceUID, Uuid(static_cast<BYTE>(100 + depth))}, {Tracks, Batch({Uuid(100)})}}));
    return sets;
}

// Hostile MXF files end in a warning or in their own name, never in a crash, a hang or
// unbounded memory; every one is catalogued and restores to its bytes.
TEST_F(RawTapeNaming, FilesNoWriterMakesAreEnteredWithAWarningOrTheirName)
{
    const Bytes when = Timestamp(2023, 4, 5, 6, 7, 8, 100);
    // What one hostile file must come to. Each case uses a storage number of its own, because the
    // listing is kept by name and two equal names would fall together.
    struct Case {
        const char* label;
        Bytes mxf;
        // A name found in the metadata ends in the storage number in hex: Uuid(22) gives
        // "...16.mxf" and Uuid(26) "...1a.mxf".
        std::string name;  // "": the default name
        std::string time;
        const char* warning;  // a part of the warning, or nullptr for none
        // When false, the file is expected to be entered and restored in whole blocks, with the
        // zeros that fill the last one.
        bool exactSize;       // the footer gives the size
    };
    const auto file = [](std::vector<Bytes> sets) {
        File f;
        f.sets = std::move(sets);
        return f;
    };
    std::vector<Case> cases;
    {
        File f = file({LocalSet(keys::ContentStorage, {{tags::InstanceUID, Uuid(20)}})});
        cases.push_back({"no Preface", f.Build(), "", "", "has 0 Prefaces", true});
    }
    {
        // One Preface already comes with the named sets; the one added refers to the same storage,
        // yet the file must still lose its name and its date.
        std::vector<Bytes> sets = NamedSets(Uuid(21), when);
        sets.push_back(LocalSet(keys::Preface, {{tags::InstanceUID, Uuid(2)}, {tags::ContentStorageObject, Uuid(21)}}));
        cases.push_back({"two Prefaces", file(sets).Build(), "", "", "has 2 Prefaces", true});
    }
    // The name needs only the storage, so it must be found without a warning. Walking every path
    // through the packages would never finish.
    cases.push_back({"references repeated 2^40 times", file(RepeatedReferences(22, 40)).Build(),
                     "5a5a5a5a-0000-4000-8000-111122220016.mxf", "", nullptr, true});
    {
        std::vector<Bytes> sets = NamedSets(Uuid(23), when);
        // The set carries 16 bytes but claims 2^50. That must cost the file its name and date,
        // while its size is still expected to be exact.
        sets.push_back(Klv(keys::Identification, Bytes(16), 8, 1ULL << 50));
        cases.push_back({"a BER length of 2^50 in the metadata", file(sets).Build(), "", "", "cannot be read", true});
    }
    {
        Bytes bytes = file(NamedSets(Uuid(24), when)).Build();
        const Bytes huge = BigEndian(1ULL << 62, 8);
        bytes[16] = 0x88;  // the header pack's length: eight bytes, 2^62
        bytes.insert(bytes.begin() + 17, huge.begin() + 4, huge.end());
        std::copy(huge.begin(), huge.begin() + 4, bytes.begin() + 17);
        // With the first pack unreadable, neither a name nor an exact size is expected, only the
        // default name and whole blocks.
        cases.push_back({"a partition pack of 2^62 bytes", bytes, "", "", "cannot be read", false});
    }
    {
        File f = file(NamedSets(Uuid(25), when));
        // 2^40 lies far beyond the end of the file. Name, date and exact size are still expected,
        // without a warning.
        f.footerOffset = 1ULL << 40;
        cases.push_back({"a footer offset past the file", f.Build(), "5a5a5a5a-0000-4000-8000-111122220019.mxf",
                         "2023-04-05 06:07:08", nullptr, true});
    }
    {
        File f = file(NamedSets(Uuid(26), when));
        // 1024 + 100 = 1124 points at bytes that are no partition pack. Unlike the offset past the
        // end, this one costs the exact size, but not the name or the date.
        f.footerOffset = 1024 + 100;  // inside the essence
        cases.push_back({"a footer offset into the essence", f.Build(), "5a5a5a5a-0000-4000-8000-11112222001a.mxf",
                         "2023-04-05 06:07:08", nullptr, false});
    }
    // A bad date must not cost the file its name: the time stays empty and the warning carries the
    // code.
    cases.push_back({"a thirteenth month", file(NamedSets(Uuid(27), Timestamp(2021, 13, 1, 0, 0, 0))).Build(),
                     "5a5a5a5a-0000-4000-8000-11112222001b.mxf", "", "0xC0003717", true});
    // One byte short of the eight a time stamp has, and treated like the impossible month.
    cases.push_back({"a seven-byte time stamp", file(NamedSets(Uuid(28), Bytes(when.begin(), when.end() - 1))).Build(),
                     "5a5a5a5a-0000-4000-8000-11112222001c.mxf", "", "0xC0003717", true});
    // Counts as no date given and not as a bad one, so the time is empty and no warning is
    // expected.
    cases.push_back({"an all-zero time stamp", file(NamedSets(Uuid(29), Bytes(8))).Build(),
                     "5a5a5a5a-0000-4000-8000-11112222001d.mxf", "", nullptr, true});
    // Without a reference to a storage the identifier part of the name is empty and only the
    // extension is left. The date comes from the Preface and is still found.
    cases.push_back({"no ContentStorageObject",
                     file({LocalSet(keys::Preface, {{tags::InstanceUID, Uuid(1)}, {tags::LastModifiedDate, when}})})
                         .Build(),
                     ".mxf", "2023-04-05 06:07:08", nullptr, true});

    // All cases share one tape, so a file that upset the run would also show in the cases after
    // it.
    std::vector<Bytes> files;
    for (const Case& c : cases)
        files.push_back(c.mxf);
    std::string warnings;
    const auto listed = Catalogue(files, "Scan File Sizes = 1\n", warnings);
    // One more than the cases, for the fixture in front. As the map is keyed by name, this also
    // shows that no two files got the same name.
    ASSERT_EQ(listed.size(), cases.size() + 1) << warnings;
    const Result r = m_qz({"restore", m_image, "--to", m_dir.Path("out")});
    ASSERT_EQ(r.code, 0) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const std::string name = c.name.empty() ? DefaultName(i + 1) : c.name;
        // Stops here when the name is missing, because at() below would throw.
        ASSERT_EQ(listed.count(name), 1u) << name;
        const Listed& l = listed.at(name);
        EXPECT_EQ(l.start, m_tape.StartOf(i + 1));
        EXPECT_EQ(l.time, c.time);
        const std::string warning = WarningAbout(warnings, i + 1);
        if (c.warning) {
            // A missing warning is an empty string, in which nothing is found, so this fails for
            // no warning as well as for a wrong one.
            EXPECT_NE(warning.find(c.warning), std::string::npos) << warnings;
        } else {
            EXPECT_EQ(warning, "") << warnings;
        }
        // Padded rounds up to whole blocks: 1000 bytes become (1000 + 511) / 512 * 512 = 1024.
        const Bytes wanted = c.exactSize ? c.mxf : Padded(c.mxf, 512);
        EXPECT_EQ(l.size, wanted.size());
        EXPECT_TRUE(rawtapetest::ReadBytes(m_dir.Path("out/" + name)) == wanted);
    }
}

// ffmpeg gives every file one ContentStorage: the second file of that name keeps the
// name of its place on tape rather than hide the first.
TEST_F(RawTapeNaming, ALaterFileOfTheSameNameKeepsItsDefaultName)
{
    std::string warnings;
    // Catalogue already puts this fixture first, so the tape holds it twice, with the same storage
    // both times.
    const auto listed = Catalogue({Fixture("op1a.mxf")}, "", warnings);
    EXPECT_EQ(listed.count(kFfmpegName), 1u);
    EXPECT_EQ(listed.count(DefaultName(1)), 1u);
    // The warning about the second file must say which name it could not have.
    EXPECT_NE(WarningAbout(warnings, 1).find(kFfmpegName), std::string::npos) << warnings;
}

// A configured transform's name is taken only when it can name a file inside the
// restore folder.
TEST_F(RawTapeNaming, AConfiguredTransformNamesFilesWithinTheFolder)
{
    // A name is at most 255 bytes: 128 two-byte characters are too many.
    std::string twoByteCharacters;
    for (int i = 0; i < 128; ++i)
        twoByteCharacters += "\xC3\xA9";
    // Subfolders are allowed. Refused are a step upwards, an absolute path, an empty or "." part,
    // a backslash, a control character, an empty name and one that is too long. The limit is tried
    // from both sides: 251 + 4 = 255 bytes pass, 128 * 2 = 256 do not.
    const struct {
        std::string name;
        bool taken;
    } names[] = {{"sub/dir/clip.mxf", true},  {"../escape.mxf", false}, {"/etc/clip.mxf", false},
                 {"a//b.mxf", false},         {"a\\b.mxf", false},      {"tab\there.mxf", false},
                 {"./clip.mxf", false},       {"", false},
                 {std::string(251, 'n') + ".mxf", true}, {twoByteCharacters, false}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        const std::string transform = m_dir.Path("name.xsl");
        WriteText(transform,
                  "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                  "<xsl:template match='/'><Attributes><FileName>" + n.name +
                      "</FileName><LastModifiedDate/></Attributes></xsl:template></xsl:stylesheet>");
        std::string warnings;
        const auto listed = Catalogue({}, "MXF Transform = " + transform + "\n", warnings);
        // A refused name must not drop the file from the listing. Stopping here also keeps begin()
        // below from being used on an empty map.
        ASSERT_EQ(listed.size(), 1u);
        const std::string expected = n.taken ? n.name : DefaultName(0);
        EXPECT_EQ(listed.count(expected), 1u) << listed.begin()->first;
        EXPECT_EQ(WarningAbout(warnings, 0).empty(), n.taken) << warnings;
    }
    // Restores the tape of the last round, whose name was refused, so the file must appear under
    // its default name. The last entry of the table therefore has to stay a refused one.
    ASSERT_EQ(m_qz({"restore", m_image, "--to", m_dir.Path("out")}).code, 0);
    struct stat st {};
    EXPECT_EQ(::stat(m_dir.Path("out/" + DefaultName(0)).c_str(), &st), 0);
}

// Each result must hold exactly one FileName and one LastModifiedDate. Two names leave none to
// choose, so the default stays; a missing date leaves the name in force. An empty date element is
// not a missing one: the test above gives it and expects no warning for the names taken.
TEST_F(RawTapeNaming, ATransformThatGivesNotOneNameOrDateWarnsAndKeepsWhatItFound)
{
    const struct {
        const char* label;
        const char* result;
        std::string name;  // "": the default
        const char* warning;
    } cases[] = {
        {"two names", "<FileName>a.mxf</FileName><FileName>b.mxf</FileName><LastModifiedDate/>", "",
         "Attributes/FileName"},
        {"no date", "<FileName>a.mxf</FileName>", "a.mxf", "Attributes/LastModifiedDate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string transform = m_dir.Path("name.xsl");
        WriteText(transform, "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                             "<xsl:template match='/'><Attributes>" +
                                 std::string(c.result) + "</Attributes></xsl:template></xsl:stylesheet>");
        std::string warnings;
        const auto listed = Catalogue({}, "MXF Transform = " + transform + "\n", warnings);
        EXPECT_EQ(listed.count(c.name.empty() ? DefaultName(0) : c.name), 1u);
        const std::string warning = WarningAbout(warnings, 0);
        EXPECT_NE(warning.find(c.warning), std::string::npos) << warnings;
        // Both cases share this code; the element's path in the text tells them apart.
        EXPECT_NE(warning.find("0xC0003716"), std::string::npos) << warnings;
    }
}

TEST_F(RawTapeNaming, SettingsThatCannotBeLoadedAreReported)
{
    // The root element is never closed, so the text is not well-formed XML.
    WriteText(m_dir.Path("not.xsl"), "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>");
    std::string warnings;
    // Exit code 1 is expected and the empty listing is ignored. The tape itself is written before
    // the program runs, so m_image is there for the second half of the test.
    Catalogue({}, "MXF Transform = " + m_dir.Path("not.xsl") + "\n", warnings, 1);
    EXPECT_NE(warnings.find("0xC000371A"), std::string::npos) << warnings;

    // A dictionary that cannot be loaded alerts the medium rather than pass for "not a
    // raw tape".
    const std::string config = m_dir.Path("dictionary.ini");
    WriteText(config, "[BRELLIN]\nMXF Dictionary = " + m_dir.Path("missing.xml") + "\n");
    // Runs the program directly, as Catalogue would run another command and write a configuration
    // of its own.
    const Result r = m_qz({"--config", config, "recognise", m_image});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_TRUE(r.HasCode(0xC0003719)) << r.err;
}

}  // namespace
