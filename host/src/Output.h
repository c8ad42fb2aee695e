// What the host prints: results on standard output, every write checked; messages,
// warnings, errors and progress on standard error. Text that came from a tape (names
// above all) may hold any byte: every line is printed with control characters and
// bytes that are not UTF-8 escaped as tar escapes them (\n, \t, \\, \033), so a tape
// can neither forge lines nor drive the terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "mfc/CString.h"
#include "qzservice/Status.h"

namespace qzhost {

class Output {
public:
    // -q, normal, -v (names catalogued or restored, error sites), -vv (the service's
    // messages).
    enum Level { Quiet = 0, Normal = 1, Names = 2, Trace = 3 };

    explicit Output(Level level = Normal);

    Level GetLevel() const { return m_level; }
    void SetLevel(Level level) { m_level = level; }

    // Lines on standard error, shown from a level on.
    void Message(Level from, const std::string& line);
    void Warning(const std::string& line);
    void Error(const std::string& line);
    // A status as a readable line: its text in words, its code, and with -v where it
    // was raised.
    std::string Explain(const CStatus& status) const { return Describe(status, m_level >= Names); }
    static std::string Describe(const CStatus& status, bool withSite = false);

    // Results on standard output (escaped as a whole when escape). False once a write
    // to standard output has failed.
    bool Print(const std::string& text, bool escape = true);
    // A name catalogued or restored, one a line on standard output, with -v.
    void Name(const std::string& name);
    // Whether Name prints: a caller need not build a name that is not shown.
    bool ShowsNames() const { return m_level >= Names; }
    bool OutputFailed() const;
    // Flushes and closes standard output; false (and the reason) when what was
    // written did not all arrive.
    bool CloseStandardOutput(std::string& reason);

    // A progress line on a terminal, at most a few times a second; Done clears it.
    // ProgressDue says, cheaply, whether a line would be shown now.
    bool ProgressDue() const;
    void Progress(const std::string& line);
    void ProgressDone();
    bool ShowsProgress() const { return m_terminal && m_level >= Normal; }

private:
    void ClearProgressLocked();
    void LineLocked(const std::string& line);

    Level m_level;
    bool m_terminal;
    mutable std::mutex m_mutex;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_lastProgress{};
};

std::string Utf8(const CString& text);
// A catalogue name as users see it: without the catalogue's root "0/".
std::string ShownName(const CString& catalogueName);
// A folder's name as users see it: with one "/" after it.
std::string FolderName(const CString& catalogueName);
// Text with control characters, backslashes and bytes that are not UTF-8 escaped as
// tar escapes names.
std::string Escape(const std::string& text);
// Undoes Escape: the bytes a text that Escape made stands for. False (and bytes
// untouched) when the text holds a backslash that starts none of Escape's forms, so
// that it cannot have come from Escape.
bool Unescape(const std::string& text, std::string& bytes);
// The usual system wording of a Windows error number ("No such file or directory").
std::string SystemWording(DWORD error);
// "12.3 MiB"-style sizes for progress lines.
std::string Mebibytes(unsigned long long bytes);

}  // namespace qzhost
