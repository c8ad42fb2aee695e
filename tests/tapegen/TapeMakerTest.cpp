// The command lines of the tape-making programs: --help prints the usage and writes
// nothing; an option where a path belongs (or a path that begins with '-') is a usage
// error that writes nothing either.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

struct Tool {
    const char* name;
    std::string program;  // as the shell runs it
    std::string valid;    // arguments that make o.tap from in.bin
    std::vector<std::string> refused;
};

const std::vector<std::string> kNativeRefused = {
    "-o.tap in.bin",                   // the output path begins with '-'
    "--block-size 2048 o.tap in.bin",  // an option where the output path belongs
    "o.tap in.bin --no-such-option",
    "o.tap -in.bin",                   // an input path that begins with '-'
    "o.tap in.bin --block-size",       // an option without its value
};

std::vector<Tool> Tools()
{
    const std::string bin = std::string(QZ_BINARY_DIR) + "/bin/";
    return {
        {"make_rawtape", bin + "make_rawtape", "o.tap in.bin", kNativeRefused},
        {"make_axf_tape", bin + "make_axf_tape", "o.tap in.bin", kNativeRefused},
        {"make_active_circle_tape.py",
         "python3 " + std::string(QZ_SOURCE_DIR) + "/tools/tapegen/make_active_circle_tape.py",
         "tape o.tap in.bin",
         {"tape -- -o.tap in.bin", "tape o.tap -- -in.bin", "tape o.tap in.bin --no-such-option",
          "pytar -- -o.tar .", "pytar o.tar . -- -in.bin"}},
    };
}

void PrintTo(const Tool& tool, std::ostream* out)
{
    *out << tool.name;
}

class TapeMaker : public ::testing::TestWithParam<Tool> {
protected:
    void SetUp() override
    {
        fs::create_directory(m_scratch.Path("work"));
        std::ofstream(Work("in.bin"), std::ios::binary) << std::string(3000, 'a');
        std::ofstream(Work("-in.bin"), std::ios::binary) << std::string(3000, 'b');
    }

    std::string Work(const std::string& name) const { return m_scratch.Path("work/" + name); }

    // Runs the tool in the work folder; answers its exit code, its output in m_out.
    int Run(const std::string& arguments)
    {
        const std::string line = "cd '" + m_scratch.Path("work") + "' && " + GetParam().program + " " + arguments +
                                 " >'" + m_scratch.Path("out.txt") + "' 2>'" + m_scratch.Path("err.txt") + "'";
        const int raw = std::system(line.c_str());
        std::ifstream out(m_scratch.Path("out.txt"));
        m_out.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    // What the work folder holds besides the two inputs.
    std::set<std::string> Written() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_scratch.Path("work")))
            names.insert(entry.path().filename().string());
        names.erase("in.bin");
        names.erase("-in.bin");
        return names;
    }

    qztest::ScratchFolder m_scratch{"tapegen"};
    std::string m_out;
};

TEST_P(TapeMaker, HelpPrintsTheUsageAndWritesNothing)
{
    for (const std::string& arguments : {std::string("--help"), GetParam().valid + " --help"}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(Run(arguments), 0);
        EXPECT_EQ(m_out.rfind("usage: ", 0), 0u) << m_out;
        EXPECT_TRUE(Written().empty());
    }
}

TEST_P(TapeMaker, AnOptionWhereAPathBelongsIsAUsageErrorThatWritesNothing)
{
    for (const std::string& arguments : GetParam().refused) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(Run(arguments), 2);
        EXPECT_TRUE(Written().empty());
    }
    // The same inputs, named as paths, make a tape.
    EXPECT_EQ(Run(GetParam().valid), 0);
    EXPECT_EQ(Written(), std::set<std::string>{"o.tap"});
}

INSTANTIATE_TEST_SUITE_P(Tools, TapeMaker, ::testing::ValuesIn(Tools()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (c == '.')
            c = '_';
    return name;
});

}  // namespace
