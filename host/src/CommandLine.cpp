// Parsing the qzservice command line and the help texts.

#include "CommandLine.h"

#include <cstring>
#include <functional>

#include "qztape/TapeImage.h"

namespace qzhost {

namespace {

// One row of the command table. The parser finds a row by name, the help builders read its texts,
// and the kind is what CheckWords switches on. The strings are plain pointers, so a row has to be
// filled with literals or other text that lives as long as the program.
struct CommandInfo {
    CommandKind kind;
    const char* name;
    const char* usage;    // after "qzservice "
    // Goes into the command list as it stands, while CommandHelp adds a full stop after it; the
    // text therefore ends without one.
    const char* summary;
    const char* details;  // the command's own options and notes
};

// The order of the rows is the order in which ProgramHelp lists the commands. A new command needs
// its row here and a case of its own in CheckWords; without that case it would end as "no command
// given", even though its name was recognised.
const CommandInfo kCommands[] = {
    {CommandKind::Recognise, "recognise", "recognise TAPE...",
     "which file system recognises each tape, and its volume ID",
     "With several tapes, each line begins with the tape's name and a tab.\n"},
    {CommandKind::Catalogue, "catalogue", "catalogue TAPE...",
     "recognise each tape and analyse it into its catalogue",
     "Tapes named together are mounted together (the volumes of one set). A new\n"
     "catalogue replaces the one there only once its analysis has run to the end; an\n"
     "interrupted analysis is kept, marked incomplete, only where no complete catalogue\n"
     "was. With -v, the names catalogued, one a line.\n"},
    {CommandKind::List, "list", "list TAPE [--sort=tape|name] [--utc] [--all]",
     "the files of the tape's catalogue, like tar -tv: size, time and name",
     "  --sort=tape        in tape order, each folder before the first file in it\n"
     "                     (default; folders with no file in them come last)\n"
     "  --sort=name        in the catalogue's name order\n"
     "  --utc              times in UTC rather than local time\n"
     "  --all              also start blocks and versions, extents and sync items\n"},
    {CommandKind::Property, "property", "property TAPE [NAME [VALUE]]",
     "read or set a file-system property (no NAME: those that are set)",
     "An empty VALUE clears the property. NextVolume names the volume that continues\n"
     "this one (a volume ID as recognise prints it).\n"},
    {CommandKind::Restore, "restore", "restore TAPE [TAPE...] [NAME...] --to DIR [--mount TAPE2...]",
     "restore whole files (no NAME: every file) into a folder",
     "  --to DIR           folder to restore into (made when missing)\n"
     "  --mount TAPE2...   further volumes to mount, not restored from (the next\n"
     "                     volumes of a set); takes the tapes that follow it, up to\n"
     "                     the next option\n"
     "Several TAPEs are the volumes of one set, in order: the files of each are\n"
     "restored, a file continued from one volume onto the next once, whole. A word\n"
     "after the first TAPE is a further TAPE where it names the next volume of the\n"
     "TAPE before it: the tape whose catalogue holds the rest of the file that runs\n"
     "off that one, or the volume its NextVolume names. The first word that does not\n"
     "is the first NAME. A volume whose NextVolume property is not set is continued\n"
     "by the tape given after it (a TAPE or a --mount). The rest of a file begun on a\n"
     "volume not given before it is not restored, and the exit code is 1.\n"
     "A NAME is a file or folder as list shows it (escaped as tar escapes names), or\n"
     "its own bytes; a folder brings what lies under it.\n"
     "Names that no TAPE's catalogue holds are reported, and the exit code is 1.\n"
     "With -v, the names restored, one a line.\n"},
    {CommandKind::Read, "read", "read TAPE NAME --offset N --length M [--mount TAPE2...]",
     "write part of a file to standard output",
     "  --offset N         first byte (at or past the end of the file: nothing)\n"
     "  --length M         number of bytes\n"
     "  --mount TAPE2...   the next volumes of the tape's set, as for restore\n"
     "Bytes past the part of a file that the tape holds, when the rest is on another\n"
     "tape not mounted: the part it holds is written, and the exit code is 1.\n"},
};

// Written by hand, not generated from Options(). A global option that is added, renamed or given
// another limit there has to be changed here as well, or the help and the parser drift apart.
const char kGlobalOptions[] =
    "Options for every command (before or after it):\n"
    "  --catalogues DIR   folder of the catalogues and saved state\n"
    "                     (default: $XDG_DATA_HOME/qzservice, else ~/.local/share/qzservice)\n"
    "  --plugins DIR      folder of the file-system plug-ins (default: the service\n"
    "                     library's: beside the program, or lib/qzservice installed)\n"
    "  --config FILE      configuration file (INI)\n"
    "  --image KIND       simh, plain or auto (default auto: decided by the content)\n"
    "  --block-size N     block size of a plain image (default: the largest usual size\n"
    "                     that divides the image: 10240, then 1 MiB down to 512)\n"
    "  --lock-timeout S   wait at most S seconds for another qzservice that is\n"
    "                     cataloguing into the same folder (default: no limit)\n"
    "  -v, --verbose      list the names catalogued or restored, say why no file\n"
    "                     system recognised a tape and where each error was raised;\n"
    "                     -vv also the service's messages\n"
    "  -q, --quiet        show only errors\n"
    "  -h, --help         show this help (after a command: the command's)\n"
    "  --version          show the version\n";

const char kTapeNote[] =
    "A TAPE is a SIMH tape image or a plain image of fixed-size blocks (such as a tar\n"
    "archive); which, is read from its content. Compressed images must be\n"
    "decompressed first.\n";

// The match is exact and case-sensitive, with no abbreviations: "cat" does not find "catalogue".
// The pointer leads into the static table, so callers may keep it; null means that the word is no
// command.
const CommandInfo* FindCommand(const std::string& name)
{
    for (const CommandInfo& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Gives null for CommandKind::None, which has no row. Parse relies on this to choose the program's
// help when no command was named.
const CommandInfo* InfoOf(CommandKind kind)
{
    for (const CommandInfo& c : kCommands)
        if (c.kind == kind)
            return &c;
    return nullptr;
}

std::string ProgramHelp()
{
    std::string text = "Usage: qzservice [OPTION...] COMMAND [ARGUMENT...]\n"
                       "Recognise foreign tapes, catalogue them and restore their files.\n\n"
                       "Commands:\n";
    for (const CommandInfo& c : kCommands) {
        std::string line = std::string("  ") + c.name;
        // Pads name and indent to one column: "  list" is 6 characters and gets 8 spaces, "
        // recognise" is 11 and gets 3. The same call would cut a name longer than 12 characters,
        // so such a name needs a wider column.
        line.resize(14, ' ');
        text += line + c.summary + "\n";
    }
    text += "\n";
    text += kGlobalOptions;
    text += "\n";
    text += kTapeNote;
    text += "\n'qzservice COMMAND --help' shows a command's usage.\n"
            "Exit codes: 0 success, 1 failure (or an incomplete result), 2 usage error,\n"
            "130 and 143 interrupted (SIGINT, SIGTERM).\n";
    return text;
}

std::string CommandHelp(const CommandInfo& c)
{
    std::string text = std::string("Usage: qzservice ") + c.usage + "\n" + c.summary + ".\n";
    // Tests for an empty text, not for a null pointer: a command without notes must have "" in its
    // row.
    if (*c.details)
        text += std::string("\n") + c.details;
    text += "\n";
    text += kGlobalOptions;
    text += "\n";
    text += kTapeNote;
    return text;
}

enum class Takes { Nothing, Value };

// One row per option. The parser handles the spelling and the fetching of a value; what the value
// means, and whether it is acceptable, is left to the row's own function.
struct OptionSpec {
    const char* name;  // long name without "--"
    char letter;       // short form, or 0
    Takes takes;
    CommandKind only;  // None: every command (a global option)
    // Returns nothing on success, otherwise the finished message that becomes the usage error. An
    // option that takes no value is called with an empty string.
    std::function<std::optional<std::string>(CommandLine&, const std::string&)> apply;  // answers an error
    CommandKind also = CommandKind::None;  // a second command that takes it
};

// Builds messages such as "invalid block size '0'". The result always holds a text, so an option's
// function can return it directly as its failure.
std::optional<std::string> Invalid(const char* what, const std::string& value)
{
    return std::string("invalid ") + what + " '" + value + "'";
}

// Sets a host option that names a file or folder; an empty name is an error.
std::function<std::optional<std::string>(CommandLine&, const std::string&)> SetPath(std::string HostOptions::*member,
                                                                                    const char* what)
{
    // The lambda keeps the pointer to the description, not a copy of it, and lives in the static
    // option table; the description must therefore be a literal.
    return [member, what](CommandLine& l, const std::string& v) -> std::optional<std::string> {
        // An empty value can really arrive here, from "--config=" or from an empty quoted word
        // after "--config".
        if (v.empty())
            return Invalid(what, v);
        l.options.*member = v;
        return std::nullopt;
    };
}

// The table is built on the first call and not changed afterwards, so the pointers that FindOption
// gives out stay valid. Options are applied in the order they are typed: for one that stores a
// single value the last wins, while "--mount" adds to a list and "-v" counts up.
const std::vector<OptionSpec>& Options()
{
    static const std::vector<OptionSpec> options = {
        {"catalogues", 0, Takes::Value, CommandKind::None, SetPath(&HostOptions::catalogueFolder, "catalogue folder")},
        {"plugins", 0, Takes::Value, CommandKind::None, SetPath(&HostOptions::pluginFolder, "plug-in folder")},
        {"config", 0, Takes::Value, CommandKind::None, SetPath(&HostOptions::configFile, "configuration file")},
        {"image", 0, Takes::Value, CommandKind::None,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             if (v == "auto")
                 l.options.imageKind = ImageKind::Auto;
             else if (v == "simh")
                 l.options.imageKind = ImageKind::Simh;
             else if (v == "plain")
                 l.options.imageKind = ImageKind::Plain;
             else
                 return std::string("invalid image kind '") + v + "' (simh, plain or auto)";
             return std::nullopt;
         }},
        {"block-size", 0, Takes::Value, CommandKind::None,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             unsigned long long n = 0;
             // The range is tested on the wide number, before it is narrowed to a DWORD; a huge
             // value is thus refused instead of being cut down to a plausible size. Zero is
             // refused too.
             if (!ParseUnsigned(v, n) || n == 0 || n > kMaxPlainBlockSize)
                 return Invalid("block size", v);
             l.options.plainBlockSize = static_cast<DWORD>(n);
             return std::nullopt;
         }},
        {"lock-timeout", 0, Takes::Value, CommandKind::None,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             unsigned long long n = 0;
             // The limit keeps the conversion to milliseconds within a 32-bit int: 1000000 seconds
             // become 1000000000, below the maximum of 2147483647. Zero is accepted.
             if (!ParseUnsigned(v, n) || n > 1000000)
                 return Invalid("lock timeout", v);
             l.lockTimeoutMs = static_cast<int>(n * 1000);
             return std::nullopt;
         }},
        {"verbose", 'v', Takes::Nothing, CommandKind::None,
         [](CommandLine& l, const std::string&) -> std::optional<std::string> {
             // Each -v goes up one level, to 3 at most, but from 0 the first one goes straight to
             // 2. So "-q -v" ends at 2 and "-q -vv" at 3, whereas "-v -q" ends at 0, because quiet
             // simply resets the level.
             l.verbosity = l.verbosity < 1 ? 2 : std::min(l.verbosity + 1, 3);
             return std::nullopt;
         }},
        {"quiet", 'q', Takes::Nothing, CommandKind::None,
         [](CommandLine& l, const std::string&) -> std::optional<std::string> {
             l.verbosity = 0;
             return std::nullopt;
         }},
        {"all", 0, Takes::Nothing, CommandKind::List,
         [](CommandLine& l, const std::string&) -> std::optional<std::string> {
             l.listAll = true;
             return std::nullopt;
         }},
        {"sort", 0, Takes::Value, CommandKind::List,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             if (v != "name" && v != "tape")
                 return std::string("invalid sort order '") + v + "' (tape or name)";
             l.sortByName = v == "name";
             return std::nullopt;
         }},
        {"utc", 0, Takes::Nothing, CommandKind::List,
         [](CommandLine& l, const std::string&) -> std::optional<std::string> {
             l.utc = true;
             return std::nullopt;
         }},
        {"to", 0, Takes::Value, CommandKind::Restore,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             if (v.empty())
                 return Invalid("folder", v);
             l.folder = v;
             return std::nullopt;
         }},
        {"mount", 0, Takes::Value, CommandKind::Restore,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             // Each use adds one tape. The tapes that follow as separate words do not come through
             // here: Word adds them to the same list, which keeps all of them in the order typed.
             l.mounts.push_back(v);
             return std::nullopt;
         },
         CommandKind::Read},
        {"offset", 0, Takes::Value, CommandKind::Read,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             // ParseUnsigned writes to its target only when the whole text is valid, so a bad
             // value leaves the offset as it was.
             if (!ParseUnsigned(v, l.offset))
                 return Invalid("offset", v);
             return std::nullopt;
         }},
        {"length", 0, Takes::Value, CommandKind::Read,
         [](CommandLine& l, const std::string& v) -> std::optional<std::string> {
             if (!ParseUnsigned(v, l.length))
                 return Invalid("length", v);
             return std::nullopt;
         }},
    };
    return options;
}

// The option of a long name or a letter that the command (None: none yet) takes.
const OptionSpec* FindOption(const std::string& name, char letter, CommandKind command)
{
    for (const OptionSpec& o : Options()) {
        // A letter other than 0 selects by short form and the name is then ignored; with 0 the
        // long name decides.
        const bool named = letter ? o.letter == letter : name == o.name;
        // The test of "also" against None matters while no command has been read. Most rows leave
        // "also" at None, which would then equal the command, and "--sort" would be accepted
        // before "list".
        if (named && (o.only == CommandKind::None || o.only == command || (o.also != CommandKind::None && o.also == command)))
            return &o;
    }
    return nullptr;
}

// Serves only to choose the better message: "--sort=name list" is told that the option belongs
// after its command, while a misspelt option is called unrecognised.
bool IsCommandOption(const std::string& name)
{
    for (const OptionSpec& o : Options())
        if (o.only != CommandKind::None && name == o.name)
            return true;
    return false;
}

// Checks the words of the command once the whole line is read.
std::optional<std::string> CheckWords(CommandLine& l, const std::vector<std::string>& words, bool sawOffset,
                                      bool sawLength)
{
    // The argument is the number of words the command can use, which is also the index of the
    // first word too many: with "list A B" it is 1 and the message names B. Call it only when
    // there are more words than that.
    const auto tooMany = [&](std::size_t used) -> std::optional<std::string> {
        return "unexpected argument '" + words[used] + "'";
    };
    switch (l.command) {
    case CommandKind::List:
        if (words.empty())
            return std::string("no TAPE given");
        if (words.size() > 1)
            return tooMany(1);
        l.tapes = words;
        return std::nullopt;
    case CommandKind::Recognise:
    case CommandKind::Catalogue:
        if (words.empty())
            return std::string("no TAPE given");
        l.tapes = words;
        return std::nullopt;
    case CommandKind::Property:
        if (words.empty())
            return std::string("no TAPE given");
        if (words.size() > 3)
            return tooMany(3);
        l.tapes = {words[0]};
        // A VALUE is stored as the second entry of names, after the property's NAME, so readers of
        // names must take account of propertyHasValue.
        l.names.assign(words.begin() + 1, words.end());
        // Decided by the number of words and not by their content, because an empty VALUE is a
        // request to clear the property: "property T NextVolume ''" has three words and counts as
        // setting it.
        l.propertyHasValue = words.size() == 3;
        return std::nullopt;
    case CommandKind::Restore:
        if (words.empty())
            return std::string("no TAPE given");
        // An empty folder can only mean that --to was not given, since the option itself refuses
        // an empty value.
        if (l.folder.empty())
            return std::string("no folder given: restore needs --to DIR");
        l.tapes = {words[0]};
        // Every word after the first goes to names, further TAPEs included. Which of them are
        // tapes depends on what the tapes before them hold, as the help text explains, and that
        // cannot be told from the command line alone.
        l.names.assign(words.begin() + 1, words.end());
        return std::nullopt;
    case CommandKind::Read:
        if (words.size() < 2)
            return std::string(words.empty() ? "no TAPE given" : "no NAME given");
        if (words.size() > 2)
            return tooMany(2);
        // The flags are needed because 0 is a valid offset and a valid length, so the stored
        // numbers cannot show whether the options were given.
        if (!sawOffset || !sawLength)
            return std::string("read needs --offset N and --length M");
        l.tapes = {words[0]};
        l.names = {words[1]};
        return std::nullopt;
    case CommandKind::None:
        break;
    }
    return std::string("no command given");
}

// One pass over the words of a command line: the command, its options, and the words
// that CheckWords takes once the line is read. The pass stops at the first error.
class LineParser {
public:
    // Keeps a reference to the arguments, which must outlive the parser. The state is not reset
    // between calls, so a parser is good for one Parse.
    explicit LineParser(const std::vector<std::string>& args) : m_args(args) {}
    CommandLine Parse();

private:
    void Word(const std::string& arg);
    void LongOption(std::size_t& i);
    void ShortFlags(const std::string& arg);
    void Apply(const OptionSpec& o, const std::string& value);

    const std::vector<std::string>& m_args;
    CommandLine m_line;
    std::vector<std::string> m_words;
    bool m_wantHelp = false;
    bool m_optionsEnded = false;
    // Set by "--mount" and ended by the next option that goes through Apply, or by "--". In
    // "restore T --mount A B --to D F", A and B are mounted and F is a word of the command.
    bool m_greedyMount = false;  // words after "--mount X" are further tapes to mount
    bool m_sawOffset = false, m_sawLength = false;
    std::optional<std::string> m_error;
};

CommandLine LineParser::Parse()
{
    for (std::size_t i = 0; i < m_args.size() && !m_error; ++i) {
        const std::string& arg = m_args[i];
        // A lone "-" and an empty argument are shorter than two characters and count as words.
        // This also lets an empty property VALUE through.
        if (m_optionsEnded || arg.size() < 2 || arg[0] != '-') {
            Word(arg);
        } else if (arg == "--") {
            m_optionsEnded = true;
            // Without this, "--mount A -- F" would mount F as well; "--" is the way to end the
            // list of tapes when no other option follows.
            m_greedyMount = false;
        } else if (arg[1] == '-') {
            LongOption(i);
        } else {
            ShortFlags(arg);
        }
    }
    // Help is looked at before errors and needs no complete command, so "restore --help" does not
    // complain about a missing TAPE. The command is looked up after the pass, which makes "--help
    // list" and "list --help" show the same text. An error that comes before the help option ends
    // the pass first, so in "--bogus --help" the error is reported.
    if (m_wantHelp) {
        const CommandInfo* c = InfoOf(m_line.command);
        m_line.help = c ? CommandHelp(*c) : ProgramHelp();
        return m_line;
    }
    // Skips CheckWords, since "--version" needs no command. Unlike help, it gives way to an error
    // found anywhere on the line.
    if (m_line.version && !m_error)
        return m_line;
    if (!m_error)
        m_error = CheckWords(m_line, m_words, m_sawOffset, m_sawLength);
    // Empty when the line was accepted; callers tell success from a usage error by this member.
    m_line.usageError = m_error;
    return m_line;
}

// The command, a tape after "--mount", or a word of the command.
void LineParser::Word(const std::string& arg)
{
    // The first word is the command wherever it stands, even after "--". Until it is known only
    // global options are found, so a tape list from "--mount" cannot begin before it.
    if (m_line.command == CommandKind::None) {
        const CommandInfo* c = FindCommand(arg);
        if (!c) {
            m_error = "unknown command '" + arg + "'";
            return;
        }
        m_line.command = c->kind;
        // Remembered apart from the kind so that UsageHint can point to this command's help when a
        // later part of the line is wrong.
        m_line.hintCommand = c->name;
    } else if (m_greedyMount) {
        m_line.mounts.push_back(arg);
    } else {
        m_words.push_back(arg);
    }
}

// "--name", "--name=value" or "--name value" (which takes the next word).
void LineParser::LongOption(std::size_t& i)
{
    const std::string& arg = m_args[i];
    const auto eq = arg.find('=');
    // Splits at the first "=", so a value may contain further ones. For "--sort=name" the sign is
    // at index 6, and the 4 characters from index 2 give "sort".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name == "help") {
        m_wantHelp = true;
        return;
    }
    if (name == "version") {
        m_line.version = "qzservice " QZ_VERSION "\n";
        return;
    }
    const OptionSpec* o = FindOption(name, 0, m_line.command);
    if (!o) {
        m_error = IsCommandOption(name) && m_line.command == CommandKind::None
                      ? "option '--" + name + "' belongs after its command"
                      : "unrecognised option '--" + name + "'";
        return;
    }
    if (o->takes == Takes::Nothing) {
        if (eq != std::string::npos)
            m_error = "option '--" + name + "' takes no value";
        else
            Apply(*o, "");
    } else if (eq != std::string::npos) {
        Apply(*o, arg.substr(eq + 1));
    } else if (i + 1 < m_args.size()) {
        // Moves the caller's index on, so that Parse does not read the value a second time as a
        // word. The next argument is taken whatever it looks like: "--to --utc" restores into a
        // folder named "--utc".
        Apply(*o, m_args[++i]);
    } else {
        m_error = "option '--" + name + "' needs a value";
    }
}

// One or more short flags: -v, -vv, -q, -h.
void LineParser::ShortFlags(const std::string& arg)
{
    // Flags are applied one by one until the first error: "-vvq" raises the level twice and then
    // sets it to 0.
    for (std::size_t k = 1; k < arg.size() && !m_error; ++k) {
        if (arg[k] == 'h') {
            m_wantHelp = true;
            continue;
        }
        const OptionSpec* o = FindOption("", arg[k], m_line.command);
        // Short forms have no way to carry a value, so an option that needs one is refused here
        // even if it were given a letter.
        if (!o || o->takes != Takes::Nothing)
            m_error = std::string("unrecognised option '-") + arg[k] + "'";
        else
            Apply(*o, "");
    }
}

void LineParser::Apply(const OptionSpec& o, const std::string& value)
{
    if (!m_error)
        m_error = o.apply(m_line, value);
    // These two marks are set even when the value was refused. That does no harm, because an error
    // keeps Parse from calling CheckWords.
    if (std::strcmp(o.name, "offset") == 0)
        m_sawOffset = true;
    if (std::strcmp(o.name, "length") == 0)
        m_sawLength = true;
    // Assigned for every option, not just set for one: this is what makes any other applied
    // option, "-v" included, end a list of tapes to mount.
    m_greedyMount = std::strcmp(o.name, "mount") == 0;
}

}  // namespace

// Accepts decimal digits only: no sign, no spaces, no hexadecimal. The target is written only on
// success, so a caller's default survives a failure.
bool ParseUnsigned(const std::string& text, unsigned long long& value)
{
    // Twenty digits are enough for the largest 64-bit number. Leading zeros count towards the
    // limit, so 21 zeros are refused.
    if (text.empty() || text.size() > 20)
        return false;
    unsigned long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since an unsigned overflow would wrap round unnoticed. With 64
        // bits and n at 1844674407370955161, a last digit of 5 passes and gives the maximum,
        // 18446744073709551615; with 6 the bound falls to 1844674407370955160 and the text is
        // refused.
        if (n > (~0ULL - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

// Names the command's own help once a command was recognised. An unknown command, or an error
// before any command, leads to the program's help instead.
std::string UsageHint(const CommandLine& line)
{
    return line.hintCommand.empty() ? "Try 'qzservice --help' for more information."
                                    : "Try 'qzservice " + line.hintCommand + " --help' for more information.";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args)
{
    // The temporary parser refers to args only until this expression ends, and the result is
    // returned by value, so nothing in it depends on the parser afterwards.
    return LineParser(args).Parse();
}

}  // namespace qzhost
