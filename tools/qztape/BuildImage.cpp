/*
 * Copies the inputs in order into one SIMH tape image: each becomes records of the block size
 * closed by a tape mark, and an end-of-medium marker follows the last. All inputs share one block
 * buffer and one writer. The first failure is printed where it happens and ends the run, and the
 * output is removed after the writer is closed.
 */
#include "BuildImage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "qztape/SimhImageWriter.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const
    {
        if (file != stdin)
            std::fclose(file);
    }
};

// Always false, so a caller can return `step || WriteFailure(...)`.
bool WriteFailure(const BuildOptions& options, const CSimhImageWriter& writer)
{
    std::fprintf(stderr, "qztape: cannot write %s: %s\n", options.output.c_str(), std::strerror(writer.GetError()));
    return false;
}

// Copies one input as records of the block size, then the tape mark that ends it.
bool CopyFile(const BuildOptions& options, const std::string& input, std::vector<BYTE>& block,
              CSimhImageWriter& writer)
{
    const bool isStdin = input == "-";
    const std::unique_ptr<std::FILE, FileCloser> file(isStdin ? stdin : std::fopen(input.c_str(), "rb"));
    const char* name = isStdin ? "standard input" : input.c_str();
    if (!file) {
        std::fprintf(stderr, "qztape: cannot open %s: %s\n", name, std::strerror(errno));
        return false;
    }
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), file.get());
        if (got < block.size() && std::ferror(file.get())) {
            std::fprintf(stderr, "qztape: cannot read %s: %s\n", name, std::strerror(errno));
            return false;
        }
        // Reached by an empty input and by one whose length is an exact multiple of the block
        // size; neither gets an empty record.
        if (got == 0)
            break;
        // With blocks of 10240, an input of 25600 bytes gives records of 10240, 10240 and 5120;
        // padding makes the last 10240 too.
        std::size_t length = got;
        if (got < block.size() && options.pad) {
            std::memset(block.data() + got, 0, block.size() - got);
            length = block.size();
        }
        if (!writer.WriteRecord(block.data(), length))
            return WriteFailure(options, writer);
        if (got < block.size())
            break;
    }
    return writer.WriteTapeMark() || WriteFailure(options, writer);
}

}  // namespace

bool BuildImage(const BuildOptions& options)
{
    std::vector<BYTE> block(options.blockSize);
    CSimhImageWriter writer;
    if (!writer.Create(options.output))
        return WriteFailure(options, writer);
    bool ok = true;
    for (const std::string& input : options.inputs) {
        if (!CopyFile(options, input, block, writer)) {
            ok = false;
            break;
        }
    }
    if (ok)
        ok = writer.WriteEndOfMedium() || WriteFailure(options, writer);
    // Closed even after a failure; its own error is printed only if none was before.
    if (!writer.Close() && ok)
        ok = WriteFailure(options, writer);
    if (!ok)
        std::remove(options.output.c_str());
    return ok;
}
