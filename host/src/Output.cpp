#include "Output.h"

#include <unistd.h>

namespace qzhost {

std::string Utf8(const CString& text)
{
    return mfc::WideToBytes(text.str());
}

Output::Output(Level level) : m_level(level), m_terminal(isatty(STDERR_FILENO) != 0) {}

void Output::ClearProgressLocked()
{
    if (m_progressShown) {
        std::fputs("\r\033[K", stderr);
        m_progressShown = false;
    }
}

void Output::Message(Level from, const std::string& line)
{
    if (m_level < from)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearProgressLocked();
    std::fprintf(stderr, "%s\n", line.c_str());
}

void Output::Warning(const std::string& line)
{
    if (m_level < Normal)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearProgressLocked();
    std::fprintf(stderr, "warning: %s\n", line.c_str());
}

void Output::Error(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearProgressLocked();
    std::fprintf(stderr, "error: %s\n", line.c_str());
}

std::string Output::Describe(const CStatus& status)
{
    if (status.IsEmpty())
        return "success";
    const CError* e = status.GetError();
    char code[32];
    std::snprintf(code, sizeof code, " (0x%08X)", static_cast<unsigned>(e->code));
    std::string text = Utf8(status.GetText()) + code;
    if (e->site.unit && *e->site.unit)
        text += " [" + std::string(e->site.unit) + ":" + std::to_string(e->site.line) + "]";
    return text;
}

void Output::Progress(const std::string& label, unsigned long long done, unsigned long long total)
{
    if (!m_terminal || m_level < Normal)
        return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_progressShown && now - m_lastProgress < std::chrono::milliseconds(200))
        return;
    m_lastProgress = now;
    const double mib = 1024.0 * 1024.0;
    if (total > 0)
        std::fprintf(stderr, "\r\033[K%s: %.1f of %.1f MiB (%.0f%%)", label.c_str(), done / mib, total / mib,
                     100.0 * static_cast<double>(done) / static_cast<double>(total));
    else
        std::fprintf(stderr, "\r\033[K%s: %.1f MiB", label.c_str(), done / mib);
    std::fflush(stderr);
    m_progressShown = true;
}

void Output::ProgressDone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearProgressLocked();
}

}  // namespace qzhost
