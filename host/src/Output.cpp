/*
 * Turns text, names and statuses into what a user may see, and writes it out. Messages, warnings
 * and errors meet in LineLocked, which wipes a progress line still showing, escapes the text and
 * writes it to standard error; results go through Print to standard output. m_mutex guards the
 * progress state: the methods ending in Locked expect it held, and Print takes no lock, so Name
 * can call it while holding it. Failed writes to standard output stay in the stream's error flag
 * until CloseStandardOutput, which must come after the last result.
 */
#include "Output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qzservice/Messages.h"

namespace qzhost {

std::string Utf8(const CString& text)
{
    return mfc::WideToBytes(text.str());
}

std::string ShownName(const CString& catalogueName)
{
    if (catalogueName.Left(2) == CString(u"0/"))
        return Utf8(catalogueName.Mid(2));
    return Utf8(catalogueName);
}

std::string FolderName(const CString& catalogueName)
{
    std::string name = ShownName(catalogueName);
    // Slashes already there go before one is added, so "0/src" and "0/src//" both give "src/"; the
    // root "0/" gives "/".
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name + "/";
}

namespace {

void Octal(std::string& out, unsigned char c)
{
    // The width is fixed at three digits, so a digit following in the text is not taken for part
    // of the escape: 0x1B gives \033. The array has no terminating null, hence the append by size.
    const char digits[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7))};
    out.append(digits, sizeof digits);
}

// The length of the UTF-8 sequence at text[i] when it is well formed and printable
// (not a C1 control), else 0.
std::size_t PrintableSequence(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned long code = 0;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and
    // leads above 0xF4 pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code each length may carry, indexed by length. It refuses overlong forms: E0 80
    // AF decodes to 0x2F, below the 0x800 that three bytes need.
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    if (code >= 0x80 && code <= 0x9F)
        return 0;  // C1 controls (0x9B starts a terminal sequence)
    return length;
}

}  // namespace

std::string Escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            // Doubled, so that a backslash in the text can be told from one that starts an escape;
            // Unescape depends on it.
            if (c == '\\')
                out += "\\\\";
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t n = PrintableSequence(text, i)) {
                out.append(text, i, n);
                i += n;
            } else {
                // Only this byte is escaped and the scan resumes at the next one, so a broken
                // sequence does not swallow good text after it.
                Octal(out, c);
                ++i;
            }
            continue;
        }
        switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: Octal(out, c); break;
        }
        ++i;
    }
    return out;
}

bool Unescape(const std::string& text, std::string& bytes)
{
    // The two strings run in parallel: the letter at one position stands for the byte at the same
    // position in the other.
    static const char kLetters[] = "abfnrtv\\";
    static const char kMeant[] = "\a\b\f\n\r\t\v\\";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size())
            return false;
        const char c = text[++i];
        // strchr also finds the terminating null, so a null byte after a backslash has to be ruled
        // out first.
        if (const char* at = c ? std::strchr(kLetters, c) : nullptr) {
            out += kMeant[at - kLetters];
            continue;
        }
        const auto isOctal = [](char d) { return d >= '0' && d <= '7'; };
        // A first digit above 3 would not fit a byte (\377 is 255), and both further digits must
        // lie within the text.
        if (c > '3' || !isOctal(c) || i + 2 >= text.size() || !isOctal(text[i + 1]) || !isOctal(text[i + 2]))
            return false;
        out += static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0'));
        i += 2;
    }
    // The result is handed over only here, so that a refusal halfway leaves the caller's bytes as
    // they were.
    bytes = std::move(out);
    return true;
}

std::string SystemWording(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    case ERROR_WRITE_PROTECT:
        return "Read-only file system";
    case ERROR_INVALID_HANDLE:
        return "Bad file descriptor";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "Cannot allocate memory";
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
        return "Input/output error";
    case ERROR_HANDLE_EOF:
        return "Unexpected end of file";
    case ERROR_NOT_SUPPORTED:
        return "Operation not supported";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return "File exists";
    case ERROR_INVALID_PARAMETER:
        return "Invalid argument";
    case ERROR_DISK_FULL:
        return "No space left on device";
    case ERROR_INVALID_NAME:
        return "Invalid file name";
    case ERROR_BUSY:
        return "Device or resource busy";
    case ERROR_DIRECTORY:
        return "Not a directory";
    case ERROR_DIRECTORY_NOT_SUPPORTED:
        return "Is a directory";
    case ERROR_OPERATION_ABORTED:
        return "Interrupted";
    case ERROR_NOT_FOUND:
        return "Not found";
    case ERROR_FILE_CORRUPT:
        return "The file is damaged";
    case ERROR_DATABASE_FAILURE:
        return "Catalogue database failure";
    default:
        return "system error " + std::to_string(error);
    }
}

std::string Mebibytes(unsigned long long bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// Standard error is the stream tested, because progress is drawn there; with it redirected to a
// file, no progress line appears.
Output::Output(Level level) : m_level(level), m_terminal(isatty(STDERR_FILENO) != 0) {}

void Output::ClearProgressLocked()
{
    if (m_progressShown) {
        // Back to the first column, then erase to the end of the line. It is written raw, since
        // Escape would turn the sequence into visible text.
        std::fputs("\r\033[K", stderr);
        m_progressShown = false;
    }
}

void Output::LineLocked(const std::string& line)
{
    ClearProgressLocked();
    // The newline is added after escaping: one inside the text shows as \n and cannot start a line
    // of its own.
    const std::string shown = "qzservice: " + Escape(line) + "\n";
    std::fputs(shown.c_str(), stderr);
}

void Output::Message(Level from, const std::string& line)
{
    if (m_level < from)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    LineLocked(line);
}

void Output::Warning(const std::string& line)
{
    if (m_level < Normal)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    LineLocked("warning: " + line);
}

void Output::Error(const std::string& line)
{
    // No level is checked, so errors appear even at Quiet.
    std::lock_guard<std::mutex> lock(m_mutex);
    LineLocked(line);
}

std::string Output::Describe(const CStatus& status, bool withSite)
{
    if (status.IsEmpty())
        return "success";
    const CError* e = status.GetError();
    std::string text;
    char code[32];
    // AnotherRunMayGetFurther looks for this shape, eight hex digits in parentheses, at the end of
    // a recorded reason once a closing " [unit:line]" is cut off. Change the two together.
    std::snprintf(code, sizeof code, " (0x%08X)", static_cast<unsigned>(e->code));
    // Catalogue names are shown as users name them, without the catalogue's root.
    const auto shown = [](const CString& t) { return t.Left(2) == CString(u"0/") ? t.Mid(2) : t; };
    switch (e->kind) {
    case CError::Kind::OsError:
        text = SystemWording(e->osError);
        // Several numbers share one wording, and the number tells them apart.
        if (withSite)
            text += " (error " + std::to_string(e->osError) + ")";
        break;
    case CError::Kind::Message: {
        std::vector<CString> args;
        for (const CString& t : e->texts)
            args.push_back(shown(t));
        text = Utf8(qz::FormatMessageText(e->code, args)) + code;
        break;
    }
    case CError::Kind::FileSystem: {
        // The volume ID is the first argument here, so the error's own texts start at the second.
        std::vector<CString> args{e->volumeID.ToString()};
        for (const CString& t : e->texts)
            args.push_back(shown(t));
        text = Utf8(qz::FormatMessageText(e->code, args)) + code;
        break;
    }
    default:
        text = Utf8(status.GetText()) + code;
        break;
    }
    if (withSite && e->site.unit && *e->site.unit)
        text += " [" + std::string(e->site.unit) + ":" + std::to_string(e->site.line) + "]";
    return text;
}

bool Output::Print(const std::string& text, bool escape)
{
    const std::string& out = escape ? Escape(text) : text;
    // Written by length, so unescaped text may contain null bytes.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return !std::ferror(stdout);
}

void Output::Name(const std::string& name)
{
    if (m_level < Names)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearProgressLocked();
    Print(name);
    // Kept out of Print, which would escape it.
    std::fputc('\n', stdout);
    if (m_terminal)
        std::fflush(stdout);
}

bool Output::OutputFailed() const
{
    return std::ferror(stdout) != 0;
}

bool Output::CloseStandardOutput(std::string& reason)
{
    // A write that failed earlier leaves only the stream's flag, not a current errno; clearing it
    // keeps a stale value out of the reason, and EIO stands in when none is set.
    errno = 0;
    bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout);
    int error = errno;
    // The stream is closed even after a failure, but the first error is the one reported.
    if (std::fclose(stdout) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        reason = std::strerror(error ? error : EIO);
    return ok;
}

bool Output::ProgressDue() const
{
    if (!ShowsProgress())
        return false;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // With no line showing, as after a message wiped it, a new one is due at once; otherwise 200
    // ms must have passed.
    return !m_progressShown || now - m_lastProgress >= std::chrono::milliseconds(200);
}

void Output::Progress(const std::string& line)
{
    if (!ShowsProgress())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested again under the lock, since another thread may have drawn a line after ProgressDue
    // answered.
    if (m_progressShown && now - m_lastProgress < std::chrono::milliseconds(200))
        return;
    m_lastProgress = now;
    std::fputs(("\r\033[K" + Escape(line)).c_str(), stderr);
    std::fflush(stderr);
    m_progressShown = true;
}

void Output::ProgressDone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearProgressLocked();
}

}  // namespace qzhost
