// The system: the service object that every file system is created for. It carries
// the message sink, the trace registry, the configuration, the set of known volumes
// and a few service settings. The program that hosts the service installs handlers
// for what reaches the user (messages, saved state).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mfc/CString.h"
#include "qzservice/Configuration.h"
#include "qzservice/Identifiers.h"
#include "qzservice/Set.h"
#include "qzservice/Status.h"

class CVolume;

// Something with a trace name. Its one virtual operation answers a copy of the name.
class CTraceLoggable {
public:
    virtual CStringA GetTraceName() const = 0;  // 0

protected:
    ~CTraceLoggable() = default;
};

// Who sends a message: the file system's trace name and its volume.
struct CMessageSource {
    const CTraceLoggable* trace = nullptr;
    const CVolume* volume = nullptr;
};

class CSystem {
public:
    using MessageHandler = std::function<DWORD(const CMessageSource&, DWORD number, ULONGLONG value)>;
    using TraceHandler = std::function<CStatus(const CTraceLoggable&)>;
    using StateSaver = std::function<CStatus()>;

    CSystem();
    CSystem(const CSystem&) = delete;
    CSystem& operator=(const CSystem&) = delete;

    virtual ~CSystem();  // 0
    // 1: the message sink. The value is a number, or (for messages whose table entry
    // takes a text) the address of a zero-terminated UTF-16 text.
    virtual DWORD SendMessage(const CMessageSource& source, DWORD number, ULONGLONG value);
    // 2: saves the state of everything persistent in the system.
    virtual CStatus SaveState();
    // 3: the trace registry.
    virtual void RegisterTrace(CStatus& status, CSet<CTraceLoggable, 0>::pointer trace, const char* file, int line);

    // Count of 512-byte records in one block: the default TAR blocking and the span
    // of one resynchronising read. 20 unless configured.
    DWORD GetBlockCount() const { return m_blockCount; }
    void SetBlockCount(DWORD count) { m_blockCount = count; }

    CConfiguration& GetConfiguration() { return m_configuration; }
    const CConfiguration& GetConfiguration() const { return m_configuration; }

    // Every volume the system knows: mounted ones, and those whose catalogues it keeps.
    CIDSet<CVolume, 1>& GetVolumeSet() { return m_volumes; }

    // Where the volume catalogues are kept.
    const std::string& GetCatalogueFolder() const { return m_catalogueFolder; }
    void SetCatalogueFolder(const std::string& folder) { m_catalogueFolder = folder; }

    void SetMessageHandler(MessageHandler handler) { m_onMessage = std::move(handler); }
    void SetTraceHandler(TraceHandler handler) { m_onTrace = std::move(handler); }
    void SetStateSaver(StateSaver saver) { m_saveState = std::move(saver); }

    // Trace names registered so far, in order.
    std::vector<CStringA> GetTraceNames() const;

private:
    DWORD m_blockCount = 20;
    CConfiguration m_configuration;
    CIDSet<CVolume, 1> m_volumes;
    std::string m_catalogueFolder;
    MessageHandler m_onMessage;
    TraceHandler m_onTrace;
    StateSaver m_saveState;
    mutable std::mutex m_mutex;
    std::vector<CStringA> m_traceNames;
};
