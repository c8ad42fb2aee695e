// The MXF reading layer on a file held in memory (mxflib::MemoryFile), with the
// dictionary Brellin embeds: the partition pack at the start, the header metadata after
// it (KLV fill, the primer, local sets, references), the footer partition found from
// the end, the KLV items one after another; then Brellin's naming of the file (the
// header partition as a document through the naming transform).
//
// Checked: every position and length the readers answer lies within the file; header
// metadata that reads is the length its pack gives, its top-level sets are among its
// sets and each resolved reference leads to the set of its InstanceUID; the footer
// found is a footer partition pack's key; the KLV walk moves forward; a name the naming
// gives can name a file inside the restore folder, and the size it gives is within the
// file.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "MXFNaming.h"
#include "mxflib/MXFFile.h"

namespace {

std::unique_ptr<qzxslt::CStylesheet> g_transform;

// The references below an object (its properties and their items), each resolved one
// leading to the set it names.
void CheckReferences(const mxflib::MDObject& object, int depth)
{
    QZ_FUZZ_CHECK(depth < 8);
    for (const mxflib::MDObjectPtr& child : object.Children()) {
        if (const mxflib::MDObjectPtr link = child->GetLink()) {
            QZ_FUZZ_CHECK(child->GetRefType() != mxflib::ClassRefNone);
            QZ_FUZZ_CHECK(link->GetInstanceUID() && *link->GetInstanceUID() == child->RefTarget());
        }
        CheckReferences(*child, depth + 1);
    }
}

void CheckPartition(mxflib::MemoryFile& file)
{
    const std::uint64_t size = file.Size();
    file.Seek(0);
    const mxflib::PartitionPtr partition = file.ReadPartition();
    if (!partition)
        return;
    QZ_FUZZ_CHECK(file.Tell() <= size);
    QZ_FUZZ_CHECK(partition->Object());
    const std::uint64_t read = partition->ReadMetadata();
    if (read == 0)
        return;
    QZ_FUZZ_CHECK(read == partition->Pack().headerByteCount && read <= size);
    const mxflib::HeaderMetadata& metadata = partition->Metadata();
    for (const mxflib::MDObjectPtr& top : metadata.topLevel)
        QZ_FUZZ_CHECK(std::find(metadata.objects.begin(), metadata.objects.end(), top) != metadata.objects.end());
    for (const mxflib::MDObjectPtr& object : metadata.objects)
        CheckReferences(*object, 0);
}

void CheckFooterAndItems(mxflib::MemoryFile& file)
{
    const std::uint64_t size = file.Size();
    const auto dictionary = file.GetDictionary();
    const std::uint64_t footer = file.FindFooterPartition(size + 1);
    if (footer != 0) {
        QZ_FUZZ_CHECK(footer + 16 <= size);
        std::uint8_t key[16];
        file.Seek(footer);
        QZ_FUZZ_CHECK(file.Read(key, sizeof key) == sizeof key);
        QZ_FUZZ_CHECK(mxflib::IsFooterKey(*dictionary, mxflib::UL(key)));
    }
    file.Seek(0);
    for (std::uint64_t at = 0;;) {
        const mxflib::MDObjectPtr object = file.ReadObject();
        if (!object) {
            QZ_FUZZ_CHECK(file.Tell() == at);
            break;
        }
        QZ_FUZZ_CHECK(file.Tell() > at && file.Tell() <= size);
        at = file.Tell();
    }
}

void CheckNaming(mxflib::MemoryFile& file)
{
    MXFFileName name;
    std::string fallback;
    const CStatus status = NameMXFFile(file, CVolumeID(), 0, 512, g_transform.get(), true, name, fallback);
    if (status.IsFailure())
        return;
    QZ_FUZZ_CHECK(name.size <= file.Size());
    const CString& text = name.name;
    QZ_FUZZ_CHECK(text.Left(2) == u"0/");
    const std::string rest = mfc::WideToBytes(text.Mid(2).str());
    QZ_FUZZ_CHECK(rest == "00000000.dat" || IsAcceptableFileName(rest));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QZ_FUZZ_CHECK(LoadMXFDictionary(nullptr).IsSuccess());
    QZ_FUZZ_CHECK(LoadMXFTransform(nullptr, g_transform).IsSuccess());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    mxflib::MemoryFile file(data, size);
    CheckPartition(file);
    CheckFooterAndItems(file);
    CheckNaming(file);
    return 0;
}
