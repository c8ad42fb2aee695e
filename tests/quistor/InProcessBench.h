// The service in this process over generated tapes: one file-system class's
// recognition on a freshly mounted tape, and the analysis walk step by step with
// the items it hands out and the messages it logs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "InProcessService.h"
#include "qzservice/ArchiveFileSystem.h"

namespace axftest {

struct Recognition {
    bool recognised = false;
    CStatus result;
    bool volumeAlert = false;
    DWORD mediumAlert = 0;  // the code the medium was alerted with; 0: none
    std::string volumeID;
};

struct WalkItem {
    DWORD opcode = 0;
    std::string name;  // file items
    ULONGLONG start = 0;
    ULONGLONG bytes = 0;
    bool operator==(const WalkItem&) const = default;
};

struct LoggedMessage {
    DWORD code;
    std::vector<std::string> texts;
};

struct Walk {
    CStatus result;
    std::vector<WalkItem> items;
    std::vector<LoggedMessage> messages;
    bool Logged(DWORD code) const;
};

class Bench {
public:
    explicit Bench(const std::string& catalogues) : m_service(catalogues) {}

    // The class of this type name recognises the tape on a volume of its own; prepare
    // may change the medium first.
    Recognition Recognise(const std::string& image, const char16_t* type,
                          const std::function<void(CMedium&)>& prepare = nullptr);
    // Mounts the tape as the program does (every class tries it).
    qzhost::MountedTape* Mount(const std::string& image);
    // The analysis walk into a fresh catalogue of the mounted tape.
    Walk Analyse(qzhost::MountedTape& tape);
    // The walk of a class over a tape it has not recognised, with the values it
    // would have loaded (its block size).
    Walk AnalyseUnrecognised(const std::string& image, const char16_t* type, DWORD blockSize);

    pallocktest::InProcess& Service() { return m_service; }

private:
    Walk Analyse(CArchiveFileSystem& fileSystem, const CSet<CVolume, 1>::pointer& volume);

    pallocktest::InProcess m_service;
};

std::string Narrow(const CString& text);

}  // namespace axftest
