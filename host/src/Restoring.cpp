// Restoring catalogued files into a folder, and reading part of a file to an output.

#include "ServiceHost.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "qzservice/OperationRunner.h"
#include "qzservice/RestoreWriters.h"

static const char kSourceUnit[] = "Restoring";

namespace qzhost {

namespace {

// The catalogue name ("0/...") of a name as the listing shows it. The name is taken
// exactly: "/a" and "0/a" are other names than "a". Only the "/" that the listing
// puts after a directory's name is dropped.
CFileName CatalogueNameOf(const std::string& name)
{
    CString wide(mfc::BytesToWide(name).c_str());
    while (wide.GetLength() > 1 && wide[wide.GetLength() - 1] == u'/')
        wide = wide.Left(wide.GetLength() - 1);
    return CString(u"0/") + wide;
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

// What the restore of one file takes from its record.
struct ArchiveFile {
    CFileName name;
    DWORD keyA = 0, keyB = 0, keyC = 0;
    std::unique_ptr<CCatArchive> item;  // a copy, for the restore target
};

}  // namespace

bool IsTopFolderName(const CString& name)
{
    if (name == CString(u"0"))
        return true;
    if (name.Left(2) != CString(u"0/"))
        return false;
    int start = 2;
    for (;;) {
        const CString part = name.Tokenize(u"/", start);
        if (start < 0)
            return true;
        if (part != CString(u"."))
            return false;
    }
}

namespace {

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
        file.item = std::make_unique<CCatArchive>(archive.GetStartBlock(), archive.GetItemName(), archive.GetSize(),
                                                  archive.GetSize(), archive.GetModificationTime());
        file.item->AcceptObjectType(archive.GetObjectType(true));
        std::copy_n(static_cast<const BYTE*>(const_cast<CCatArchive&>(archive).GetSaveData()),
                    archive.GetSaveDataSize(), static_cast<BYTE*>(file.item->GetSaveData()));
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
    } catch (const std::bad_alloc&) {
        return CErrorGenMemory(QZ_SITE, sizeof(CCatArchive));
    }
    return CStatus();
}

// The latest version of every file of the catalogue, in path order, and the directories.
// With wholeBeforeContinued, a latest version that goes on on another tape (which
// cannot be restored from this one) comes with the latest whole version before it, in
// front of it: restoring both leaves that whole file under the name.
CStatus CollectRecords(CVolume& volume, std::vector<ArchiveRecord>& files, std::vector<CFileName>& dirs,
                       bool wholeBeforeContinued = false)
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
    try {
        for (auto it = list.begin(1); it != list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            const BYTE type = item.GetObjectType(false);
            if (type == CCatDirectory::kType) {
                if (!IsTopFolderName(item.GetItemName()))
                    dirs.push_back(item.GetItemName());
                continue;
            }
            if (type != CCatArchive::kType)
                continue;
            const auto& archive = static_cast<const CCatArchive&>(item);
            if (archive.GetPartNumber() != 0)
                continue;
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
        }
        flush();
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
    } catch (const std::bad_alloc&) {
        return CErrorGenMemory(QZ_SITE, sizeof(ArchiveRecord));
    }
    return CStatus();
}

}  // namespace

CStatus ServiceHost::Restore(MountedTape& tape, const std::vector<std::string>& names, const std::string& folder,
                             RestoreSummary& summary)
{
    // The folder first: a file of that name gives one error, not one per file.
    std::error_code ec;
    if (std::filesystem::exists(folder, ec) && !std::filesystem::is_directory(folder, ec)) {
        const CStatus status = CErrorGenMessage(QZ_SITE, qz::kCodeNotAFolder, CString(mfc::BytesToWide(folder).c_str()));
        m_output.Error(m_output.Explain(status));
        return status;
    }
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        const CStatus status = CErrorNumber::OsError(QZ_SITE, qz::WindowsErrorOfErrno(ec.value()));
        m_output.Error(folder + ": " + m_output.Explain(status));
        return status;
    }

    std::vector<ArchiveRecord> files;
    std::vector<CFileName> dirs;
    CStatus status = CollectRecords(*tape.volume, files, dirs, true);
    if (status.IsFailure()) {
        m_output.Error(tape.image + ": " + m_output.Explain(status));
        return status;
    }
    summary.started = true;
    summary.incomplete = !CheckComplete(tape);

    // Which files: all, or those named (a directory name selects what lies under it).
    // A name the catalogue does not hold is reported; the others are restored.
    CStatus result;
    std::vector<const ArchiveRecord*> chosen;
    std::vector<CFileName> chosenDirs;
    if (names.empty()) {
        for (const auto& f : files)
            chosen.push_back(&f);
        chosenDirs = dirs;
    } else {
        std::vector<CFileName> wanted;
        std::vector<CString> prefixes;
        for (const std::string& n : names) {
            wanted.push_back(CatalogueNameOf(n));
            prefixes.push_back(wanted.back() + u"/");
        }
        auto selects = [&](const CString& name, std::size_t w) {
            return name == wanted[w] || name.Left(prefixes[w].GetLength()) == prefixes[w];
        };
        // Each file's name is read once; a file named twice (itself and through its
        // folder) is restored once.
        std::vector<bool> found(names.size(), false);
        for (const auto& f : files) {
            CFileName name;
            try {
                name = NameOf(tape.volume->GetCatalogue(), f);
            } catch (DWORD error) {
                status = CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
                m_output.Error(tape.image + ": " + m_output.Explain(status));
                return status;
            }
            bool chose = false;
            for (std::size_t w = 0; w < names.size(); ++w)
                if (selects(name, w)) {
                    found[w] = true;
                    chose = true;
                }
            if (chose)
                chosen.push_back(&f);
        }
        for (const auto& d : dirs)
            for (std::size_t w = 0; w < names.size(); ++w)
                if (selects(d, w)) {
                    chosenDirs.push_back(d);
                    found[w] = true;
                }
        for (std::size_t w = 0; w < names.size(); ++w)
            if (!found[w]) {
                result = CErrorGenMessage(QZ_SITE, qz::kCodeNoSuchFile, CString(mfc::BytesToWide(names[w]).c_str()));
                m_output.Error(m_output.Explain(result));
                ++summary.missing;
            }
        std::sort(chosenDirs.begin(), chosenDirs.end());
        chosenDirs.erase(std::unique(chosenDirs.begin(), chosenDirs.end()), chosenDirs.end());
    }
    // In tape order: where names of several members lead to one path in the folder
    // ("a", "./a", "/a"), the later member is restored last and wins, as with tar.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const ArchiveRecord* a, const ArchiveRecord* b) { return a->startBlock < b->startBlock; });
    summary.chosen = chosen.size();
    ULONGLONG totalBytes = 0;
    for (const ArchiveRecord* f : chosen)
        totalBytes += f->size;

    // One folder for every file: the folders below it stay open from file to file.
    const auto restoreFolder = std::make_shared<qz::CRestoreFolder>(folder);
    for (const CFileName& d : chosenDirs) {
        status = CUserFragment::MakeDirectory(*restoreFolder, d);
        if (status.IsFailure()) {
            m_output.Error(ShownName(d) + ": " + m_output.Explain(status));
            ++summary.failed;
            result = status;
        } else {
            ++summary.directories;
            m_output.Name(FolderName(d));
        }
    }

    // The writers make and write the files while this thread reads the tape. A file's
    // outcome is reported once its work is done, in tape order: the files handed over
    // wait in `pending` until those before them are reported.
    const auto writers = std::make_shared<qz::CRestoreWriters>(RestoreWriterThreads());
    struct Pending {
        CFileName name;
        ULONGLONG size;
        CUserFragment* target;
    };
    std::deque<Pending> pending;
    const auto reportDone = [&](bool all) {
        for (; !pending.empty() && (all || pending.front().target->IsSettled()); pending.pop_front()) {
            const Pending& f = pending.front();
            const CStatus outcome = f.target->Finish(CStatus());
            f.target->Release();
            if (outcome.IsFailure()) {
                m_output.Error(ShownName(f.name) + ": " + m_output.Explain(outcome));
                ++summary.failed;
                result = outcome;
            } else {
                ++summary.files;
                summary.bytes += f.size;
                if (m_output.ShowsNames())
                    m_output.Name(ShownName(f.name));
            }
            if (m_output.ProgressDue())
                m_output.Progress("restoring: " + std::to_string(summary.files + summary.failed) + " of " +
                                  std::to_string(chosen.size()) + " files, " + Mebibytes(summary.bytes) + " of " +
                                  Mebibytes(totalBytes));
        }
    };
    for (const ArchiveRecord* f : chosen) {
        if (qz::StopRequested())
            break;
        ArchiveFile file;
        status = ReadRecord(*tape.volume, *f, file);
        if (status.IsFailure()) {
            reportDone(true);
            m_output.Error(tape.image + ": " + m_output.Explain(status));
            ++summary.failed;
            result = status;
            continue;
        }
        CUserFragment* target = new CUserFragment(restoreFolder, file.name, writers);
        status = target->ConstructFromCatalogue(tape.fileSystem->GetFileName(), file.item.get());
        if (status.IsSuccess()) {
            CCorvaneFragmentImpl fragment(file.name, file.keyA, file.keyB, file.keyC, 0, f->size, nullptr);
            auto op = NewOperation(tape, qz::kOpcodeReadFile);
            if (!op) {
                target->Release();
                reportDone(true);
                return CErrorGenMemory(QZ_SITE, sizeof(CArchiveFileSystemOperation));
            }
            target->AddRef();
            op->RestoreTarget = target;
            op->ServiceFragment = &fragment;
            op->SendResult = true;
            op->StartBlockParam = f->startBlock;
            status = RunOperation(tape, *op);
            op.reset();
        }
        // A failed restore removes its partial file. So does one that a stop request
        // met: its reads may have been cut short without the file system saying so.
        const bool stopped = qz::StopRequested();
        if (stopped && status.IsSuccess())
            status = CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
        target->EndRestore(status);
        if (stopped) {
            reportDone(true);  // the files before it were whole
            target->Finish(status).NotPropagated();
            target->Release();
            summary.removed = ShownName(file.name);
            break;
        }
        pending.push_back(Pending{std::move(file.name), f->size, target});
        reportDone(false);
    }
    reportDone(true);
    m_output.ProgressDone();
    if (qz::StopRequested())
        return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
    if (result.IsSuccess() && names.empty() && summary.incomplete)
        result = CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueIncomplete);
    return result;
}

CStatus ServiceHost::ReadPart(MountedTape& tape, const std::string& name, ULONGLONG offset, ULONGLONG length,
                              std::FILE* out)
{
    std::vector<ArchiveRecord> files;
    std::vector<CFileName> dirs;
    CStatus status = CollectRecords(*tape.volume, files, dirs);
    if (status.IsFailure())
        return status;
    const CFileName wanted = CatalogueNameOf(name);
    const ArchiveRecord* found = nullptr;
    try {
        for (const ArchiveRecord& r : files)
            if (NameOf(tape.volume->GetCatalogue(), r) == wanted) {
                found = &r;
                break;
            }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_FILE_CORRUPT);
    }
    if (!found)
        return CErrorGenMessage(QZ_SITE, qz::kCodeNoSuchFile, CString(mfc::BytesToWide(name).c_str()));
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
    return status;
}

}  // namespace qzhost
