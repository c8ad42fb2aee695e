// Listing a catalogue like tar -tv: size, time and name of each file and folder, in
// tape order (each folder before the first file under it) or in name order.

#include "ServiceHost.h"

#include <ctime>
#include <map>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "qzservice/OperationRunner.h"

static const char kSourceUnit[] = "Listing";

namespace qzhost {

namespace {

std::string FormatFileTime(ULONGLONG fileTime, bool utc)
{
    if (fileTime == 0)
        return "                   ";
    LONGLONG seconds = 0;
    ULONG ticks = 0;
    FileTimeToUnixTime(fileTime, seconds, ticks);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    char buf[32];
    if (!(utc ? gmtime_r(&t, &tmv) : localtime_r(&t, &tmv)) || tmv.tm_year > 9999 - 1900)
        return "                  ?";
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}


// The lines of one listing, written as they come; the first failed write ends it,
// and so does a stop request.
class Listing {
public:
    Listing(Output& output, const ListOptions& options) : m_output(output), m_options(options) {}

    bool Failed() const { return m_failed || qz::StopRequested(); }
    bool Everything() const { return m_options.everything; }

    void Archive(const CCatArchive& a)
    {
        std::string line = Line(a.GetPartBytes(), a.GetFileTime(), ShownName(a.GetItemName()));
        // The size is what this tape holds of the file; the rest is elsewhere.
        if (a.ContinuesElsewhere())
            line += "  (continues on another tape; " + std::to_string(a.GetSize()) + " bytes in all)";
        if (m_options.everything)
            line += "  @" + std::to_string(a.GetStartBlock()) + " v" + std::to_string(a.GetVersion());
        Write(line);
    }
    void Directory(const CString& name, ULONGLONG fileTime)
    {
        Write(Line(0, fileTime, FolderName(name)));
    }
    void Other(const CCatalogueItem& item)
    {
        if (m_options.everything)
            Write(std::string(12, ' ') + "  type " + std::to_string(item.GetObjectType(true)) + "  " +
                  ShownName(item.GetItemName()) + "  @" + std::to_string(item.GetStartBlock()));
    }

private:
    std::string Line(unsigned long long size, ULONGLONG fileTime, const std::string& name)
    {
        // The members of a tape mostly share their times: the last one is kept formatted.
        if (fileTime != m_timeOf || m_time.empty()) {
            m_time = FormatFileTime(fileTime, m_options.utc);
            m_timeOf = fileTime;
        }
        char head[24];
        std::snprintf(head, sizeof head, "%12llu  ", size);
        std::string line = head;
        line.reserve(line.size() + m_time.size() + 2 + name.size() + 16);
        line += m_time;
        line += "  ";
        line += name;
        return line;
    }
    void Write(const std::string& line)
    {
        if (m_failed)
            return;
        m_failed = !m_output.Print(line) || !m_output.Print("\n", false);
    }

    Output& m_output;
    const ListOptions& m_options;
    bool m_failed = false;
    ULONGLONG m_timeOf = 0;
    std::string m_time;
};

bool IsTopFolder(const CCatalogueItem& item)
{
    return item.GetItemName() == CString(u"0");
}

// Name order: the catalogue's path index.
void ListByName(CFileListInternal& list, Listing& listing)
{
    for (auto it = list.begin(1); it != list.end(1) && !listing.Failed(); ++it) {
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        switch (item.GetObjectType(false)) {
        case CCatArchive::kType:
            listing.Archive(static_cast<const CCatArchive&>(item));
            break;
        case CCatDirectory::kType:
            if (!IsTopFolder(item))
                listing.Directory(item.GetItemName(), static_cast<const CCatDirectory&>(item).GetFileTime());
            break;
        default:
            listing.Other(item);
            break;
        }
    }
    for (auto it = list.begin(0); it != list.end(0) && !listing.Failed(); ++it) {
        CFileListPointer pointer = it.Pointer();
        auto& item = const_cast<CCatalogueItem&>(CCatalogueItem::FromFile(*pointer.Get()));
        if (!item.QueryInsert(1))
            listing.Other(item);
    }
}

// Tape order: the start-block index. Folders have no place on the tape: each is shown
// before the first file under it, and those with no file under them at the end.
void ListByTape(CFileListInternal& list, Listing& listing)
{
    struct Folder {
        CString name;
        ULONGLONG fileTime = 0;
        bool shown = false;
    };
    std::vector<Folder> folders;
    std::map<CString, std::size_t> byName;
    for (auto it = list.begin(1); it != list.end(1); ++it) {
        // Only folders, and with everything the items of no place on the tape, are
        // needed here: the others are known by their type byte without their items.
        CFileListPage* page = nullptr;
        CFileListHashedOffset at;
        BYTE type = 0;
        if (catalogue::StoredItemTypeAt(list, it, page, at, type) &&
            (type == CCatArchive::kType || (type != CCatDirectory::kType && !listing.Everything())))
            continue;
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        if (item.GetObjectType(false) == CCatDirectory::kType && !IsTopFolder(item)) {
            byName.emplace(item.GetItemName(), folders.size());
            folders.push_back({item.GetItemName(), static_cast<const CCatDirectory&>(item).GetFileTime(), false});
        } else if (!const_cast<CCatalogueItem&>(item).QueryInsert(0)) {
            listing.Other(item);
        }
    }

    // The folders above a name, outermost first, that have not been shown.
    CString lastParent;
    const auto showFoldersAbove = [&](const CString& name) {
        const int slash = name.ReverseFind(u'/');
        if (slash <= 0)
            return;
        const CString parent = name.Left(slash);
        if (parent == lastParent)
            return;
        lastParent = parent;
        for (int at = name.Find(u'/', 2); at > 0 && !listing.Failed(); at = name.Find(u'/', at + 1)) {
            const auto found = byName.find(name.Left(at));
            if (found == byName.end() || folders[found->second].shown)
                continue;
            Folder& folder = folders[found->second];
            folder.shown = true;
            listing.Directory(folder.name, folder.fileTime);
        }
    };

    for (auto it = list.begin(0); it != list.end(0) && !listing.Failed(); ++it) {
        CFileListPointer pointer = it.Pointer();
        const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
        if (item.GetObjectType(false) == CCatArchive::kType) {
            showFoldersAbove(item.GetItemName());
            listing.Archive(static_cast<const CCatArchive&>(item));
        } else {
            listing.Other(item);
        }
    }
    for (const Folder& folder : folders) {
        if (listing.Failed())
            break;
        if (!folder.shown)
            listing.Directory(folder.name, folder.fileTime);
    }
}

}  // namespace

CStatus ServiceHost::List(MountedTape& tape, const ListOptions& options)
{
    CFileListInternal& list = tape.volume->GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, tape.volume->GetName());
    Listing listing(m_output, options);
    try {
        if (options.byName)
            ListByName(list, listing);
        else
            ListByTape(list, listing);
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
    }
    if (qz::StopRequested())
        return CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED);
    if (listing.Failed())
        return CErrorNumber::OsError(QZ_SITE, ERROR_WRITE_FAULT);
    return CStatus();
}

}  // namespace qzhost
