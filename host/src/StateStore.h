// What the service keeps between runs besides the catalogues: the volumes it knows
// (ID, name, file system, image) and the persisted values of each volume's file
// system. One SQLite database in the catalogue folder.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qzservice/Identifiers.h"
#include "qzservice/Persistence.h"
#include "qzservice/Status.h"

struct sqlite3;

namespace qzhost {

struct KnownVolume {
    CString id;
    CString name;
    CString format;
    std::string image;
};

// The named values of one file system of one volume, read and written in memory and
// stored by StateStore::SaveNode.
class StoredNode : public CPersistanceEngine::CNode {
public:
    struct Value {
        bool isText = true;
        CString text;
        DWORD number = 0;
    };

    bool HasValue(const CString& name) const override;
    CStatus WriteText(CSystem* system, const CString& name, const char16_t* value) override;
    CStatus WriteText(CSystem* system, const CString& name, const CString& value) override;
    CStatus WriteDword(const CString& name, DWORD value) override;
    CStatus ReadText(CSystem* system, const CString& name, CString& value) override;
    CStatus ReadDword(const CString& name, DWORD& value) override;

    const std::map<CString, Value>& Values() const { return m_values; }
    void Set(const CString& name, const Value& value) { m_values[name] = value; }
    void Clear() { m_values.clear(); }

private:
    std::map<CString, Value> m_values;
};

class StateStore {
public:
    StateStore() = default;
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Opens (or makes) the database in the folder. forWriting: it must be writable,
    // else the open fails. Otherwise it is opened for writing where it can be, and
    // read-only (without changing a file) where the folder or the file cannot be
    // written; a folder that holds none then has an empty store.
    CStatus Open(const std::string& folder, bool forWriting);
    // True when the store cannot be written: saving fails with ERROR_ACCESS_DENIED.
    bool IsReadOnly() const { return m_readOnly; }

    std::vector<KnownVolume> LoadVolumes();
    CStatus SaveVolume(const KnownVolume& volume);

    // Reads the stored values of a file system of a volume into the node.
    CStatus LoadNode(const CString& volumeID, const CString& format, StoredNode& node);
    // Replaces the stored values with the node's.
    CStatus SaveNode(const CString& volumeID, const CString& format, const StoredNode& node);

private:
    // The failure of a SQLite call, by its result code: a database that is damaged
    // names itself and says how to go on.
    CStatus Fail(int rc) const;
    CStatus OpenReadOnly();

    std::string m_path;
    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
};

}  // namespace qzhost
