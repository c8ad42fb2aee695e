// A tape drive over a tape image: the records of the image's index, read from the
// file with few large reads.
//
// Choices within the drive contract: in variable-block mode a read takes one record
// (a record shorter than the count is what the tape holds there and ends the read);
// with a physical block size a record shorter than the block is data too when it holds
// whole 512-byte units, and the positions go on after its bytes (CTapePositions); a bad
// record fails every read and ReadMark that reaches it with the medium-error code; the
// place where a damaged image breaks off fails every read, ReadMark and SpaceMarks that
// reaches it or lies past it with qz::kCodeImageDamaged, naming the image, the byte
// offset and what is wrong; SpaceMarks over 0 marks stays where it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "qzservice/TapeDrive.h"
#include "qztape/ImageFile.h"
#include "qztape/TapeRecordIndex.h"

// Where the record index of a drive came from.
enum class IndexSource { Built, BuiltAndStored, Stored };

class CImageTapeDrive : public CTapeDrive {
public:
    // The most bytes one read of the image takes; a longer transfer is split.
    static constexpr std::size_t kMaxReadSpan = std::size_t{4} << 20;
    // A short span is served from a window of the image read ahead of it, this long:
    // the small reads of a walk (one header after another) then cost one pread per
    // window instead of one each.
    static constexpr std::size_t kReadAhead = std::size_t{1} << 20;
    static constexpr std::size_t kShortSpan = kReadAhead / 4;

    // blockSize: what ProbeBlockSize answers (plain images); 0 to answer the length
    // of the first record (SIMH images). The addressing starts as after a probe.
    // path: the image as the user named it, for messages.
    CImageTapeDrive(CString name, CString path, DWORD mediumType, std::unique_ptr<CImageFile> file,
                    CTapeRecordIndex index, DWORD blockSize);

    CString GetName() const override { return m_name; }
    DWORD GetMediumType() const override { return m_mediumType; }

    CStatus ProbeBlockSize(DWORD& bytes) override;
    DWORD GetMaximumBlockSize() const override { return m_index.GetMaximumDataLength(); }

    // A size that is not a multiple of 512 selects variable-block mode.
    void SetPhysicalBlockSize(DWORD bytes) override;
    DWORD GetPhysicalBlockSize() const override { return LoadMode().physical; }
    ULONGLONG AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const override;
    DWORD GetLogicalBlockSize() const override;

    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override;
    CStatus ReadMark(ULONGLONG position, bool& atMark) override;
    CStatus SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached) override;
    CStatus FindLastWrittenBlock(ULONGLONG& endBlock) override;

    const CTapeRecordIndex& GetIndex() const { return m_index; }
    // What a read that reaches the place where a damaged image breaks off answers;
    // success for an image that is whole.
    CStatus GetDamage() const;
    IndexSource GetIndexSource() const { return m_indexSource; }
    void SetIndexSource(IndexSource source) { m_indexSource = source; }
    // The reads of the image file made so far.
    ULONGLONG GetReadCalls() const { return m_file->GetReadCalls(); }

private:
    // The physical block size and the probed block size, read and written together
    // since other threads ask for them while a read runs.
    struct Mode {
        DWORD physical;
        DWORD blockSize;
    };
    Mode LoadMode() const;
    void StoreMode(Mode mode);
    // Positions per record: P / 512 with P set, else 1.
    static ULONGLONG Units(const Mode& mode) { return mode.physical ? mode.physical / 512 : 1; }
    // Where the records lie in the positions of the mode, made when a mode first needs it.
    std::shared_ptr<const CTapePositions> Positions(const Mode& mode);

    // The failure of a read that reaches a record which holds no data.
    CStatus NotData(const TapeRecord& record) const;
    // The place where a damaged image breaks off; false when the image is whole.
    bool FindDamage(TapeRecord& damage) const;
    // The failure of a read past the last record: the damage of a damaged image, for
    // nothing can be read past it, else the end of the data.
    CStatus PastTheEnd() const;

    class CTransfer;
    CStatus ReadBlocks(const Mode& mode, const CTapePositions& positions, ULONGLONG position, ULONGLONG count,
                       CTransfer& transfer);
    CStatus ReadRecord(ULONGLONG record, ULONGLONG count, CTransfer& transfer);

    CString m_name;
    CString m_path;
    DWORD m_mediumType;
    std::unique_ptr<CImageFile> m_file;
    CTapeRecordIndex m_index;
    DWORD m_configuredBlockSize;
    IndexSource m_indexSource = IndexSource::Built;
    std::atomic<ULONGLONG> m_mode{0};
    std::mutex m_positionsLock;
    std::shared_ptr<const CTapePositions> m_positions;
    std::vector<BYTE> m_buffer;  // the span of one read; reused, the drive runs one read at a time
    // The window read ahead: image bytes from m_windowStart on. A read that fails lets
    // it go, so that what follows comes from the image again.
    std::vector<BYTE> m_window;
    ULONGLONG m_windowStart = 0;
    std::size_t m_windowLength = 0;
};
