// Loading the file-system plug-ins: every lib*.so of the plug-in folder that exports
// RegisterFactory0728 registers its classes with the one registry of the process.

#include "ServiceHost.h"

#include <dlfcn.h>
#include <algorithm>
#include <filesystem>

#include "qzservice/Factory.h"

// Fills the process-wide file-system factory from shared libraries in a folder, taking them in
// path order; a library that fails is passed over, and the call fails only if the factory ends up
// without entries.
static const char kSourceUnit[] = "PluginLoading";

namespace qzhost {

CStatus ServiceHost::LoadPlugins(const std::string& folder)
{
    std::error_code ec;
    std::vector<std::filesystem::path> candidates;
    // A folder that cannot be opened sets ec and gives an empty range, so the check after the
    // loops decides the result.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // "lib.so" has exactly 6 characters, so a name needs at least one between "lib" and ".so";
        // "libx.so.1" fails the suffix test.
        if (name.size() > 6 && name.rfind("lib", 0) == 0 && name.ends_with(".so") && name != "libqzservice.so")
            candidates.push_back(entry.path());
    }
    // Directory iteration has no specified order; sorting keeps the registration order the same
    // from run to run.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& path : candidates) {
        // RTLD_NOW makes an unresolved symbol fail here rather than at a later call.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            m_output.Message(Output::Trace, std::string("skipped ") + path.string() + ": " + dlerror());
            continue;
        }
        using RegisterFn = DWORD (*)();
        auto reg = reinterpret_cast<RegisterFn>(dlsym(handle, "RegisterFactory0728"));
        if (!reg) {
            dlclose(handle);
            continue;
        }
        const DWORD result = reg();
        if (result != 0) {
            m_output.Warning("plug-in " + path.filename().string() + " did not register (error " +
                             std::to_string(result) + ")");
            continue;
        }
        m_libraries.push_back(handle);
        m_plugins.push_back(path.filename().string());
        m_output.Message(Output::Trace, "loaded plug-in " + path.filename().string());
    }
    if (!CFactory<CArchiveFileSystem>::Factory || CFactory<CArchiveFileSystem>::Factory->Entries().empty())
        return CErrorGenMessage(QZ_SITE, qz::kCodeNoPlugins, CString(mfc::BytesToWide(folder).c_str()));
    return CStatus();
}

}  // namespace qzhost
