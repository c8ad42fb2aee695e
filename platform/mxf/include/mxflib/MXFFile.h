// An MXF file as the readers see it: positioned reads through virtual operations (a
// subclass serves them from wherever the bytes are), and the readers built on them:
// the partition at the position, the header metadata that follows it, the footer
// partition found from the end, and the KLV object at the position.
//
// Every length and offset read from the file is checked against the file's size
// before it is followed; a value is never read larger than the limits of
// HeaderMetadata.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mxflib/Dictionary.h"
#include "mxflib/HeaderMetadata.h"
#include "mxflib/KLV.h"
#include "mxflib/MDObject.h"

namespace mxflib {

// A run of bytes read from a file.
class DataChunk {
public:
    DataChunk() = default;
    explicit DataChunk(std::size_t size) : m_data(size) {}
    std::uint8_t* Data() { return m_data.data(); }
    const std::uint8_t* Data() const { return m_data.data(); }
    std::size_t Size() const { return m_data.size(); }
    void Resize(std::size_t size) { m_data.resize(size); }

private:
    std::vector<std::uint8_t> m_data;
};
using DataChunkPtr = std::shared_ptr<DataChunk>;

class MXFFile;

// A partition: its pack, and once read, the header metadata that follows it.
class Partition {
public:
    // The partition of a pack found in a file at packEnd (the byte after the pack).
    // The partition reads the file only in ReadMetadata, and the file must live that
    // long.
    Partition(MXFFile& file, PartitionPack pack, std::uint64_t packEnd)
        : m_file(&file), m_pack(std::move(pack)), m_packEnd(packEnd)
    {
    }

    // The pack as an object (its class name, its fields as children).
    MDObjectPtr Object() const { return m_pack.object; }
    const PartitionPack& Pack() const { return m_pack; }

    // Reads the header metadata after the pack: KLV fill, then HeaderByteCount bytes
    // from the primer pack on. Answers the bytes read, 0 when there is none or it
    // cannot be read (Error() tells why).
    std::uint64_t ReadMetadata();
    const std::vector<MDObjectPtr>& TopLevelMetadata() const { return m_metadata.topLevel; }
    const HeaderMetadata& Metadata() const { return m_metadata; }
    const std::string& Error() const { return m_error; }

private:
    MXFFile* m_file;
    PartitionPack m_pack;
    std::uint64_t m_packEnd;
    HeaderMetadata m_metadata;
    std::string m_error;
};
using PartitionPtr = std::shared_ptr<Partition>;

class MXFFile {
public:
    MXFFile();
    MXFFile(const MXFFile&) = delete;
    MXFFile& operator=(const MXFFile&) = delete;

    // The I/O that a subclass provides, in slot order.
    virtual ~MXFFile();
    virtual bool Truncate(std::int64_t size);
    virtual std::uint64_t Tell() = 0;
    virtual int Seek(std::uint64_t position) = 0;
    virtual std::uint64_t SeekEnd() = 0;
    virtual bool Eof() = 0;
    virtual std::uint64_t Size() = 0;
    // Copies up to count bytes from the position on; answers the bytes copied.
    virtual std::size_t Read(std::uint8_t* buffer, std::size_t count) = 0;
    // A chunk of up to count bytes (fewer at the end of the file); null when memory
    // runs out.
    virtual DataChunkPtr Read(std::size_t count);
    virtual std::size_t Write(const DataChunk& chunk);
    virtual std::size_t Write(const std::uint8_t* buffer, std::size_t count);
    virtual void Flush();

    // The dictionary the readers name things with: the process's unless one was set.
    void SetDictionary(std::shared_ptr<const Dictionary> dictionary) { m_dictionary = std::move(dictionary); }
    std::shared_ptr<const Dictionary> GetDictionary() const;

    // The partition whose pack stands at the position, leaving the position after the
    // pack. Null when no partition pack stands there; when one seems to but cannot be
    // read, null too and LastError() says why (it is empty otherwise).
    PartitionPtr ReadPartition();
    // The position of the footer partition pack found by searching backwards from the
    // end over at most maxScan bytes, 16 KiB at a time; 0 when there is none or
    // maxScan is 19 or less.
    std::uint64_t FindFooterPartition(std::uint64_t maxScan);
    // The key and length of the KLV at the position; the position moves past the
    // header. False at the end of the file or when the length is not valid.
    bool ReadKLVHeader(KLVHeader& header);
    // The KLV at the position as an object named by the dictionary, without its value,
    // and the position after it. Null when its header cannot be read or its value
    // would run past the end of the file.
    MDObjectPtr ReadObject();

    const std::string& LastError() const { return m_error; }

protected:
    std::string m_error;

private:
    std::shared_ptr<const Dictionary> m_dictionary;
};
using MXFFilePtr = std::shared_ptr<MXFFile>;

// A file held in memory: the readers over a byte buffer.
class MemoryFile : public MXFFile {
public:
    MemoryFile(const std::uint8_t* data, std::size_t size) : m_data(data, data + size) {}

    std::uint64_t Tell() override { return m_position; }
    int Seek(std::uint64_t position) override
    {
        m_position = position;
        return 0;
    }
    std::uint64_t SeekEnd() override { return m_position = m_data.size(); }
    bool Eof() override { return m_position >= m_data.size(); }
    std::uint64_t Size() override { return m_data.size(); }
    std::size_t Read(std::uint8_t* buffer, std::size_t count) override;
    using MXFFile::Read;

private:
    std::vector<std::uint8_t> m_data;
    std::uint64_t m_position = 0;
};

}  // namespace mxflib
