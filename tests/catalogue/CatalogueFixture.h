// A fresh catalogue list for each test, and reading the counts of its user header.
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

class CatalogueFixture : public ::testing::Test {
protected:
    // The allocator the list rebuilds its items with; tests with items of their own
    // give another.
    virtual CFileListAllocator Allocator() const { return qz::AllocateCatalogueItem; }

    void SetUp() override
    {
        m_folder = m_scratch.Path();
        ASSERT_EQ(m_list.Open(m_folder + "/catalogue.db", Allocator(), true), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        m_list.Close();
    }

    ULONGLONG U32At(DWORD at)
    {
        BYTE header[CFileListInternal::kUserHeaderSize];
        EXPECT_EQ(m_list.GetUserHeader(header, sizeof header), ERROR_SUCCESS);
        return catalogue::GetU32(header + at);
    }
    ULONGLONG U64At(DWORD at)
    {
        BYTE header[CFileListInternal::kUserHeaderSize];
        EXPECT_EQ(m_list.GetUserHeader(header, sizeof header), ERROR_SUCCESS);
        return catalogue::GetU64(header + at);
    }

    static std::string Text(const CString& s) { return mfc::WideToBytes(s.str()); }

    // The path index: each item's name, and its type byte with flags.
    std::vector<std::pair<std::string, int>> PathIndex()
    {
        std::vector<std::pair<std::string, int>> out;
        for (auto it = m_list.begin(1); it != m_list.end(1); ++it) {
            CFileListPointer p = it.Pointer();
            const auto& item = CCatalogueItem::FromFile(*p.Get());
            out.emplace_back(Text(item.GetItemName()), item.GetObjectType(true));
        }
        return out;
    }

    qztest::ScratchFolder m_scratch{"catalogue"};
    std::string m_folder;
    CFileListInternal m_list;
};
