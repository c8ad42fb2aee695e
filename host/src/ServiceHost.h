// The service as the qzservice program runs it: one system, the plug-ins loaded into
// it, the volumes it knows, and the jobs a user asks for (recognise, catalogue, list,
// property, restore, part read).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CatalogueRecords.h"
#include "Output.h"
#include "StateStore.h"
#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/CatalogueFolder.h"
#include "qzservice/Volume.h"

namespace qzhost {

enum class ImageKind { Auto, Simh, Plain };

struct HostOptions {
    std::string pluginFolder;     // empty: the folder of the program
    std::string catalogueFolder;  // empty: $XDG_DATA_HOME/qzservice, else ~/.local/share/qzservice
    std::string configFile;       // empty: none
    ImageKind imageKind = ImageKind::Auto;
    DWORD plainBlockSize = 0;     // 0: chosen from the size of a plain image
    // The command writes to the catalogue folder (catalogue, setting a property): it
    // fails at the start when it cannot. Others read a folder they cannot write.
    bool writesCatalogues = false;
};

// A mounted tape and the file system that recognised it.
struct MountedTape {
    std::string image;
    CSet<CVolume, 1>::pointer volume;
    std::unique_ptr<CArchiveFileSystem> fileSystem;  // null when nothing recognised the tape
    std::unique_ptr<CUIObject> ui;                   // saves the file system's values
    CString format;
    bool alert = false;
    std::shared_ptr<CTapeDrive> imageDrive;  // the drive over the image file itself
    std::optional<qz::CCatalogueOrigin> origin;  // this tape as a catalogue records it, once asked for
    std::string damagedCatalogue;  // the catalogue file that stopped the recognition, being damaged
    bool saveValues = true;  // false: the file system's values changed for this command only
};

struct RestoreSummary {
    unsigned long long files = 0;
    unsigned long long directories = 0;
    unsigned long long failed = 0;
    unsigned long long missing = 0;  // names asked for that the catalogue does not hold
    unsigned long long bytes = 0;
    unsigned long long chosen = 0;   // files to restore
    bool started = false;            // the folder and the catalogue were there to restore from
    bool incomplete = false;         // the catalogue's analysis did not run to the end
    std::string removed;             // the file a stop request met, removed (as shown)
};

struct CatalogueSummary {
    unsigned long long files = 0;        // files of the new catalogue (as list shows them)
    unsigned long long directories = 0;  // folders of the catalogue (as a restore makes them)
    unsigned long long skipped = 0;
    unsigned long long operations = 0;
    unsigned long long items = 0;        // items of the new catalogue
    qz::CCatalogueCompleteness end;      // how the analysis ended
    ULONGLONG failedAt = 0;              // a failed analysis: the block where the walk met the failure
    bool damagedHeader = false;          // a failed analysis: what failed is a damaged TAR header
    bool placed = false;                 // the new catalogue is the one in place
    bool inPlace = false;                // the volume has a catalogue in place (new or not) afterwards
};

struct ListOptions {
    bool everything = false;  // --all
    bool byName = false;      // --sort=name; else tape order
    bool utc = false;
};

// The image a catalogue was made from, as messages name it: its path, or words for
// this tape's own file changed since, or for an image not recorded.
std::string DescribeOrigin(const qz::CCatalogueOrigin& recorded, const qz::CCatalogueOrigin& mine);

// Whether another catalogue run may get further than the analysis that stopped as
// recorded: after an interruption, a killed process or a failure of the system (a
// full disk, memory short) it may; where the tape's own bytes stopped it (a damaged
// header, a tape cut short), the next run stops there too.
bool AnotherRunMayGetFurther(const qz::CCatalogueCompleteness& stopped);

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
    // Mounts for a catalogue run (with the folder lock held): a catalogue file of the
    // tape that is damaged is moved aside, saying so, and the tape recognised again.
    MountedTape* MountToCatalogue(const std::string& image, CStatus& status);
    // Mounts and recognises, then loads the file system's persisted values and opens
    // the volume's catalogue.
    MountedTape* MountKnown(const std::string& image, CStatus& status);
    // MountKnown of a word that may name a tape image: null, with success, when it
    // names no regular file or block device, or one that no file system recognises.
    MountedTape* MountIfTape(const std::string& word, CStatus& status);
    // The volumes of one set, in order: each whose "NextVolume" is not set is
    // continued by the one after it, for this command only (the stored value is not
    // changed). Fails when a volume is given twice.
    CStatus ChainVolumes(const std::vector<MountedTape*>& chain);
    // True when `after` is known to be the next volume of `before`'s set: before's
    // NextVolume names it, or their catalogues show a file whose data run off before
    // and go on at the start of after (see ContinuedFileName), or before's data ending
    // with a member's and after, a tape of the same file system, beginning with the
    // continuation of a member from its offset 0 (see MemberBegunAfterVolumeEnd).
    bool ContinuesSet(MountedTape& before, MountedTape& after);

    // The lock of the catalogue folder (see qz::CCatalogueFolderLock): taken before
    // tapes are mounted for cataloguing, so that their volume-number searches and the
    // creation of their catalogues are one step across processes.
    CStatus LockCatalogues(int timeoutMs);
    void UnlockCatalogues() { m_folderLock.Release(); }

    // The analysis walk into a new catalogue of the volume, built aside and put in
    // place when it ends (see CVolume::EndCatalogueBuild). Called with the folder lock
    // held (the tape mounted under it); the lock is let go once the new catalogue is
    // claimed.
    CStatus Catalogue(MountedTape& tape, CatalogueSummary& summary);
    // Lines like tar -tv: the catalogue's files and directories.
    CStatus List(MountedTape& tape, const ListOptions& options);
    // Reads or sets a file-system property; lists those that are set.
    CStatus GetProperty(MountedTape& tape, const CString& name, CString& value);
    CStatus SetProperty(MountedTape& tape, const CString& name, const CString& value);
    CStatus ListProperties(MountedTape& tape, std::vector<std::pair<CString, CString>>& properties);
    // Restores whole files (all when names is empty) under folder. Names that the
    // catalogue does not hold are reported and counted; the others are restored.
    CStatus Restore(MountedTape& tape, const std::vector<std::string>& names, const std::string& folder,
                    RestoreSummary& summary);
    // The same from several tapes, the volumes of one set in order: the files of each
    // (a file continued from one onto the next is the first one's), a name counting as
    // missing when no tape holds it.
    CStatus Restore(const std::vector<MountedTape*>& tapes, const std::vector<std::string>& names,
                    const std::string& folder, RestoreSummary& summary);
    // True when the tape's catalogue holds a file or folder that the name (as a
    // restore takes it) selects.
    bool HoldsName(MountedTape& tape, const std::string& name);
    // Writes length bytes of a file from offset on to out.
    CStatus ReadPart(MountedTape& tape, const std::string& name, ULONGLONG offset, ULONGLONG length,
                     std::FILE* out);
    // Warns when the open catalogue's analysis did not run to the end; answers
    // whether it did.
    bool CheckComplete(MountedTape& tape);

    // Saves a file system's persisted values (the state of its volume).
    CStatus SaveFileSystem(MountedTape& tape);
    // The tape as its catalogue records where it was made from (its fingerprint and
    // image file).
    const qz::CCatalogueOrigin& OriginOf(MountedTape& tape);

private:
    // A restore and a catalogue run, duty by duty (Restoring.cpp, Cataloguing.cpp).
    friend class RestoreRun;
    friend class CatalogueRun;

    // The steps of Start.
    CStatus PrepareCatalogueFolder();
    CStatus LoadConfiguration();
    void HandleSystemMessages();
    void HandleEventLog();
    CStatus OpenStateStore();
    CStatus LoadPlugins(const std::string& folder);
    void LoadKnownVolumes();
    // The steps of Mount: the drive over the image, then the file systems' tries.
    std::shared_ptr<CTapeDrive> OpenImage(MountedTape& tape, CStatus& status);
    void Recognise(MountedTape& tape, CStatus& status);
    CStatus LoadFileSystem(MountedTape& tape);
    // Loads the values of a recognised tape and opens its catalogue.
    CStatus OpenKnown(MountedTape& tape);
    CStatus RememberVolume(const MountedTape& tape);
    // With the folder lock held: takes up what a killed first analysis of the tape
    // committed (see CVolume::AdoptOrphanedBuild).
    void AdoptOrphanedBuild(MountedTape& tape);
    CStatus RunOperation(MountedTape& tape, CArchiveFileSystemOperation& op);
    std::unique_ptr<CArchiveFileSystemOperation> NewOperation(MountedTape& tape, DWORD opcode);

    Output& m_output;
    HostOptions m_options;
    qz::CCatalogueFolderLock m_folderLock;
    int m_lockTimeoutMs = -1;
    std::unique_ptr<CSystem> m_system;
    StateStore m_store;
    std::vector<void*> m_libraries;
    std::vector<std::string> m_plugins;
    std::vector<CSet<CVolume, 1>::pointer> m_knownVolumes;
    std::vector<std::unique_ptr<MountedTape>> m_mounted;
};

}  // namespace qzhost
