// A plug-in's whole walk through the service, in this process, as the qzservice
// program runs it: a tape image made from the fuzzer's bytes is mounted and
// recognised, catalogued, then mounted again as a known volume and every catalogued
// file is restored and read in parts. A walk target compiles its plug-in in, calls
// StartServiceWalk with the plug-in's registration once and RunServiceWalk for each
// input.
//
// Input: a byte for the block size (512 times 1 + its low five bits), a byte of flags,
// then the tape's bytes; "QZTM" between them puts a tape mark there. The bytes are
// written in records of the block size with a tape mark after each tape file and one
// more at the end, as a drive writes an archive. "QZVOL" ends the first volume: the
// bytes after it are a second tape, catalogued with the first and named as its next
// volume ("NextVolume"), and mounted with it for the restores.
//
// Flags: 0x01 a plain image rather than SIMH (the marks left out), 0x02 the last
// record of a tape file padded to the block size, 0x04 no closing tape mark, 0x08 a
// configuration that has Brellin size MXF files by their footers ("Scan File Sizes").
//
// What a restore reports must hold: a file restored whole has the size the catalogue
// gives it and the bytes a part read of the whole file gives; a restore that fails
// leaves no file behind; a file that goes on on another tape is not restored (a whole
// earlier version of its name may be); every part read gives the bytes of the whole
// at its offset.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "CatArchive.h"
#include "FuzzSupport.h"
#include "ServiceHost.h"
#include "mfc/CodePage.h"
#include "qztape/SimhImageWriter.h"

namespace qzfuzz {

namespace walk {

namespace fs = std::filesystem;

inline constexpr std::size_t kMostFilesChecked = 16;
inline constexpr std::string_view kMark = "QZTM";
inline constexpr std::string_view kVolume = "QZVOL";

struct Layout {
    DWORD blockSize = 512;
    bool plain = false;
    bool pad = false;
    bool closingMark = true;
    bool scanFileSizes = false;
};

// The parts of bytes between the separators, at most `most` (the last keeps the rest).
inline std::vector<std::string> Split(const std::string& all, std::string_view separator,
                                      std::size_t most = std::string::npos)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; parts.size() + 1 < most && (at = all.find(separator, from)) != std::string::npos;
         from = at + separator.size())
        parts.push_back(all.substr(from, at - from));
    parts.push_back(all.substr(from));
    return parts;
}

inline std::vector<std::string> Split(const std::vector<std::uint8_t>& bytes, std::string_view separator,
                                      std::size_t most)
{
    return Split(std::string(bytes.begin(), bytes.end()), separator, most);
}

inline std::string Utf8Of(const CString& text)
{
    return mfc::WideToBytes(text.str());
}

inline void WriteImage(const std::string& path, const Layout& layout, const std::vector<std::string>& files)
{
    if (layout.plain) {
        std::string all;
        for (const std::string& file : files)
            all += file;
        WriteFile(path, all.data(), all.size());
        return;
    }
    CSimhImageWriter writer;
    QZ_FUZZ_CHECK(writer.Create(path));
    for (const std::string& file : files) {
        for (std::size_t at = 0; at < file.size(); at += layout.blockSize) {
            std::string record = file.substr(at, layout.blockSize);
            if (layout.pad)
                record.resize(layout.blockSize, '\0');
            QZ_FUZZ_CHECK(writer.WriteRecord(record.data(), record.size()));
        }
        QZ_FUZZ_CHECK(writer.WriteTapeMark());
    }
    if (layout.closingMark)
        QZ_FUZZ_CHECK(writer.WriteTapeMark());
    QZ_FUZZ_CHECK(writer.Close());
}

// A host as the program starts one: the plug-in is compiled into this program and
// registered once, so the plug-in folder is empty.
class Host {
public:
    Host(const std::string& root, const Layout& layout)
    {
        qzhost::HostOptions options;
        options.pluginFolder = root + "/plugins";
        options.catalogueFolder = root + "/catalogues";
        options.imageKind = layout.plain ? qzhost::ImageKind::Plain : qzhost::ImageKind::Simh;
        options.plainBlockSize = layout.blockSize;
        if (layout.scanFileSizes) {
            options.configFile = root + "/qzservice.ini";
            const std::string text = "[BRELLIN]\nScan File Sizes=1\n";
            WriteFile(options.configFile, text.data(), text.size());
        }
        QZ_FUZZ_CHECK(m_host.Start(options).IsSuccess());
    }
    qzhost::ServiceHost& operator*() { return m_host; }
    qzhost::ServiceHost* operator->() { return &m_host; }

private:
    qzhost::Output m_output{qzhost::Output::Quiet};
    qzhost::ServiceHost m_host{m_output};
};

struct CataloguedFile {
    std::string name;  // as the listing shows it
    ULONGLONG size = 0;
    DWORD version = 0;
    bool continues = false;  // goes on on another tape
};

// The files of the catalogue: first parts, the latest version of each name, as the
// restore takes them.
inline std::vector<CataloguedFile> Files(CFileListInternal& list)
{
    std::vector<CataloguedFile> files;
    try {
        for (auto it = list.begin(1); it != list.end(1); ++it) {
            CFileListPointer pointer = it.Pointer();
            const CCatalogueItem& item = CCatalogueItem::FromFile(*pointer.Get());
            if (item.GetObjectType(false) != CCatArchive::kType)
                continue;
            const auto& archive = static_cast<const CCatArchive&>(item);
            if (archive.GetPartNumber() != 0)
                continue;
            const std::string name = mfc::WideToBytes(archive.GetItemName().Mid(2).str());
            const CataloguedFile file{name, archive.GetPartBytes(), archive.GetVersion(),
                                      archive.ContinuesElsewhere()};
            if (files.empty() || files.back().name != name)
                files.push_back(file);
            else if (file.version >= files.back().version)
                files.back() = file;
        }
    } catch (DWORD) {
        // A catalogue that cannot be read has no more files to check.
    }
    return files;
}

inline std::vector<std::uint8_t> ReadPart(qzhost::ServiceHost& host, qzhost::MountedTape& tape,
                                          const std::string& name, ULONGLONG offset, ULONGLONG length,
                                          CStatus& status)
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&buffer, &size);
    QZ_FUZZ_CHECK(out);
    status = host.ReadPart(tape, name, offset, length, out);
    std::fclose(out);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// The regular files under a folder.
inline std::vector<std::string> RegularFiles(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            found.push_back(it->path().string());
    return found;
}

// Whether another catalogued name lies under this one, so that restoring it restores
// that one too.
inline bool HasFilesUnder(const std::vector<CataloguedFile>& files, const std::string& name)
{
    return std::any_of(files.begin(), files.end(),
                       [&](const CataloguedFile& f) { return f.name.rfind(name + "/", 0) == 0; });
}

inline void CheckFile(qzhost::ServiceHost& host, qzhost::MountedTape& tape, const std::vector<CataloguedFile>& files,
                      const CataloguedFile& file, std::uint32_t seed)
{
    CStatus whole;
    const std::vector<std::uint8_t> bytes = ReadPart(host, tape, file.name, 0, file.size, whole);
    if (whole.IsSuccess())
        QZ_FUZZ_CHECK(bytes.size() == file.size);

    // A part, anywhere in the file (or past its end).
    const ULONGLONG offset = file.size ? seed % (file.size + 1) : 0;
    const ULONGLONG length = 1 + (seed >> 8) % 4096;
    CStatus partStatus;
    const std::vector<std::uint8_t> part = ReadPart(host, tape, file.name, offset, length, partStatus);
    if (partStatus.IsSuccess() && whole.IsSuccess()) {
        const std::size_t from = static_cast<std::size_t>(std::min<ULONGLONG>(offset, bytes.size()));
        const std::size_t to = static_cast<std::size_t>(std::min<ULONGLONG>(offset + length, bytes.size()));
        QZ_FUZZ_CHECK(std::equal(part.begin(), part.end(), bytes.begin() + from, bytes.begin() + to));
    }

    const std::string out = FreshFolder("walk/restored");
    qzhost::RestoreSummary summary;
    const CStatus restored = host.Restore(tape, {file.name}, out, summary);
    if (HasFilesUnder(files, file.name))
        return;
    const std::vector<std::string> left = RegularFiles(out);
    // A file that goes on on another tape is not restored; a whole earlier version of
    // its name may be.
    if (file.continues) {
        QZ_FUZZ_CHECK(restored.IsFailure());
        QZ_FUZZ_CHECK(left.size() <= 1);
        return;
    }
    if (restored.IsFailure()) {
        QZ_FUZZ_CHECK(left.empty());
        return;
    }
    QZ_FUZZ_CHECK(left.size() == 1);
    const std::vector<std::uint8_t> written = ReadFile(left.front());
    QZ_FUZZ_CHECK(written.size() == file.size);
    // A file that restores whole reads whole in parts too, with the same bytes.
    QZ_FUZZ_CHECK(whole.IsSuccess());
    QZ_FUZZ_CHECK(written == bytes);
}

}  // namespace walk

// Registers the plug-in compiled into the program, once.
inline void StartServiceWalk(DWORD (*registerFactory)())
{
    QZ_FUZZ_CHECK(registerFactory() == 0);
    UseUtc();
}

// One input, from the tape images to the last part read.
inline void RunServiceWalk(const std::uint8_t* data, std::size_t size)
{
    using namespace walk;
    Input in(data, size);
    Layout layout;
    layout.blockSize = 512 * (1 + (in.Byte() & 0x1F));
    const std::uint8_t flags = in.Byte();
    layout.plain = flags & 0x01;
    layout.pad = flags & 0x02;
    layout.closingMark = !(flags & 0x04);
    layout.scanFileSizes = flags & 0x08;
    const std::vector<std::string> volumes = Split(in.Rest(), kVolume, 2);

    const std::string root = FreshFolder("walk");
    FreshFolder("walk/plugins");
    std::vector<std::string> images;
    for (std::size_t v = 0; v < volumes.size(); ++v) {
        images.push_back(root + "/tape" + std::to_string(v + 1) + (layout.plain ? ".img" : ".tap"));
        WriteImage(images.back(), layout, Split(volumes[v], kMark));
    }

    // qzservice catalogue TAPE...
    std::vector<std::string> ids;
    {
        Host host(root, layout);
        std::vector<qzhost::MountedTape*> tapes;
        // One tape after the other, as the command does: each claims its catalogue
        // before the next one is recognised.
        for (const std::string& image : images) {
            CStatus status;
            qzhost::MountedTape* tape = host->Mount(image, status);
            if (!tape || !tape->fileSystem)
                continue;
            tapes.push_back(tape);
            qzhost::CatalogueSummary summary;
            // A walk that stops keeps what it entered: the files before the damage can
            // be restored.
            host->Catalogue(*tape, summary).NotPropagated();
            ids.push_back(Utf8Of(tape->volume->GetIDAsString()));
        }
        if (tapes.empty() || tapes.front()->image != images.front())
            return;
    }
    // qzservice property TAPE1 NextVolume ID2
    if (ids.size() == 2) {
        Host host(root, layout);
        CStatus status;
        qzhost::MountedTape* tape = host->MountKnown(images.front(), status);
        if (tape && status.IsSuccess())
            host->SetProperty(*tape, u"NextVolume", CString(mfc::BytesToWide(ids[1]))).NotPropagated();
    }
    // qzservice restore TAPE1 NAME --to DIR --mount TAPE2, qzservice read TAPE1 NAME --offset N --length M
    Host host(root, layout);
    CStatus status;
    qzhost::MountedTape* tape = host->MountKnown(images.front(), status);
    if (!tape || status.IsFailure())
        return;
    if (images.size() == 2)
        host->MountKnown(images[1], status);
    const std::vector<CataloguedFile> files = Files(tape->volume->GetCatalogue());
    std::uint32_t seed = static_cast<std::uint32_t>(size) * 2654435761u;
    for (std::size_t i = 0; i < files.size() && i < kMostFilesChecked; ++i) {
        CheckFile(*host, *tape, files, files[i], seed);
        seed = seed * 1103515245u + 12345u;
    }
}

}  // namespace qzfuzz
