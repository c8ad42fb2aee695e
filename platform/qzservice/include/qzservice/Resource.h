// A resource of the service: something operations run on or use (a file system, a
// volume, a medium).
#pragma once

#include <atomic>

#include "mfc/WinTypes.h"
#include "qzservice/Status.h"

class COperation;

class CResource {
public:
    virtual ~CResource() = default;                                   // 0
    virtual DWORD GetResourceKind() const = 0;                         // 1
    // 2: a drive step of the operation ended with the status; true keeps the
    // operation going whatever the status, false lets a failure end it.
    virtual bool OperationCompleted(COperation* operation, CStatus status);
    virtual void ThreadProc() {}                                      // 3
    virtual DWORD GetIdleDeallocationTime() const { return 0; }       // 4
    virtual bool IsBusy() const { return m_locks.load() != 0; }       // 5
    virtual bool IsIdle() const { return !IsBusy(); }                 // 6

    // Keeps the resource from being released while the operation uses it.
    void DeallocationLock(COperation* operation);
    // Lets go of what DeallocationLock took for the operation.
    void DeallocationUnlock(COperation* operation);

private:
    std::atomic<int> m_locks{0};
};
