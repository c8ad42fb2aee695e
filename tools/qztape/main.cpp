// qztape: makes SIMH tape images from files and lists the records of tape images.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BuildImage.h"
#include "ListImage.h"

namespace {

// For work that was started and failed, as against a command line that could not be used.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kHelp[] =
    "usage: qztape build OUT.tap [--block-size N] [--pad] FILE...\n"
    "       qztape list IMAGE [--block-size N] [--image simh|plain]\n"
    "\n"
    "build  writes a SIMH tape image (.tap). Each FILE becomes one tape file: records of\n"
    "       N bytes (default 10240, at most 16777215), the last one short unless --pad\n"
    "       fills it with zeros, then a tape mark. An end-of-medium marker ends the\n"
    "       image. FILE \"-\" reads standard input.\n"
    "\n"
    "list   prints the records and tape marks of an image in tape order, runs of equal\n"
    "       records collapsed, with bad records and gaps, then where the recorded data\n"
    "       ends. An image that begins as SIMH records are framed is read as SIMH, any\n"
    "       other as a plain image: its bytes in blocks of N (default 10240) with a tape\n"
    "       mark at the end. --image chooses the layout whatever the content.\n"
    "\n"
    "Positions count records and tape marks from 0.\n";

// Returns the exit code so that callers can report and leave in one statement.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "qztape: %s\nTry 'qztape --help'.\n", message.c_str());
    return kExitUsage;
}

bool ParseBlockSize(const std::string& text, DWORD maximum, DWORD& value)
{
    // Digits alone are let through, since strtoull would also take leading spaces and a sign. Ten
    // digits at most keep the number far below the limit of unsigned long long, so it cannot
    // overflow before the comparison with the maximum.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long number = std::strtoull(text.c_str(), nullptr, 10);
    if (number == 0 || number > maximum)
        return false;
    value = static_cast<DWORD>(number);
    return true;
}

bool IsHelp(const std::string& arg)
{
    // The bare word counts only as the command; after a command, Parse takes it as an operand.
    return arg == "--help" || arg == "-h" || arg == "help";
}

// Splits the arguments after the command into options and operands. Options take
// their value as the next argument or after "="; "--" ends them; "-" is an operand.
struct Parsed {
    std::vector<std::string> operands;
    // Kept in the order given; callers apply them in turn, so the last of a repeated option wins.
    std::vector<std::pair<std::string, std::string>> options;
    // Looked at before `error` by the callers, so help asked for ahead of a bad option is still
    // shown.
    bool help = false;
    std::string error;
};

Parsed Parse(int argc, char** argv, const std::vector<std::string>& withValue, const std::vector<std::string>& flags)
{
    Parsed parsed;
    bool optionsEnded = false;
    // The program name and the command come before these.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Tested first so that a lone "-" is not taken for an option. Operands do not end the
        // options, so the two may be mixed.
        if (optionsEnded || arg == "-" || arg.rfind("-", 0) != 0) {
            parsed.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // "--block-size=512" becomes the name "--block-size" and the value "512". The split is at
        // the first "=", so later ones stay in the value.
        if (const auto equals = arg.find('='); equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
            hasValue = true;
        }
        // A flag written with a value, such as "--pad=1", fails this test and ends up reported as
        // an unknown option.
        if (std::find(flags.begin(), flags.end(), arg) != flags.end() && !hasValue) {
            parsed.options.emplace_back(arg, "");
        } else if (std::find(withValue.begin(), withValue.end(), arg) != withValue.end()) {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    parsed.error = arg + " needs a value";
                    return parsed;
                }
                // Taken whatever it looks like: "--block-size --pad" makes "--pad" the value,
                // which the block size check then rejects. Stepping i keeps it from being parsed
                // again.
                value = argv[++i];
            }
            parsed.options.emplace_back(arg, value);
        } else {
            parsed.error = "unknown option " + std::string(argv[i]);
            return parsed;
        }
    }
    return parsed;
}

int Build(int argc, char** argv)
{
    const Parsed parsed = Parse(argc, argv, {"--block-size"}, {"--pad"});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return Usage(parsed.error);
    BuildOptions options;
    // Parse lets no other names through, so whatever is not --pad is the block size.
    for (const auto& [name, value] : parsed.options) {
        if (name == "--pad")
            options.pad = true;
        else if (!ParseBlockSize(value, kMaxBuildBlockSize, options.blockSize))
            return Usage("invalid block size '" + value + "': give 1 to " + std::to_string(kMaxBuildBlockSize));
    }
    // The first operand is the output and the rest are inputs in tape order.
    if (parsed.operands.size() < 2)
        return Usage("build needs an output image and at least one file");
    options.output = parsed.operands[0];
    options.inputs.assign(parsed.operands.begin() + 1, parsed.operands.end());
    return BuildImage(options) ? 0 : kExitFailure;
}

int List(int argc, char** argv)
{
    const Parsed parsed = Parse(argc, argv, {"--block-size", "--image"}, {});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return Usage(parsed.error);
    // Without --image the kind stays Auto, and the layout is left to be worked out from the
    // content.
    ListOptions options;
    for (const auto& [name, value] : parsed.options) {
        if (name == "--image") {
            if (value == "simh")
                options.kind = TapeImageKind::Simh;
            else if (value == "plain")
                options.kind = TapeImageKind::Plain;
            else
                return Usage("invalid image kind '" + value + "': give simh or plain");
        } else if (!ParseBlockSize(value, kMaxPlainBlockSize, options.blockSize)) {
            return Usage("invalid block size '" + value + "': give 1 to " + std::to_string(kMaxPlainBlockSize));
        }
    }
    if (parsed.operands.size() != 1)
        return Usage("list needs exactly one image");
    options.image = parsed.operands[0];
    return ListImage(options) ? 0 : kExitFailure;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage("missing command");
    const std::string command = argv[1];
    // Help that was asked for goes to standard output and counts as success, unlike the message
    // from Usage.
    if (IsHelp(command)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "build")
        return Build(argc, argv);
    if (command == "list")
        return List(argc, argv);
    return Usage("unknown command '" + command + "'");
}
