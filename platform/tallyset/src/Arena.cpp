/*
 * Hands out memory by moving a pointer through 4 MiB chunks, and gives a large request a chunk of
 * its own. Single blocks are never returned: every chunk is recorded in a list, and the destructor
 * frees them all together. Nothing here takes a lock, so calls on one arena must not overlap.
 */
#include "Arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace tallyset {

namespace {

constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kChunkBytes = 4u << 20;

char* Aligned(char* p, std::size_t alignment)
{
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    // Rounds up to the next multiple of a power of two: address 13 at alignment 8 gives (13 + 7) &
    // ~7 = 16.
    return reinterpret_cast<char*>((v + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1));
}

}  // namespace

Arena::~Arena()
{
    for (void* chunk : m_chunks)
        std::free(chunk);
}

char* Arena::NewChunk(std::size_t size)
{
    // The size must be a multiple of kHugePage, as std::aligned_alloc asks; both callers pass one.
    void* chunk = std::aligned_alloc(kHugePage, size);
    if (!chunk)
        throw std::bad_alloc();
    try {
        m_chunks.push_back(chunk);
    } catch (...) {
        // The list did not take the chunk, so the destructor would not free it.
        std::free(chunk);
        throw;
    }
    // Only advice: without huge pages the chunk is ordinary memory.
    ::madvise(chunk, size, MADV_HUGEPAGE);
    return static_cast<char*>(chunk);
}

void* Arena::Allocate(std::size_t bytes, std::size_t alignment)
{
    if (m_next) {
        char* at = Aligned(m_next, alignment);
        // The aligned address cannot pass m_end, which lies on a 2 MiB boundary, so the difference
        // is not negative before the cast.
        if (bytes <= static_cast<std::size_t>(m_end - at)) {
            m_next = at + bytes;
            return at;
        }
    }
    // The size is rounded up to whole huge pages, so 3 MiB takes 4 MiB. m_next stays where it is,
    // and the current chunk goes on serving small requests.
    if (bytes + alignment > kChunkBytes / 4)  // large: a chunk of its own
        return NewChunk((bytes + kHugePage - 1) / kHugePage * kHugePage);
    // What was left of the previous chunk is given up; the limit above keeps that under 1 MiB.
    m_next = NewChunk(kChunkBytes);
    m_end = m_next + kChunkBytes;
    char* at = Aligned(m_next, alignment);
    m_next = at + bytes;
    return at;
}

}  // namespace tallyset
