// The qzservice command line: a command and its words, global options anywhere
// (before or after the command), "--name VALUE" and "--name=VALUE", "--" ending the
// options, and help texts for the program and each command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ServiceHost.h"

namespace qzhost {

enum class CommandKind { None, Recognise, Catalogue, List, Property, Restore, Read };

struct CommandLine {
    CommandKind command = CommandKind::None;
    HostOptions options;
    int verbosity = 1;  // 0 -q, 1 normal, 2 -v (names), 3 -vv (service messages)
    int lockTimeoutMs = -1;  // --lock-timeout; -1: wait as long as it takes

    std::vector<std::string> tapes;  // list, property, restore, read: one; recognise, catalogue: all
    // restore: the words after the tape (further tapes, then names); read: the name;
    // property: name and value
    std::vector<std::string> names;
    bool propertyHasValue = false;

    // list
    bool listAll = false;
    bool sortByName = false;
    bool utc = false;
    // restore
    std::string folder;
    // restore, read
    std::vector<std::string> mounts;
    // read
    unsigned long long offset = 0;
    unsigned long long length = 0;

    // What to do instead of a command: print this text and exit with this code.
    std::optional<std::string> help;      // --help: to standard output, exit 0
    std::optional<std::string> version;   // --version
    std::optional<std::string> usageError;  // one line; exit 2 with a hint
    std::string hintCommand;               // the command the hint names ("" for the program)
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The line after a usage error: where to read more.
std::string UsageHint(const CommandLine& line);

// A decimal number without sign or suffix that fits in 64 bits.
bool ParseUnsigned(const std::string& text, unsigned long long& value);

}  // namespace qzhost
