// A stream over bytes in memory, as the service hands one to a container reader.
#pragma once

#include <algorithm>
#include <cstring>

#include "AXFTapeWriter.h"
#include "qzservice/SAXContentHandler.h"

namespace axftest {

class MemoryStream : public IStream {
public:
    // answersOkWhenShort: a read past the end answers S_OK with fewer bytes (or none),
    // as a careless stream would; else it answers a short read, as the service does.
    explicit MemoryStream(Bytes bytes, bool answersOkWhenShort = false)
        : m_bytes(std::move(bytes)), m_okWhenShort(answersOkWhenShort)
    {
    }
    HRESULT Read(void* data, ULONG bytes, ULONG* read) override
    {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes, m_bytes.size() - m_at));
        std::memcpy(data, m_bytes.data() + m_at, n);
        m_at += n;
        if (read)
            *read = n;
        return n == bytes || m_okWhenShort ? S_OK : kHResultShortRead;
    }
    std::size_t Taken() const { return m_at; }

private:
    Bytes m_bytes;
    std::size_t m_at = 0;
    bool m_okWhenShort;
};

}  // namespace axftest
