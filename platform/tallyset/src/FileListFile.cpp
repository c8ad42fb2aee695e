// CFileListFile: the operations that every stored item shares (its stored form).
#include <new>
#include <vector>

#include "Record.h"
#include "tallyset/FileList.h"

using namespace tallyset;

bool CFileListFile::Save(BYTE* stored)
{
    if (!stored)
        return false;
    const DWORD units = static_cast<DWORD>(m_name.GetLength());
    stored[0] = GetObjectType(true);
    record::WriteU32(stored + 1, units);
    if (units)
        std::memcpy(stored + record::kHeadBytes, m_name.GetString(), 2 * static_cast<std::size_t>(units));
    const DWORD dataSize = GetSaveDataSize();
    if (dataSize) {
        const void* data = GetSaveData();
        if (!data)
            return false;
        std::memcpy(stored + record::kHeadBytes + 2 * static_cast<std::size_t>(units), data, dataSize);
    }
    return true;
}

bool CFileListFile::Load(const BYTE* stored, std::size_t size)
{
    if (!stored || size < record::kHeadBytes)
        return false;
    const std::size_t units = record::ReadU32(stored + 1);
    if (units > (size - record::kHeadBytes) / 2)
        return false;
    const std::size_t dataSize = size - record::kHeadBytes - 2 * units;
    // The item must already have the shape of the record (its allocator gave it the
    // flags that decide the size of its data block).
    if (dataSize != GetSaveDataSize())
        return false;
    std::u16string& name = m_name.str();
    name.resize(units);
    if (units)
        std::memcpy(name.data(), stored + record::kHeadBytes, 2 * units);
    if (dataSize) {
        void* data = GetSaveData();
        if (!data)
            return false;
        std::memcpy(data, stored + record::kHeadBytes + 2 * units, dataSize);
    }
    return true;
}

void* CFileListFile::Allocate(std::size_t bytes)
{
    // Released by the caller with ::operator delete.
    return ::operator new(bytes, std::nothrow);
}

bool CFileListFile::SetObjectType(BYTE type, BYTE* stored)
{
    if (!stored || stored[0] == type)
        return false;
    stored[0] = type;
    return true;
}

ULONGLONG CFileListFile::Hash() const
{
    // The hash of the record that Save would write: equal to the stored record's hash
    // as long as the item is what was loaded.
    const std::size_t size = record::SizeOf(*this);
    BYTE small[512];
    std::vector<BYTE> large;
    BYTE* stored = small;
    if (size > sizeof small) {
        large.resize(size);
        stored = large.data();
    }
    if (!const_cast<CFileListFile&>(*this).Save(stored))
        return 0;
    return record::HashOf(stored, size);
}
