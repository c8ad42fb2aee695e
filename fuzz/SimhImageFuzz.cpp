// The SIMH image indexer and the drive over its index. The fuzzer's bytes are the
// image. The index must hold the records that a plain reading of the layout finds (its
// runs, gaps and end kept apart from that reading), and the drive must read each
// record, mark and block of them exactly, in both addressing modes.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TapeModel.h"
#include "qztape/ImageTapeDrive.h"
#include "qzservice/Status.h"
#include "qztape/TapeImage.h"
#include "qztape/TapeImageIndexing.h"

namespace {

std::uint32_t WordAt(const std::vector<std::uint8_t>& image, std::uint64_t at)
{
    return static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8 |
           static_cast<std::uint32_t>(image[at + 2]) << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
}

TapeRecordKind KindOf(qzfuzz::ModelRecord::Kind kind)
{
    switch (kind) {
    case qzfuzz::ModelRecord::Data:
        return TapeRecordKind::Data;
    case qzfuzz::ModelRecord::Mark:
        return TapeRecordKind::Mark;
    case qzfuzz::ModelRecord::Damage:
        return TapeRecordKind::Damage;
    case qzfuzz::ModelRecord::Bad:
        break;
    }
    return TapeRecordKind::Bad;
}

// The layout read one word at a time: each record framed by its length before and
// after, odd lengths padded, 0 a mark, 0xFFFFFFFF the end, 0xFFFFFFFE a 4-byte gap,
// 0xFFFEFFFF a 2-byte gap, the high bit a bad record. The framing ends where it stops
// making sense, and the image is damaged there.
qzfuzz::TapeModel Read(const std::vector<std::uint8_t>& image, TapeEnd& end, std::uint64_t& endOffset)
{
    qzfuzz::TapeModel model;
    const std::uint64_t size = image.size();
    std::uint64_t at = 0;
    for (;;) {
        if (at == size) {
            end = TapeEnd::EndOfFile;
            break;
        }
        if (size - at < 4) {
            end = TapeEnd::RecordPastEnd;
            break;
        }
        const std::uint32_t word = WordAt(image, at);
        if (word == 0xFFFFFFFFu) {
            end = TapeEnd::EndOfMedium;
            break;
        }
        if (word == 0) {
            model.records.push_back({qzfuzz::ModelRecord::Mark, at, 0});
            at += 4;
            continue;
        }
        if (word == 0xFFFFFFFEu || word == 0xFFFEFFFFu) {
            at += word == 0xFFFFFFFEu ? 4 : 2;
            continue;
        }
        const std::uint32_t length = word & 0x7FFFFFFFu;
        const std::uint64_t padded = length + (length & 1u);
        if (size - at < padded + 8) {
            end = TapeEnd::RecordPastEnd;
            break;
        }
        if (WordAt(image, at + 4 + padded) != word) {
            end = TapeEnd::LengthMismatch;
            break;
        }
        const auto kind = (word & 0x80000000u) ? qzfuzz::ModelRecord::Bad : qzfuzz::ModelRecord::Data;
        model.records.push_back({kind, at + 4, length});
        at += padded + 8;
    }
    endOffset = at;
    model.Finish(at, end != TapeEnd::EndOfFile && end != TapeEnd::EndOfMedium);
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> image(data, data + size);
    const std::string path = qzfuzz::ScratchFolder() + "/image.tap";
    qzfuzz::WriteFile(path, data, size);

    TapeEnd end = TapeEnd::EndOfFile;
    std::uint64_t endOffset = 0;
    const qzfuzz::TapeModel model = Read(image, end, endOffset);

    CStatus status;
    std::shared_ptr<CTapeDrive> opened = OpenTapeImage(path, TapeImageKind::Simh, 0, status);
    // An image that begins with a compression's magic number is refused as compressed,
    // whatever follows; that refusal is all there is to check.
    if (!opened && status.GetInternalErrorCode() == qz::kCodeCompressedImage)
        return 0;
    QZ_FUZZ_CHECK(opened && status.IsSuccess());
    auto& drive = static_cast<CImageTapeDrive&>(*opened);
    const CTapeRecordIndex& index = drive.GetIndex();

    QZ_FUZZ_CHECK(index.GetEnd() == end);
    QZ_FUZZ_CHECK(index.GetEndOffset() == endOffset);
    QZ_FUZZ_CHECK(index.GetRecordCount() == model.records.size());
    std::size_t hint = 0;
    for (std::size_t i = 0; i < model.records.size(); ++i) {
        TapeRecord record;
        QZ_FUZZ_CHECK(index.GetRecord(i, record, hint));
        const qzfuzz::ModelRecord& want = model.records[i];
        QZ_FUZZ_CHECK(record.kind == KindOf(want.kind));
        QZ_FUZZ_CHECK(record.offset == want.offset && record.length == want.length);
    }
    TapeRecord past;
    QZ_FUZZ_CHECK(!index.GetRecord(model.records.size(), past));

    qzfuzz::DriveCheck(drive, image, model).Run(512, static_cast<std::uint32_t>(size * 2654435761u));
    return 0;
}
