// Statuses and the errors they carry.
//
// A CStatus is empty on success. A failure holds one shared error made by an error
// generator at its site (source unit and line): a message code with up to four texts,
// a file-system code with the volume ID, a memory shortage, an HRESULT or an
// operating-system error number. Codes are 32-bit message numbers whose top two bits
// give the severity (0xC... error, 0x8... warning, 0x4... information, 0x0...
// success); only errors are failures.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mfc/CString.h"
#include "mfc/WinTypes.h"
#include "qzservice/Identifiers.h"

// Where an error was raised: the source unit (its name without extension) and line.
struct CSourceSite {
    const char* unit;
    int line;
};

// Each source unit names itself once: static const char kSourceUnit[] = "Pallock";
#define QZ_SITE (CSourceSite{kSourceUnit, __LINE__})

class CError {
public:
    enum class Kind { Message, FileSystem, Memory, HResult, OsError };

    Kind kind = Kind::Message;
    DWORD code = 0;               // the message number (Memory, HResult, OsError: a service code)
    std::vector<CString> texts;   // the arguments of the message text
    CVolumeID volumeID;           // FileSystem
    ULONGLONG bytes = 0;          // Memory: bytes asked for
    HRESULT hresult = 0;          // HResult
    DWORD osError = 0;            // OsError: the Windows error number
    CSourceSite site{"", 0};
    bool ignored = false;         // marked as "not this format"
    bool notPropagated = false;   // dropped on purpose, never raised again

    // Non-zero when the error is a failure.
    DWORD FailureWord() const;
};

class [[nodiscard]] CStatus {
public:
    CStatus() = default;
    explicit CStatus(std::shared_ptr<CError> error) : m_error(std::move(error)) {}

    // Success: no error, or an error whose failure word is 0.
    bool IsSuccess() const { return !m_error || m_error->FailureWord() == 0; }
    bool IsFailure() const { return !IsSuccess(); }
    bool IsEmpty() const { return !m_error; }

    // Marks the failure as "not this format": nobody is alerted by it.
    CStatus& Ignored();
    bool IsIgnored() const { return m_error && m_error->ignored; }
    // Marks the error as dropped on purpose before the status is destroyed.
    void NotPropagated();
    // The message number of the error, 0 for success.
    DWORD GetInternalErrorCode() const;
    // The Windows error number that describes the status, 0 for success.
    DWORD GetOSStatus() const;
    void Reset() { m_error.reset(); }

    const CError* GetError() const { return m_error.get(); }
    // The readable text of the status, from the service's message table.
    CString GetText() const;

private:
    std::shared_ptr<CError> m_error;
};

// Error generators. Each builds the error at its site and converts to a CStatus.
class CErrorGenMessage {
public:
    template <typename... T>
    CErrorGenMessage(CSourceSite site, DWORD code, const T&... texts)
        : CErrorGenMessage(site, code, std::vector<CString>{CString(texts)...})
    {
        static_assert(sizeof...(T) <= 4, "a message takes at most four texts");
    }
    CErrorGenMessage(CSourceSite site, DWORD code, std::vector<CString> texts);
    operator CStatus() const { return CStatus(m_error); }

private:
    std::shared_ptr<CError> m_error;
};

class CErrorGenFileSystem {
public:
    template <typename... T>
    CErrorGenFileSystem(CSourceSite site, DWORD code, const CVolumeID& volumeID, const T&... texts)
        : CErrorGenFileSystem(site, code, volumeID, std::vector<CString>{CString(texts)...})
    {
    }
    CErrorGenFileSystem(CSourceSite site, DWORD code, const CVolumeID& volumeID, std::vector<CString> texts);
    operator CStatus() const { return CStatus(m_error); }

private:
    std::shared_ptr<CError> m_error;
};

class CErrorGenMemory {
public:
    CErrorGenMemory(CSourceSite site, ULONGLONG bytes);
    operator CStatus() const { return CStatus(m_error); }

private:
    std::shared_ptr<CError> m_error;
};

class CErrorHRESULT {
public:
    CErrorHRESULT(CSourceSite site, HRESULT hr);
    operator CStatus() const { return CStatus(m_error); }

private:
    std::shared_ptr<CError> m_error;
};

class CErrorNumber {
public:
    // A Tallyset or Windows error number; 0 gives an empty (successful) status.
    static CStatus OsError(CSourceSite site, DWORD error);
};

// Codes the service itself raises for its generators and its own checks.
namespace qz {
// The Windows error number that best describes an errno value.
DWORD WindowsErrorOfErrno(int error);

inline constexpr DWORD kCodeOutOfMemory = 0xC0001390;    // CErrorGenMemory
inline constexpr DWORD kCodeHResult = 0xC0001391;        // CErrorHRESULT
inline constexpr DWORD kCodeOsError = 0xC0001392;        // CErrorNumber::OsError
inline constexpr DWORD kCodeBadVolumeID = 0xC0001393;    // CVolumeID::FromString
inline constexpr DWORD kCodeMediumError = 0xC0001394;    // a damaged record on tape
inline constexpr DWORD kCodeUnsafeName = 0xC0001395;     // a name that cannot be restored in place
inline constexpr DWORD kCodeNoProperty = 0xC0001396;     // no property of that name
inline constexpr DWORD kCodeHandlerStalled = 0xC0001397; // a handler neither continued nor completed
inline constexpr DWORD kCodeIncompleteFile = 0xC0001398; // a restore or part read missing bytes
inline constexpr DWORD kCodeNoSuchFile = 0xC0001399;     // no file of that name in the catalogue
inline constexpr DWORD kCodeAnalysisStopped = 0xC000139A; // an analysis walk that failed
inline constexpr DWORD kCodeNoPlugins = 0xC000139B;      // no file system could be loaded
inline constexpr DWORD kCodeUnknownBlockSize = 0xC000139C; // a file system whose block size is not known yet
inline constexpr DWORD kCodeNotRecognised = 0xC000139D;  // no file system recognises the tape
inline constexpr DWORD kCodeBadConfigurationValue = 0xC000139F;  // a configuration value that is not a number
// Codes of drive steps and common answers.
inline constexpr DWORD kCodeOsErrorNumber = 0xC00001F8;   // a Windows error number met reading a catalogue
inline constexpr DWORD kCodeNotImplemented = 0xC00003ED;
inline constexpr DWORD kCodeUnexpectedState = 0xC00007D7;
inline constexpr DWORD kCodeEndOfData = 0xC00007E2;
inline constexpr DWORD kCodeFileNotInCatalogue = 0xC0000813;
inline constexpr DWORD kCodeCatalogueNotOpen = 0xC0000818;
inline constexpr DWORD kCodeNoMedium = 0xC0000FA2;
inline constexpr DWORD kCodeNotAVolume = 0xC000138F;      // a volume ID the system does not know
inline constexpr DWORD kCodeNotInState1 = 0xC0001B73;
inline constexpr DWORD kCodeBadBlockLength = 0xC0001798;
inline constexpr DWORD kCodeTapeMark = 0xC00017A7;
// Codes of the program that hosts the service.
inline constexpr DWORD kCodeNoCatalogueFolder = 0xC00013A0;  // neither XDG_DATA_HOME nor HOME
inline constexpr DWORD kCodeNoCatalogueYet = 0xC00013A1;     // a tape never catalogued
inline constexpr DWORD kCodeCatalogueInUse = 0xC00013A2;     // the folder lock did not come in time
inline constexpr DWORD kCodeCompressedImage = 0xC00013A3;    // a compressed file given as a tape
inline constexpr DWORD kCodeBlockSizeMismatch = 0xC00013A4;  // a block size that does not divide the image
inline constexpr DWORD kCodeNotAFolder = 0xC00013A5;         // a restore folder that is a file
inline constexpr DWORD kCodePropertyNotSet = 0xC00013A6;     // a property without a value
inline constexpr DWORD kCodeCatalogueIncomplete = 0xC00013A7; // restoring everything of an incomplete catalogue
// The next two are said of a file that the message's line names.
inline constexpr DWORD kCodeNotAnImageFile = 0xC00013AC;     // a device, a pipe or a folder given as a tape
inline constexpr DWORD kCodeNotSimhImage = 0xC00013AD;       // --image simh on an image that is not SIMH
inline constexpr DWORD kCodeReadOfFolder = 0xC00013AE;       // a part read of a folder
inline constexpr DWORD kCodeSameVolumeTwice = 0xC00013AF;    // two tapes of one command that are one volume
inline constexpr DWORD kCodeImageDamaged = 0xC00013A8;       // a tape image whose framing breaks off
inline constexpr DWORD kCodeCatalogueOfOtherTape = 0xC00013C0; // a catalogue made from another tape of one identity
inline constexpr DWORD kCodeCatalogueDamaged = 0xC00013C1;     // a catalogue file that cannot be read as one
inline constexpr DWORD kCodeCatalogueOfTapeDamaged = 0xC00013C2; // a tape whose catalogue file is damaged
inline constexpr DWORD kCodeStateStoreDamaged = 0xC00013C3;    // a service database that cannot be read
inline constexpr DWORD kCodeDamagedCatalogueStays = 0xC00013C4; // a damaged catalogue that cannot be moved aside
// Files of multi-volume sets; said of a file that the message's line names.
inline constexpr DWORD kCodeReadPastTape = 0xC00013D0;  // a part read past the part of a file this tape holds
inline constexpr DWORD kCodeBegunBefore = 0xC00013D1;   // the rest of a file begun on a volume not given
}  // namespace qz

// The service's event log: statuses and format warnings that are kept for the user.
class CEventLog {
public:
    static void LogStatus(const CStatus& status);
    static void LogMessage(DWORD code, DWORD count, const CString* texts);
};
