// How a plug-in makes its file-system classes known to the service and builds
// file-system objects for it.
//
// Each plug-in constructs, when it is loaded and in this order: its type name, its
// display name, the trace name of its file-system class and the text "0"; then its
// export RegisterFactory0728 registers an entry per class with the service's
// registry. Nothing unregisters an entry.
#pragma once

#include <algorithm>
#include <new>

#include "Allocation.h"
#include "mfc/CString.h"
#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/Factory.h"
#include "qzservice/System.h"

// The trace name of a file-system class: a narrow name and whether it has been
// registered with a system's trace registry (once per process).
template <typename FS>
class CTraceName {
public:
    class Name : public CTraceLoggable {
    public:
        explicit Name(const char* name) : m_name(name) {}
        CStringA GetTraceName() const override { return m_name; }

        CStringA m_name;
        bool m_registered = false;
    };
};

// Registers the trace name on the first creation in the process and logs the outcome.
void RegisterTraceName(CSystem* system, CTraceLoggable& trace, bool& registered);

// The registry entry of a file-system class FS. FS is built with (CSystem*) and names
// its trace-name object through FS::TraceName().
template <typename FS>
class CInstance : public CFactory<CArchiveFileSystem>::Instance {
public:
    ~CInstance() override = default;

    CArchiveFileSystem* Create(CSystem* system) override
    {
        if (qzfs::AllocationFails())
            return nullptr;
        void* memory = ::operator new(sizeof(FS), std::nothrow);
        if (!memory)
            return nullptr;
        try {
            auto& trace = FS::TraceName();
            RegisterTraceName(system, trace, trace.m_registered);
            return new (memory) FS(system);
        } catch (...) {
            ::operator delete(memory);
            throw;
        }
    }
};

// The export's work for one class: 0 when it is registered (now or before), 14 when
// its entry cannot be allocated. Exceptions from the registry pass on and the static
// pointer stays null, so a later call registers the class again. The entry is freed
// then, unless the registry lists it already: when one of its lists grew before
// another failed, the entry stays alive rather than leave the registry a dangling
// pointer.
template <typename FS>
DWORD RegisterFileSystemClass(CFactory<CArchiveFileSystem>::Instance*& entry, const CString& typeName)
{
    if (entry)
        return 0;
    auto* instance = qzfs::NewNoThrow<CInstance<FS>>();
    if (!instance) {
        entry = nullptr;
        return 14;  // ERROR_OUTOFMEMORY
    }
    try {
        if (!CFactory<CArchiveFileSystem>::Factory)
            CFactory<CArchiveFileSystem>::Factory = new CFactory<CArchiveFileSystem>();
        instance->m_key = instance;
        CFactory<CArchiveFileSystem>::Factory->Register(instance, typeName.GetString());
    } catch (...) {
        const auto* factory = CFactory<CArchiveFileSystem>::Factory;
        const bool listed =
            factory && std::find(factory->Entries().begin(), factory->Entries().end(), instance) != factory->Entries().end();
        if (!listed)
            delete instance;
        entry = nullptr;
        throw;
    }
    entry = instance;
    return 0;
}

// The description record that DescribeFileSystem fills.
namespace qzfs {
struct DescriptionLayout {
    static constexpr std::size_t kKey = 0;
    static constexpr std::size_t kTypeName = 8;
    static constexpr std::size_t kDisplayName = 136;
    static constexpr std::size_t kMediumType = 264;
    static constexpr std::size_t kEnabled = 268;
    static constexpr std::size_t kSlot11 = 272;
    static constexpr std::size_t kZero = 276;
    static constexpr std::size_t kNameUnits = 64;  // including the terminating zero
};

// Fills the description record; unit is the plug-in's main unit (for errors).
CStatus DescribeFileSystem(BYTE* record, const CString& typeName, const CString& displayName, DWORD mediumType,
                           DWORD enabled, DWORD slot11, const char* unit);
}  // namespace qzfs
