// A fresh list in a folder of its own for each test, holding catalogue items.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CatalogueItem.h"
#include "ScratchFolder.h"
#include "mfc/CodePage.h"
#include "qzservice/Catalogue.h"
#include "tallyset/FileList.h"

// Every test gets its own m_list, opened in SetUp and closed in TearDown, with Reopen for tests
// that need the list read again from its path.
class ListFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = m_scratch.Path();
        m_path = m_folder + "/list.db";
        // A fatal failure here makes gtest skip the test body, though TearDown still runs.
        ASSERT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, true), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        m_list.Close();
    }

    // Passes false where SetUp passes true. A failed ASSERT leaves only Reopen, and the calling
    // test runs on.
    void Reopen()
    {
        ASSERT_EQ(m_list.Close(), ERROR_SUCCESS);
        ASSERT_EQ(m_list.Open(m_path, qz::AllocateCatalogueItem, false), ERROR_SUCCESS);
    }

    static std::string Text(const CString& s) { return mfc::WideToBytes(s.str()); }

    static std::string NameAt(const CFileListInternal::iterator& it)
    {
        // Held in a local so that the item stays reachable until its name is copied out.
        CFileListPointer pointer = it.Pointer();
        return Text(CCatalogueItem::FromFile(*pointer.Get()).GetItemName());
    }

    // The names of an index, first to last.
    std::vector<std::string> Names(int index)
    {
        std::vector<std::string> names;
        for (auto it = m_list.begin(index); it != m_list.end(index); ++it)
            names.push_back(NameAt(it));
        return names;
    }

    // Declared before m_list, so it is destroyed after the list.
    qztest::ScratchFolder m_scratch{"tallyset"};
    std::string m_folder;
    std::string m_path;
    CFileListInternal m_list;
};
