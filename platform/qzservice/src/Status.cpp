/*
 * Builds the error objects behind a failed status and reads them back as an internal code, a
 * Windows error number or a message text. MakeError sets kind, site and code, each constructor
 * adds the fields of its kind, and the readers switch on the kind to know which fields hold
 * something; a success has no error object. The event log at the end passes statuses and messages
 * to two process-wide sinks under one mutex, and drops them while no sink is installed.
 */
#include "qzservice/Status.h"

#include <cerrno>
#include <mutex>

#include "qzservice/EventLogSink.h"
#include "qzservice/Messages.h"

namespace {

std::shared_ptr<CError> MakeError(CError::Kind kind, CSourceSite site, DWORD code)
{
    auto error = std::make_shared<CError>();
    error->kind = kind;
    error->site = site;
    error->code = code;
    return error;
}

}  // namespace

DWORD qz::WindowsErrorOfErrno(int error)
{
    switch (error) {
    // Still a failure: CErrorNumber::OsError would turn a 0 into success and hide that something
    // went wrong.
    case 0:
        return ERROR_GEN_FAILURE;
    case ENOENT:
        return ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
        return ERROR_DIRECTORY;
    case EISDIR:
        return ERROR_DIRECTORY_NOT_SUPPORTED;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EACCES:
    case EPERM:
    // An open with O_NOFOLLOW that meets a symbolic link fails with ELOOP, so that shows as access
    // denied.
    case ELOOP:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    // A used-up quota and a file too large for the file system count as a full disk too.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EIO:
        return ERROR_WRITE_FAULT;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD CError::FailureWord() const
{
    switch (kind) {
    case Kind::OsError:
        return osError;
    case Kind::HResult:
        // A negative HRESULT is a failure.
        return hresult < 0 ? 1 : 0;
    case Kind::Memory:
        return 1;
    default:
        // The top two bits of a code are its severity, 3 being an error: 0xC0000001 >> 30 is 3 and
        // gives 1, 0x80000001 >> 30 is 2 and gives 0.
        return (code >> 30) == 3 ? 1 : 0;
    }
}

CStatus& CStatus::Ignored()
{
    // A success has no object to carry the mark, so nothing happens then.
    if (m_error)
        m_error->ignored = true;
    return *this;
}

void CStatus::NotPropagated()
{
    if (m_error)
        m_error->notPropagated = true;
}

DWORD CStatus::GetInternalErrorCode() const
{
    return IsSuccess() ? 0 : m_error->code;
}

DWORD CStatus::GetOSStatus() const
{
    if (IsSuccess())
        return ERROR_SUCCESS;
    switch (m_error->kind) {
    case CError::Kind::OsError:
        return m_error->osError;
    case CError::Kind::Memory:
        return ERROR_NOT_ENOUGH_MEMORY;
    case CError::Kind::HResult:
        // HRESULTs that wrap a Windows error number carry it in their low word.
        if ((static_cast<DWORD>(m_error->hresult) & 0xFFFF0000u) == 0x80070000u)
            return static_cast<DWORD>(m_error->hresult) & 0xFFFFu;
        // 0x80070005 was answered above as 5; 0x80004005 has another upper half and carries no
        // Windows number.
        return ERROR_GEN_FAILURE;
    default:
        // The remaining kinds hold no system error, so the nearest one is chosen by message code.
        switch (m_error->code) {
        case qz::kCodeEndOfData:
            return ERROR_HANDLE_EOF;
        case qz::kCodeMediumError:
        case qz::kCodeImageDamaged:
            return ERROR_IO_DEVICE;
        default:
            return ERROR_GEN_FAILURE;
        }
    }
}

CString CStatus::GetText() const
{
    if (!m_error)
        return u"success";
    const CError& e = *m_error;
    switch (e.kind) {
    case CError::Kind::Memory: {
        CString bytes;
        bytes.Format(u"%I64u", e.bytes);
        return qz::FormatMessageText(e.code, {bytes});
    }
    case CError::Kind::HResult: {
        CString hr;
        hr.Format(u"0x%08X", static_cast<DWORD>(e.hresult));
        return qz::FormatMessageText(e.code, {hr});
    }
    case CError::Kind::OsError: {
        CString number;
        number.Format(u"%lu", e.osError);
        return qz::FormatMessageText(e.code, {number});
    }
    case CError::Kind::FileSystem: {
        std::vector<CString> args;
        // The volume takes the first place in the message; the texts follow from the second.
        args.push_back(e.volumeID.ToString());
        args.insert(args.end(), e.texts.begin(), e.texts.end());
        return qz::FormatMessageText(e.code, args);
    }
    default:
        return qz::FormatMessageText(e.code, e.texts);
    }
}

CErrorGenMessage::CErrorGenMessage(CSourceSite site, DWORD code, std::vector<CString> texts)
    : m_error(MakeError(CError::Kind::Message, site, code))
{
    m_error->texts = std::move(texts);
}

CErrorGenFileSystem::CErrorGenFileSystem(CSourceSite site, DWORD code, const CVolumeID& volumeID,
                                         std::vector<CString> texts)
    : m_error(MakeError(CError::Kind::FileSystem, site, code))
{
    m_error->volumeID = volumeID;
    m_error->texts = std::move(texts);
}

CErrorGenMemory::CErrorGenMemory(CSourceSite site, ULONGLONG bytes)
    : m_error(MakeError(CError::Kind::Memory, site, qz::kCodeOutOfMemory))
{
    m_error->bytes = bytes;
}

CErrorHRESULT::CErrorHRESULT(CSourceSite site, HRESULT hr) : m_error(MakeError(CError::Kind::HResult, site, qz::kCodeHResult))
{
    m_error->hresult = hr;
}

CStatus CErrorNumber::OsError(CSourceSite site, DWORD error)
{
    // Lets callers pass on a result code untested: 0 comes back as a success.
    if (error == ERROR_SUCCESS)
        return CStatus();
    auto e = MakeError(CError::Kind::OsError, site, qz::kCodeOsError);
    e->osError = error;
    return CStatus(e);
}

// The event log hands what it is given to the sinks the host installed.

namespace {
std::mutex g_logMutex;
qz::StatusSink g_statusSink;
qz::LogMessageSink g_messageSink;
}  // namespace

void qz::SetEventLogSinks(StatusSink statusSink, LogMessageSink messageSink)
{
    // Both sinks change under one lock, so no log call meets a new one beside an old one.
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_statusSink = std::move(statusSink);
    g_messageSink = std::move(messageSink);
}

void CEventLog::LogStatus(const CStatus& status)
{
    // The lock is held while the sink runs, so a sink must not log or install sinks itself: the
    // mutex is not recursive and the call would never return.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_statusSink)
        g_statusSink(status);
}

void CEventLog::LogMessage(DWORD code, DWORD count, const CString* texts)
{
    std::vector<CString> args;
    // With texts null no argument is added, whatever count says.
    for (DWORD i = 0; i < count && texts; ++i)
        args.push_back(texts[i]);
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_messageSink)
        g_messageSink(code, args);
}
