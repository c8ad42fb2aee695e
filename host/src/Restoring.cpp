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

struct ArchiveRecord {
    CFileName name;
    ULONGLONG startBlock = 0;
    ULONGLONG size = 0;
    ULONGLONG fileTime = 0;
    DWORD keyA = 0, keyB = 0, keyC = 0;
    std::unique_ptr<CCatArchive> item;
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

// The latest version of every file of the catalogue, in path order, and the directories.
CStatus CollectRecords(CVolume& volume, std::vector<ArchiveRecord>& files, std::vector<CFileName>& dirs)
{
    CFileListInternal& list = volume.GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, volume.GetName());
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
            if (!files.empty() && files.back().name == CFileName(archive.GetItemName())) {
                if (archive.GetVersion() < files.back().keyC)
                    continue;
                files.pop_back();  // an earlier version of the same name
            }
            ArchiveRecord r;
            r.name = archive.GetItemName();
            r.startBlock = archive.GetStartBlock();
            r.size = archive.GetPartBytes();
            r.fileTime = archive.GetModificationTime();
            r.keyA = archive.GetTertiaryKey();
            r.keyB = archive.GetPrimaryKey();
            r.keyC = archive.GetSecondaryKey();
            r.item = std::make_unique<CCatArchive>(archive.GetStartBlock(), archive.GetItemName(), archive.GetSize(),
                                                   archive.GetSize(), archive.GetModificationTime());
            r.item->AcceptObjectType(archive.GetObjectType(true));
            std::copy_n(static_cast<const BYTE*>(const_cast<CCatArchive&>(archive).GetSaveData()),
                        archive.GetSaveDataSize(), static_cast<BYTE*>(r.item->GetSaveData()));
            files.push_back(std::move(r));
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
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
    CStatus status = CollectRecords(*tape.volume, files, dirs);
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
        for (const std::string& n : names) {
            const CFileName wanted = CatalogueNameOf(n);
            const CString prefix = wanted + u"/";
            bool found = false;
            for (const auto& f : files)
                if (f.name == wanted || f.name.Left(prefix.GetLength()) == prefix) {
                    chosen.push_back(&f);
                    found = true;
                }
            for (const auto& d : dirs)
                if (d == wanted || d.Left(prefix.GetLength()) == prefix) {
                    chosenDirs.push_back(d);
                    found = true;
                }
            if (!found) {
                result = CErrorGenMessage(QZ_SITE, qz::kCodeNoSuchFile, CString(mfc::BytesToWide(n).c_str()));
                m_output.Error(m_output.Explain(result));
                ++summary.missing;
            }
        }
        // A file named twice (itself and through its folder) is restored once.
        std::sort(chosen.begin(), chosen.end());
        chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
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
        const ArchiveRecord* file;
        CUserFragment* target;
    };
    std::deque<Pending> pending;
    const auto reportDone = [&](bool all) {
        for (; !pending.empty() && (all || pending.front().target->IsSettled()); pending.pop_front()) {
            const ArchiveRecord& f = *pending.front().file;
            const CStatus outcome = pending.front().target->Finish(CStatus());
            pending.front().target->Release();
            if (outcome.IsFailure()) {
                m_output.Error(ShownName(f.name) + ": " + m_output.Explain(outcome));
                ++summary.failed;
                result = outcome;
            } else {
                ++summary.files;
                summary.bytes += f.size;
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
        CUserFragment* target = new CUserFragment(restoreFolder, f->name, writers);
        status = target->ConstructFromCatalogue(tape.fileSystem->GetFileName(), f->item.get());
        if (status.IsSuccess()) {
            CCorvaneFragmentImpl fragment(f->name, f->keyA, f->keyB, f->keyC, 0, f->size, nullptr);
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
            target->Finish(status);
            target->Release();
            summary.removed = ShownName(f->name);
            break;
        }
        pending.push_back(Pending{f, target});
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
    auto it = std::find_if(files.begin(), files.end(), [&](const ArchiveRecord& r) { return r.name == wanted; });
    if (it == files.end())
        return CErrorGenMessage(QZ_SITE, qz::kCodeNoSuchFile, CString(mfc::BytesToWide(name).c_str()));
    // An offset at or past the end gives no bytes, but the file system still looks at
    // the member: one that cannot be read (a link, another tape's member) is an error.
    if (length == 0)
        return CStatus();
    CCorvaneFragmentImpl fragment(it->name, it->keyA, it->keyB, it->keyC, offset, length, out);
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
