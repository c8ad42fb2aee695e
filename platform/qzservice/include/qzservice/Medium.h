// A medium: the tape in a volume's drive, with the values that drive steps fill
// and that the file systems read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "mfc/CString.h"
#include "qzservice/Resource.h"
#include "qzservice/Status.h"
#include "qzservice/TapeDrive.h"

// The kind of a medium as the file systems see it: 1 and 2 are tapes they read, 3 a
// medium they decline without an error.
class CMediumAttribute {
public:
    explicit CMediumAttribute(DWORD type = 1) : m_type(type) {}
    DWORD GetType() const { return m_type; }

private:
    DWORD m_type;
};

class CMediumType {
public:
    explicit constexpr CMediumType(DWORD value = 0) : m_value(value) {}
    constexpr DWORD GetValue() const { return m_value; }

private:
    DWORD m_value;
};

class CTapeMedium {
public:
    static CMediumType Type() { return CMediumType(2); }
};

class CMedium : public CResource {
public:
    explicit CMedium(std::shared_ptr<CTapeDrive> drive, DWORD attributeType = 0);
    ~CMedium() override;

    DWORD GetResourceKind() const override { return 3; }

    // Values the drive steps fill.
    DWORD GetBlockSize() const { return m_blockSize.load(); }       // GetBlockSizeOperation
    const ULONGLONG* GetEndBlockPointer() const { return &m_endBlock; }
    ULONGLONG GetEndBlock() const { return m_endBlock; }             // FindLastWrittenBlockOperation
    BYTE GetAtMark() const { return m_atMark.load(); }               // 1 after a step stopped at a tape mark
    const CMediumAttribute& GetAttribute() const { return m_attribute; }
    BYTE GetLoaded() const { return m_loaded; }                      // 1: loaded
    DWORD GetTypeValue() const { return m_typeValue; }
    DWORD GetState() const { return m_state; }                       // 1: usable

    // The two recognition indicators written by a recogniser's last state.
    BYTE m_recognitionIndicator[2] = {0, 0};

    CStatus GetMaximumBlockSize(DWORD& bytes) const;
    CStatus SetPhysicalBlockSize(DWORD bytes);
    ULONGLONG AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const;
    DWORD GetLogicalBlockSize() const;
    CStatus SetLastWrittenBlock(DWORD kind, ULONGLONG block);
    ULONGLONG GetLastWrittenBlock() const { return m_lastWritten; }

    // Alerting: the status that put the medium in alert, kept for the user.
    void SetAlertStatus(const CStatus& status);
    CStatus GetAlertStatus() const;

    CString GetName() const;
    void SetName(const CString& name);
    bool HasUserDefinedName() const { return m_userNamed; }

    // Set by the drive steps as they complete.
    void SetBlockSize(DWORD bytes) { m_blockSize = bytes; }
    void SetEndBlock(ULONGLONG block) { m_endBlock = block; }
    void SetAtMark(BYTE atMark) { m_atMark = atMark; }
    // Test and host settings.
    void SetAttributeType(DWORD type) { m_attribute = CMediumAttribute(type); }
    void SetLoaded(BYTE loaded) { m_loaded = loaded; }
    void SetTypeValue(DWORD value) { m_typeValue = value; }
    void SetState(DWORD state) { m_state = state; }

    CTapeDrive& Drive() const { return *m_drive; }

private:
    std::shared_ptr<CTapeDrive> m_drive;
    std::atomic<DWORD> m_blockSize{0};
    ULONGLONG m_endBlock = 0;
    ULONGLONG m_lastWritten = 0;
    std::atomic<BYTE> m_atMark{0};
    CMediumAttribute m_attribute;
    BYTE m_loaded = 1;
    DWORD m_typeValue = 0;
    DWORD m_state = 1;
    mutable std::mutex m_mutex;
    CString m_name;
    bool m_userNamed = false;
    CStatus m_alertStatus;
};
