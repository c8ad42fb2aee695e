// Runs a fuzz target over files without libFuzzer: every regular file under the
// folders (or the files) named on the command line, once each, in name order. The
// ordinary test builds run each target's seeds and the inputs of past findings this
// way, so those inputs pass their sanitizers and checks too.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        const fs::path where(argv[i]);
        if (fs::is_directory(where, ec)) {
            for (const auto& entry : fs::recursive_directory_iterator(where, ec))
                if (entry.is_regular_file(ec))
                    inputs.push_back(entry.path());
        } else if (fs::is_regular_file(where, ec)) {
            inputs.push_back(where);
        }
        // A folder that is not there holds no inputs: a target may have no findings yet.
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    for (const fs::path& input : inputs) {
        // Named first, so that a crash shows which input it was.
        std::printf("%s\n", input.c_str());
        std::fflush(stdout);
        std::ifstream in(input, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs\n", inputs.size());
    return 0;
}
