/*
 * Turns a list of named byte vectors into a tape of one format: each writer works inside the
 * folder it is given and returns the path of the result. The Active Circle writer goes through the
 * tar writer, so its folder also keeps src/ and t.tar. A failed check is recorded without stopping
 * and the path still comes back, so callers look at HasFailure before using it.
 */
#include "EveryFormatTapes.h"

#include "AXFTapeWriter.h"
#include "DivaTapeWriter.h"
#include "PallockTestSupport.h"
#include "RawTapeWriter.h"

namespace hosttest {

NamedFiles FilesAroundABigOne(std::size_t bigSize)
{
    // The a files are 3017, 6017 and 9017 bytes. ImageDamageTest expects exactly three restored
    // files of up to 12288 bytes, and 9017 padded to 4096-byte blocks is just that, so larger a
    // files would break its count.
    NamedFiles files;
    for (int i = 1; i <= 3; ++i)
        files.emplace_back("a" + std::to_string(i), pallocktest::Bytes(3000 * i + 17, i));
    files.emplace_back("big", pallocktest::Bytes(bigSize, 99));
    for (int i = 1; i <= 3; ++i)
        files.emplace_back("z" + std::to_string(i), pallocktest::Bytes(70000 * i + 5, 10 + i));
    return files;
}

using namespace pallocktest;

std::string WriteTarArchive(const std::string& folder, const NamedFiles& files)
{
    // The names go unquoted into a shell command, so they must hold no spaces or shell characters;
    // listing them keeps the archive in list order.
    std::string names;
    for (const auto& [name, data] : files) {
        WriteFile(folder + "/src/" + name, data);
        names += " " + name;
    }
    const Result r = Sh("cd src && tar -cf ../t.tar" + names, folder);
    EXPECT_EQ(r.code, 0) << r.err;
    return folder + "/t.tar";
}

std::string WriteActiveCircleTape(const std::string& folder, const NamedFiles& files)
{
    const std::string archive = WriteTarArchive(folder, files);
    const Result r = Exec({"python3", SURRAND_GENERATOR, "tape", folder + "/t.tap", archive, "--block-size", "10240"},
                          folder);
    EXPECT_EQ(r.code, 0) << r.err;
    return folder + "/t.tap";
}

std::string WriteDivaTape(const std::string& folder, const NamedFiles& files)
{
    divatape::Tape tape;
    tape.Label("STOPPED1");
    for (const auto& [name, data] : files)
        tape.Object(divatape::Object{name, data, "", 1600000000});
    EXPECT_TRUE(tape.Write(folder + "/t.tap"));
    return folder + "/t.tap";
}

std::string WriteAxfTape(const std::string& folder, const NamedFiles& files)
{
    axftest::TapePlan plan;
    axftest::ObjectSpec first, second;
    // By name order a1 to a3 and big fall in the first object, z1 to z3 in the second.
    for (const auto& [name, data] : files)
        (name < "m" ? first : second).files.emplace_back(name, data);
    plan.objects = {first, second};
    axftest::WriteTape(folder + "/t.tap", plan);
    return folder + "/t.tap";
}

std::string WriteRawTapeOf(const std::string& folder, const std::vector<std::vector<BYTE>>& files, DWORD blockSize)
{
    const std::string fixtures = std::string(QZ_SOURCE_DIR) + "/tests/brellin/fixtures/";
    rawtapetest::RawTape tape;
    tape.blockSize = blockSize;
    // One MXF file (the fixtures share their names), and files that are not MXF.
    tape.files = {rawtapetest::ReadBytes(fixtures + "op1a.mxf")};
    tape.files.insert(tape.files.end(), files.begin(), files.end());
    EXPECT_TRUE(tape.Write(folder + "/t.tap"));
    return folder + "/t.tap";
}

}  // namespace hosttest
