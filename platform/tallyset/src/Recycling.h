// An allocator that keeps a few freed blocks of one size per thread and hands them
// out again: for objects made and let go at a high rate, such as the shared
// representation of every item pointer.
#pragma once

#include <cstddef>
#include <new>

namespace tallyset {

template <std::size_t Size>
class RecycledBlocks {
public:
    static void* Take()
    {
        Kept* kept = Open();
        if (!kept || kept->count == 0)
            return ::operator new(Size);
        return kept->blocks[--kept->count];
    }
    static void Give(void* block) noexcept
    {
        Kept* kept = Open();
        if (kept && kept->count < kKept) {
            kept->blocks[kept->count++] = block;
            return;
        }
        ::operator delete(block);
    }

private:
    static constexpr std::size_t kKept = 32;
    // Plain data, valid for the whole life of the thread (also after the closer ran).
    struct Kept {
        void* blocks[kKept];
        std::size_t count;
        bool closed;
    };
    struct Closer {
        ~Closer()
        {
            Kept& kept = t_kept;
            while (kept.count)
                ::operator delete(kept.blocks[--kept.count]);
            kept.closed = true;
        }
    };
    // This thread's blocks, or null once the thread is ending.
    static Kept* Open() noexcept
    {
        Kept& kept = t_kept;
        if (kept.closed)
            return nullptr;
        static thread_local Closer closer;  // frees what is kept when the thread ends
        (void)closer;
        return &kept;
    }

    static thread_local Kept t_kept;
};

template <std::size_t Size>
thread_local typename RecycledBlocks<Size>::Kept RecycledBlocks<Size>::t_kept{};

template <typename T>
struct RecyclingAllocator {
    using value_type = T;
    RecyclingAllocator() = default;
    template <typename U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t n)
    {
        if (n == 1)
            return static_cast<T*>(RecycledBlocks<sizeof(T)>::Take());
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n == 1)
            RecycledBlocks<sizeof(T)>::Give(p);
        else
            ::operator delete(p);
    }
    template <typename U>
    friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator<U>&) noexcept
    {
        return true;
    }
};

}  // namespace tallyset
