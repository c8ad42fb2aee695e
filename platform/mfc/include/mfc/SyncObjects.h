// Locks with the MFC names: a critical section that one thread may enter again, and
// a scoped lock over any synchronisation object.
#pragma once

#include <mutex>

// Gives locks a common Lock and Unlock interface and ties a held lock to a scope: CSingleLock
// locks at construction only when asked, and its destructor releases what it still holds.
class CSyncObject {
public:
    virtual ~CSyncObject() = default;
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
};

class CCriticalSection : public CSyncObject {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    bool Lock() override
    {
        m_mutex.lock();
        return true;
    }
    bool Unlock() override
    {
        m_mutex.unlock();
        return true;
    }

private:
    // Each Lock needs its own Unlock, from the same thread.
    std::recursive_mutex m_mutex;
};

class CSingleLock {
public:
    explicit CSingleLock(CSyncObject* object, bool initialLock = false) : m_object(object)
    {
        if (initialLock)
            Lock();
    }
    CSingleLock(const CSingleLock&) = delete;
    CSingleLock& operator=(const CSingleLock&) = delete;
    ~CSingleLock() { Unlock(); }

    bool Lock()
    {
        // A second Lock does not reach the object, so one Unlock is enough; without an object the
        // answer is false.
        if (!m_object || m_locked)
            return m_locked;
        m_locked = m_object->Lock();
        return m_locked;
    }
    bool Unlock()
    {
        if (m_object && m_locked) {
            m_object->Unlock();
            m_locked = false;
        }
        return true;
    }
    bool IsLocked() const { return m_locked; }

private:
    // Not owned; it must outlive this guard.
    CSyncObject* m_object;
    bool m_locked = false;
};
