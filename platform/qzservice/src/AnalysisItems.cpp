#include "qzservice/AnalysisItems.h"

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatSearch.h"
#include "ParentDirectories.h"
#include "qzservice/Fragments.h"
#include "tallyset/FileList.h"

static const char kSourceUnit[] = "AnalysisItems";

namespace qz {

namespace {

// A file that the file system described in its fragment but did not enter.
CStatus EnterFile(CFileListInternal& catalogue, const CUserFragment& file)
{
    CCatArchive record(file.m_startBlock, file.GetCatalogueFileName(), file.m_recordSize, file.m_recordSize,
                       file.GetModificationFileTime());
    record.SetKeys(file.m_keyA, file.m_keyB, file.m_keyC ? file.m_keyC : 1);
    return CErrorNumber::OsError(QZ_SITE, catalogue.Append(record));
}

CStatus EnterDirectory(CFileListInternal& catalogue, CString path, ULONGLONG fileTime)
{
    while (!path.IsEmpty() && path[path.GetLength() - 1] == u'/')
        path = path.Left(path.GetLength() - 1);
    if (path.IsEmpty())
        return CStatus();  // the tape's top folder is the catalogue's own
    const CString name = CString(u"0/") + path;
    // A folder the catalogue holds already was made for files entered before its
    // member (a tape written in the order of find -depth), or for a member continued
    // from another volume, or came from another member of it: this member's time is
    // the folder's, as tar -x gives a folder the time of its last member.
    if (CFileListPointer found = FindDirectory(catalogue, name); !found.IsNull()) {
        auto& directory = static_cast<CCatDirectory&>(*found.Get());
        if (directory.GetFileTime() != fileTime) {
            directory.SetFileTime(fileTime);
            found.SetChanged();
        }
        found.Release();
        return CStatus();
    }
    const CCatSearch key(name, CPathCmp::kAnyKey, CPathCmp::kAnyKey, CPathCmp::kAnyKey);
    CCatDirectory directory(name, fileTime, 0);
    const DWORD error = catalogue.Append(directory);
    if (error != ERROR_SUCCESS)
        return CErrorNumber::OsError(QZ_SITE, error);
    for (auto it = catalogue.find_name(name, key); it != catalogue.end(1); ++it) {
        CFileListPointer pointer = it.Pointer();
        if (CCatalogueItem::FromFile(*pointer.Get()).GetObjectType(false) == CCatDirectory::kType) {
            InsertParentDirectories(catalogue, name, fileTime, it, false);
            break;
        }
    }
    return CStatus();
}

}  // namespace

CStatus EnterAnalysisItem(CFileListInternal& catalogue, CArchiveFileSystemOperation& item)
{
    try {
        switch (item.Opcode) {
        case 0:
        case kOpcodeRegionItem:
            return CStatus();
        case kOpcodeFileItem:
            if (item.ItemFragment && !item.ItemFragment->m_entered)
                return EnterFile(catalogue, *item.ItemFragment);
            return CStatus();
        case kOpcodeDirectoryItem:
            return EnterDirectory(catalogue, item.AnchoredFileName, item.ByteCount);
        default: {
            CString code;
            code.Format(u"0x%X", item.Opcode);
            return CErrorGenMessage(QZ_SITE, kCodeUnexpectedState, code);
        }
        }
    } catch (DWORD error) {
        return CErrorNumber::OsError(QZ_SITE, error ? error : ERROR_GEN_FAILURE);
    }
}

}  // namespace qz
