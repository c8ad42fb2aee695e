#include "ActiveCircleTarFile.h"

#include <algorithm>
#include <cstring>

bool CActiveCircleTarFile::StoreName(CStringA name)
{
    const char* s = name.GetString();
    const std::size_t n = static_cast<std::size_t>(name.GetLength());
    std::memset(m_first + tar::kName.offset, 0, tar::kName.size);
    std::memset(m_first + tar::kPrefix.offset, 0, tar::kPrefix.size);
    // Copies bytes into a field; a field filled to its end has no terminating NUL.
    const auto put = [this](tar::Field field, const char* from, std::size_t count) {
        std::memcpy(m_first + field.offset, from, std::min(count, field.size));
    };
    if (n <= tar::kName.size) {
        put(tar::kName, s, n);
        return false;
    }
    // The last '/' with at most 98 bytes after it: the name goes after it and what
    // stands before it into the prefix, when that fits.
    constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
    std::size_t slash = kNotFound;
    for (std::size_t i = n - 1; i + 99 >= n; --i) {
        if (s[i] == '/') {
            slash = i;
            break;
        }
    }
    if (slash != kNotFound && slash <= tar::kPrefix.size) {
        put(tar::kPrefix, s, slash);
        put(tar::kName, s + slash + 1, n - slash - 1);
        return false;
    }
    // The name needs a pax "path" record; the fields still hold what they can.
    if (slash == kNotFound) {
        for (std::size_t i = 1; i + tar::kName.size <= n; ++i) {
            if (s[i] == '/') {
                slash = i;
                break;
            }
        }
    }
    if (slash != kNotFound)
        put(tar::kName, s + slash + 1, n - slash - 1);
    else
        put(tar::kName, s, n);
    if (slash != kNotFound && slash <= tar::kPrefix.size) {
        put(tar::kPrefix, s, slash);
        return true;
    }
    std::size_t prefixSlash = kNotFound;
    for (std::size_t i = std::min(n - 1, tar::kPrefix.size); i >= 1; --i) {
        if (s[i] == '/') {
            prefixSlash = i;
            break;
        }
    }
    put(tar::kPrefix, s, prefixSlash != kNotFound ? prefixSlash : n);
    return true;
}


namespace ac {

std::size_t ScanForHeader(const BYTE* data, std::size_t length, ULONGLONG most, bool& found)
{
    found = false;
    const std::size_t units = data ? length / tar::kBlock : 0;
    std::size_t i = 0;
    for (; i < units && i < most; ++i) {
        if (CTarFile::ValidateHeaderBlock(data + i * tar::kBlock) == 0) {
            found = true;
            break;
        }
    }
    return i;
}

}  // namespace ac
