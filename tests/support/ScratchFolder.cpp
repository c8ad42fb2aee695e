/*
 * Has mkdtemp create a uniquely named folder and keeps the name it wrote into the pattern; the
 * destructor removes that tree and ignores errors, so a failed cleanup does not throw.
 */
#include "ScratchFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace qztest {

ScratchFolder::ScratchFolder(const std::string& label)
{
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : base) / ("qz-" + label + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a scratch folder like " + pattern);
    m_path = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

}  // namespace qztest
