// The catalogue a tape gives is exactly the one recorded for it: every stored record
// (type byte with its flags, name, data block) in the order it was stored, both
// indexes item by item, the user header, the values, and the bytes of the database's
// tables. The tapes (fixtures/catalogues, made by GNU tar, bsdtar and pax) cover the
// ways folders reach the catalogue: folder members before and after their contents,
// files without folder members, repeated members, and a file and a folder of one name
// in either order. A change in how items are placed, how parent folders are found or
// how the store writes must leave all of it as it was.
//
// QZ_WRITE_CATALOGUE_DUMPS=1 writes the dumps instead of comparing with them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CatalogueItem.h"
#include "PallockTestSupport.h"
#include "mfc/CString.h"
#include "mfc/CodePage.h"
#include "tallyset/FileList.h"

using namespace pallocktest;

namespace {

std::string FixtureFolder()
{
    return std::string(QZ_SOURCE_DIR) + "/tests/pallock/fixtures/catalogues";
}

std::string Hex(const BYTE* bytes, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// FNV-1a, 64 bits: enough to tell two tables' bytes apart.
std::string HashOf(const std::string& bytes)
{
    unsigned long long h = 0xCBF29CE484222325ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001B3ULL;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", h);
    return text;
}

// The bytes of every row of the list's own tables, in key order, hashed per table.
// The values that name the image and its file are left out: they tell where the
// tape was, not what it holds.
std::string TableHashes(const std::string& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + path + "\n";
    }
    const char* queries[][2] = {
        {"list_header", "SELECT id, bytes FROM list_header ORDER BY id"},
        {"list_pages", "SELECT number, body FROM list_pages ORDER BY number"},
        {"list_order", "SELECT id, body FROM list_order ORDER BY id"},
        {"list_values",
         "SELECT name, value FROM list_values WHERE name NOT IN ('tape.image', 'tape.fingerprint') ORDER BY name"},
    };
    std::string out;
    for (const auto& [table, query] : queries) {
        sqlite3_stmt* stmt = nullptr;
        std::string bytes;
        long rows = 0;
        if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                ++rows;
                for (int column = 0; column < 2; ++column) {
                    const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt, column));
                    const int size = sqlite3_column_bytes(stmt, column);
                    bytes += std::to_string(size) + ":";
                    if (blob)
                        bytes.append(blob, static_cast<std::size_t>(size));
                }
            }
        }
        sqlite3_finalize(stmt);
        out += std::string("table ") + table + " rows " + std::to_string(rows) + " hash " + HashOf(bytes) + "\n";
    }
    sqlite3_close(db);
    return out;
}

// The catalogue as its items: records in stored order, then both indexes as the
// numbers of those records, then the user header's non-zero lines and the values.
std::string DumpItems(const std::string& path)
{
    CFileListInternal list;
    if (const DWORD error = list.OpenForReading(path, &CCatalogueItem::Allocator))
        return "cannot open " + path + ": " + std::to_string(error) + "\n";
    std::ostringstream out;
    std::vector<std::vector<long>> numbers;  // record number by page and slot
    long next = 0;
    for (DWORD number = 0;; ++number) {
        CFileListPage* page = list.GetPage(number);
        if (!page)
            break;
        numbers.emplace_back();
        for (DWORD slot = 0; page->GetData(slot); ++slot) {
            std::unique_ptr<CFileListFile> file(page->CreateObject(slot));
            auto& item = const_cast<CCatalogueItem&>(CCatalogueItem::FromFile(*file));
            out << "record " << next << " type " << Hex(std::vector<BYTE>{item.GetObjectType(true)}.data(), 1)
                << " name " << mfc::WideToBytes(item.GetFileName().str()) << " data "
                << Hex(static_cast<const BYTE*>(item.GetSaveData()), item.GetSaveDataSize()) << "\n";
            numbers.back().push_back(next++);
        }
    }
    for (int index = 0; index < 2; ++index) {
        out << "index " << index << ":";
        for (auto it = list.begin(index); it != list.end(index); ++it) {
            const CFileListHashedOffset at = it.CheckOffset();
            out << " " << numbers.at(at.page).at(at.offset);
        }
        out << "\n";
    }
    BYTE header[CFileListInternal::kUserHeaderSize];
    if (list.GetUserHeader(header, sizeof header) == ERROR_SUCCESS) {
        for (std::size_t at = 0; at < sizeof header; at += 16) {
            bool zero = true;
            for (std::size_t i = at; i < at + 16 && i < sizeof header; ++i)
                zero = zero && header[i] == 0;
            if (!zero)
                out << "header " << at << " " << Hex(header + at, std::min<std::size_t>(16, sizeof header - at)) << "\n";
        }
    }
    for (const char* name : {"analysis", "analysis.block", "analysis.files", "analysis.reason"}) {
        std::string value;
        if (list.GetValue(name, value) == ERROR_SUCCESS)
            out << "value " << name << " " << value << "\n";
    }
    list.Close();
    return out.str();
}

// Every catalogue in the folder, by file name.
std::string DumpCatalogues(const std::string& folder)
{
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".qzc")
            paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::string out;
    for (const std::string& path : paths)
        out += "catalogue " + std::filesystem::path(path).filename().string() + "\n" + DumpItems(path) +
               TableHashes(path);
    return out;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class StoredCatalogue : public ::testing::TestWithParam<const char*> {};

TEST_P(StoredCatalogue, IsTheRecordedOne)
{
    TempDir dir;
    const std::string name = GetParam();
    const bool simh = name.ends_with("-simh");
    const std::string tar = FixtureFolder() + "/" + (simh ? name.substr(0, name.size() - 5) : name) + ".tar";
    std::string tape = tar;
    if (simh) {
        tape = dir.Path("t.tap");
        BuildSimh(tape, {tar}, 10240, true);
    }
    const Service qz(dir.Path("catalogues"));
    const Result r = qz({"catalogue", tape});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string dump = DumpCatalogues(qz.Catalogues());
    const std::string recorded = FixtureFolder() + "/" + name + ".dump";
    if (const char* write = std::getenv("QZ_WRITE_CATALOGUE_DUMPS"); write && *write == '1') {
        std::ofstream(recorded, std::ios::binary) << dump;
        return;
    }
    const std::string expected = ReadText(recorded);
    ASSERT_FALSE(expected.empty()) << recorded;
    EXPECT_EQ(dump, expected);
}

INSTANTIATE_TEST_SUITE_P(Tapes, StoredCatalogue,
                         ::testing::Values("gnutar", "gnutar-simh", "bsdtar", "pax", "files-only", "repeated",
                                           "file-and-folder", "folders-after"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

}  // namespace
