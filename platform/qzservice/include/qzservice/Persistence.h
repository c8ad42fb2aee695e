// Persisted objects and the named values they are kept in.
#pragma once

#include "mfc/CString.h"
#include "qzservice/Status.h"

class CSystem;

class CPersistanceEngine {
public:
    // A node of named values: one per file system per volume. The operations carry
    // their slot numbers; the slots between them belong to value kinds that nothing
    // here uses.
    class CNode {
    public:
        virtual ~CNode() = default;                                                        // 0
        virtual bool HasValue(const CString& name) const = 0;                              // 6
        virtual CStatus WriteText(CSystem* system, const CString& name, const char16_t* value) = 0;  // 10
        virtual CStatus WriteText(CSystem* system, const CString& name, const CString& value) = 0;   // 11
        virtual CStatus WriteDword(const CString& name, DWORD value) = 0;                  // 15
        virtual CStatus ReadText(CSystem* system, const CString& name, CString& value) = 0;  // 23
        virtual CStatus ReadDword(const CString& name, DWORD& value) = 0;                   // 31
    };
};

// An object whose state the service keeps between runs.
class CPersistable {
public:
    virtual ~CPersistable() = default;                                        // 0
    virtual CString GetTypeName() const;                                      // 1
    virtual CStatus Save(CSystem* system, CPersistanceEngine::CNode& node);   // 2
    virtual CStatus Load(CSystem* system, CPersistanceEngine::CNode& node);   // 3
    virtual void Default() {}                                                 // 4
};
