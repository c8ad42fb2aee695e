/*
 * Opens a tape image as a drive and prints what its record index holds: a line naming the layout,
 * the runs of equal records with the gaps around them, and where the recorded data ends. Runs and
 * gaps are two separate lists, merged by record number while printing. No record is read here; the
 * listing comes from the index.
 */
#include "ListImage.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "mfc/CodePage.h"
#include "qztape/ImageTapeDrive.h"

namespace {

std::string Plural(ULONGLONG count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string DescribeRecords(const TapeRecordRun& run)
{
    std::string what;
    switch (run.kind) {
    case TapeRecordKind::Data:
        what = std::to_string(run.length) + " bytes";
        break;
    case TapeRecordKind::Bad:
        what = "bad record, " + std::to_string(run.length) + " bytes";
        break;
    case TapeRecordKind::Mark:
        what = run.implied ? "tape mark (implied)" : "tape mark";
        break;
    case TapeRecordKind::Damage:
        what = "damaged image at byte " + std::to_string(run.offset) + ": nothing past it is read";
        break;
    }
    if (run.count == 1)
        return "record " + std::to_string(run.first) + ": " + what;
    // A run of 3 data records of 512 bytes starting at record 4 prints as "records 4-6: 3 x 512
    // bytes".
    return "records " + std::to_string(run.first) + "-" + std::to_string(run.first + run.count - 1) + ": " +
           std::to_string(run.count) + " x " + what;
}

void PrintGap(const TapeGap& gap)
{
    std::string what;
    if (gap.eraseGaps > 0)
        what = Plural(gap.eraseGaps, "erase gap", "erase gaps");
    if (gap.halfGaps > 0)
        what += (what.empty() ? "" : ", ") + Plural(gap.halfGaps, "half gap", "half gaps");
    std::printf("gap before record %" PRIu64 ": %s at byte %" PRIu64 "\n", gap.beforeRecord, what.c_str(), gap.offset);
}

const char* DescribeOpenFailure(const CStatus& status)
{
    // Null means there is no fixed wording, and the caller falls back on the status text.
    switch (status.GetOSStatus()) {
    case ERROR_FILE_NOT_FOUND:
        return "no such file";
    case ERROR_ACCESS_DENIED:
        return "permission denied";
    case ERROR_INVALID_PARAMETER:
        return "invalid block size";
    default:
        return nullptr;
    }
}

}  // namespace

bool ListImage(const ListOptions& options)
{
    CStatus status;
    const std::shared_ptr<CTapeDrive> drive = OpenTapeImage(options.image, options.kind, options.blockSize, status);
    // Casting a null pointer gives null, so the one test below covers both a failed open and a
    // drive of another class. `drive` owns the object and must outlive `image`.
    const auto* image = dynamic_cast<const CImageTapeDrive*>(drive.get());
    if (!image) {
        const char* why = DescribeOpenFailure(status);
        const std::string text = why ? why : mfc::WideToBytes(status.GetText().str());
        std::fprintf(stderr, "qztape: cannot open %s: %s\n", options.image.c_str(), text.c_str());
        return false;
    }

    const CTapeRecordIndex& index = image->GetIndex();
    if (image->GetMediumType() == kMediumTypeSimh)
        std::printf("%s: SIMH image\n", options.image.c_str());
    else
        std::printf("%s: plain image in blocks of %u bytes\n", options.image.c_str(), options.blockSize);

    const std::vector<TapeGap>& gaps = index.GetGaps();
    std::size_t nextGap = 0;
    for (const TapeRecordRun& run : index.GetRuns()) {
        // Prints the gaps that lie at or before the run's first record. nextGap only moves
        // forward, so the gaps must come in ascending order of beforeRecord.
        for (; nextGap < gaps.size() && gaps[nextGap].beforeRecord <= run.first; ++nextGap)
            PrintGap(gaps[nextGap]);
        std::printf("%s\n", DescribeRecords(run).c_str());
    }
    // Gaps past the start of the last run have no later run to print them.
    for (; nextGap < gaps.size(); ++nextGap)
        PrintGap(gaps[nextGap]);

    std::printf("end: position %" PRIu64 ", recorded data ends at byte %" PRIu64 " (%s)\n", index.GetRecordCount(),
                index.GetEndOffset(), DescribeTapeEnd(index.GetEnd()));
    return true;
}
