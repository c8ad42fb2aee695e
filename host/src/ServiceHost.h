// The service as the qzservice program runs it: one system, the plug-ins loaded into
// it, the volumes it knows, and the jobs a user asks for (recognise, catalogue, list,
// property, restore, part read).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Output.h"
#include "StateStore.h"
#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/Volume.h"

namespace qzhost {

enum class ImageKind { Auto, Simh, Plain };

struct HostOptions {
    std::string pluginFolder;     // empty: the folder of the program
    std::string catalogueFolder;  // empty: $XDG_DATA_HOME/qzservice
    std::string configFile;       // empty: none
    ImageKind imageKind = ImageKind::Auto;
    DWORD plainBlockSize = 10240;
};

// A mounted tape and the file system that recognised it.
struct MountedTape {
    std::string image;
    CSet<CVolume, 1>::pointer volume;
    std::unique_ptr<CArchiveFileSystem> fileSystem;  // null when nothing recognised the tape
    std::unique_ptr<CUIObject> ui;                   // saves the file system's values
    CString format;
    bool alert = false;
};

struct RestoreSummary {
    unsigned files = 0;
    unsigned directories = 0;
    unsigned failed = 0;
    unsigned long long bytes = 0;
};

struct CatalogueSummary {
    unsigned long long files = 0;
    unsigned long long directories = 0;
    unsigned long long skipped = 0;
    unsigned long long operations = 0;
};

class ServiceHost {
public:
    explicit ServiceHost(Output& output);
    ~ServiceHost();

    CStatus Start(const HostOptions& options);
    CSystem& System() { return *m_system; }
    const std::vector<std::string>& LoadedPlugins() const { return m_plugins; }

    // Mounts an image and lets each registered file system try to recognise it. The
    // host keeps the mounted tape; it is null when the image cannot be opened, and its
    // file system is null when nothing recognised it.
    MountedTape* Mount(const std::string& image, CStatus& status);
    // Mounts and recognises, then loads the file system's persisted values and opens
    // the volume's catalogue.
    MountedTape* MountKnown(const std::string& image, CStatus& status);

    // The analysis walk into a fresh catalogue of the volume.
    CStatus Catalogue(MountedTape& tape, CatalogueSummary& summary);
    // Lines like tar -tv: the catalogue's files and directories.
    CStatus List(MountedTape& tape, bool everything, std::FILE* out);
    // Reads or sets a file-system property.
    CStatus GetProperty(MountedTape& tape, const CString& name, CString& value);
    CStatus SetProperty(MountedTape& tape, const CString& name, const CString& value);
    // Restores whole files (all when names is empty) under folder.
    CStatus Restore(MountedTape& tape, const std::vector<std::string>& names, const std::string& folder,
                    RestoreSummary& summary);
    // Writes length bytes of a file from offset on to out.
    CStatus ReadPart(MountedTape& tape, const std::string& name, ULONGLONG offset, ULONGLONG length,
                     std::FILE* out);

    // Saves a file system's persisted values (the state of its volume).
    CStatus SaveFileSystem(MountedTape& tape);

private:
    CStatus LoadPlugins(const std::string& folder);
    void LoadKnownVolumes();
    CStatus LoadFileSystem(MountedTape& tape);
    CStatus RememberVolume(const MountedTape& tape);
    CStatus RunOperation(MountedTape& tape, CArchiveFileSystemOperation& op);
    std::unique_ptr<CArchiveFileSystemOperation> NewOperation(MountedTape& tape, DWORD opcode);

    Output& m_output;
    HostOptions m_options;
    std::unique_ptr<CSystem> m_system;
    StateStore m_store;
    std::vector<void*> m_libraries;
    std::vector<std::string> m_plugins;
    std::vector<CSet<CVolume, 1>::pointer> m_knownVolumes;
    std::vector<std::unique_ptr<MountedTape>> m_mounted;
};

}  // namespace qzhost
