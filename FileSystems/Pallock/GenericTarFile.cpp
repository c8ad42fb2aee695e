#include "GenericTarFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mfc/CodePage.h"

static const char kSourceUnit[] = "GenericTarFile";

namespace {

// Big-endian unsigned number over count bytes (count <= 8).
ULONGLONG BigEndian(const BYTE* bytes, std::size_t count)
{
    ULONGLONG v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

}  // namespace

CGenericTarFile::~CGenericTarFile()
{
    std::free(m_longName);
    m_longName = nullptr;
}

CStatus CGenericTarFile::GetPath(UINT codePage, CString& path)
{
    if (!m_longName) {
        // A sparse member in pax form keeps its real name apart from the stand-in
        // name of its header.
        if (HasPaxData()) {
            const CStringA sparseName = FindPaxRecord("GNU.sparse.name");
            if (!sparseName.IsEmpty()) {
                path = CString(mfc::BytesToWide(sparseName.str()));
                return CStatus();
            }
        }
        return CTarFile::GetPath(codePage, path);
    }
    // GNU tar counts the name's terminating NUL in the "L" member's size.
    const void* nul = std::memchr(m_longName, 0, m_longNameLength);
    const std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const BYTE*>(nul) - m_longName) : m_longNameLength;
    path = CString(mfc::BytesToWide(reinterpret_cast<const char*>(m_longName), length));
    return CStatus();
}

CStatus CGenericTarFile::GetSize(const CVolumeID& volume, ULONGLONG& size)
{
    // A pax "size" record outranks the header; otherwise a base-256 size field of the
    // header in force is read here: 0x80, three bytes that a 64-bit size leaves unused,
    // then the size big-endian.
    if (!HasPaxData() || FindPaxRecord("size").IsEmpty()) {
        const BYTE* field = HeaderInForce() + tar::kSize.offset;
        if (field[0] == 0x80) {
            size = BigEndian(field + 4, 8);
            return CStatus();
        }
    }
    return CTarFile::GetSize(volume, size);
}

CStatus CGenericTarFile::GetModificationTime(const CVolumeID& volume, ULONGLONG& seconds)
{
    const BYTE* field = m_first + tar::kMtime.offset;
    if (field[0] == 0) {
        // Some writers leave the time out.
        seconds = 0;
        return CStatus();
    }
    if (field[0] == 0xFF) {
        // Base-256, negative: a time before 1970 is kept as 1970.
        seconds = 0;
        return CStatus();
    }
    if (field[0] == 0x80) {
        // Base-256, positive: the 11 bytes after the marker, big-endian. Only a value
        // that fits a signed 64-bit time is taken.
        if (field[1] != 0 || field[2] != 0 || field[3] != 0 || field[4] >= 0x80) {
            seconds = 0;
            return CErrorGenFileSystem(QZ_SITE, tar::kCodeBadField, volume, ByteListText(field, tar::kMtime.size));
        }
        seconds = BigEndian(field + 4, 8);
        return CStatus();
    }
    return CTarFile::GetModificationTime(volume, seconds);
}

bool CGenericTarFile::StoreName(CStringA name)
{
    const std::size_t length = static_cast<std::size_t>(name.GetLength());
    const std::size_t stored = std::min(length, tar::kName.size);
    // A name of exactly 100 bytes fills the field without a terminating NUL.
    std::memset(m_first + tar::kName.offset, 0, tar::kName.size);
    std::memcpy(m_first + tar::kName.offset, name.GetString(), stored);
    return length > tar::kName.size;
}

void CGenericTarFile::SetLongName(BYTE* buffer, DWORD length, DWORD capacity)
{
    if (buffer != m_longName)
        std::free(m_longName);
    m_longName = buffer;
    m_longNameLength = buffer ? std::min(length, capacity) : 0;
}
