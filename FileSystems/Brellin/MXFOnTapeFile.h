// One tape file of a raw tape presented as an MXF file to the MXF readers: their
// reads are served from tape blocks fetched through the volume, one block per drive
// step, waited for (COperationStatus::AwaitCompletion) on the handler's thread.
//
// Block index i of the file lies at tape block start + i. Reads stay inside the tape
// file: only its blocks (block 0 alone until SetExtent gives the file's blocks) are
// ever read, so a length or offset read from tape never reaches the next file. Fetched
// blocks stay in the file's cache, zero-filled before a read, with block 0 (which the
// handler's own read fills) always kept; beyond kMaxCacheBytes the others are dropped
// and fetched again when needed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "mfc/WinTypes.h"
#include "mxflib/MXFFile.h"
#include "qzservice/Fragments.h"

class CArchiveFileSystemOperation;
class CBlockBuffer;
class CVolume;

class CMXFOnTapeFile : public mxflib::MXFFile {
public:
    static constexpr std::size_t kMaxCacheBytes = 16u << 20;

    // The file of an operation's tape file: reads go through the operation's volume
    // and block buffer (not owned). A block size of 0 reads nothing.
    CMXFOnTapeFile(CArchiveFileSystemOperation& op, DWORD blockSize, CBlockBuffer* buffer);
    ~CMXFOnTapeFile() override;

    std::uint64_t Tell() override { return m_position; }
    int Seek(std::uint64_t position) override
    {
        m_position = position;
        return 0;
    }
    std::uint64_t SeekEnd() override { return m_position = m_size; }
    bool Eof() override { return m_position >= m_size; }
    std::uint64_t Size() override { return m_size; }
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override;
    using mxflib::MXFFile::Read;

    // The cache's buffer of a block index (made, zero-filled, when missing); null
    // when memory runs out.
    BYTE* GetCachedBlock(ULONGLONG index);
    // Drops a block from the cache (one whose read failed): it is read again when needed.
    void ForgetBlock(ULONGLONG index) { m_cache.erase(index); }
    // Copies count bytes from the position on, fetching missing blocks; answers the
    // bytes copied (fewer at the end of the file's blocks or when a read fails).
    std::size_t ReadTapeBytes(std::uint8_t* destination, std::size_t count);

    // The tape file: its first tape block, how many blocks it holds and the bytes they
    // hold (all of theirs when not given; a short last block holds fewer). Until this
    // is called only block 0 is read.
    void SetExtent(ULONGLONG startBlock, ULONGLONG blocks);
    void SetExtent(ULONGLONG startBlock, ULONGLONG blocks, ULONGLONG bytes);

    DWORD GetBlockSize() const { return m_blockSize; }
    CArchiveFileSystemOperation& GetOperation() const { return m_op; }
    ULONGLONG GetStartBlock() const { return m_startBlock; }
    // Drive steps issued so far (tests).
    ULONGLONG GetDriveReads() const { return m_driveReads; }

    // What the naming gives: the archive-file name ("0/..."), the size in bytes and
    // the modification time (FILETIME).
    CFileName m_name;
    ULONGLONG m_size = 0;
    ULONGLONG m_fileTime = 0;

private:
    CArchiveFileSystemOperation& m_op;
    CVolume* m_volume;
    ULONGLONG m_startBlock = ~0ULL;
    ULONGLONG m_readableBlocks = 1;
    ULONGLONG m_readableBytes = ~0ULL;
    DWORD m_blockSize;
    CBlockBuffer* m_blockBuffer;
    std::map<ULONGLONG, std::unique_ptr<BYTE[]>> m_cache;
    std::uint64_t m_position = 0;
    ULONGLONG m_driveReads = 0;
};
