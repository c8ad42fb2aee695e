// The plain image reader: a file of fixed-size blocks read as a tape (the last block
// short when the size is not a multiple, one tape mark implied at the end). The drive
// must read each block and the mark exactly, in both addressing modes.
//
// Input: a byte that picks the block size (a common one, or one from the next two
// bytes), then the image.

#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TapeModel.h"
#include "qzservice/Status.h"
#include "qztape/TapeImage.h"

namespace {

DWORD BlockSize(qzfuzz::Input& in)
{
    static const DWORD kCommon[] = {512, 1024, 2048, 4096, 8192, 10240, 16384, 32768,
                                    65536, 1, 2, 3, 511, 513, 1000, 20};
    const std::uint8_t pick = in.Byte();
    if (pick < sizeof kCommon / sizeof kCommon[0])
        return kCommon[pick];
    const std::uint32_t low = in.Byte();
    return 1 + (low | static_cast<std::uint32_t>(in.Byte()) << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qzfuzz::Input in(data, size);
    const DWORD blockSize = BlockSize(in);
    const std::vector<std::uint8_t> image = in.Rest();
    const std::string path = qzfuzz::ScratchFolder() + "/image.img";
    qzfuzz::WriteFile(path, image.data(), image.size());

    qzfuzz::TapeModel model;
    for (std::uint64_t at = 0; at < image.size(); at += blockSize) {
        const std::uint64_t length = std::min<std::uint64_t>(blockSize, image.size() - at);
        model.records.push_back({qzfuzz::ModelRecord::Data, at, static_cast<std::uint32_t>(length)});
    }
    model.Finish(image.size());

    CStatus status;
    std::shared_ptr<CTapeDrive> drive = OpenTapeImage(path, TapeImageKind::Plain, blockSize, status);
    // An image that begins with a compression's magic number is refused as compressed,
    // whatever follows; that refusal is all there is to check.
    if (!drive && status.GetInternalErrorCode() == qz::kCodeCompressedImage)
        return 0;
    QZ_FUZZ_CHECK(drive && status.IsSuccess());
    DWORD probed = 0;
    QZ_FUZZ_CHECK(drive->ProbeBlockSize(probed).IsSuccess() && probed == blockSize);
    qzfuzz::DriveCheck(*drive, image, model).Run(512, static_cast<std::uint32_t>(size * 2654435761u));
    return 0;
}
