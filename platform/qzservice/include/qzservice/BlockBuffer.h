// The buffer a drive read fills.
//
// A buffer is a list of regions in the order they were appended: caller memory,
// memory the buffer owns (AppendMemory), a restore target (a CFragmentFile) or a
// stream. Memory regions lie on whole records of the record length: each starts on
// a record, so a region of n bytes takes n rounded up to whole records and its memory
// must hold them all; a read fills the records in order and drops what it brings
// beyond the last memory region (the last region takes only its own bytes). The
// buffer refuses a region to follow one whose memory cannot hold its whole records.
// A read into a target or a stream delivers its bytes at a byte offset of the file; a
// buffer holds memory regions or one target or stream, which then takes every byte.
//
// Byte offsets into the buffer's memory count as GetByteCount does: every region but
// the last spans its whole records.
#pragma once

#include <memory>
#include <vector>

#include "qzservice/Fragments.h"
#include "qzservice/Status.h"

class CMedium;
class CSystem;

// The device side of a buffer's memory: which NUMA node a caller wants it on. The
// stand-in has one node.
class CDeviceConnection {
public:
    enum NUMANode : DWORD { AnyNUMANode = 0xFFFFFFFF };
};

class CBlockBuffer {
public:
    using CStream = ::CStream;

    CBlockBuffer(CSystem* system, DWORD recordLength, DWORD mediumBlockLength, DWORD transferLength,
                 void* callback);
    CBlockBuffer(const CBlockBuffer&) = delete;
    CBlockBuffer& operator=(const CBlockBuffer&) = delete;
    virtual ~CBlockBuffer();

    // Caller memory of `bytes` that a read may fill up to `capacity` bytes (the
    // three-argument form: capacity == bytes). A capacity below bytes is refused, and
    // so is any region appended after one whose capacity is below its whole-record
    // span (ERROR_INSUFFICIENT_BUFFER): the read would write past its memory.
    CStatus Append(void* memory, DWORD bytes, CMedium* medium, ULONGLONG capacity);
    CStatus Append(void* memory, DWORD bytes, CMedium* medium);
    CStatus AppendMemory(DWORD bytes, CMedium* medium);
    // The buffer takes a reference to the target.
    CStatus Append(CFragmentFile* target, CMedium* medium, bool flag);
    CStatus Append(CStream* stream);

    // The memory of the last AppendMemory region and its length (with no such
    // region, the last caller-memory region).
    CStatus GetData(BYTE*& data, DWORD& length);
    void ReleaseData();
    // The memory at a byte offset of the buffer: a pointer into the region that holds
    // the offset and the bytes from there to that region's end, at most maxLength.
    // An offset at or beyond the byte count fails (ERROR_HANDLE_EOF). The node and
    // the flag are the service's form; the stand-in's memory is always at hand.
    CStatus GetData(DWORD numaNode, ULONGLONG offset, bool flag, DWORD maxLength, BYTE*& data, DWORD& length);
    // Gives back what GetData answered for (offset, length); a range outside the
    // buffer's bytes fails (ERROR_INVALID_PARAMETER). The memory stays until Clear.
    CStatus ReleaseData(ULONGLONG offset, DWORD length);
    // Drops every region (and the reference to a target).
    void Clear();
    // The bytes the regions span: every region but the last rounded up to records.
    CStatus GetByteCount(ULONGLONG& bytes) const;
    CFragmentFile* GetFragmentFile() const;
    CStream* GetStream() const;

    DWORD GetRecordLength() const { return m_recordLength; }
    DWORD GetMediumBlockLength() const { return m_mediumBlockLength; }
    DWORD GetTransferLength() const { return m_transferLength; }

    // The drive side of a read. BeginRead starts a read: memory fills again from the
    // first region, and a target or stream gets its bytes from the file offset on.
    // Deliver takes the bytes in order.
    bool HasDestination() const;
    // Bytes a target or stream still wants from the file offset on (0: none).
    ULONGLONG DestinationWants(ULONGLONG fileOffset) const;
    void BeginRead(ULONGLONG fileOffset);
    CStatus Deliver(const BYTE* data, std::size_t count);

private:
    struct Region {
        BYTE* memory = nullptr;
        DWORD bytes = 0;
        bool owned = false;
        ULONGLONG span = 0;      // bytes rounded up to whole records
        ULONGLONG capacity = 0;  // bytes the memory holds
    };

    ULONGLONG RoundToRecords(ULONGLONG bytes) const;
    CStatus AddRegion(BYTE* memory, DWORD bytes, ULONGLONG capacity, bool owned);
    // The bytes a region takes in a read: its span, the last region its own bytes.
    ULONGLONG TakenBytes(std::size_t index) const;
    void ResetProgress();

    DWORD m_recordLength;
    DWORD m_mediumBlockLength;
    DWORD m_transferLength;
    std::vector<Region> m_regions;
    std::vector<std::unique_ptr<BYTE[]>> m_owned;
    BYTE* m_data = nullptr;
    DWORD m_dataLength = 0;
    CFragmentFile* m_target = nullptr;
    CStream* m_stream = nullptr;
    // Read progress.
    std::size_t m_region = 0;
    ULONGLONG m_regionOffset = 0;  // bytes consumed in the current region's records
    ULONGLONG m_fileOffset = 0;
};
