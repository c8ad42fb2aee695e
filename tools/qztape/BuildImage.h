// qztape build: files to a SIMH tape image, one tape file each.
#pragma once

#include <string>
#include <vector>

#include "mfc/WinTypes.h"

struct BuildOptions {
    std::string output;
    std::vector<std::string> inputs;  // "-" is standard input
    DWORD blockSize = 10240;
    bool pad = false;
};

// The longest block build writes; older SIMH readers take no longer records.
inline constexpr DWORD kMaxBuildBlockSize = 0x00FFFFFF;

// Writes the image; on failure prints why to standard error, removes the partial
// image and answers false.
bool BuildImage(const BuildOptions& options);
