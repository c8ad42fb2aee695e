// Listing a catalogue like tar -tv: size, time and name of each file and directory.

#include "ServiceHost.h"

#include <ctime>

#include "CatArchive.h"
#include "CatDirectory.h"

static const char kSourceUnit[] = "Listing";

namespace qzhost {

namespace {

std::string FormatFileTime(ULONGLONG fileTime)
{
    if (fileTime == 0)
        return "                   ";
    LONGLONG seconds = 0;
    ULONG ticks = 0;
    FileTimeToUnixTime(fileTime, seconds, ticks);
    const time_t t = static_cast<time_t>(seconds);
    struct tm tmv {};
    char buf[32];
    if (!gmtime_r(&t, &tmv) || tmv.tm_year > 9999 - 1900)
        return "                  ?";
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

}  // namespace

CStatus ServiceHost::List(MountedTape& tape, bool everything, std::FILE* out)
{
    CFileListInternal& list = tape.volume->GetCatalogue();
    if (!list.IsOpen())
        return CErrorGenMessage(QZ_SITE, qz::kCodeCatalogueNotOpen, tape.volume->GetName());
    try {
        for (auto it = list.begin(1); it != list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            std::string name = Utf8(item.GetItemName());
            if (name.rfind("0/", 0) == 0)
                name = name.substr(2);
            switch (item.GetObjectType(false)) {
            case CCatArchive::kType: {
                const auto& a = static_cast<const CCatArchive&>(item);
                std::fprintf(out, "%12llu  %s  %s", static_cast<unsigned long long>(a.GetPartBytes()),
                             FormatFileTime(a.GetModificationTime()).c_str(), name.c_str());
                if (everything)
                    std::fprintf(out, "  @%llu v%u", static_cast<unsigned long long>(a.GetStartBlock()),
                                 static_cast<unsigned>(a.GetVersion()));
                std::fputc('\n', out);
                break;
            }
            case CCatDirectory::kType: {
                const auto& d = static_cast<const CCatDirectory&>(item);
                if (item.GetItemName() == CString(u"0"))
                    break;  // the catalogue's top folder
                std::fprintf(out, "%12s  %s  %s/\n", "-", FormatFileTime(d.GetFileTime()).c_str(), name.c_str());
                break;
            }
            default:
                if (everything) {
                    std::fprintf(out, "%12s  type %u  %s  @%llu\n", "", static_cast<unsigned>(item.GetObjectType(true)),
                                 name.c_str(), static_cast<unsigned long long>(item.GetStartBlock()));
                }
                break;
            }
        }
        if (everything) {
            for (auto it = list.begin(0); it != list.end(0); ++it) {
                CFileListPointer pointer = it.Pointer();
                const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
                if (!const_cast<CCatalogueItem&>(item).QueryInsert(1))
                    std::fprintf(out, "%12s  type %u  %s  @%llu\n", "", static_cast<unsigned>(item.GetObjectType(true)),
                                 Utf8(item.GetItemName()).c_str(), static_cast<unsigned long long>(item.GetStartBlock()));
            }
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error);
    }
    return CStatus();
}

}  // namespace qzhost
