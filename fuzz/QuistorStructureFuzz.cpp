// Quistor's structure reader on its own: one AXF structure (a binary structure
// container, standard or pre-standard, its payload copied or inflated, its XML through
// the document handler and the element handler its label calls for) read from records
// in memory, as the service's XML read takes them from tape; and the tape's first 80
// bytes as a VOL1 label.
//
// Input: a byte of flags (0x01 the pre-standard container, 0x06 the structure's block:
// 0, 1, 2 or 7, which decides whether a pre-standard one is framed), a byte for the
// record size (512 times 1 + its low six bits), then the structure's bytes, cut into
// records of that size.
//
// Checked: a structure that reads has one of the labels an AXF tape holds (the bare
// XML of a pre-standard medium identifier counts as one) and its frame and payload lie
// within the bytes given; the records consumed are at most those given; the same
// handler reading the same bytes again (as a walk reuses its handler for each
// structure) answers the same and collects the same values; a VOL1 label's
// implementation field is what the label's bytes hold.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ANSIHeader.h"
#include "AXFParser.h"
#include "FuzzSupport.h"
#include "mfc/CodePage.h"

namespace {

DWORD CodeOf(const CStatus& status)
{
    return status.IsFailure() && status.GetError() ? status.GetError()->code : 0;
}

std::string Utf8(const CString& text)
{
    return mfc::WideToBytes(text.str());
}

// What one read collected, to compare two reads with.
std::string Collected(const CAXFDocumentHandler& document)
{
    std::string out = Utf8(document.GetLabel()) + "|" + std::to_string(document.GetBlocksRead());
    if (const CAXFMediumIdentifierHandler* id = document.IdentifierHandler)
        out += "|id " + Utf8(id->UUID) + " " + Utf8(id->MediumLabel) + " " + std::to_string(id->BlockSize) + " " +
               std::to_string(id->PreparedTime) + " " + Utf8(id->MediumPreparer.EntityName) + " " +
               Utf8(id->MediumOwner.EntityName);
    if (const CAXFObjectHandler* object = document.ObjectHandler) {
        out += "|object " + Utf8(object->UUID) + " " + Utf8(object->ObjectName) + " " +
               std::to_string(object->ChunkSize) + " " + std::to_string(object->CreationTime);
        for (const CAXFFileHandler& file : object->FileTree.Files)
            out += "|file " + Utf8(file.Name) + " " + std::to_string(file.Index) + " " + std::to_string(file.Size) +
                   " " + std::to_string(file.Position) + " " + std::to_string(file.LastModifiedTime);
    }
    if (const CAXFObjectFragmentHandler* fragment = document.FragmentHandler)
        out += "|fragment " + std::to_string(fragment->FragmentNumber) + " " + Utf8(fragment->FilePath) + " " +
               std::to_string(fragment->SpannedFileOffset) + " " + Utf8(fragment->NextMediumUUID);
    return out;
}

std::unique_ptr<CAXFContainer> MakeContainer(bool preStandard)
{
    if (preStandard)
        return std::make_unique<CPreAXFContainer>();
    return std::make_unique<CISO12034BinaryStructureContainer>();
}

void CheckLabel(const std::vector<std::uint8_t>& bytes)
{
    CANSIHeader label;
    std::copy_n(bytes.begin(), std::min(bytes.size(), CANSIHeader::kSize), label.m_label);
    QZ_FUZZ_CHECK(label.IsVolumeLabel() == (std::memcmp(label.m_label, "VOL1", 4) == 0));
    // The implementation that a label announces stands in its field, and nothing else does.
    const char* field = reinterpret_cast<const char*>(label.m_label + 24);
    const std::string text(field, strnlen(field, 13));
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    const std::string trimmed =
        first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(" \t\n\v\f\r") - first + 1);
    QZ_FUZZ_CHECK(label.IsImplementation(trimmed.c_str()));
    QZ_FUZZ_CHECK(!label.IsImplementation((trimmed + "X").c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qzfuzz::Input in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool preStandard = flags & 0x01;
    static const ULONGLONG kBlocks[] = {0, 1, 2, 7};
    const ULONGLONG block = kBlocks[(flags >> 1) & 3];
    const std::size_t recordSize = 512 * (1 + (in.Byte() & 0x3F));
    const std::vector<std::uint8_t> bytes = in.Rest();
    CheckLabel(bytes);

    std::vector<std::vector<BYTE>> records;
    for (std::size_t at = 0; at < bytes.size(); at += recordSize)
        records.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + recordSize));

    CAXFDocumentHandler document(MakeContainer(preStandard));
    const CStatus first = axf::ReadStructure(document, records, block);
    QZ_FUZZ_CHECK(document.GetBlocksRead() <= records.size());
    if (first.IsSuccess()) {
        QZ_FUZZ_CHECK(axf::IsKnownLabel(document.GetLabel()));
        const CAXFContainer& container = *document.Container;
        if (container.GetBlockSize() != 0) {
            // A framed structure: its header, payload and footer were all read.
            // Both containers are of the standard's class (the pre-standard one
            // keeps no extension).
            const auto& framed = static_cast<const CISO12034BinaryStructureContainer&>(container);
            QZ_FUZZ_CHECK(container.GetPayloadLength() <= bytes.size());
            QZ_FUZZ_CHECK(framed.GetExtension().size() + container.GetPayloadLength() <= bytes.size());
        }
    }
    const std::string collected = Collected(document);

    // The handler again, as a walk uses it for its next structure.
    const CStatus second = axf::ReadStructure(document, records, block);
    QZ_FUZZ_CHECK(CodeOf(first) == CodeOf(second));
    QZ_FUZZ_CHECK(Collected(document) == collected);
    return 0;
}
