// What the Pallock tests share: scratch folders, running the TAR writers and the
// service's programs, reading catalogue listings, comparing restored trees with what
// the writers extract, and hand-made TAR headers for the cases no writer produces.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "mfc/WinTypes.h"

namespace pallocktest {

// Runs the tests and their children in the C locale and in UTC, as the reference
// extracts are made.
void UseFixedLocale();

// A scratch folder of its own, removed with everything in it.
using TempDir = qztest::ScratchFolder;

struct Result {
    int code = -1;  // exit code; -1 when the program did not exit normally
    std::string out;
    std::string err;
    // True when standard error names the code as the host prints it: "(0x...)".
    bool HasCode(DWORD code) const;
};

// Starts a program (no shell) in a folder with standard output and error on the given
// descriptors, standard input empty and "NAME=VALUE" settings added to its environment.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& folder, int out, int err,
            const std::vector<std::string>& settings = {});
// Runs a program (no shell) in a folder; standard input is empty.
Result Exec(const std::vector<std::string>& argv, const std::string& folder);
// Runs a shell script with /bin/sh in a folder.
Result Sh(const std::string& script, const std::string& folder);
// Quotes a word for the shell.
std::string Quote(const std::string& word);

// Where the build put the programs and the plug-in.
std::string BinFolder();
std::string QztapePath();
std::string QzservicePath();

// qzservice with a private catalogue folder.
class Service {
public:
    explicit Service(std::string catalogues) : m_catalogues(std::move(catalogues)) {}
    Result operator()(const std::vector<std::string>& args, const std::string& folder = ".") const;
    // The volume ID that "recognise" prints, or "" when the tape was not recognised.
    std::string VolumeID(const std::string& tape) const;
    const std::string& Catalogues() const { return m_catalogues; }
    // Takes the record of which tape each catalogue was made from out of the
    // catalogues, as in catalogues made before it was recorded: a tape of the same
    // identity then reaches the checks of the restore itself.
    void ForgetTapeFingerprints() const;

private:
    std::string m_catalogues;
};

// Wraps files as a SIMH image, one tape file each (qztape build); pad fills the last
// record of each with zeros, as a writer does on a real tape.
void BuildSimh(const std::string& image, const std::vector<std::string>& files, DWORD blockSize = 10240,
               bool pad = false);

// Names of a "qzservice list" (without --all): every file and directory, without the
// trailing "/" of directories, their escapes undone.
std::multiset<std::string> ListedNames(const std::string& listing);
// A name as tar's escape quoting shows it, back as its bytes.
std::string Unescape(const std::string& shown);
// Names that "tar -t" shows for an archive, in the same form.
std::multiset<std::string> TarNames(const std::string& archive);

// Members of an archive as "tar -tv" shows them: name (as tar -t) to type letter
// ('-' regular, 'h' hard link, 'l' symbolic link, 'd' directory, 'p' FIFO, ...).
std::map<std::string, char> TarTypes(const std::string& archive);

struct FileState {
    std::vector<BYTE> bytes;
    long long mtime = 0;  // whole seconds
};
// Regular files under a folder, by path relative to it.
std::map<std::string, FileState> RegularFiles(const std::string& folder);
// Expects that every regular-file member restored under `restored` is byte for byte
// and second for second the file the writer's own extract holds, and that nothing was
// restored under the name of a link or special member.
void ExpectSameAsExtract(const std::string& restored, const std::string& extract,
                         const std::map<std::string, char>& types);

// Deterministic bytes for file contents.
std::vector<BYTE> Bytes(std::size_t count, std::uint32_t seed);
void WriteFile(const std::string& path, const std::vector<BYTE>& bytes);
void WriteText(const std::string& path, const std::string& text);
std::vector<BYTE> ReadFile(const std::string& path);
void SetMtime(const std::string& path, long long seconds);
// A 1 MiB file of holes with four bytes of data in the middle, for sparse members.
void WriteSparseFile(const std::string& path);

// Hand-made TAR members for the cases no writer produces.
namespace craft {

using Block = std::vector<BYTE>;  // 512 bytes

struct Header {
    std::string name;
    char typeflag = '0';
    unsigned long long size = 0;
    unsigned long long mtime = 1238877600;  // 2009-04-04 20:40:00 UTC
    bool gnuMagic = false;                  // "ustar  \0" rather than "ustar\0" "00"
    bool base256Size = false;               // size as 0x80 and eight bytes big-endian
};
Block MakeHeader(const Header& header);
// Reseals a header after its bytes were changed.
void Seal(Block& block);
// One pax record ("<len> key=value\n").
std::string PaxRecord(const std::string& key, const std::string& value);
// Data padded to whole 512-byte records.
std::vector<BYTE> Padded(const std::vector<BYTE>& data);
std::vector<BYTE> Padded(const std::string& data);

// An archive being put together: headers, data and the closing zero blocks.
class Archive {
public:
    // Header blocks, or data already padded to whole records.
    Archive& Add(const std::vector<BYTE>& bytes);
    // A regular member with its data.
    Archive& File(const std::string& name, const std::string& data, unsigned long long mtime = 1238877600);
    // A member preceded by an "x" header with these records.
    Archive& PaxFile(const std::string& name, const std::string& records, const std::string& data);
    // An extended header ("x", "g", GNU "L" or "K") and its data, padded.
    Archive& Extended(char typeflag, const std::string& data);
    Archive& End();
    const std::vector<BYTE>& Bytes() const { return m_bytes; }
    void Write(const std::string& path, std::size_t multiple = 10240) const;

private:
    std::vector<BYTE> m_bytes;
};

}  // namespace craft

}  // namespace pallocktest
