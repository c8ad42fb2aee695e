// Memory for what an open list keeps until it closes (folder nodes, the records of
// full pages), taken from large chunks that the kernel may back with huge pages: a
// list of a million items touches a few hundred megabytes, and page faults would
// otherwise be a good part of the cost of filling it.
#pragma once

#include <cstddef>
#include <vector>

namespace tallyset {

class Arena {
public:
    Arena() = default;
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // Memory for bytes bytes at the given alignment (a power of two, at most 64),
    // uninitialised, kept until the arena goes. Throws std::bad_alloc.
    void* Allocate(std::size_t bytes, std::size_t alignment = 8);

private:
    char* NewChunk(std::size_t size);

    std::vector<void*> m_chunks;
    char* m_next = nullptr;
    char* m_end = nullptr;
};

}  // namespace tallyset
