/*
 * Walks the argument list with one cursor that Next and Value share, and turns usage errors and
 * failures into exit codes. Begin has to run first, as it checks and stores the output path; the
 * cursor starts just after that word.
 */
#include "CommandLine.h"

#include <cstdio>

namespace tapegen {

CommandLine::CommandLine(const char* program, const char* usage, int argc, char** argv)
    : m_program(program), m_usage(usage), m_argc(argc), m_argv(argv)
{
}

int CommandLine::Begin()
{
    // The whole line is searched before any check, so --help wins even over a missing output path
    // or where an option's value would stand.
    for (int i = 1; i < m_argc; ++i) {
        if (std::string(m_argv[i]) == "--help") {
            std::fputs(m_usage, stdout);
            return 0;
        }
    }
    if (m_argc < 2)
        return Refuse("no output path");
    m_output = m_argv[1];
    if (m_output.empty())
        return Refuse("an empty output path");
    if (IsOption(m_output))
        return Refuse("\"" + m_output + "\" where the output path belongs (it comes first; a path that begins "
                      "with '-' is written ./" + m_output + ")");
    return -1;
}

bool CommandLine::Next(std::string& word)
{
    if (m_next >= m_argc)
        return false;
    word = m_argv[m_next++];
    return true;
}

bool CommandLine::Value(std::string& value)
{
    if (m_next >= m_argc) {
        // The cursor has already passed the option, so the word before it is the one to name.
        Refuse(std::string(m_argv[m_next - 1]) + " needs a value");
        return false;
    }
    value = m_argv[m_next++];
    return true;
}

int CommandLine::RefuseOption(const std::string& word) const
{
    return Refuse("unknown option \"" + word + "\" (an input path that begins with '-' is written ./" + word + ")");
}

int CommandLine::Refuse(const std::string& complaint) const
{
    std::fprintf(stderr, "%s: %s\n%s", m_program, complaint.c_str(), m_usage);
    return 2;
}

int CommandLine::Fail(const std::string& complaint) const
{
    std::fprintf(stderr, "%s: %s\n", m_program, complaint.c_str());
    return 1;
}

}  // namespace tapegen
