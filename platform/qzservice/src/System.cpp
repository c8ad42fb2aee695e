/*
 * Passes messages, state saving and trace registration to optional hooks, and keeps the names of
 * registered traces under a mutex.
 */
#include "qzservice/System.h"

#include "qzservice/Factory.h"

template <>
CFactory<CArchiveFileSystem>* CFactory<CArchiveFileSystem>::Factory = nullptr;

CSystem::CSystem() = default;
CSystem::~CSystem() = default;

DWORD CSystem::SendMessage(const CMessageSource& source, DWORD number, ULONGLONG value)
{
    return m_onMessage ? m_onMessage(source, number, value) : 0;
}

CStatus CSystem::SaveState()
{
    return m_saveState ? m_saveState() : CStatus();
}

void CSystem::RegisterTrace(CStatus& status, CSet<CTraceLoggable, 0>::pointer trace, const char*, int)
{
    status = CStatus();
    if (!trace)
        return;
    // The hook runs before the lock is taken, so it may call GetTraceNames. A trace it refuses is
    // not listed; without a hook it is.
    if (m_onTrace)
        status = m_onTrace(*trace.get());
    if (status.IsSuccess()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_traceNames.push_back(trace->GetTraceName());
    }
}

std::vector<CStringA> CSystem::GetTraceNames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_traceNames;
}
