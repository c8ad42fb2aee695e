// What the host prints: results on standard output; messages, warnings, errors and
// progress on standard error.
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
    enum Level { Quiet = 0, Normal = 1, Verbose = 2 };

    explicit Output(Level level = Normal);

    Level GetLevel() const { return m_level; }
    void SetLevel(Level level) { m_level = level; }

    // Lines on standard error, shown from a level on.
    void Message(Level from, const std::string& line);
    void Warning(const std::string& line);
    void Error(const std::string& line);
    // A status as a readable line with its code.
    static std::string Describe(const CStatus& status);

    // A progress line on a terminal, at most a few times a second; Done clears it.
    void Progress(const std::string& label, unsigned long long done, unsigned long long total);
    void ProgressDone();

private:
    void ClearProgressLocked();

    Level m_level;
    bool m_terminal;
    std::mutex m_mutex;
    bool m_progressShown = false;
    std::chrono::steady_clock::time_point m_lastProgress{};
};

std::string Utf8(const CString& text);

}  // namespace qzhost
