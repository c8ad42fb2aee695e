// Writes raw tapes as SIMH images, as a raw-tape writer lays them out: the header
// text in block 0 (NUL padded to the block size), a tape mark, then each tape file in
// whole blocks (the last one zero padded, or left short) followed by a tape mark.
#pragma once

#include <string>
#include <vector>

#include "mfc/WinTypes.h"

namespace rawtapetest {

using Bytes = std::vector<BYTE>;

// A header of six lines: the format mark, three free lines with line 4 given, a fifth,
// and the date line.
std::string StandardHeader(const std::string& line4 = "TAPE07", const std::string& line6 = "01 / 02 / 2020 03 : 04");

struct RawTape {
    std::string header = StandardHeader();
    DWORD blockSize = 512;
    std::vector<Bytes> files;
    bool padLastBlock = true;
    bool markAfterHeader = true;

    // Writes the image; false when it cannot be written.
    bool Write(const std::string& path) const;
    // The block where tape file i starts: 2, a + 3, a + b + 4, ...
    ULONGLONG StartOf(std::size_t file) const;
    // The blocks tape file i takes.
    ULONGLONG BlocksOf(std::size_t file) const;
};

// The bytes of a file.
Bytes ReadBytes(const std::string& path);

}  // namespace rawtapetest
