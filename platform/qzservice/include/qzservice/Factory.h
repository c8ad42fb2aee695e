// The service's registry of classes by type name.
//
// One registry object per process, reached through Factory and created by whoever
// registers first. Register is a template that each registering library builds for
// itself; the registry's fields are laid out as it writes them.
#pragma once

#include <map>
#include <vector>

#include "mfc/CString.h"

class CSystem;

template <typename T>
class CFactory {
public:
    // A registry entry: makes objects of one class.
    class Instance {
    public:
        virtual ~Instance() = default;            // 0
        virtual T* Create(CSystem* system) = 0;   // 1
        void* m_key = nullptr;                    // the entry's own address once registered
    };

    // Appends the entry and its name, maps its key to it (an existing key keeps its
    // entry) and, when the name is given and not mapped yet, maps the name to it
    // (names compare case-sensitively; the first class registered under a name
    // keeps it). Exhausted lists or maps throw.
    void Register(Instance* entry, const char16_t* name)
    {
        m_entries.push_back(entry);
        m_names.push_back(name ? CString(name) : CString());
        m_keys.emplace(entry->m_key, entry);
        if (name)
            m_byName.emplace(CString(name), entry);
    }

    const std::vector<Instance*>& Entries() const { return m_entries; }
    const std::vector<CString>& Names() const { return m_names; }
    Instance* FindByName(const CString& name) const
    {
        auto it = m_byName.find(name);
        return it == m_byName.end() ? nullptr : it->second;
    }
    Instance* FindByKey(void* key) const
    {
        auto it = m_keys.find(key);
        return it == m_keys.end() ? nullptr : it->second;
    }

    static CFactory* Factory;

private:
    std::vector<Instance*> m_entries;
    std::vector<CString> m_names;
    std::map<void*, Instance*> m_keys;
    std::map<CString, Instance*> m_byName;
};

class CArchiveFileSystem;
template <>
CFactory<CArchiveFileSystem>* CFactory<CArchiveFileSystem>::Factory;
