/*
 * Makes a blank catalogue record of the kind given by the low four bits of an object type byte,
 * for the catalogue item class to hand out. The result is null for an unknown kind, for a type
 * byte the record refuses and when memory runs out.
 */
#include <new>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatExtent.h"
#include "CatSync.h"
#include "qzservice/Catalogue.h"

namespace qz {

CFileListFile* AllocateCatalogueItem(BYTE objectType)
{
    CCatalogueItem* item = nullptr;
    switch (objectType & 0x0F) {
    case CCatArchive::kType:
        item = new (std::nothrow) CCatArchive(0, CString(), 0, 0, 0);
        break;
    case CCatSync::kType:
        // The flags follow from the values: a non-zero byte count gives the 20-byte form.
        item = new (std::nothrow) CCatSync(0, (objectType & 0x20) ? 1 : 0, 0);
        break;
    case CCatDirectory::kType:
        item = new (std::nothrow) CCatDirectory(CString(), 0, 0);
        break;
    case CCatExtent::kType:
        item = new (std::nothrow) CCatExtent(0, CString(), 0, 0, 0, 0);
        break;
    default:
        return nullptr;
    }
    // Sync and extent records skip this check, so their remaining type bits are not compared.
    if (item && (objectType & 0x0F) != CCatSync::kType && (objectType & 0x0F) != CCatExtent::kType &&
        !item->AcceptObjectType(objectType)) {
        delete item;
        return nullptr;
    }
    return item;
}

}  // namespace qz

CFileListFile* CCatalogueItem::Allocator(BYTE objectType)
{
    return qz::AllocateCatalogueItem(objectType);
}
