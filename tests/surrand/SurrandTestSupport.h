// What the Surrand tests share: Active Circle tapes from the generator around archives
// of GNU tar and Python's tarfile, the members of an archive as its headers place them,
// the damage done to them, and the comparison of a restore with the sources.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "PallockTestSupport.h"

namespace surrandtest {

using namespace pallocktest;

// The codes the Active Circle file system answers with, as its users see them.
inline constexpr DWORD kCodeNoLabelMark = 0xC00036B0;
inline constexpr DWORD kCodeBadLabel = 0xC00036B1;
inline constexpr DWORD kCodeLoneZeroBlock = 0xC00036B2;
inline constexpr DWORD kMessageDataSkipped = 0x800036B3;
inline constexpr DWORD kCodeSizePastEnd = 0xC00036B4;
inline constexpr DWORD kCodeOffsetPastSize = 0xC00036B5;
inline constexpr DWORD kCodeDataOverlaps = 0xC00036B6;
inline constexpr DWORD kCodeNotAFile = 0xC00036B7;
inline constexpr DWORD kMessageHeaderInData = 0x800036B8;
inline constexpr DWORD kCodeBadField = 0xC0002710;
inline constexpr DWORD kCodeBadChecksum = 0xC0002712;
inline constexpr DWORD kCodeOtherFile = 0xC0002717;
inline constexpr DWORD kCodeNoHeaderFound = 0xC000271C;

// The label fields of a generated tape: "ActiveCircle <word> <date>\r\n<line2>\r\n<line3>".
struct LabelFields {
    std::string word = "Backup";
    std::string date = "Mar 07, 2023 04:15:30 PM";
    std::string line2 = "Pool A";
    std::string line3 = "VOL0001";
};

// Writes an Active Circle tape with the generator: the label, a tape mark, then each
// archive padded to the block size and followed by a tape mark.
void MakeTape(const std::string& image, const std::vector<std::string>& archives, DWORD blockSize = 512,
              const LabelFields& label = LabelFields());
// The same with the label block's bytes taken from a file as they are.
void MakeTapeWithLabel(const std::string& image, const std::string& labelFile, const std::vector<std::string>& archives,
                       DWORD blockSize = 512);

// Archives of the named files of a folder, in that order: GNU tar (format "ustar" or
// "posix") with a blocking factor, and Python's tarfile (format "pax" or "ustar"; of
// the whole folder when no name is given; comment adds a pax "comment" record of that
// many bytes to every member, so that each has an "x" header).
void GnuTar(const std::string& format, int blockingFactor, const std::string& folder,
            const std::vector<std::string>& names, const std::string& archive);
void PyTar(const std::string& format, const std::string& folder, const std::string& archive, int comment = 0,
           const std::vector<std::string>& names = {});

// A member of an archive as its headers place it, in 512-byte blocks from the start of
// the archive.
struct Member {
    std::string name;          // as its header or pax "path" gives it
    std::size_t first = 0;     // the member's first header: its "x" header when it has one
    std::size_t own = 0;       // its own header
    std::size_t data = 0;      // its first data block
    unsigned long long size = 0;
    std::size_t Blocks() const { return static_cast<std::size_t>((size + 511) / 512); }
};
std::vector<Member> Members(const std::vector<BYTE>& archive);
Member Find(const std::vector<Member>& members, const std::string& name);

// Damage: a size field written anew (11 octal digits, header resealed), a checksum
// that no longer matches, a zero block put in before a block.
void SetSize(std::vector<BYTE>& archive, std::size_t block, unsigned long long size);
void BreakChecksum(std::vector<BYTE>& archive, std::size_t block);
void InsertZeroBlock(std::vector<BYTE>& archive, std::size_t block);

// The tape block where each archive of a tape starts: the label block and its tape
// mark come first, and each archive spans whole tape blocks and a tape mark.
std::vector<std::size_t> ArchiveStarts(const std::vector<std::string>& archives, DWORD blockSize);

// Source files with distinct content and a fixed time, written under folder.
void WriteSources(const std::string& folder, const std::map<std::string, std::size_t>& sizes,
                  long long mtime = 1678205000);

// Expects every named file restored under `restored` to equal its source under
// `sources`, byte for byte and second for second, and every file of `missing` to be
// absent (a failed restore leaves nothing behind).
void ExpectRestored(const std::string& restored, const std::string& sources, const std::set<std::string>& names,
                    const std::set<std::string>& missing = {});

// The names a "qzservice list" shows for files (directories left out).
std::multiset<std::string> ListedFiles(const std::string& listing);

// A configuration file that sets the system's block count.
std::string BlockCountConfig(const std::string& folder, DWORD count);

}  // namespace surrandtest
