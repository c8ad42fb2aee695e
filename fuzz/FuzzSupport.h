// What the fuzz targets share: reading the fuzzer's bytes as fields, checks of the
// properties a target holds its parser to, and a scratch folder of the process for
// targets that need files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qzfuzz {

// A property the parser broke: the message, then an abort that libFuzzer reports as
// a crash with its input.
[[noreturn]] inline void Fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define QZ_FUZZ_CHECK(condition)                                   \
    do {                                                           \
        if (!(condition))                                          \
            ::qzfuzz::Fail(#condition, __FILE__, __LINE__);        \
    } while (0)

// White space as the C library's "C" locale has it.
inline bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// What a label or header reader promises of the text it keeps: the block's text up to
// its first NUL, without the white space around it.
inline void CheckTrimmedText(const std::uint8_t* data, std::size_t size, const std::string& trimmed)
{
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    const std::string_view text = block.substr(0, block.find('\0'));
    const std::size_t at = trimmed.empty() ? text.size() : text.find(trimmed);
    QZ_FUZZ_CHECK(at != std::string_view::npos);
    QZ_FUZZ_CHECK(trimmed.empty() || (!IsSpace(trimmed.front()) && !IsSpace(trimmed.back())));
    for (char c : text.substr(0, at))
        QZ_FUZZ_CHECK(IsSpace(c));
    for (char c : text.substr(std::min(text.size(), at + trimmed.size())))
        QZ_FUZZ_CHECK(IsSpace(c));
}

// Reads a text block with a label or header reader (bool parse(data, size, result)),
// checks the text it keeps (result.*text, see CheckTrimmedText), and reads that text
// again into `again`, which must read as the block did. Answers whether the block read.
template <typename Result, typename Parse>
bool ReadTextTwice(const std::uint8_t* data, std::size_t size, Parse parse, std::string Result::*text,
                   Result& result, Result& again)
{
    const bool read = parse(data, size, result);
    CheckTrimmedText(data, size, result.*text);
    const std::string& kept = result.*text;
    QZ_FUZZ_CHECK(parse(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size(), again) == read);
    return read;
}

// The fuzzer's bytes, taken from the front as fields; past the end every field is 0.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::size_t Left() const { return m_size - m_at; }
    std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint32_t U32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Up to count bytes.
    std::vector<std::uint8_t> Bytes(std::size_t count)
    {
        const std::size_t take = count < Left() ? count : Left();
        std::vector<std::uint8_t> bytes(m_data + m_at, m_data + m_at + take);
        m_at += take;
        return bytes;
    }
    std::vector<std::uint8_t> Rest() { return Bytes(Left()); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Local times (in labels, in the catalogue, in messages) read as the tests read them.
inline void UseUtc()
{
    ::setenv("TZ", "UTC", 1);
}

// A folder of this process's own, in memory where the machine offers that, removed
// when the process ends normally.
inline const std::string& ScratchFolder()
{
    // Kept for the life of the process: the handler that removes it runs after the
    // destructors of statics made before it was registered.
    static const std::string& folder = *new std::string([] {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                           : std::filesystem::temp_directory_path();
        std::string pattern = (base / "qz-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            Fail("cannot make a scratch folder", __FILE__, __LINE__);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchFolder(), ignored);
        });
        return pattern;
    }());
    return folder;
}

// An empty folder of that name under the scratch folder.
inline std::string FreshFolder(const std::string& name)
{
    const std::filesystem::path path = std::filesystem::path(ScratchFolder()) / name;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path, ec);
    if (ec)
        Fail("cannot make a folder in the scratch folder", __FILE__, __LINE__);
    return path.string();
}

inline void WriteFile(const std::string& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.good())
        Fail("cannot write a file in the scratch folder", __FILE__, __LINE__);
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qzfuzz
