// make_rawtape: writes a raw tape as a SIMH image from files, for trying the plug-in
// by hand.
//
//   make_rawtape OUT.tap [--block-size N] [--line4 TEXT] [--date "DD / MM / YYYY HH : MM"] FILE...
//
// An empty FILE argument ("") puts an empty tape file (two tape marks in a row).
#include <cstdlib>
#include <string>

#include "CommandLine.h"
#include "RawTapeWriter.h"

namespace {

const char kUsage[] =
    "usage: make_rawtape OUT.tap [--block-size N] [--line4 TEXT] [--date \"DD / MM / YYYY HH : MM\"] FILE...\n"
    "Writes a raw tape as a SIMH image: the header block, then each FILE in a tape file\n"
    "of its own. An empty FILE (\"\") puts an empty tape file.\n"
    "  --block-size N  bytes per block (default 512)\n"
    "  --line4 TEXT    the header's fourth line, the tape's name (default TAPE07)\n"
    "  --date TEXT     the header's date (default \"01 / 02 / 2020 03 : 04\")\n";

}  // namespace

int main(int argc, char** argv)
{
    tapegen::CommandLine line("make_rawtape", kUsage, argc, argv);
    if (const int done = line.Begin(); done >= 0)
        return done;
    rawtapetest::RawTape tape;
    std::string line4 = "TAPE07", date = "01 / 02 / 2020 03 : 04";
    for (std::string arg, value; line.Next(arg);) {
        if (arg == "--block-size") {
            if (!line.Value(value))
                return 2;
            tape.blockSize = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--line4") {
            if (!line.Value(line4))
                return 2;
        } else if (arg == "--date") {
            if (!line.Value(date))
                return 2;
        } else if (tapegen::CommandLine::IsOption(arg)) {
            return line.RefuseOption(arg);
        } else if (arg.empty()) {
            tape.files.emplace_back();
        } else {
            rawtapetest::Bytes bytes = rawtapetest::ReadBytes(arg);
            if (bytes.empty())
                return line.Fail("cannot read " + arg + " (or it is empty)");
            tape.files.push_back(std::move(bytes));
        }
    }
    if (tape.blockSize == 0)
        return line.Refuse("the block size must be above 0");
    tape.header = rawtapetest::StandardHeader(line4, date);
    if (!tape.Write(line.Output()))
        return line.Fail("cannot write " + line.Output());
    return 0;
}
