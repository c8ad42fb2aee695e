/*
 * Counts the deallocation locks on a resource and registers each with its operation, if given, for
 * later release.
 */
#include "qzservice/Resource.h"

#include "qzservice/Operation.h"

bool CResource::OperationCompleted(COperation*, CStatus)
{
    return false;
}

void CResource::DeallocationLock(COperation* operation)
{
    ++m_locks;
    if (operation)
        operation->AddDeallocationLock(this);
}

void CResource::DeallocationUnlock(COperation*)
{
    --m_locks;
}
