// Bytes that grow without being cleared first: every byte of a record is written
// (by Save or from the database) before it is read. The bytes are either the
// buffer's own (heap) or placed in memory that someone else keeps (an Arena); a
// placed buffer that has to grow moves back to the heap.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "mfc/WinTypes.h"

namespace tallyset {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { Release(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
            m_owned = std::exchange(other.m_owned, false);
        }
        return *this;
    }

    BYTE* data() { return m_data; }
    const BYTE* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::size_t capacity() const { return m_capacity; }

    // Room for n bytes in all, on the heap; keeps the contents. Throws std::bad_alloc.
    void reserve(std::size_t n)
    {
        if (n <= m_capacity && m_owned)
            return;
        if (n < m_size)
            n = m_size;
        BYTE* grown = new BYTE[n ? n : 1];
        if (m_size)
            std::memcpy(grown, m_data, m_size);
        Release();
        m_data = grown;
        m_capacity = n;
        m_owned = true;
    }
    // Moves the contents to memory of at least size() bytes that the caller keeps,
    // and answers the buffer's own storage, empty, for reuse.
    ByteBuffer PlaceIn(void* memory)
    {
        BYTE* at = static_cast<BYTE*>(memory);
        if (m_size)
            std::memcpy(at, m_data, m_size);
        ByteBuffer room;
        if (m_owned) {
            room.m_data = m_data;
            room.m_capacity = m_capacity;
            room.m_owned = true;
        } else {
            Release();
        }
        m_data = at;
        m_capacity = m_size;
        m_owned = false;
        return room;
    }
    // Takes n bytes that the caller keeps as the contents.
    void Adopt(BYTE* memory, std::size_t n)
    {
        Release();
        m_data = memory;
        m_size = m_capacity = n;
    }
    // n more bytes at the end, not yet written; the caller writes them.
    BYTE* grow(std::size_t n)
    {
        if (m_size + n > m_capacity || !m_owned)
            reserve(m_size + n > 2 * m_capacity ? m_size + n : 2 * m_capacity);
        BYTE* at = m_data + m_size;
        m_size += n;
        return at;
    }
    void resize_down(std::size_t n)
    {
        if (n < m_size)
            m_size = n;
    }
    void assign(const BYTE* p, std::size_t n)
    {
        m_size = 0;
        reserve(n);
        if (n)
            std::memcpy(m_data, p, n);
        m_size = n;
    }
    // Replaces length bytes at offset by n bytes from p.
    void replace(std::size_t offset, std::size_t length, const BYTE* p, std::size_t n)
    {
        if (n > length || !m_owned)
            reserve(m_size + (n > length ? n - length : 0));
        std::memmove(m_data + offset + n, m_data + offset + length, m_size - offset - length);
        std::memcpy(m_data + offset, p, n);
        m_size = m_size - length + n;
    }

private:
    void Release()
    {
        if (m_owned)
            delete[] m_data;
        m_data = nullptr;
        m_capacity = 0;
        m_owned = false;
    }

    BYTE* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    bool m_owned = false;
};

}  // namespace tallyset
