/*
 * Collects a tape as a list of pieces, records or marks, and writes nothing until Write replays
 * them in order into a SIMH image. Metadata builds the block that opens each object, and Tape puts
 * it in sequence with the marks and data. The chained calls append in the order they are made, so
 * that order is the layout.
 */
#include "DivaTapeWriter.h"

#include <algorithm>

#include "qztape/SimhImageWriter.h"

namespace divatape {

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes U64(ULONGLONG value)
{
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return bytes;
}

Bytes U32(DWORD value)
{
    Bytes bytes(4);
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<BYTE>(value >> (8 * i));
    return bytes;
}

Bytes Contents(std::size_t count, std::uint32_t seed)
{
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Mixes the word's index with the seed, and the bytes are taken lowest first. For seed 1
        // the first word is 40503, or 0x9E37, so the contents begin 37 9E 00 00.
        const std::uint32_t word = static_cast<std::uint32_t>(i / 4) * 2654435761u ^ seed * 40503u;
        bytes[i] = static_cast<BYTE>(word >> (8 * (i % 4)));
    }
    return bytes;
}

Metadata& Metadata::Marker()
{
    Bytes value = Text("DIVA_METADATA");
    // The closing zero is part of the value, so the record's length is 14, not 13.
    value.push_back(0);
    return Record(0x00, value);
}

Metadata& Metadata::Record(BYTE tag, const Bytes& value)
{
    m_bytes.push_back(tag);
    const Bytes length = U32(static_cast<DWORD>(value.size()));
    m_bytes.insert(m_bytes.end(), length.begin(), length.end());
    m_bytes.insert(m_bytes.end(), value.begin(), value.end());
    return *this;
}

Metadata& Metadata::End()
{
    m_bytes.push_back(0x60);
    return *this;
}

Metadata& Metadata::Raw(const Bytes& bytes)
{
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

Metadata Metadata::Of(const std::string& name, ULONGLONG size, const std::string& second, ULONGLONG seconds)
{
    Metadata metadata;
    metadata.Marker().Name(name);
    if (!second.empty())
        metadata.SecondName(second);
    metadata.Size(size);
    if (seconds != 0)
        metadata.Time64(seconds);
    return metadata.End();
}

Tape& Tape::Label(const std::string& label)
{
    return Record(Text(label)).Mark();
}

Tape& Tape::Record(const Bytes& bytes)
{
    m_pieces.push_back(Piece{false, bytes});
    return *this;
}

Tape& Tape::Mark()
{
    m_pieces.push_back(Piece{true, {}});
    return *this;
}

Tape& Tape::Data(const Bytes& data)
{
    // Empty data adds no record, so an empty object shows three marks in a row after its metadata.
    for (std::size_t at = 0; at < data.size(); at += kDataRecord)
        Record(Bytes(data.begin() + at, data.begin() + std::min(data.size(), at + kDataRecord)));
    return *this;
}

Tape& Tape::Object(const Metadata& metadata, const Bytes& data)
{
    return Record(metadata.Block()).Mark().Data(data).Mark().Mark();
}

Tape& Tape::Object(const divatape::Object& object)
{
    return Object(Metadata::Of(object.name, object.data.size(), object.second, object.seconds), object.data);
}

bool Tape::Write(const std::string& path) const
{
    CSimhImageWriter writer;
    bool ok = writer.Create(path);
    for (const Piece& piece : m_pieces) {
        if (!ok)
            break;
        ok = piece.mark ? writer.WriteTapeMark() : writer.WriteRecord(piece.bytes.data(), piece.bytes.size());
    }
    // The end-of-medium marker is written only when every piece succeeded, while Close runs in
    // either case.
    ok = ok && writer.WriteEndOfMedium();
    return writer.Close() && ok;
}

std::vector<Object> FixtureObjects()
{
    return {
        {"clip", Contents(kDataRecord + 1, 1), "take1", 1700000000},
        {"empty", {}, "", 1600000000},
        {"notes.txt", Contents(10, 3), "", 0},
    };
}

Tape FixtureTape()
{
    Tape tape;
    tape.Label("TAPE0001");
    for (const Object& object : FixtureObjects())
        tape.Object(object);
    return tape;
}

}  // namespace divatape
