/*
 * Starts programs with their output going to temporary files, steers them by signals, and builds
 * and compares the file trees the tests use. A Child runs from its construction; a test may wait
 * for it to stop or to print a text, and then Wait collects its code and output. m_done marks a
 * process already reaped, whose pid must not be killed or waited for again.
 */
#include "HostTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace hosttest {

namespace fs = std::filesystem;
using namespace pallocktest;

namespace {

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& folder, const std::vector<std::string>& extra)
{
    UseFixedLocale();
    // mkstemp replaces the X's in place, so these must be writable arrays.
    char outName[] = "/tmp/qz-host-out-XXXXXX";
    char errName[] = "/tmp/qz-host-err-XXXXXX";
    const int out = ::mkstemp(outName);
    const int err = ::mkstemp(errName);
    m_out = outName;
    m_err = errName;
    m_pid = Spawn(argv, folder, out, err, extra);
    ::close(out);
    ::close(err);
}

Child::~Child()
{
    // A test left early by a failed ASSERT may leave the program running or stopped; SIGKILL ends
    // it in both cases, and waitpid clears the zombie.
    if (!m_done && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ::unlink(m_out.c_str());
    ::unlink(m_err.c_str());
}

bool Child::WaitStopped()
{
    int raw = 0;
    // WUNTRACED makes waitpid answer for a stop as well as for an end.
    if (::waitpid(m_pid, &raw, WUNTRACED) != m_pid)
        return false;
    if (WIFSTOPPED(raw))
        return true;
    m_done = true;
    return false;
}

void Child::Signal(int signal)
{
    ::kill(m_pid, signal);
}

bool Child::WaitForError(const std::string& text, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (Slurp(m_err).find(text) != std::string::npos)
            return true;
        siginfo_t info{};  // the end seen without reaping it: Wait() still reads its code
        // With WNOHANG waitid also returns 0 while the program still runs; si_pid, zeroed
        // beforehand, tells the two apart.
        if (m_done || (::waitid(P_PID, m_pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_pid))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

Result Child::Wait()
{
    Result result;
    int raw = 0;
    while (!m_done) {
        if (::waitpid(m_pid, &raw, 0) != m_pid)
            break;
        if (WIFEXITED(raw) || WIFSIGNALED(raw))
            m_done = true;
    }
    // An exit code of 1 stays 1; an end by SIGTERM (15) gives 143.
    result.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    result.out = Slurp(m_out);
    result.err = Slurp(m_err);
    // A sanitizer report fails the test whatever exit code the test expected.
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (result.err.find(report) != std::string::npos)
            ADD_FAILURE() << result.err;
    return result;
}

std::vector<std::string> Qz(const std::string& catalogues, const std::vector<std::string>& args)
{
    std::vector<std::string> argv{QzservicePath(), "--plugins", BinFolder(), "--catalogues", catalogues};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

void MakeTree(const std::string& root, int count)
{
    for (int i = 0; i < count; ++i) {
        // For example, 5 gives d1/f5 of 6185 bytes, 6 gives f6 directly in src, and 7 gives an
        // empty d3/f7.
        const std::string folder = i % 3 == 0 ? "" : "d" + std::to_string(i % 4) + "/";
        const std::size_t size = static_cast<std::size_t>(i % 7 == 0 ? 0 : (i * 1237) % 30000);
        WriteFile(root + "/src/" + folder + "f" + std::to_string(i), Bytes(size, static_cast<std::uint32_t>(i)));
    }
    // A name longer than a ustar header holds: GNU tar puts it in a header of its own.
    WriteFile(root + "/src/d1/" + std::string(150, 'L'), Bytes(5000, 99));
    // The archive lies outside the folder being packed, so tar does not take in its own output.
    const Result r = Sh("tar --format=gnu -b 20 -cf ../t.tar .", root + "/src");
    ASSERT_EQ(r.code, 0) << r.err;
}

std::string Extract(const std::string& archive, const std::string& folder)
{
    fs::create_directories(folder);
    const Result r = Exec({"tar", "-xf", archive, "-C", folder}, ".");
    EXPECT_EQ(r.code, 0) << r.err;
    return folder;
}

// Files that tar extracts but the restore lacks are no failure here; the returned count lets the
// caller judge completeness.
std::size_t ExpectRestoredFilesWhole(const std::string& restored, const std::string& extract)
{
    const auto mine = RegularFiles(restored);
    const auto theirs = RegularFiles(extract);
    for (const auto& [path, state] : mine) {
        const auto want = theirs.find(path);
        if (want == theirs.end()) {
            ADD_FAILURE() << path << " is not in tar's extract";
            continue;
        }
        EXPECT_TRUE(state.bytes == want->second.bytes) << path << ": restored bytes differ";
    }
    return mine.size();
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A closing newline adds no empty line, while blank lines inside the text are kept.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FilesNamed(const std::string& folder, const std::string& part)
{
    std::vector<std::string> names;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception. The names come in directory order, which is unspecified.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(part) != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace hosttest
