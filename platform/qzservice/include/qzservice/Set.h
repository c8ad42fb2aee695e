// Handles to service objects.
//
// CSet<T,1>::pointer is a counted handle: copies share the object and the last one
// lets it go. An empty handle refers to nothing. CSet<T,0>::pointer is uncounted: it
// only carries the address of an object that outlives it.
// refcnt_ptr<T> is a counted pointer to a request object of the caller.
// CIDSet<T,1> maps IDs to handles (the system's set of known volumes).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "qzservice/Identifiers.h"

template <typename T, int Counted>
class CSet;

template <typename T>
class CSet<T, 1> {
public:
    class pointer {
    public:
        pointer() = default;
        pointer(std::shared_ptr<T> p) : m_p(std::move(p)) {}
        T* get() const { return m_p.get(); }
        T* operator->() const { return m_p.get(); }
        T& operator*() const { return *m_p; }
        explicit operator bool() const { return static_cast<bool>(m_p); }
        bool IsEmpty() const { return !m_p; }
        void reset() { m_p.reset(); }
        const std::shared_ptr<T>& shared() const { return m_p; }
        std::weak_ptr<T> weak() const { return m_p; }
        // The conditional copy from a weak reference: empty once the object is gone.
        static pointer FromWeak(const std::weak_ptr<T>& w) { return pointer(w.lock()); }
        friend bool operator==(const pointer& a, const pointer& b) { return a.m_p == b.m_p; }

    private:
        std::shared_ptr<T> m_p;
    };
};

template <typename T>
class CSet<T, 0> {
public:
    class pointer {
    public:
        pointer() = default;
        explicit pointer(T* p) : m_p(p) {}
        T* get() const { return m_p; }
        T* operator->() const { return m_p; }
        explicit operator bool() const { return m_p != nullptr; }

    private:
        T* m_p = nullptr;
    };
};

template <typename T>
using refcnt_ptr = std::shared_ptr<T>;

template <typename T, int Counted, typename ID = CVolumeID>
class CIDSet;

// IDs to counted handles, safe to use from several threads.
template <typename T, typename ID>
class CIDSet<T, 1, ID> {
public:
    using Handle = typename CSet<T, 1>::pointer;

    Handle Find(const ID& id) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_items)
            if (entry.first == id)
                return entry.second;
        return Handle();
    }
    void Insert(const ID& id, const Handle& item)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& entry : m_items)
            if (entry.first == id) {
                entry.second = item;
                return;
            }
        m_items.emplace_back(id, item);
    }
    void Remove(const Handle& item)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::erase_if(m_items, [&](const auto& entry) { return entry.second == item; });
    }
    template <typename F>
    void ForEach(F f) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_items)
            f(entry.second);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<ID, Handle>> m_items;
};
