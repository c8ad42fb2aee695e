// The buffer a drive read fills.
//
// A buffer is a list of regions in the order they were appended: caller memory,
// memory the buffer owns (AppendMemory), a restore target (a CFragmentFile) or a
// stream. Memory regions lie on whole records of the record length: each starts on
// a record, so a region of n bytes takes n rounded up to whole records and its memory
// must hold them all; a read fills the records in order and drops what it brings
// beyond the last memory region (the last region takes only its own bytes). A read
// into a target or a stream delivers its bytes at a byte offset of the file; a buffer
// holds memory regions or one target or stream, which then takes every byte.
#pragma once

#include <memory>
#include <vector>

#include "qzservice/Fragments.h"
#include "qzservice/Status.h"

class CMedium;
class CSystem;

class CBlockBuffer {
public:
    using CStream = ::CStream;

    CBlockBuffer(CSystem* system, DWORD recordLength, DWORD mediumBlockLength, DWORD transferLength,
                 void* callback);
    CBlockBuffer(const CBlockBuffer&) = delete;
    CBlockBuffer& operator=(const CBlockBuffer&) = delete;
    virtual ~CBlockBuffer();

    CStatus Append(void* memory, DWORD bytes, CMedium* medium);
    CStatus AppendMemory(DWORD bytes, CMedium* medium);
    // The buffer takes a reference to the target.
    CStatus Append(CFragmentFile* target, CMedium* medium, bool flag);
    CStatus Append(CStream* stream);

    // The memory of the last AppendMemory region and its length (with no such
    // region, the last caller-memory region).
    CStatus GetData(BYTE*& data, DWORD& length);
    void ReleaseData();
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
        ULONGLONG span = 0;  // bytes rounded up to whole records
    };

    ULONGLONG RoundToRecords(ULONGLONG bytes) const;
    CStatus AddRegion(BYTE* memory, DWORD bytes, bool owned);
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
