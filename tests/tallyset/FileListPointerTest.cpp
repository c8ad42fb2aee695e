// Item pointers: resolving, saving changed items back, and records changed in place.
#include "CatArchive.h"
#include "CatDirectory.h"
#include "CatSearch.h"
#include "ListFixture.h"

namespace {

constexpr DWORD kAny = CPathCmp::kAnyKey;

// Looks the name up in the path index and throws when it is absent, so callers can chain As or Get
// without a check; an uncaught throw fails the test.
CFileListPointer PointerTo(CFileListInternal& list, const char16_t* name)
{
    const auto it = list.find(CCatSearch(CString(name), kAny, kAny, kAny), 1);
    if (it == list.end(1))
        throw DWORD(ERROR_FILE_NOT_FOUND);
    return it.Pointer();
}

}  // namespace

using FileListPointers = ListFixture;

TEST_F(FileListPointers, SaveChangedItemsBackIntoTheirRecords)
{
    CCatArchive a(10, CString(u"0/a"), 100, 100, 0), b(20, CString(u"0/b"), 200, 200, 0);
    ASSERT_EQ(m_list.Append(a), ERROR_SUCCESS);
    ASSERT_EQ(m_list.Append(b), ERROR_SUCCESS);

    // Same size: saved in place when the last of the copies goes.
    {
        CFileListPointer p = PointerTo(m_list, u"0/a");
        CFileListPointer copy = p;
        EXPECT_EQ(p.Get(), copy.Get());  // one item for all copies
        p.As<CCatArchive>()->SetSegmentSize(4096);
        p.SetChanged();
        p.Release();
        // A pointer looked up afresh reads the stored record, which still has 0, and does not
        // share the changed item that copy holds.
        EXPECT_EQ(PointerTo(m_list, u"0/a").As<CCatArchive>()->GetSegmentSize(), 0u);  // not yet
        copy.Release();
    }
    EXPECT_EQ(PointerTo(m_list, u"0/a").As<CCatArchive>()->GetSegmentSize(), 4096u);

    // A longer record (a second time adds 8 bytes) is stored again; its neighbour is
    // untouched.
    {
        // No Release here: the pointer going out of scope is what saves the item.
        CFileListPointer p = PointerTo(m_list, u"0/a");
        p.As<CCatArchive>()->SetSecondTime(123456);
        p.SetChanged();
    }
    // Run before and after Reopen, so that both the open list and what was stored are checked. The
    // segment size set earlier must survive the longer record.
    auto check = [&] {
        auto pa = PointerTo(m_list, u"0/a");
        EXPECT_EQ(pa.As<CCatArchive>()->GetSecondTime(), 123456u);
        EXPECT_EQ(pa.As<CCatArchive>()->GetSaveDataSize(), 44u);
        EXPECT_EQ(pa.As<CCatArchive>()->GetSegmentSize(), 4096u);
        auto pb = PointerTo(m_list, u"0/b");
        EXPECT_EQ(pb.As<CCatArchive>()->GetStartBlock(), 20u);
        EXPECT_EQ(pb.As<CCatArchive>()->GetSize(), 200u);
    };
    check();
    Reopen();
    check();
    // Storing the record again must leave one entry for it in each index. Index 1 also lists the
    // folder "0", which index 0 does not.
    EXPECT_EQ(Names(0), (std::vector<std::string>{"0/a", "0/b"}));
    EXPECT_EQ(Names(1), (std::vector<std::string>{"0", "0/a", "0/b"}));
}

TEST_F(FileListPointers, SeeATypeByteWrittenInPlace)
{
    CCatDirectory flagged(CString(u"0/d"), 5, 0x20);
    ASSERT_EQ(m_list.Append(flagged), ERROR_SUCCESS);
    const auto it = m_list.find(CCatSearch(CString(u"0/d"), kAny, kAny, kAny), 1);
    ASSERT_TRUE(it != m_list.end(1));
    CFileListPointer held = it.Pointer();
    const CFileListFile* before = held.Get();
    // The type and the flag share one byte: 5 | 0x20 is 0x25, and passing true returns both.
    EXPECT_EQ(before->GetObjectType(true), 0x25);

    const CFileListHashedOffset at = it.CheckOffset();
    CFileListPage* page = m_list.GetPage(at.page);
    ASSERT_NE(page, nullptr);
    {
        // The page's data lock is held from fetching the stored bytes until Written has been
        // called.
        CSingleLock lock(&page->DataLock(), true);
        BYTE* stored = page->GetData(at.offset, false);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored[0], 0x25);
        EXPECT_TRUE(CFileListFile::SetObjectType(5, stored));
        // The byte is already 5, so the second call has nothing to change and returns false.
        EXPECT_FALSE(CFileListFile::SetObjectType(5, stored));
        page->Written();
    }
    // The held pointer rebuilds its item; the one handed out earlier stays readable.
    EXPECT_EQ(held.Get()->GetObjectType(true), 5);
    EXPECT_EQ(before->GetObjectType(true), 0x25);
    Reopen();
    EXPECT_EQ(PointerTo(m_list, u"0/d").Get()->GetObjectType(true), 5);
}

TEST_F(FileListPointers, FailAsErrorNumbers)
{
    CCatDirectory d(CString(u"0/d"), 5, 0);
    ASSERT_EQ(m_list.Append(d), ERROR_SUCCESS);
    // The few records fit on page 0, so there is no page 1, and asking for it gives null rather
    // than a throw.
    EXPECT_EQ(m_list.GetPage(1), nullptr);
    CFileListPointer nowhere(m_list, nullptr, 0);
    // EXPECT_THROW checks only the type thrown; catching the DWORD here lets its value be checked
    // too.
    try {
        nowhere.Get();
        ADD_FAILURE() << "resolved without a page";
    } catch (DWORD error) {
        EXPECT_EQ(error, DWORD(ERROR_FILE_CORRUPT));
    }
    // The page exists but holds only the folder "0" and "0/d", so slot 7 is past its records.
    // Making such a pointer succeeds; the error comes when Get resolves it.
    CFileListPointer noSlot(m_list, m_list.GetPage(0), 7);
    EXPECT_THROW(noSlot.Get(), DWORD);
    CFileListPointer empty;
    EXPECT_TRUE(empty.IsNull());
    EXPECT_THROW(empty.Get(), DWORD);
}
