// make_rawtape: writes a raw tape as a SIMH image from files, for trying the plug-in
// by hand.
//
//   make_rawtape OUT.tap [--block-size N] [--line4 TEXT] [--date "DD / MM / YYYY HH : MM"] FILE...
//
// An empty FILE argument ("") puts an empty tape file (two tape marks in a row).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "RawTapeWriter.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_rawtape OUT.tap [--block-size N] [--line4 TEXT] [--date TEXT] FILE...\n");
        return 2;
    }
    rawtapetest::RawTape tape;
    std::string line4 = "TAPE07", date = "01 / 02 / 2020 03 : 04";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--block-size" && i + 1 < argc) {
            tape.blockSize = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--line4" && i + 1 < argc) {
            line4 = argv[++i];
        } else if (arg == "--date" && i + 1 < argc) {
            date = argv[++i];
        } else if (arg.empty()) {
            tape.files.emplace_back();
        } else {
            rawtapetest::Bytes bytes = rawtapetest::ReadBytes(arg);
            if (bytes.empty()) {
                std::fprintf(stderr, "make_rawtape: cannot read %s (or it is empty)\n", arg.c_str());
                return 1;
            }
            tape.files.push_back(std::move(bytes));
        }
    }
    if (tape.blockSize == 0) {
        std::fprintf(stderr, "make_rawtape: the block size must be above 0\n");
        return 2;
    }
    tape.header = rawtapetest::StandardHeader(line4, date);
    if (!tape.Write(argv[1])) {
        std::fprintf(stderr, "make_rawtape: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
