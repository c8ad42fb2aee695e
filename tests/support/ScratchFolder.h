// A scratch folder for a test: a folder of its own under the temporary folder
// ($TMPDIR, or /tmp), removed with everything in it when the test is done.
#pragma once

#include <string>

namespace qztest {

class ScratchFolder {
public:
    // The folder's name begins with "qz-LABEL-". Throws when no folder can be made, so
    // that no test goes on to write under an empty path.
    explicit ScratchFolder(const std::string& label = "test");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace qztest
