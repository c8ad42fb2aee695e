// make_axf_tape: writes an AXF tape as a SIMH image from files, for trying the plug-in
// by hand and for the fuzz targets' seeds.
//
//   make_axf_tape OUT.tap [--block-size N] [--pre-standard] [--gzip | --zlib]
//                 [--span BYTES] [--no-file-footers] FILE... [--object FILE...]...
//
// Each --object begins another object; the files before the first one make the first.
// --gzip and --zlib compress the object headers; --span ends the tape inside the last
// object's last file after BYTES of it, with an object fragment footer;
// --no-file-footers leaves the block after each file's data zero, as a writer that
// writes no file footers does.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "AXFTapeWriter.h"
#include "CommandLine.h"

namespace {

const char kUsage[] =
    "usage: make_axf_tape OUT.tap [--block-size N] [--pre-standard] [--gzip | --zlib] [--span BYTES]\n"
    "                     [--no-file-footers] FILE... [--object FILE...]...\n"
    "Writes an AXF tape as a SIMH image holding the FILEs, each under its base name.\n"
    "  --block-size N   bytes per block, at least 1024 (default 65536)\n"
    "  --pre-standard   the pre-standard layout\n"
    "  --gzip, --zlib   compress the object headers\n"
    "  --span BYTES     end the tape after BYTES of the last object's last file, with an\n"
    "                   object fragment footer\n"
    "  --no-file-footers\n"
    "                   leave the block after each file's data zero: no file footers\n"
    "  --object         begin another object; the files before the first make the first\n";

}  // namespace

int main(int argc, char** argv)
{
    tapegen::CommandLine line("make_axf_tape", kUsage, argc, argv);
    if (const int done = line.Begin(); done >= 0)
        return done;
    axftest::TapePlan tape;
    axftest::Encoding encoding = axftest::Encoding::Plain;
    long long span = -1;
    bool fileFooters = true;
    tape.objects.emplace_back();
    for (std::string arg, value; line.Next(arg);) {
        if (arg == "--block-size") {
            if (!line.Value(value))
                return 2;
            tape.blockSize = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--pre-standard") {
            tape.layout = axftest::Layout::PreStandard;
        } else if (arg == "--gzip" || arg == "--zlib") {
            encoding = arg == "--gzip" ? axftest::Encoding::Gzip : axftest::Encoding::Zlib;
        } else if (arg == "--span") {
            if (!line.Value(value))
                return 2;
            span = std::strtoll(value.c_str(), nullptr, 10);
        } else if (arg == "--no-file-footers") {
            fileFooters = false;
        } else if (arg == "--object") {
            tape.objects.emplace_back();
        } else if (tapegen::CommandLine::IsOption(arg)) {
            return line.RefuseOption(arg);
        } else {
            std::ifstream in(arg, std::ios::binary);
            if (!in)
                return line.Fail("cannot read " + arg);
            axftest::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const std::size_t slash = arg.find_last_of('/');
            tape.objects.back().files.emplace_back(slash == std::string::npos ? arg : arg.substr(slash + 1),
                                                   std::move(data));
        }
    }
    if (tape.blockSize < 1024)
        return line.Refuse("the block size must be at least 1024");
    for (axftest::ObjectSpec& object : tape.objects) {
        object.headerEncoding = encoding;
        if (!fileFooters)
            for (axftest::FileSpec& file : object.files)
                file.footer = axftest::FooterForm::Zeros;
    }
    if (span >= 0) {
        axftest::ObjectSpec& last = tape.objects.back();
        if (last.files.empty() || static_cast<unsigned long long>(span) >= last.files.back().data.size())
            return line.Refuse("--span needs fewer bytes than the last file holds");
        last.spannedFile = last.files.size() - 1;
        last.spannedBytes = static_cast<ULONGLONG>(span);
    }
    try {
        axftest::WriteTape(line.Output(), tape);
    } catch (const std::exception& failure) {
        return line.Fail(failure.what());
    }
    return 0;
}
