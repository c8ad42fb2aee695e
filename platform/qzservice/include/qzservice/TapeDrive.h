// What a mounted tape offers the service: data records and tape marks at positions.
//
// Addressing. While the physical block size P is set (a multiple of 512), positions
// count 512-byte units of the recorded bytes: a block spans P/512 positions and so
// does a tape mark; a record shorter than P (the last of a tape file, as dd and tar
// write it) is data and spans the units its bytes fill, the next record following
// at once; a record longer than P, or one that ends inside a unit, does not suit the
// reads. With P = 0
// (variable-block mode) each record and each tape mark is one position. A tape
// always ends with a tape mark: when the image holds none after its last data
// record, one is implied there.
//
// Codes: a read that meets a tape mark fails with 0xC00017A7, a read at or past the
// end of recorded data with 0xC00007E2, a record whose length does not suit the
// request with 0xC0001798, a damaged record with 0xC0001394.
//
// Threads. The volume calls the positioning and reading operations (ProbeBlockSize,
// Read, ReadMark, SpaceMarks, FindLastWrittenBlock) one at a time, under its drive
// lock, on whichever thread performs a step; the addressing operations (the block
// sizes, AdjustToPhysicalBlockBoundary, GetLogicalBlockSize) may be called from any
// thread meanwhile.
#pragma once

#include <cstddef>
#include <functional>

#include "mfc/CString.h"
#include "qzservice/Status.h"

class CTapeDrive {
public:
    // Receives the bytes of a read in order; a failure stops the read with it.
    using Sink = std::function<CStatus(const BYTE* data, std::size_t count)>;

    virtual ~CTapeDrive() = default;

    // The image's name, shown to the user.
    virtual CString GetName() const = 0;
    // The medium attribute type: 1 for a SIMH image, 2 for a plain image.
    virtual DWORD GetMediumType() const = 0;

    // The length of the first data record (SIMH) or the configured block size
    // (plain). Also resets the addressing to P = that size when it is a multiple of
    // 512, else to variable-block mode.
    virtual CStatus ProbeBlockSize(DWORD& bytes) = 0;
    // The longest record the image holds.
    virtual DWORD GetMaximumBlockSize() const = 0;

    virtual void SetPhysicalBlockSize(DWORD bytes) = 0;
    virtual DWORD GetPhysicalBlockSize() const = 0;
    // Rounds a position (or a count of positions) to a whole number of blocks.
    virtual ULONGLONG AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const = 0;
    // The unit of a position in bytes: 512 with P set, else the block size.
    virtual DWORD GetLogicalBlockSize() const = 0;

    // Reads count bytes from the position on and hands them to the sink in pieces.
    // With P set the read may start inside a block (at its 512-byte unit) and ends
    // after exactly count bytes. In variable-block mode whole records are read; a
    // record shorter than what is still wanted ends the read early, a longer one
    // fails with 0xC0001798, and a tape mark after some data ends it too. delivered
    // tells how many bytes reached the sink.
    virtual CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) = 0;
    // Looks at the record at the position: atMark tells whether it is a tape mark.
    virtual CStatus ReadMark(ULONGLONG position, bool& atMark) = 0;
    // Moves forward from the position over the given number of tape marks; reached
    // is the position just past the last mark passed (the end when the tape ran out,
    // which fails with 0xC00007E2).
    virtual CStatus SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached) = 0;
    // The position just past the first tape mark that follows the last data record.
    virtual CStatus FindLastWrittenBlock(ULONGLONG& endBlock) = 0;
};
