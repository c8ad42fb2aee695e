// What the host tests share: programs run in the background and signalled, tapes
// that GNU tar writes from a tree of files, and the files a restore left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "PallockTestSupport.h"

namespace hosttest {

using pallocktest::Result;

// A program running in the background with its output captured; extra holds
// "NAME=VALUE" settings added to its environment.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& folder,
          const std::vector<std::string>& extra = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until the program has stopped itself (SIGSTOP); false when it ended.
    bool WaitStopped();
    void Signal(int signal);
    // Waits until the program's standard error holds text; false when it ended or
    // the time ran out first.
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit);
    // Waits for the end. The code is the exit code, or 128 + the signal that ended it.
    Result Wait();

private:
    pid_t m_pid = -1;
    std::string m_out, m_err;
    bool m_done = false;
};

// qzservice's command line with the test's plug-ins and catalogue folder.
std::vector<std::string> Qz(const std::string& catalogues, const std::vector<std::string>& args);

// A tree of count files under root/src (some in folders, sizes from 0 to some
// blocks) and its GNU tar archive root/t.tar (blocking factor 20).
void MakeTree(const std::string& root, int count);
// What tar extracts from an archive, in a new folder.
std::string Extract(const std::string& archive, const std::string& folder);
// Each regular file restored under `restored` is the file tar extracts; answers how
// many there are.
std::size_t ExpectRestoredFilesWhole(const std::string& restored, const std::string& extract);
// The lines of a text.
std::vector<std::string> LinesOf(const std::string& text);
// Files of a folder whose names hold the text.
std::vector<std::string> FilesNamed(const std::string& folder, const std::string& part);

}  // namespace hosttest
