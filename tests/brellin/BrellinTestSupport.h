// What the raw-tape tests share: the MXF files ffmpeg made (fixtures/), copies of them
// with a ContentStorage of their own, raw tapes written from files, and the catalogue
// listing read back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "MxfWriter.h"
#include "PallockTestSupport.h"
#include "RawTapeWriter.h"

namespace brellintest {

using rawtapetest::Bytes;

inline std::string FixturePath(const std::string& name)
{
    return std::string(QZ_SOURCE_DIR) + "/tests/brellin/fixtures/" + name;
}

inline Bytes Fixture(const std::string& name)
{
    Bytes bytes = rawtapetest::ReadBytes(FixturePath(name));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// The ContentStorage InstanceUID of every file ffmpeg writes, and its name.
inline const Bytes kFfmpegStorage = mxftest::Hex("adab4424 2f254dc7 92ff000d 00000000");
inline const char kFfmpegName[] = "adab4424-2f25-4dc7-92ff-000d00000000.mxf";

// A copy of an ffmpeg file whose ContentStorage (the set and the Preface's reference
// to it) has an identifier of its own ending in n; its name is StorageName(n).
inline Bytes WithStorage(Bytes mxf, BYTE n)
{
    Bytes id = kFfmpegStorage;
    id[15] = n;
    for (auto at = mxf.begin(); (at = std::search(at, mxf.end(), kFfmpegStorage.begin(), kFfmpegStorage.end())) != mxf.end();)
        at = std::copy(id.begin(), id.end(), at);
    return mxf;
}

inline std::string StorageName(BYTE n)
{
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02x", n);
    return std::string("adab4424-2f25-4dc7-92ff-000d000000") + tail + ".mxf";
}

// A file as "list --all" shows it.
struct Listed {
    unsigned long long size = 0;
    std::string time;  // "YYYY-MM-DD HH:MM:SS", empty for none
    unsigned long long start = 0;
};

// The files of a "list --all" output by name.
inline std::map<std::string, Listed> ListedFiles(const std::string& listing)
{
    std::map<std::string, Listed> files;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.rfind("  @");
        if (at == std::string::npos || line.size() < 12 + 2 + 19 + 2)
            continue;
        Listed f;
        f.size = std::stoull(line.substr(0, 12));
        f.time = line.substr(14, 19);
        if (f.time.find_first_not_of(' ') == std::string::npos)
            f.time.clear();
        f.start = std::stoull(line.substr(at + 3));
        files[line.substr(35, at - 35)] = f;
    }
    return files;
}

// Bytes padded with zeros to whole blocks.
inline Bytes Padded(Bytes bytes, DWORD blockSize)
{
    bytes.resize((bytes.size() + blockSize - 1) / blockSize * blockSize, 0);
    return bytes;
}

}  // namespace brellintest
