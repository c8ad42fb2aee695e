// make_axf_tape: writes an AXF tape as a SIMH image from files, for trying the plug-in
// by hand and for the fuzz targets' seeds.
//
//   make_axf_tape OUT.tap [--block-size N] [--pre-standard] [--gzip | --zlib]
//                 [--span BYTES] FILE... [--object FILE...]...
//
// Each --object begins another object; the files before the first one make the first.
// --gzip and --zlib compress the object headers; --span ends the tape inside the last
// object's last file after BYTES of it, with an object fragment footer.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "AXFTapeWriter.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_axf_tape OUT.tap [--block-size N] [--pre-standard] [--gzip | --zlib] "
                             "[--span BYTES] FILE... [--object FILE...]...\n");
        return 2;
    }
    axftest::TapePlan tape;
    axftest::Encoding encoding = axftest::Encoding::Plain;
    long long span = -1;
    tape.objects.emplace_back();
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--block-size" && i + 1 < argc) {
            tape.blockSize = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--pre-standard") {
            tape.layout = axftest::Layout::PreStandard;
        } else if (arg == "--gzip" || arg == "--zlib") {
            encoding = arg == "--gzip" ? axftest::Encoding::Gzip : axftest::Encoding::Zlib;
        } else if (arg == "--span" && i + 1 < argc) {
            span = std::strtoll(argv[++i], nullptr, 10);
        } else if (arg == "--object") {
            tape.objects.emplace_back();
        } else {
            std::ifstream in(arg, std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "make_axf_tape: cannot read %s\n", arg.c_str());
                return 1;
            }
            axftest::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t slash = arg.find_last_of('/');
            tape.objects.back().files.emplace_back(slash == std::string::npos ? arg : arg.substr(slash + 1),
                                                   std::move(data));
        }
    }
    if (tape.blockSize < 1024) {
        std::fprintf(stderr, "make_axf_tape: the block size must be at least 1024\n");
        return 2;
    }
    for (axftest::ObjectSpec& object : tape.objects)
        object.headerEncoding = encoding;
    if (span >= 0) {
        axftest::ObjectSpec& last = tape.objects.back();
        if (last.files.empty() || static_cast<unsigned long long>(span) >= last.files.back().data.size()) {
            std::fprintf(stderr, "make_axf_tape: --span needs fewer bytes than the last file holds\n");
            return 2;
        }
        last.spannedFile = last.files.size() - 1;
        last.spannedBytes = static_cast<ULONGLONG>(span);
    }
    axftest::WriteTape(argv[1], tape);
    return 0;
}
