// The TAR header reader on one member's headers and the data after them, read as
// Pallock's walk reads them: the header; pax data ("x") or a GNU long name ("L") and
// the header after them; other extended headers ("K", a "g" inside a chain) stepped
// over; up to the most extended headers in a row. Then everything the reader answers
// about the member. The reads go through a block buffer as a drive delivers them;
// a read the input cannot fill ends the walk, as the end of a tape would.
//
// Besides not crashing, the reader holds to: pax data held never exceed their buffer,
// a record read back is never longer than the data, a member the walk reads is one
// the restore's check of the same blocks accepts (the restore reads the header chain
// from memory), a header built for a name gives that name back, and pax records read
// back as they were written.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GenericTarCodes.h"
#include "TarFile.h"
#include "GenericTarFileSystem.h"
#include "GenericTarMemberCheck.h"
#include "mfc/CodePage.h"
#include "qzservice/BlockBuffer.h"

namespace {

const CVolumeID& Volume()
{
    static const CVolumeID volume(CVolumeSetID(CSystemID(1), 9), 1238877600);
    return volume;
}

// The input as 512-byte blocks, the last one padded with zeros.
class Blocks {
public:
    Blocks(const std::uint8_t* data, std::size_t size) : m_bytes(data, data + size)
    {
        m_bytes.resize(tar::Blocks(size) * tar::kBlock, 0);
    }
    // The read of `read` at block `at` into the buffer, in whole blocks as a drive
    // reads; false when the input ends first.
    bool Deliver(CBlockBuffer& buffer, ULONGLONG at, const tar::ReadSize& read) const
    {
        const ULONGLONG bytes = tar::Blocks(read.bytes) * tar::kBlock;
        if (at > m_bytes.size() / tar::kBlock || bytes > m_bytes.size() - at * tar::kBlock)
            return false;
        buffer.BeginRead(0);
        return buffer.Deliver(m_bytes.data() + at * tar::kBlock, static_cast<std::size_t>(bytes)).IsSuccess();
    }
    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Pax keys that the plug-ins look up, and a few that they do not.
const char* const kPaxKeys[] = {"path",           "size",         "linkpath",         "mtime",
                                "GNU.sparse.name", "GNU.sparse.major", "GNU.sparse.map", "GNU.sparse.size",
                                "GNU.sparse.numblocks", "comment", "", "uid"};

// The walk over the input's headers, as far as it goes: the blocks up to and including
// a member's own header, or 0 when the walk stops before one.
ULONGLONG ReadHeaders(const Blocks& tape, CGenericTarFile& header, CBlockBuffer& buffer)
{
    ULONGLONG at = 0;
    tar::ReadSize read;
    if (header.PrepareHeaderRead(buffer, read).IsFailure() || !tape.Deliver(buffer, at, read))
        return 0;
    at += read.blocks;
    for (unsigned step = 0; step <= tar::kMaxExtendedHeaders + 1; ++step) {
        if (header.IsZeroBlock() || header.CheckHeader(Volume(), at).IsFailure())
            return 0;
        ULONGLONG size = 0;
        switch (header.KindInForce()) {
        case tar::HeaderKind::Pax:
            if (header.CountExtendedHeader(Volume(), at).IsFailure() ||
                header.PreparePaxRead(Volume(), at, buffer, read).IsFailure())
                return 0;
            QZ_FUZZ_CHECK(header.GetPaxLength() <= header.GetPaxCapacity());
            break;
        case tar::HeaderKind::LongName:
            if (header.CountExtendedHeader(Volume(), at).IsFailure() ||
                header.PrepareLongNameRead(Volume(), at, buffer, read).IsFailure() || !tape.Deliver(buffer, at, read))
                return 0;
            at += read.blocks;
            if (header.PrepareHeaderRead(buffer, read).IsFailure())
                return 0;
            break;
        case tar::HeaderKind::LongLink:
        case tar::HeaderKind::ChainedGlobal:
            if (header.CountExtendedHeader(Volume(), at).IsFailure() ||
                header.GetHeaderFieldSize(Volume(), size).IsFailure())
                return 0;
            at += tar::Blocks(size);
            if (header.PrepareHeaderRead(buffer, read).IsFailure())
                return 0;
            break;
        case tar::HeaderKind::Continuation:
        case tar::HeaderKind::Member:
            return at;
        }
        if (!tape.Deliver(buffer, at, read))
            return 0;
        at += read.blocks;
    }
    return 0;
}

// A member the walk would enter as a file is one the restore's check of the same
// blocks accepts: the check reads the chain from memory and compares the member's
// header with what the walk catalogued.
void CheckAsRestoreChecks(const Blocks& tape, ULONGLONG blocks, CGenericTarFile& header)
{
    if (header.KindInForce() != tar::HeaderKind::Member || header.TypeflagInForce() == '5' ||
        header.TypeflagInForce() == 'D')
        return;
    pallock::CCataloguedMember member;
    if (header.GetPath(CP_OEMCP, member.path).IsFailure() || header.GetSize(Volume(), member.size).IsFailure() ||
        header.GetMemberFileTime(Volume(), member.fileTime).IsFailure())
        return;
    const CStatus status = pallock::CheckMemberHeaders(Volume(), member, false, 0, tape.Bytes().data(),
                                                       static_cast<std::size_t>(blocks * tar::kBlock));
    QZ_FUZZ_CHECK(status.IsSuccess() || status.GetError()->code == pallock::kCodeNotRestorable);
}

// Everything the walk and the restore ask of a member's header.
void Query(CGenericTarFile& header)
{
    CString path;
    for (const UINT codePage : {CP_OEMCP, CP_UTF8, CP_UTF7})
        header.GetPath(codePage, path).NotPropagated();
    ULONGLONG value = 0;
    header.GetSize(Volume(), value).NotPropagated();
    header.GetHeaderFieldSize(Volume(), value).NotPropagated();
    header.GetDeviceNumbers(Volume(), value).NotPropagated();
    header.GetModificationTime(Volume(), value).NotPropagated();
    header.GetMemberFileTime(Volume(), value).NotPropagated();
    if (header.IsSparse())
        header.GetSparseRealSize(Volume(), value).NotPropagated();
    for (const char* key : kPaxKeys) {
        const CStringA record = header.FindPaxRecord(key);
        QZ_FUZZ_CHECK(static_cast<DWORD>(record.GetLength()) <= header.GetPaxLength());
    }
    (void)CTarFile::ValidateHeaderBlock(header.FirstBlock());
    (void)CTarFile::ValidateHeaderBlock(header.SecondBlock());
    (void)header.TypeflagInForce();
}

// A header built for a name (as for counting the blocks a member's header takes)
// gives the name back; records added read back as written. The name is the member's
// and the pax record is made of the member's name and size text, so both come from tape.
void BuildAgain(CGenericTarFile& read)
{
    CString name;
    if (read.GetPath(CP_OEMCP, name).IsFailure())
        return;
    // A name's NUL ends it in a header field; such names cannot come back whole.
    if (name.str().find(u'\0') != std::u16string::npos)
        return;
    CGenericTarFile built;
    QZ_FUZZ_CHECK(built.InitialiseHeader(Volume(), name).IsSuccess());
    CString back;
    QZ_FUZZ_CHECK(built.GetPath(CP_OEMCP, back).IsSuccess());
    QZ_FUZZ_CHECK(back == name);
    QZ_FUZZ_CHECK(built.CountHeaderBlocks() == (built.HasPaxData() ? 2 + tar::Blocks(built.GetPaxLength()) : 1));

    // Records of any key without "=" and without leading spaces, and any value.
    std::string key = mfc::WideToBytes(name.str());
    key = key.substr(0, key.find('='));
    key.erase(0, key.find_first_not_of(' ') == std::string::npos ? key.size() : key.find_first_not_of(' '));
    const std::string value(reinterpret_cast<const char*>(read.FirstBlock() + tar::kSize.offset), tar::kSize.size);
    CGenericTarFile records;
    QZ_FUZZ_CHECK(records.AddPaxRecord(CStringA(key.c_str(), static_cast<int>(key.size())),
                                       CStringA(value.c_str(), static_cast<int>(value.size())))
                      .IsSuccess());
    QZ_FUZZ_CHECK(records.AddPaxRecord("size", "12345").IsSuccess());
    const CStringA found = records.FindPaxRecord(CStringA(key.c_str(), static_cast<int>(key.size())));
    const std::string expected = key == "size" ? std::string("12345") : value;
    QZ_FUZZ_CHECK(std::string(found.GetString(), static_cast<std::size_t>(found.GetLength())) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Blocks tape(data, size);
    CGenericTarFile header;
    CBlockBuffer buffer(nullptr, tar::kBlock, 10240, 0, nullptr);
    const ULONGLONG blocks = ReadHeaders(tape, header, buffer);
    if (blocks > 0)
        CheckAsRestoreChecks(tape, blocks, header);
    Query(header);
    BuildAgain(header);
    return 0;
}
