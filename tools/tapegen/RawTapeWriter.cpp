/*
 * Builds a tape block by block and passes it to a SIMH image writer. Write sends header, files and
 * marks in tape order, and the first failure stops further writes. Block positions come from file
 * sizes alone, without an image.
 */
#include "RawTapeWriter.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "qztape/SimhImageWriter.h"

namespace rawtapetest {

std::string StandardHeader(const std::string& line4, const std::string& line6)
{
    return "554362111000\nRAW TAPE\nwriter 1.0\n" + line4 + "\nlibrary A\n" + line6 + "\n";
}

bool RawTape::Write(const std::string& path) const
{
    CSimhImageWriter writer;
    if (!writer.Create(path))
        return false;
    Bytes block(blockSize, 0);
    std::copy_n(header.begin(), std::min<std::size_t>(header.size(), blockSize), block.begin());
    bool ok = writer.WriteRecord(block.data(), block.size());
    if (markAfterHeader)
        ok = ok && writer.WriteTapeMark();
    for (const Bytes& file : files) {
        // An empty file skips this loop and leaves just its tape mark.
        for (std::size_t at = 0; ok && at < file.size(); at += blockSize) {
            const std::size_t n = std::min<std::size_t>(blockSize, file.size() - at);
            // Without this, a short last block would be padded with the previous block's bytes.
            std::fill(block.begin(), block.end(), 0);
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), n, block.begin());
            ok = writer.WriteRecord(block.data(), padLastBlock ? blockSize : n);
        }
        ok = ok && writer.WriteTapeMark();
    }
    return ok && writer.Close();
}

ULONGLONG RawTape::BlocksOf(std::size_t file) const
{
    // Rounds up: 1000 bytes at 512 give 1511 / 512 = 2.
    return (files[file].size() + blockSize - 1) / blockSize;
}

ULONGLONG RawTape::StartOf(std::size_t file) const
{
    ULONGLONG start = 2;
    // Each file's tape mark counts as one block, so after a two-block file 0, file 1 starts at 2 +
    // 2 + 1 = 5.
    for (std::size_t i = 0; i < file; ++i)
        start += BlocksOf(i) + 1;
    return start;
}

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace rawtapetest
