/*
 * Serves byte reads at any position of a tape file from whole blocks, fetched through the volume
 * when first needed. SetExtent fixes the limits, Read goes to ReadTapeBytes, and that takes blocks
 * from the cache or has GetCachedBlock make room for one and the drive fill it. A block present in
 * the cache counts as fetched, so one whose read fails must be removed again.
 */
#include "MXFOnTapeFile.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Allocation.h"
#include "qzservice/BlockBuffer.h"
#include "qzservice/Operation.h"
#include "qzservice/Volume.h"

CMXFOnTapeFile::CMXFOnTapeFile(CArchiveFileSystemOperation& op, DWORD blockSize, CBlockBuffer* buffer)
    : m_op(op), m_volume(op.GetVolume()), m_blockSize(blockSize), m_blockBuffer(buffer)
{
}

CMXFOnTapeFile::~CMXFOnTapeFile() = default;

void CMXFOnTapeFile::SetExtent(ULONGLONG startBlock, ULONGLONG blocks)
{
    SetExtent(startBlock, blocks, blocks * m_blockSize);
}

void CMXFOnTapeFile::SetExtent(ULONGLONG startBlock, ULONGLONG blocks, ULONGLONG bytes)
{
    m_startBlock = startBlock;
    m_readableBlocks = blocks;
    m_readableBytes = bytes;
    m_size = bytes;
}

std::size_t CMXFOnTapeFile::Read(std::uint8_t* buffer, std::size_t count)
{
    return count == 0 ? 0 : ReadTapeBytes(buffer, count);
}

// Dropping blocks frees their memory, so a pointer to a block other than 0 may not be kept across
// calls. With 1 MiB blocks, asking for a seventeenth block passes the 16 MiB bound and leaves only
// block 0 before the new one is added.
BYTE* CMXFOnTapeFile::GetCachedBlock(ULONGLONG index)
{
    const auto found = m_cache.find(index);
    if (found != m_cache.end())
        return found->second.get();
    if (m_blockSize == 0 || qzfs::AllocationFails())
        return nullptr;
    // Beyond the cache's bound the blocks other than 0 go; they are read again when
    // needed.
    if (m_cache.size() > 1 && (m_cache.size() + 1) * m_blockSize > kMaxCacheBytes)
        std::erase_if(m_cache, [](const auto& entry) { return entry.first != 0; });
    std::unique_ptr<BYTE[]> block(new (std::nothrow) BYTE[m_blockSize]());
    if (!block)
        return nullptr;
    BYTE* memory = block.get();
    m_cache.emplace(index, std::move(block));
    return memory;
}

std::size_t CMXFOnTapeFile::ReadTapeBytes(std::uint8_t* destination, std::size_t count)
{
    std::size_t copied = 0;
    if (m_blockSize == 0)
        return 0;
    while (count > 0) {
        const ULONGLONG index = m_position / m_blockSize;
        const auto offset = static_cast<std::size_t>(m_position % m_blockSize);
        if (index >= m_readableBlocks || m_position >= m_readableBytes)
            break;  // the tape file ends here
        // Limits the copy to the request, the block and the file. With 65536-byte blocks, position
        // 70000 lies in block 1 at offset 4464, so at most 61072 bytes are copied in this round.
        const std::size_t n = static_cast<std::size_t>(
            std::min<ULONGLONG>({count, m_blockSize - offset, m_readableBytes - m_position}));
        BYTE* block = nullptr;
        if (const auto found = m_cache.find(index); found != m_cache.end()) {
            block = found->second.get();
        } else {
            block = GetCachedBlock(index);
            if (!block)
                break;
            CStatus status;
            if (!m_volume || !m_blockBuffer) {
                status = CErrorNumber::OsError(CSourceSite{"MXFOnTapeFile", __LINE__}, ERROR_INVALID_HANDLE);
            } else {
                m_blockBuffer->Clear();
                // The buffer is given the cache block's own memory, so the read fills the cache
                // directly. Clearing it first removes the memory of the previous read.
                status = m_blockBuffer->Append(block, m_blockSize, nullptr);
            }
            if (status.IsSuccess()) {
                ++m_driveReads;
                COperationStatus step =
                    m_volume->ReadBlocksOperation(&m_op, m_blockSize, m_op.GetReplicaIndex(), 1, m_startBlock + index,
                                                  0, m_blockSize, m_blockBuffer, 0, false, false, nullptr, nullptr);
                status = step.AwaitCompletion(0, nullptr);
            }
            // A failed block left in the cache would be served as data by the next read.
            if (status.IsFailure()) {
                // The block is asked for again by a later read.
                m_cache.erase(index);
                // The error goes no further than this: the reader sees only a short count.
                status.NotPropagated();
                break;
            }
        }
        std::memcpy(destination, block + offset, n);
        m_position += n;
        destination += n;
        count -= n;
        copied += n;
    }
    return copied;
}
