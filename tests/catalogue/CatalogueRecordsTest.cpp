// What is read of catalogue records without building their items: the item type from
// a type byte that carries flags, and which names stand for the volume's top folder.
#include <gtest/gtest.h>

#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatSync.h"
#include "CatalogueRecords.h"

TEST(CatalogueRecords, ItemTypeLeavesTheFlagsOut)
{
    EXPECT_EQ(catalogue::ItemTypeOf(CCatArchive::kType | CCatArchive::kFlagModificationTime |
                                     CCatArchive::kFlagSecondTime),
              CCatArchive::kType);
    EXPECT_EQ(catalogue::ItemTypeOf(0xF0 | CCatDirectory::kType), CCatDirectory::kType);
    EXPECT_EQ(catalogue::ItemTypeOf(0x60 | CCatSync::kType), CCatSync::kType);
}

TEST(CatalogueRecords, NamesOfTheTopFolder)
{
    const struct {
        const char16_t* name;
        bool top;
    } cases[] = {
        {u"0", true},     {u"0/", true},    {u"0/.", true},    {u"0/./", true},  {u"0/./.", true},
        {u"0//.", true},  {u"", false},     {u"00", false},    {u"1", false},    {u"0/..", false},
        {u"0/a", false},  {u"0/./a", false}, {u"0/.a", false}, {u"./0", false},  {u"/0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(catalogue::NamesTopFolder(CString(c.name)), c.top) << "case " << &c - cases;
}
