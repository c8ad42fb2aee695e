// Tapes of every format the plug-ins take, holding the same named files: written by
// GNU tar (a plain image), the Active Circle, DIVA and AXF generators, and the raw-tape
// writer (whose files are its own, after an MXF file).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "mfc/WinTypes.h"

namespace hosttest {

using NamedFiles = std::vector<std::pair<std::string, std::vector<BYTE>>>;

// Three small files (a1..a3), one named "big" of bigSize bytes, then three more (z1..z3).
NamedFiles FilesAroundABigOne(std::size_t bigSize);

// GNU tar's archive of the files, in their order, written under folder/src: folder/t.tar.
std::string WriteTarArchive(const std::string& folder, const NamedFiles& files);
// An Active Circle tape of that archive, in records of 10240 bytes: folder/t.tap.
std::string WriteActiveCircleTape(const std::string& folder, const NamedFiles& files);
// A DIVA tape of one object a file: folder/t.tap.
std::string WriteDivaTape(const std::string& folder, const NamedFiles& files);
// An AXF tape of two objects (the names before "m", the others): folder/t.tap.
std::string WriteAxfTape(const std::string& folder, const NamedFiles& files);
// A raw tape of blocks of blockSize: an MXF file, then one tape file each: folder/t.tap.
std::string WriteRawTapeOf(const std::string& folder, const std::vector<std::vector<BYTE>>& files, DWORD blockSize);

}  // namespace hosttest
