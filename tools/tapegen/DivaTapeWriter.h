// Writes DIVA tapes as SIMH images, byte for byte as the format lays them out: the
// label record and a tape mark, then per object its metadata block, a tape mark, its
// data in records of 0x80000 bytes (the last one possibly shorter) and two tape
// marks. Every piece can also be written on its own, so that damaged layouts can be
// put together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mfc/WinTypes.h"

namespace divatape {

using Bytes = std::vector<BYTE>;

inline constexpr std::size_t kDataRecord = 0x80000;

Bytes Text(const std::string& text);
Bytes U64(ULONGLONG value);
Bytes U32(DWORD value);
// Deterministic contents: every 4-byte word differs with the seed and its offset.
Bytes Contents(std::size_t count, std::uint32_t seed);

// A metadata block: records (tag, 32-bit little-endian length, value) in the order
// they are added.
class Metadata {
public:
    Metadata& Marker();
    Metadata& Record(BYTE tag, const Bytes& value);
    Metadata& Name(const std::string& name) { return Record('@', Text(name)); }
    Metadata& SecondName(const std::string& name) { return Record('Q', Text(name)); }
    Metadata& Size(ULONGLONG size) { return Record('S', U64(size)); }
    Metadata& Time64(ULONGLONG seconds) { return Record('P', U64(seconds)); }
    Metadata& Time32(DWORD seconds) { return Record('C', U32(seconds)); }
    // The byte that ends the records.
    Metadata& End();
    // Bytes as they are: padding, damage.
    Metadata& Raw(const Bytes& bytes);
    const Bytes& Block() const { return m_bytes; }

    // The block of an object as the archive writes it: the marker, "@", "Q" when
    // given, "S", "P" when not 0, and the end byte.
    static Metadata Of(const std::string& name, ULONGLONG size, const std::string& second = "",
                       ULONGLONG seconds = 1700000000);

private:
    Bytes m_bytes;
};

// An object: its name(s), time and data.
struct Object {
    std::string name;
    Bytes data;
    std::string second;
    ULONGLONG seconds = 1700000000;
};

// A tape being put together, position by position (one per record or tape mark).
class Tape {
public:
    // The label record and the tape mark after it.
    Tape& Label(const std::string& label);
    Tape& Record(const Bytes& bytes);
    Tape& Mark();
    // A metadata block, a tape mark, the data records and two tape marks.
    Tape& Object(const Metadata& metadata, const Bytes& data);
    Tape& Object(const divatape::Object& object);
    // The data of an object in records of 0x80000 bytes.
    Tape& Data(const Bytes& data);

    // The position the next record or mark takes.
    ULONGLONG Position() const { return m_pieces.size(); }
    // Writes the image, ending it with the end-of-medium marker; false on failure.
    bool Write(const std::string& path) const;

private:
    struct Piece {
        bool mark = false;
        Bytes bytes;
    };
    std::vector<Piece> m_pieces;
};

// The tape most tests use: label "TAPE0001" and three objects of 0x80001, 0 and 10
// bytes, whose metadata blocks stand at 2, 8 and 12; the tape ends at 17.
std::vector<Object> FixtureObjects();
Tape FixtureTape();

}  // namespace divatape
