// Writes AXF tapes for the tests, byte for byte in the layouts the plug-in reads: a
// VOL1 label, a tape mark, the medium identifier, a tape mark, then objects (object
// header, one block, each file's data blocks and its file footer in one block, object
// footer), and an object fragment footer when the last object goes on on another
// tape. Structures are framed in the standard's binary structure containers or the
// pre-standard ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mfc/WinTypes.h"

namespace axftest {

using Bytes = std::vector<BYTE>;

enum class Layout { Standard, PreStandard };
enum class Encoding { Plain, Gzip, Zlib };

// Deterministic bytes.
Bytes Pattern(std::size_t count, std::uint32_t seed);
Bytes ToBytes(const std::string& text);

// Compresses with a gzip or a zlib wrapper.
Bytes Compress(const Bytes& data, Encoding encoding);

// One binary structure container.
struct Container {
    std::string label;
    ULONGLONG blockSize = 65536;
    Bytes payload;                          // as written (compressed already, if so)
    std::string encodings;                  // the standard's encoding list
    Bytes extension;                        // the standard's N1 bytes
    std::optional<ULONGLONG> payloadLength; // a length other than the payload's
    // The pre-standard frame.
    bool preStandard = false;
    DWORD layoutWord = 1;                   // pre-standard: anything but 1 for its own layout
    WORD l = 0;
    std::string compression;                // pre-standard: "RFC1950" for zlib
};

// The container's bytes: header, payload, padding and footer, filled to whole blocks.
Bytes Frame(const Container& container);
// The padding of a standard container.
ULONGLONG StandardPadding(ULONGLONG blockSize, ULONGLONG payload, ULONGLONG n1, ULONGLONG n2);
// Bytes cut into records of the block size (the last filled with zeros).
std::vector<Bytes> Blocks(const Bytes& bytes, ULONGLONG blockSize);

// A VOL1 label of 80 bytes.
struct Vol1 {
    std::string identifier = "AXF";  // bytes 24 to 36, space filled
    char accessibility = ' ';
    char version = '4';
    std::string volume = "AXF001";
};
Bytes MakeVol1(const Vol1& label);

// What stands in the block after a file's data: its file footer, zeros (a writer that
// leaves the footer out), or the footer with its XML damaged.
enum class FooterForm { Written, Zeros, Damaged };

struct FileSpec {
    FileSpec(std::string n, Bytes d, std::string extra = std::string())
        : name(std::move(n)), data(std::move(d)), extraAttributes(std::move(extra))
    {
    }
    std::string name;
    Bytes data;
    std::string modified = "2021-06-01T12:00:00Z";
    std::string extraAttributes;           // written into the "File" element as they are
    std::optional<ULONGLONG> declaredSize;  // a "size" other than the data's
    std::string footerXml;                  // written inside the file footer's "File" (checksums)
    std::string objectXml;                  // written inside the object header's and footer's "File"
    FooterForm footer = FooterForm::Written;
};

struct ObjectSpec {
    std::vector<FileSpec> files;
    Encoding headerEncoding = Encoding::Plain;
    // The last object only: its file `spannedFile` goes on on another tape after
    // `spannedBytes` of its bytes, and an object fragment footer ends the tape.
    std::optional<std::size_t> spannedFile;
    ULONGLONG spannedBytes = 0;
    // Damage: no object footer (its blocks are zeros), or a footer that lists the
    // files in another order.
    bool dropFooter = false;
    bool reorderFooter = false;
    // A footer whose first file has another size or position than in the header.
    LONGLONG footerSizeDelta = 0;
    LONGLONG footerPositionDelta = 0;
    // A header whose file `headerSizeFile` is said to be longer than the data written
    // (a delta past 2^63 makes it shorter).
    ULONGLONG headerSizeDelta = 0;
    std::size_t headerSizeFile = 0;
    // A header framed with another block size than the tape's.
    std::optional<ULONGLONG> headerBlockSize;
    std::string headerExtra;  // XML put into the header's root as it is
};

struct TapePlan {
    Layout layout = Layout::Standard;
    ULONGLONG blockSize = 65536;
    std::string uuid = "5f0c9a2e-1b7d-4c1e-9a53-2d7f3b9e8c41";
    std::string preparedTime = "2020-01-01T00:00:00Z";  // empty: no PreparedTime element
    Vol1 vol1;
    std::vector<ObjectSpec> objects;
    bool markAfterLabel = true;
    bool markAfterIdentifier = true;
    bool markAtEnd = true;
    std::string identifierXml;  // the medium identifier's document, when not the usual one
};

// Where the generator put things.
struct PlacedFile {
    std::string name;
    ULONGLONG startBlock = 0;
    Bytes data;  // the bytes a restore must give (the part on this tape of a spanned file)
};
struct TapeLayout {
    std::vector<std::size_t> objectHeaders;  // header blocks
    std::vector<PlacedFile> files;
    std::vector<Bytes> records;              // empty records stand for tape marks
};

// The documents of the usual structures.
std::string MediumIdentifierXml(const TapePlan& tape);
std::string ObjectXml(const char* root, const std::vector<FileSpec>& files, const std::vector<ULONGLONG>& positions,
                      const std::string& extra = std::string());

TapeLayout BuildTape(const TapePlan& tape);
// Writes records (and tape marks) as a SIMH image; the records at the positions in
// `bad` are written as bad records.
void WriteSimh(const std::string& path, const std::vector<Bytes>& records,
               const std::vector<std::size_t>& bad = {});
TapeLayout WriteTape(const std::string& path, const TapePlan& tape);

}  // namespace axftest
