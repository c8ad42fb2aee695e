// Restoring catalogued files into a folder, and reading part of a file to an output.

#include "ServiceHost.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatSearch.h"
#include "PathCollation.h"
#include "VolumeContinuation.h"
#include "qzservice/OperationRunner.h"
#include "qzservice/RestoreWriters.h"

static const char kSourceUnit[] = "Restoring";

namespace qzhost {

namespace {

// The catalogue names ("0/...") that a NAME given by the user may stand for, in the
// order they are tried: the name as the listing shows it (its escapes undone: \n for
// a newline, \\ for a backslash, \000 for a NUL), then the name as typed;
// each as it is and then without the "/" that the listing puts after a folder's name.
// A name is taken exactly, with its length: "/a" and "0/a" are other names than "a",
// and a\000 is not a.
std::vector<CFileName> CandidateNames(const std::string& given)
{
    std::vector<CFileName> names;
    const auto add = [&](const std::string& bytes) {
        CString wide(mfc::BytesToWide(bytes));
        const CFileName exact = CString(u"0/") + wide;
        while (wide.GetLength() > 1 && wide[wide.GetLength() - 1] == u'/')
            wide = wide.Left(wide.GetLength() - 1);
        for (const CFileName& name : {exact, CFileName(CString(u"0/") + wide)})
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
    };
    if (std::string listed; Unescape(given, listed))
        add(listed);
    add(given);
    return names;
}

CString Wide(const std::string& text)
{
    return CString(mfc::BytesToWide(text));
}

CString Decimal(ULONGLONG value)
{
    return Wide(std::to_string(value));
}

// True when a name given by the user selects the catalogue name: it is one of the
// name's candidates (CandidateNames) or lies under one.
bool NameSelects(const std::string& given, const CString& name)
{
    for (const CFileName& c : CandidateNames(given))
        if (name == c || name.Left(c.GetLength() + 1) == c + u"/")
            return true;
    return false;
}

// What stands where the folder, or one it would be made in, must be: a path that is
// there and is not a folder ("f" for "f/sub" when f is a file), or a symbolic link
// that leads nowhere. Empty when there is none.
struct InPlaceOfFolder {
    std::string path;
    bool danglingLink = false;
    std::string linkTarget;  // where that link leads
};

InPlaceOfFolder FileInPlaceOfFolder(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        const auto state = fs::status(at, ec);
        if (fs::exists(state))
            return fs::is_directory(state) ? InPlaceOfFolder() : InPlaceOfFolder{at.string(), false, {}};
        if (state.type() == fs::file_type::not_found && fs::is_symlink(fs::symlink_status(at, ec)))
            return {at.string(), true, fs::read_symlink(at, ec).string()};
        if (at == at.parent_path() || at.relative_path().empty())
            break;
    }
    return InPlaceOfFolder();
}

// The writer threads of a restore: QZSERVICE_RESTORE_WRITERS when set (0 or 1: the
// files are written by the thread that reads the tape), else the default.
unsigned RestoreWriterThreads()
{
    const char* text = std::getenv("QZSERVICE_RESTORE_WRITERS");
    if (!text || !*text)
        return qz::CRestoreWriters::kDefaultThreads;
    char* end = nullptr;
    const unsigned long threads = std::strtoul(text, &end, 10);
    return *end == '\0' ? static_cast<unsigned>(std::min(threads, 64UL)) : qz::CRestoreWriters::kDefaultThreads;
}

// Where the archive record of a file to restore stands in the catalogue, and what
// the restore orders and counts it by. Its name and the rest are read from the
// record when they are needed (ReadRecord), so that a restore of a million files
// does not hold a copy of each.
struct ArchiveRecord {
    CFileListHashedOffset at{};
    ULONGLONG startBlock = 0;
    ULONGLONG size = 0;
};

// A folder of the catalogue, and the time it is given once its files are restored.
struct DirectoryRecord {
    CFileName name;
    ULONGLONG fileTime = 0;
};

// The part of a file continued from the volume before, at the start of a tape.
struct ContinuedRecord {
    CFileName name;
    ULONGLONG startBlock = 0;
};

// What a read of part of a file takes from its record.
struct ArchiveFile {
    CFileName name;
    DWORD keyA = 0, keyB = 0, keyC = 0;
    ULONGLONG size = 0;  // of the whole file, of which the tape may hold only the first part
};

// The archive record at a place of the catalogue (ERROR_FILE_CORRUPT when there is
// none).
const CCatArchive& ArchiveAt(CFileListInternal& list, const CFileListHashedOffset& at, CFileListPointer& pointer)
{
    CFileListPage* page = list.GetPage(at.page);
    if (!page || !page->IsObjectPage())
        throw DWORD(ERROR_FILE_CORRUPT);
    pointer = CFileListPointer(list, page, at.offset);
    const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
    if (item.GetObjectType(false) != CCatArchive::kType)
        throw DWORD(ERROR_FILE_CORRUPT);
    return static_cast<const CCatArchive&>(item);
}

CFileName NameOf(CFileListInternal& list, const ArchiveRecord& r)
{
    CFileListPointer pointer;
    return ArchiveAt(list, r.at, pointer).GetItemName();
}

CStatus ReadRecord(CVolume& volume, const ArchiveRecord& r, ArchiveFile& file)
{
    try {
        CFileListPointer pointer;
        const CCatArchive& archive = ArchiveAt(volume.GetCatalogue(), r.at, pointer);
        file.name = archive.GetItemName();
        file.keyA = archive.GetTertiaryKey();
        file.keyB = archive.GetPrimaryKey();
        file.keyC = archive.GetSecondaryKey();
        file.size = archive.GetSize();
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
    } catch (const std::bad_alloc&) {
        return CErrorGenMemory(QZ_SITE, sizeof(CCatArchive));
    }
    return CStatus();
}

// The names whose files and folders, and what lies under them, are all that the
// given names can select (CandidateNames), those under another left out, in path
// order; empty when the parts of the path index they lead to might interleave (one
// name begins another), and the whole index is read instead.
std::vector<CFileName> SelectionRoots(const std::vector<std::string>& names)
{
    std::vector<CFileName> all;
    for (const std::string& given : names)
        for (const CFileName& name : CandidateNames(given))
            if (std::find(all.begin(), all.end(), name) == all.end())
                all.push_back(name);
    const auto under = [](const CString& name, const CString& root) {
        return name == root || name.Left(root.GetLength() + 1) == root + u"/";
    };
    std::vector<CFileName> roots;
    for (const CFileName& name : all)
        if (std::none_of(all.begin(), all.end(), [&](const CFileName& other) { return other != name && under(name, other); }))
            roots.push_back(name);
    const auto bytes = [](const CString& text) { return reinterpret_cast<const BYTE*>(text.GetString()); };
    const auto order = [&](const CString& a, const CString& b) {
        return catalogue::CompareUnits(bytes(a), static_cast<std::size_t>(a.GetLength()), bytes(b),
                                       static_cast<std::size_t>(b.GetLength()), CPathCmp::kWholePath,
                                       catalogue::Weights::CaseSensitive) < 0;
    };
    std::sort(roots.begin(), roots.end(), order);
    for (std::size_t i = 0; i < roots.size(); ++i)
        for (std::size_t j = 0; j < roots.size(); ++j)
            if (i != j && roots[j].Left(roots[i].GetLength()) == roots[i])
                return {};
    return roots;
}

// True when a name sorts, in the path index, after every name under root ("root/...").
bool PastRoot(const CString& name, const CString& root)
{
    const CString prefix = root + u"/";
    return catalogue::CompareUnits(reinterpret_cast<const BYTE*>(name.GetString()),
                                   static_cast<std::size_t>(name.GetLength()),
                                   reinterpret_cast<const BYTE*>(prefix.GetString()),
                                   static_cast<std::size_t>(prefix.GetLength()),
                                   static_cast<ULONGLONG>(prefix.GetLength()), catalogue::Weights::CaseSensitive) > 0;
}

// The latest version of every file of the catalogue, in path order, and the directories.
// With wholeBeforeContinued, a latest version that goes on on another tape (which
// cannot be restored from this one) comes with the latest whole version before it, in
// front of it: restoring both leaves that whole file under the name. With roots
// (SelectionRoots), only the files and directories named so or under those names:
// their parts of the path index are searched for and read, not the whole index. With
// continued, also the parts of files continued from the volume before.
CStatus CollectRecords(CVolume& volume, std::vector<ArchiveRecord>& files, std::vector<DirectoryRecord>& dirs,
                       bool wholeBeforeContinued = false, const std::vector<CFileName>& roots = {},
                       std::vector<ContinuedRecord>* continued = nullptr)
{
    CFileListInternal& list = volume.GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, volume.GetName());
    // The versions of one name met so far: the latest, and the latest whole one.
    struct Chosen {
        ArchiveRecord record;
        DWORD version = 0;
        bool continues = false;
        bool set = false;
    };
    CFileName name;
    Chosen latest, whole;
    const auto flush = [&] {
        if (!latest.set)
            return;
        if (wholeBeforeContinued && latest.continues && whole.set)
            files.push_back(whole.record);
        files.push_back(latest.record);
        latest = Chosen();
        whole = Chosen();
    };
    // Takes the item at it; false past the root's part of the index.
    const CFileName* root = nullptr;
    const auto take = [&](const CFileListInternal::iterator& it) {
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        if (root) {
            const CString& itemName = item.GetFileName();
            if (PastRoot(itemName, *root))
                return false;
            if (itemName != *root && itemName.Left(root->GetLength() + 1) != *root + u"/")
                return true;
        }
        const BYTE type = item.GetObjectType(false);
        if (type == CCatDirectory::kType) {
            if (!catalogue::NamesTopFolder(item.GetItemName()))
                dirs.push_back({item.GetItemName(), static_cast<const CCatDirectory&>(item).GetFileTime()});
            return true;
        }
        if (continued && IsContinuedPart(item)) {
            if (continued->empty() || continued->back().name != CFileName(item.GetItemName()))
                continued->push_back({item.GetItemName(), item.GetStartBlock()});
            return true;
        }
        if (type != CCatArchive::kType)
            return true;
        const auto& archive = static_cast<const CCatArchive&>(item);
        if (archive.GetPartNumber() != 0)
            return true;
        if (!latest.set || name != CFileName(archive.GetItemName())) {
            flush();
            name = archive.GetItemName();
        }
        Chosen version;
        version.record.at = it.CheckOffset();
        version.record.startBlock = archive.GetStartBlock();
        version.record.size = archive.GetPartBytes();
        version.version = archive.GetVersion();
        version.continues = archive.ContinuesElsewhere();
        version.set = true;
        if (!latest.set || version.version >= latest.version)
            latest = version;
        if (!version.continues && (!whole.set || version.version >= whole.version))
            whole = version;
        return true;
    };
    try {
        if (roots.empty()) {
            for (auto it = list.begin(1); it != list.end(1); ++it)
                take(it);
        }
        for (const CFileName& r : roots) {
            root = &r;
            const CCatSearch key(r, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
            for (auto it = list.lower_bound(key, 1); it != list.end(1) && take(it); ++it) {
            }
        }
        flush();
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
    } catch (const std::bad_alloc&) {
        return CErrorGenMemory(QZ_SITE, sizeof(ArchiveRecord));
    }
    return CStatus();
}

// The files and folders that names given by the user select, each once: a name
// selects the file or folder of its name and what lies under it, and stands for the
// first of its candidate names (CandidateNames) that selects anything. found answers,
// per name, whether it selected anything. Throws the error of a record that cannot
// be read.
void SelectNamed(CFileListInternal& list, const std::vector<ArchiveRecord>& files,
                 const std::vector<DirectoryRecord>& dirs, const std::vector<std::string>& names,
                 std::vector<const ArchiveRecord*>& chosenFiles, std::vector<const DirectoryRecord*>& chosenDirs,
                 std::vector<bool>& found)
{
    struct Wanted {
        CFileName name;
        CString prefix;  // of what lies under it
        std::size_t given;  // the name it stands for
        std::size_t rank;   // its place among that name's candidates
    };
    std::vector<Wanted> wanted;
    for (std::size_t w = 0; w < names.size(); ++w) {
        const std::vector<CFileName> candidates = CandidateNames(names[w]);
        for (std::size_t rank = 0; rank < candidates.size(); ++rank)
            wanted.push_back({candidates[rank], candidates[rank] + u"/", w, rank});
    }
    const auto selects = [&](const CString& name, const Wanted& c) {
        return name == c.name || name.Left(c.prefix.GetLength()) == c.prefix;
    };
    // What each candidate selects; then the best candidate of each name.
    constexpr std::size_t kNone = ~std::size_t{0};
    std::vector<std::size_t> best(names.size(), kNone);
    std::vector<std::pair<const ArchiveRecord*, std::size_t>> fileHits;
    std::vector<std::pair<const DirectoryRecord*, std::size_t>> dirHits;
    const auto hit = [&](std::size_t c) { best[wanted[c].given] = std::min(best[wanted[c].given], wanted[c].rank); };
    // Each file's name is read once.
    for (const ArchiveRecord& f : files) {
        const CFileName name = NameOf(list, f);
        for (std::size_t c = 0; c < wanted.size(); ++c)
            if (selects(name, wanted[c])) {
                fileHits.emplace_back(&f, c);
                hit(c);
            }
    }
    for (const DirectoryRecord& d : dirs)
        for (std::size_t c = 0; c < wanted.size(); ++c)
            if (selects(d.name, wanted[c])) {
                dirHits.emplace_back(&d, c);
                hit(c);
            }
    const auto counts = [&](std::size_t c) { return best[wanted[c].given] == wanted[c].rank; };
    // A file named twice (itself and through its folder) is restored once.
    for (const auto& [f, c] : fileHits)
        if (counts(c) && (chosenFiles.empty() || chosenFiles.back() != f))
            chosenFiles.push_back(f);
    for (const auto& [d, c] : dirHits)
        if (counts(c) && (chosenDirs.empty() || chosenDirs.back() != d))
            chosenDirs.push_back(d);
    found.assign(names.size(), false);
    for (std::size_t w = 0; w < names.size(); ++w)
        found[w] = best[w] != kNone;
}

}  // namespace

// One restore from one or more tapes, duty by duty: the folder to restore into, what
// each tape holds and which of it the names select, the folders, then the files, and
// last the folders' times. Its result is the last failure met on the way.
class RestoreRun {
public:
    RestoreRun(ServiceHost& host, const std::vector<std::string>& names, const std::string& folder,
               RestoreSummary& summary)
        : m_host(host), m_output(host.m_output), m_names(names), m_folder(folder), m_summary(summary)
    {
    }

    CStatus MakeRestoreFolder();
    CStatus Select(const std::vector<MountedTape*>& tapes);
    void MakeFolders();
    CStatus RestoreFiles();
    void SetFolderTimes();
    CStatus Result() const;

private:
    // What one tape holds, and which of it to restore (the chosen records point into
    // files and dirs).
    struct TapeFiles {
        MountedTape* tape;
        std::vector<ArchiveRecord> files;
        std::vector<DirectoryRecord> dirs;
        std::vector<const ArchiveRecord*> chosen;
        std::vector<const DirectoryRecord*> chosenDirs;
        // The rest of files begun on a volume before this one that is not the tape
        // before it in the restore: chosen, they cannot be restored.
        std::vector<ContinuedRecord> begunBefore;
    };
    // A file handed to the writers, waiting for its outcome to be reported.
    struct Pending {
        CFileName name;
        ULONGLONG size;
        CUserFragment* target;
    };
    enum class Next { File, Stop };

    CStatus SelectFrom(MountedTape& tape, MountedTape* before, std::vector<bool>& foundAnywhere);
    void CountSelection(const std::vector<bool>& foundAnywhere);
    Next RestoreFile(MountedTape& tape, const ArchiveRecord& record, CStatus& fatal);
    void ReportDone(bool all);
    void Fail(const std::string& what, const CStatus& status);

    ServiceHost& m_host;
    Output& m_output;
    const std::vector<std::string>& m_names;
    const std::string& m_folder;
    RestoreSummary& m_summary;
    CStatus m_result;
    std::vector<TapeFiles> m_sources;
    ULONGLONG m_totalBytes = 0;
    // One folder for every file: the folders below it stay open from file to file.
    std::shared_ptr<qz::CRestoreFolder> m_restoreFolder;
    // The folders made, each once, and the record whose time each gets: that of the
    // last volume that holds a time for it.
    std::map<CFileName, const DirectoryRecord*> m_folderTimes;
    std::vector<const DirectoryRecord*> m_madeDirs;
    std::shared_ptr<qz::CRestoreWriters> m_writers;
    std::deque<Pending> m_pending;
};

// The folder first: a file in its place gives one error, not one per file.
CStatus RestoreRun::MakeRestoreFolder()
{
    if (const InPlaceOfFolder file = FileInPlaceOfFolder(m_folder); file.danglingLink) {
        // What opening the folder would say, of the link and where it leads.
        const CStatus status = CErrorNumber::OsError(QZ_SITE, ERROR_PATH_NOT_FOUND);
        m_output.Error(file.path + ": " + m_output.Explain(status) + " (a symbolic link to " + file.linkTarget + ")");
        return status;
    } else if (!file.path.empty()) {
        const CStatus status = CErrorGenMessage(QZ_SITE, qz::kCodeNotAFolder, Wide(file.path));
        m_output.Error(m_output.Explain(status));
        return status;
    }
    std::error_code ec;
    std::filesystem::create_directories(m_folder, ec);
    if (ec) {
        const CStatus status = CErrorNumber::OsError(QZ_SITE, qz::WindowsErrorOfErrno(ec.value()));
        m_output.Error(m_folder + ": " + m_output.Explain(status));
        return status;
    }
    return CStatus();
}

// What each tape holds, and which of it to restore: all, or what the names select (a
// directory name selects what lies under it). A name that no tape's catalogue holds is
// reported; the others are restored.
CStatus RestoreRun::Select(const std::vector<MountedTape*>& tapes)
{
    m_sources.reserve(tapes.size());  // the chosen records point into each
    std::vector<bool> foundAnywhere(m_names.size(), false);
    for (std::size_t k = 0; k < tapes.size(); ++k)
        if (const CStatus status = SelectFrom(*tapes[k], k ? tapes[k - 1] : nullptr, foundAnywhere);
            status.IsFailure())
            return status;
    CountSelection(foundAnywhere);
    return CStatus();
}

CStatus RestoreRun::SelectFrom(MountedTape& tape, MountedTape* before, std::vector<bool>& foundAnywhere)
{
    TapeFiles& source = m_sources.emplace_back(TapeFiles{&tape, {}, {}, {}, {}, {}});
    std::vector<ContinuedRecord> continued;
    CStatus status =
        CollectRecords(*tape.volume, source.files, source.dirs, true, SelectionRoots(m_names), &continued);
    // The rest of the file that runs off the tape before is restored with that file.
    CString restOfBefore;
    if (status.IsSuccess() && before && !continued.empty()) {
        try {
            restOfBefore = ContinuedFileName(before->volume->GetCatalogue(), tape.volume->GetCatalogue());
        } catch (DWORD error) {
            status = CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
        }
    }
    if (status.IsFailure()) {
        m_output.Error(tape.image + ": " + m_output.Explain(status));
        return status;
    }
    for (const ContinuedRecord& part : continued) {
        if (part.name == restOfBefore)
            continue;
        bool chosen = m_names.empty();
        for (std::size_t w = 0; w < m_names.size(); ++w)
            if (NameSelects(m_names[w], part.name)) {
                chosen = true;
                foundAnywhere[w] = true;
            }
        if (chosen)
            source.begunBefore.push_back(part);
    }
    if (m_names.empty()) {
        for (const auto& f : source.files)
            source.chosen.push_back(&f);
        for (const auto& d : source.dirs)
            source.chosenDirs.push_back(&d);
    } else {
        std::vector<bool> found;
        try {
            SelectNamed(tape.volume->GetCatalogue(), source.files, source.dirs, m_names, source.chosen,
                        source.chosenDirs, found);
        } catch (DWORD error) {
            status = CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
            m_output.Error(tape.image + ": " + m_output.Explain(status));
            return status;
        }
        for (std::size_t w = 0; w < m_names.size(); ++w)
            foundAnywhere[w] = foundAnywhere[w] || found[w];
    }
    // In tape order: where names of several members lead to one path in the folder
    // ("a", "./a", "/a"), the later member is restored last and wins, as with tar.
    std::stable_sort(source.chosen.begin(), source.chosen.end(), [](const ArchiveRecord* a, const ArchiveRecord* b) {
        return a->startBlock < b->startBlock;
    });
    return CStatus();
}

// The summary of what was selected: whether each catalogue is whole, the names that
// selected nothing (each reported), and the files and bytes to restore.
void RestoreRun::CountSelection(const std::vector<bool>& foundAnywhere)
{
    m_summary.started = true;
    for (const TapeFiles& source : m_sources)
        m_summary.incomplete = !m_host.CheckComplete(*source.tape) || m_summary.incomplete;
    for (std::size_t w = 0; w < m_names.size(); ++w)
        if (!foundAnywhere[w]) {
            m_result = CErrorGenMessage(QZ_SITE, qz::kCodeNoSuchFile, Wide(m_names[w]));
            m_output.Error(m_output.Explain(m_result));
            ++m_summary.missing;
        }
    // As tar -x refuses a file continued from another volume.
    for (const TapeFiles& source : m_sources)
        for (const ContinuedRecord& part : source.begunBefore)
            Fail(ShownName(part.name), CErrorGenMessage(QZ_SITE, qz::kCodeBegunBefore, Wide(source.tape->image),
                                                        Decimal(part.startBlock)));
    for (const TapeFiles& source : m_sources) {
        m_summary.chosen += source.chosen.size();
        for (const ArchiveRecord* f : source.chosen)
            m_totalBytes += f->size;
    }
}

// A folder that several volumes hold is made once and gets the time of the last
// that holds one: the volume of its folder member. A volume that continues a member
// holds the folders above it without a time (their members are on the volumes
// before), and those leave the time of another volume in force.
void RestoreRun::MakeFolders()
{
    m_restoreFolder = std::make_shared<qz::CRestoreFolder>(m_folder);
    for (const TapeFiles& source : m_sources)
        for (const DirectoryRecord* d : source.chosenDirs) {
            if (const auto made = m_folderTimes.find(d->name); made != m_folderTimes.end()) {
                if (d->fileTime != 0)
                    made->second = d;
                continue;
            }
            const CStatus status = CUserFragment::MakeDirectory(*m_restoreFolder, d->name);
            if (status.IsFailure()) {
                Fail(ShownName(d->name), status);
            } else {
                ++m_summary.directories;
                m_output.Name(FolderName(d->name));
                m_folderTimes.emplace(d->name, d);
                m_madeDirs.push_back(d);
            }
        }
}

// The writers make and write the files while this thread reads the tape. A file's
// outcome is reported once its work is done, in tape order: the files handed over
// wait in m_pending until those before them are reported. Fails only when memory ran
// out; a stop request ends the loop with success.
CStatus RestoreRun::RestoreFiles()
{
    m_writers = std::make_shared<qz::CRestoreWriters>(RestoreWriterThreads());
    for (const TapeFiles& source : m_sources)
        for (const ArchiveRecord* f : source.chosen) {
            if (qz::StopRequested())
                break;
            CStatus fatal;
            if (RestoreFile(*source.tape, *f, fatal) == Next::Stop) {
                if (fatal.IsFailure())
                    return fatal;
                break;
            }
        }
    ReportDone(true);
    m_output.ProgressDone();
    return CStatus();
}

// Hands one file to the writers, or reports why it cannot be restored. Stop when a stop
// request met the file (it is removed) or when memory ran out (fatal).
RestoreRun::Next RestoreRun::RestoreFile(MountedTape& tape, const ArchiveRecord& record, CStatus& fatal)
{
    // The target takes what it needs from the record where the catalogue holds it.
    CUserFragment* target = nullptr;
    CStatus status;
    try {
        CFileListPointer pointer;
        const CCatArchive& archive = ArchiveAt(tape.volume->GetCatalogue(), record.at, pointer);
        target = new CUserFragment(m_restoreFolder, archive.GetItemName(), m_writers);
        status = target->ConstructFromCatalogue(tape.fileSystem->GetFileName(), &archive);
    } catch (DWORD error) {
        status = CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
    } catch (const std::bad_alloc&) {
        status = CErrorGenMemory(QZ_SITE, sizeof(CCatArchive));
    }
    if (!target) {
        ReportDone(true);
        Fail(tape.image, status);
        return Next::File;
    }
    ArchiveFile file{target->GetArchiveFileName(false), target->m_keyA, target->m_keyB, target->m_keyC};
    if (status.IsSuccess()) {
        CCorvaneFragmentImpl fragment(file.name, file.keyA, file.keyB, file.keyC, 0, record.size, nullptr);
        auto op = m_host.NewOperation(tape, qz::kOpcodeReadFile);
        if (!op) {
            target->Release();
            ReportDone(true);
            fatal = CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
            return Next::Stop;
        }
        target->AddRef();
        op->RestoreTarget = target;
        op->ServiceFragment = &fragment;
        op->SendResult = true;
        op->StartBlockParam = record.startBlock;
        status = m_host.RunOperation(tape, *op);
        op.reset();
    }
    // A failed restore removes its partial file. So does one that a stop request
    // met: its reads may have been cut short without the file system saying so.
    const bool stopped = qz::StopRequested();
    if (stopped && status.IsSuccess())
        status = CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
    target->EndRestore(status);
    if (stopped) {
        ReportDone(true);  // the files before it were whole
        target->Finish(status).NotPropagated();
        target->Release();
        m_summary.removed = ShownName(file.name);
        return Next::Stop;
    }
    m_pending.push_back(Pending{std::move(file.name), record.size, target});
    ReportDone(false);
    return Next::File;
}

// Reports the outcome of the files handed over whose work is done (all: of every one,
// waiting for each), in the order they were handed over.
void RestoreRun::ReportDone(bool all)
{
    for (; !m_pending.empty() && (all || m_pending.front().target->IsSettled()); m_pending.pop_front()) {
        const Pending& f = m_pending.front();
        const CStatus outcome = f.target->Finish(CStatus());
        f.target->Release();
        if (outcome.IsFailure()) {
            Fail(ShownName(f.name), outcome);
        } else {
            ++m_summary.files;
            m_summary.bytes += f.size;
            if (m_output.ShowsNames())
                m_output.Name(ShownName(f.name));
        }
        if (m_output.ProgressDue())
            m_output.Progress("restoring: " + std::to_string(m_summary.files + m_summary.failed) + " of " +
                              std::to_string(m_summary.chosen) + " files, " + Mebibytes(m_summary.bytes) + " of " +
                              Mebibytes(m_totalBytes));
    }
}

// The folders get their times once their files are in them, as tar gives them.
void RestoreRun::SetFolderTimes()
{
    for (const DirectoryRecord* made : m_madeDirs) {
        const DirectoryRecord* d = m_folderTimes[made->name];
        if (d->fileTime == 0)
            continue;
        const CStatus status = CUserFragment::SetDirectoryTime(*m_restoreFolder, d->name, d->fileTime);
        if (status.IsFailure())
            Fail(ShownName(d->name), status);
    }
}

CStatus RestoreRun::Result() const
{
    if (m_result.IsSuccess() && m_names.empty() && m_summary.incomplete)
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueIncomplete);
    return m_result;
}

// A folder or file that could not be restored: reported, counted, and the restore's
// result.
void RestoreRun::Fail(const std::string& what, const CStatus& status)
{
    m_output.Error(what + ": " + m_output.Explain(status));
    ++m_summary.failed;
    m_result = status;
}

CStatus ServiceHost::Restore(MountedTape& tape, const std::vector<std::string>& names, const std::string& folder,
                             RestoreSummary& summary)
{
    return Restore(std::vector<MountedTape*>{&tape}, names, folder, summary);
}

CStatus ServiceHost::Restore(const std::vector<MountedTape*>& tapes, const std::vector<std::string>& names,
                             const std::string& folder, RestoreSummary& summary)
{
    RestoreRun run(*this, names, folder, summary);
    CStatus status = run.MakeRestoreFolder();
    if (status.IsSuccess())
        status = run.Select(tapes);
    if (status.IsSuccess()) {
        run.MakeFolders();
        status = run.RestoreFiles();
    }
    if (status.IsFailure())
        return status;
    if (qz::StopRequested())
        return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
    run.SetFolderTimes();
    return run.Result();
}

bool ServiceHost::HoldsName(MountedTape& tape, const std::string& name)
{
    std::vector<ArchiveRecord> files;
    std::vector<DirectoryRecord> dirs;
    if (CollectRecords(*tape.volume, files, dirs, false, SelectionRoots({name})).IsFailure())
        return false;
    std::vector<const ArchiveRecord*> chosenFiles;
    std::vector<const DirectoryRecord*> chosenDirs;
    std::vector<bool> found;
    try {
        SelectNamed(tape.volume->GetCatalogue(), files, dirs, {name}, chosenFiles, chosenDirs, found);
    } catch (DWORD) {
        return false;
    }
    return found[0];
}

CStatus ServiceHost::ReadPart(MountedTape& tape, const std::string& name, ULONGLONG offset, ULONGLONG length,
                              std::FILE* out)
{
    std::vector<ArchiveRecord> files;
    std::vector<DirectoryRecord> dirs;
    CStatus status = CollectRecords(*tape.volume, files, dirs, false, SelectionRoots({name}));
    if (status.IsFailure())
        return status;
    // The file of the first candidate name that names one.
    const std::vector<CFileName> candidates = CandidateNames(name);
    std::vector<CString> prefixes;  // of what lies under each
    for (const CFileName& c : candidates)
        prefixes.push_back(c + u"/");
    const ArchiveRecord* found = nullptr;
    std::size_t foundRank = candidates.size();
    bool folder = false;  // a candidate names a folder
    try {
        for (const ArchiveRecord& r : files) {
            const CFileName fileName = NameOf(tape.volume->GetCatalogue(), r);
            for (std::size_t c = 0; c < foundRank; ++c) {
                if (fileName == candidates[c]) {
                    found = &r;
                    foundRank = c;
                } else if (fileName.Left(prefixes[c].GetLength()) == prefixes[c]) {
                    folder = true;
                }
            }
            if (foundRank == 0)
                break;
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
    }
    for (const DirectoryRecord& d : dirs)
        folder = folder || std::find(candidates.begin(), candidates.end(), d.name) != candidates.end();
    if (!found)
        return CErrorGenMessage(QZ_SITE, folder ? qz::kCodeReadOfFolder : qz::kCodeNoSuchFile, Wide(name));
    const ArchiveRecord* it = found;
    ArchiveFile file;
    status = ReadRecord(*tape.volume, *it, file);
    if (status.IsFailure())
        return status;
    // An offset at or past the end gives no bytes, but the file system still looks at
    // the member: one that cannot be read (a link, another tape's member) is an error.
    if (length == 0)
        return CStatus();
    CCorvaneFragmentImpl fragment(file.name, file.keyA, file.keyB, file.keyC, offset, length, out);
    fragment.SetSize(it->size);
    auto op = NewOperation(tape, qz::kOpcodeReadFilePart);
    if (!op)
        return CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
    op->ServiceFragment = &fragment;
    op->ByteOffset = offset;
    op->StartBlockParam = it->startBlock;
    status = RunOperation(tape, *op);
    op.reset();
    errno = 0;
    if ((std::fflush(out) != 0 || std::ferror(out)) && status.IsSuccess())
        status = CErrorNumber::OsError(QZ_SITE, qz::WindowsErrorOfErrno(errno ? errno : EIO));
    // A read that ends early (the file's records shorter than the catalogue says) is
    // no success: the bytes written are not the part asked for.
    if (status.IsSuccess())
        status = fragment.CheckComplete();
    // Nor is one that asks for bytes of a file past the part this tape holds of it:
    // the part it holds is written, and the rest is on another tape.
    const ULONGLONG end = std::min<ULONGLONG>(length > ~0ULL - offset ? ~0ULL : offset + length, file.size);
    if (status.IsSuccess() && end > offset && end > it->size)
        status = CErrorGenMessage(QZ_SITE, qz::kCodeReadPastTape, Decimal(it->size), Decimal(file.size));
    return status;
}

}  // namespace qzhost
