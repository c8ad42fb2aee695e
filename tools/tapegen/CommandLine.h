// The command lines of the tape-making programs: "PROGRAM OUT [OPTION...] INPUT...".
// --help anywhere prints the usage to standard output; an option where the output or
// an input path belongs, an unknown option or an option without its value is a usage
// error, found before anything is written.
#pragma once

#include <string>

namespace tapegen {

class CommandLine {
public:
    // usage: the whole usage text, its first line beginning "usage: ".
    CommandLine(const char* program, const char* usage, int argc, char** argv);

    // The exit code when the program is done before its work (0 after --help, 2 after
    // a usage error); -1 when the work goes on.
    int Begin();
    const std::string& Output() const { return m_output; }

    // The next word after the output path; false at the end.
    bool Next(std::string& word);
    // The value of the option just read; false, after a usage error, when none follows.
    bool Value(std::string& value);
    // True when the word would be taken for an option rather than a path.
    static bool IsOption(const std::string& word) { return !word.empty() && word[0] == '-'; }

    // Reports a usage error and answers its exit code, 2.
    int Refuse(const std::string& complaint) const;
    // The usage error of an option the program does not know.
    int RefuseOption(const std::string& word) const;
    // Reports a failure of the work and answers its exit code, 1.
    int Fail(const std::string& complaint) const;

private:
    const char* m_program;
    const char* m_usage;
    int m_argc;
    char** m_argv;
    int m_next = 2;
    std::string m_output;
};

}  // namespace tapegen
