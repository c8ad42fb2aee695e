/*
 * Turns catalogue names into paths confined to a restore folder and carries file bytes to their
 * destination. CUserFragment restores a whole file: Open checks the name and sets up the file,
 * WriteAt gathers adjoining bytes into a span, and EndRestore sends the last span along with the
 * file's size, time and mode. Its work runs on the calling thread, or as jobs of the writers when
 * it has them, in which case a failure may show only at a later call and Finish gives the final
 * result. CCorvaneFragmentImpl instead copies one byte range of a file to an open stream, and
 * expects the pieces in ascending order.
 */
#include "qzservice/Fragments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "CatArchive.h"
#include "RestoredFile.h"
#include "mfc/CodePage.h"
#include "qzservice/RestoreWriters.h"

static const char kSourceUnit[] = "Fragments";

namespace {

using qz::ErrnoStatus;

// Messages carry their arguments as texts, so byte counts are turned into digits here.
CString Decimal(ULONGLONG value)
{
    return CString(std::to_string(value).c_str());
}

// Covers NUL, the other codes below the space, and DEL. ConfinePath refuses names by this test and
// PrintableName masks by it.
bool IsControl(char16_t c)
{
    return c < 0x20 || c == 0x7F;
}

// Yields at least one part even without a slash, so back() on the result is valid. It keeps empty
// parts, but the paths from ConfinePath have none: "a/b/c" gives three parts.
std::vector<std::string> SplitPath(const std::string& relative)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(relative.substr(start, slash - start));
    parts.push_back(relative.substr(start));
    return parts;
}

}  // namespace

// For messages only, never for paths: a name "a\nb" is shown as "a?b", so it cannot break a
// message into lines or send control codes to a terminal.
CString qz::PrintableName(const CFileName& name)
{
    std::u16string text = name.str();
    std::replace_if(text.begin(), text.end(), IsControl, u'?');
    return CString(std::move(text));
}

// The reason is the message's second text and finishes its sentence, so callers word it as a
// clause, such as "it names no file".
CStatus qz::RefuseName(CSourceSite site, const CFileName& name, const char16_t* reason)
{
    return CErrorGenMessage(site, qz::kCodeUnsafeName, PrintableName(name), CString(reason));
}

// OsError is given Windows error codes throughout, so an errno value must be translated first;
// passed as it is, it would name an unrelated error.
CStatus qz::ErrnoStatus(CSourceSite site, int error)
{
    return CErrorNumber::OsError(site, qz::WindowsErrorOfErrno(error));
}

CStatus qz::OpenRestoreFolder(qz::CRestoreFolder& folder, const std::vector<std::string>& parts, std::size_t count,
                              bool create, const CFileName& name, std::shared_ptr<qz::CFolderDescriptor>& dir)
{
    // Separates a symbolic link on the way from other failures: the link is reported as a fault of
    // the name, with the name in the message, and other failures go back unchanged.
    bool link = false;
    const CStatus status = folder.Open(parts, count, create, dir, link);
    if (status.IsFailure() && link)
        return RefuseName(QZ_SITE, name, u"its path leads through a symbolic link");
    return status;
}

// CUserGeneration

CStatus CUserGeneration::GetFileSize(ULONGLONG& bytes) const
{
    bytes = m_fileSize;
    return CStatus();
}

// CUserFragment

CUserFragment::CUserFragment(const std::string& folder, const CFileName& catalogueName)
    : CUserFragment(folder.empty() ? nullptr : std::make_shared<qz::CRestoreFolder>(folder), catalogueName)
{
}

// A null folder is allowed and makes a fragment that Open refuses, which suits one that only
// describes a file.
CUserFragment::CUserFragment(std::shared_ptr<qz::CRestoreFolder> folder, const CFileName& catalogueName,
                             std::shared_ptr<qz::CRestoreWriters> writers)
    : m_folder(std::move(folder)), m_writers(std::move(writers))
{
    m_catalogueName = catalogueName;
    // Writers that work inline are dropped, so from here on a null m_writers alone means that the
    // work is done on the calling thread.
    if (m_writers && m_writers->IsInline())
        m_writers.reset();
}

// Ends the restore without waiting for it. The job holds its own share of the file, so it can
// still run after this object is gone.
CUserFragment::~CUserFragment()
{
    // An unfinished restore leaves nothing behind.
    if (!m_ended)
        EndRestore(CErrorNumber::OsError(QZ_SITE, ERROR_OPERATION_ABORTED));
}

// Fills the fragment from a catalogue record. The checks come before the first assignment, so a
// refused item leaves the fragment as it was.
CStatus CUserFragment::ConstructFromCatalogue(const CFileName& fileSystemName, const CCatalogueItem* archive)
{
    if (!archive)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    // The item must both report the archive type and be of that class; failing either, it counts
    // as a file that is not in the catalogue.
    const auto* record = archive->GetObjectType(false) == CCatArchive::kType
                             ? dynamic_cast<const CCatArchive*>(archive)
                             : nullptr;
    if (!record)
        return CErrorGenMessage(QZ_SITE, qz::kCodeFileNotInCatalogue, fileSystemName, archive->GetItemName());

    m_catalogueName = record->GetItemName();
    // The keys change places here: A takes the tertiary key, B the primary and C the secondary.
    // Code that compares them with a record must use the same mapping.
    m_keyA = record->GetTertiaryKey();
    m_keyB = record->GetPrimaryKey();
    m_keyC = record->GetSecondaryKey();
    m_fileSize = record->GetPartBytes();
    m_recordSize = m_fileSize;
    m_startBlock = record->GetStartBlock();
    m_fileTime = record->GetModificationTime();
    m_entered = false;
    return CStatus();
}

// CEmptyFragmentFile

CEmptyFragmentFile::CEmptyFragmentFile(CSystem*, ULONGLONG modificationTime) : CUserFragment(std::string(), CFileName())
{
    // Built without a folder, this fragment cannot be opened and serves to carry its time. The
    // status can be dropped, since setting the time does no more than reset it.
    CStatus status;
    SetModificationTime(status, modificationTime);
}

CStatus CUserFragment::ComputeFragmentFileSize(ULONGLONG& bytes) const
{
    bytes = m_fileSize;
    return CStatus();
}

CFileName CUserFragment::GetArchiveFileName(bool) const
{
    return m_catalogueName;
}

// Rewrites a catalogue name as a relative path that cannot leave the folder by its text:
// "0//a/./b" becomes "a/b". It does not touch the file system, so symbolic links are left to the
// opening of the folder. The result is filled in after the last part has passed, and stays empty
// on failure.
CStatus CUserFragment::ConfinePath(const std::string&, const CFileName& catalogueName, std::string& relative)
{
    relative.clear();
    std::u16string_view name = catalogueName.view();
    // The prefix is dropped once: "0/0/x" becomes "0/x".
    if (name.substr(0, 2) == u"0/")
        name.remove_prefix(2);
    // Leading slashes go, so an absolute name is taken as relative to the restore folder.
    while (!name.empty() && name.front() == u'/')
        name.remove_prefix(1);

    std::vector<std::string> parts;
    while (!name.empty()) {
        const std::size_t slash = name.find(u'/');
        const std::u16string_view part = name.substr(0, slash);
        // The last part has no slash after it. Adding one to npos would give zero, remove nothing
        // and make the loop endless.
        name.remove_prefix(slash == std::u16string_view::npos ? name.size() : slash + 1);
        if (part.empty() || part == u".")
            continue;
        // Refused and not resolved, even where the result would stay inside: "a/../b" fails too.
        if (part == u"..")
            return qz::RefuseName(QZ_SITE, catalogueName, u"it climbs out of its folder with \"..\"");
        if (std::any_of(part.begin(), part.end(), IsControl))
            return qz::RefuseName(QZ_SITE, catalogueName, u"it holds a NUL or control character");
        // The part is tested again in the bytes that the file system will see. The search set is
        // built with a length of 2 so that its NUL counts; a plain literal would end before it.
        std::string bytes = mfc::WideToBytes(part.data(), part.size());
        // The conversion never makes these from a component that passed the tests
        // above; the file system must never see them in a component all the same.
        if (bytes.empty() || bytes == "." || bytes == ".." || bytes.find_first_of(std::string("/\0", 2)) != std::string::npos)
            return qz::RefuseName(QZ_SITE, catalogueName, u"a part of it cannot be a file name");
        parts.push_back(std::move(bytes));
    }
    // Names such as "/", "0/" and "./." come down to nothing.
    if (parts.empty())
        return qz::RefuseName(QZ_SITE, catalogueName, u"it names no file");

    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            relative += '/';
        relative += parts[i];
    }
    return CStatus();
}

// Prepares the file for writing. It works once per fragment: a second call, one after the end, or
// one without a folder is refused. With writers, success means that the name was accepted, not
// that the file exists.
void CUserFragment::Open(CStatus& status, bool create, DWORD, DWORD)
{
    status.Reset();
    if (m_file || m_ended || !m_folder) {
        status = CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
        return;
    }
    std::string relative;
    status = ConfinePath(m_folder->GetPath(), m_catalogueName, relative);
    if (status.IsFailure())
        return;
    std::vector<std::string> parts = SplitPath(relative);
    // A later restore of the file whose temporary name it has would take it for what a
    // killed restore of that file left.
    if (qz::TemporaryNameOwner(parts.back()) != 0) {
        status = qz::RefuseName(QZ_SITE, m_catalogueName, u"it has the form of a restore's temporary file name");
        return;
    }
    // The parts are moved away here, so the test of the last one has to come before.
    m_file = std::make_shared<qz::CRestoredFile>(m_folder, std::move(parts), m_catalogueName);
    // Hashes the cleaned path, so "a//b" and "a/b" give the same key. The jobs of this fragment
    // are all submitted under it.
    m_key = std::hash<std::string>{}(relative);
    m_create = create;
    m_path = m_folder->GetPath() + "/" + relative;
    // Made here when the work is done here, so that a file that cannot be made fails
    // its Open; a writer makes it with its first bytes.
    if (!m_writers)
        status = m_file->Make(create, qz::CRestoredFile::kOwnerOnly);
}

CStatus CUserFragment::MakeDirectory(const std::string& folder, const CFileName& catalogueName)
{
    // An empty string means "no folder", as it does in the constructor, and is refused before it
    // can be used as a path.
    if (folder.empty())
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_PARAMETER);
    qz::CRestoreFolder restoreFolder(folder);
    return MakeDirectory(restoreFolder, catalogueName);
}

namespace {

// The folder that a catalogue name names, confined as a restored file's name is;
// made when create is set.
CStatus OpenNamedFolder(qz::CRestoreFolder& folder, const CFileName& catalogueName, bool create,
                        std::shared_ptr<qz::CFolderDescriptor>& dir)
{
    std::string relative;
    const CStatus status = CUserFragment::ConfinePath(folder.GetPath(), catalogueName, relative);
    if (status.IsFailure())
        return status;
    const std::vector<std::string> parts = SplitPath(relative);
    // All the parts are opened, since here the last one names a folder as well.
    return qz::OpenRestoreFolder(folder, parts, parts.size(), create, catalogueName, dir);
}

}  // namespace

CStatus CUserFragment::MakeDirectory(qz::CRestoreFolder& folder, const CFileName& catalogueName)
{
    // The descriptor is dropped on return; what counts is that the folder now exists.
    std::shared_ptr<qz::CFolderDescriptor> dir;
    return OpenNamedFolder(folder, catalogueName, true, dir);
}

// Opens without creating, so a folder that does not exist is an error. Call it after the last
// entry has been made in the folder, because adding, renaming or removing an entry sets the
// folder's modification time anew.
CStatus CUserFragment::SetDirectoryTime(qz::CRestoreFolder& folder, const CFileName& catalogueName, ULONGLONG fileTime)
{
    std::shared_ptr<qz::CFolderDescriptor> dir;
    const CStatus status = OpenNamedFolder(folder, catalogueName, false, dir);
    if (status.IsFailure())
        return status;
    // The first entry is the access time, which is left alone; the second is the modification
    // time. Setting them through the descriptor avoids walking the path a second time.
    const timespec times[2] = {{0, UTIME_OMIT}, qz::FileTimeToTimespec(fileTime)};
    if (::futimens(dir->Get(), times) != 0)
        return ErrnoStatus(QZ_SITE, errno);
    return CStatus();
}

// Call it before the first write: WriteAt clips to the size only once it is known, and EndRestore
// measures completeness by it. The separate flag makes zero a real size, that of an empty file.
void CUserFragment::SetSize(CStatus& status, ULONGLONG bytes)
{
    status.Reset();
    m_sizeSet = bytes;
    m_sizeKnown = true;
}

void CUserFragment::SetModificationTime(CStatus& status, ULONGLONG fileTime)
{
    status.Reset();
    // EndRestore copies the time into its job, so a change after that has no effect.
    m_fileTime = fileTime;
}

// Keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky: 04755 gives 0755.
// Without permissions from the caller the mode is 0666.
mode_t CUserFragment::FileMode() const
{
    return static_cast<mode_t>(m_permissions.value_or(0666) & 0777);
}

void CUserFragment::SetPermissions(CStatus& status, DWORD permissions)
{
    status.Reset();
    m_permissions = permissions;
}

// A starting report just marks the start, whatever its status. Afterwards the first failure is
// kept and later ones do not replace it; EndRestore then fails the file even when it is told of
// success.
void CUserFragment::ReportStatus(CStatus& status, DWORD osStatus, DWORD, void*, void*, bool starting)
{
    status.Reset();
    if (starting)
        m_started = true;
    else if (osStatus != ERROR_SUCCESS && m_outcome.IsSuccess())
        m_outcome = CErrorNumber::OsError(QZ_SITE, osStatus);
}

// Takes a piece of the file, and gathers it with the one before when the two adjoin. Success means
// that the bytes were accepted: they may still wait in the span or with the writers.
CStatus CUserFragment::WriteAt(ULONGLONG offset, const BYTE* data, std::size_t count)
{
    if (!m_file || m_ended)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    // Bytes past the size the file was given are not part of it.
    if (m_sizeKnown) {
        // With a size of 100, a piece of 20 bytes at offset 90 is cut to 10, and a piece at 100 or
        // beyond is ignored with success.
        if (offset >= m_sizeSet)
            return CStatus();
        count = static_cast<std::size_t>(std::min<ULONGLONG>(count, m_sizeSet - offset));
    }
    // File offsets are signed 64-bit numbers, so the end of the piece must not pass LLONG_MAX.
    // Subtracting on the right keeps the test itself from overflowing.
    if (offset > static_cast<ULONGLONG>(LLONG_MAX) - count) {
        m_outcome = CErrorNumber::OsError(QZ_SITE, ERROR_DISK_FULL);
        return m_outcome;
    }
    // The work of the file failed: the restore is lost whoever else hears of it.
    if (m_file->HasFailed()) {
        m_outcome = m_file->GetFailure();
        return m_outcome;
    }
    m_bytesWritten += count;
    // m_end is the furthest end written, while m_highWater is the end of the unbroken run from
    // byte 0. After bytes 0 to 100, a piece from 200 to 300 moves m_end to 300 and leaves
    // m_highWater at 100. A piece beyond a gap is not counted later when the gap closes, so pieces
    // have to come in order to count.
    m_end = std::max<ULONGLONG>(m_end, offset + count);
    if (offset <= m_highWater)
        m_highWater = std::max<ULONGLONG>(m_highWater, offset + count);
    // A span has a single start offset, so bytes that do not follow on directly make it necessary
    // to write out what was gathered.
    if (!m_span.empty() && offset != m_spanStart + m_span.size()) {
        if (const CStatus status = WriteSpan(); status.IsFailure())
            return status;
    }
    while (count > 0) {
        if (m_span.empty()) {
            // The start is meaningful only while the span holds bytes, and is set anew for each
            // span.
            m_spanStart = offset;
            // A file of known size takes one allocation, a large one a buffer that
            // spans used before.
            const ULONGLONG rest = m_sizeKnown ? m_sizeSet - offset : count;
            if (m_writers && rest >= kSpanBytes && m_span.capacity() < kSpanBytes)
                m_span = m_writers->TakeBuffer();
            // Reserves what the span can come to hold and no more, so a small file of known size
            // does not take a full buffer.
            m_span.reserve(static_cast<std::size_t>(std::min<ULONGLONG>(rest, kSpanBytes)));
        }
        const std::size_t take = std::min(count, kSpanBytes - m_span.size());
        m_span.insert(m_span.end(), data, data + take);
        data += take;
        offset += take;
        count -= take;
        // A full span leaves at once, so the loop always finds room and take is never zero.
        if (m_span.size() == kSpanBytes) {
            if (const CStatus status = WriteSpan(); status.IsFailure())
                return status;
        }
    }
    return CStatus();
}

// Sends the gathered bytes on and empties the span. The status of Put is set aside on both paths,
// because the file object remembers its failure and is asked for it below.
CStatus CUserFragment::WriteSpan()
{
    // Done on this thread, the write is over on return, and clear() keeps the buffer for the next
    // span.
    if (!m_writers) {
        m_file->Put(m_create, FileMode(), m_spanStart, m_span).NotPropagated();
        m_span.clear();
    } else {
        // A full span's buffer goes back to the writers, for the next span. (Its size
        // is taken before the lambda takes the bytes.)
        const std::size_t bytes = m_span.size();
        // The job holds copies or moved values and no reference to the fragment, which may change
        // or be gone when it runs. The writers are held by plain pointer, so that a job in their
        // hands does not keep them alive.
        Run(bytes, [file = m_file, create = m_create, mode = FileMode(), start = m_spanStart, span = std::move(m_span),
                    writers = m_writers.get()]() mutable {
            file->Put(create, mode, start, span).NotPropagated();
            writers->GiveBack(std::move(span));
        });
        // A moved-from vector has an unspecified content; this makes it empty for certain, as
        // WriteAt needs in order to start a new span.
        m_span = {};
    }
    // With writers, the job just submitted may not have run yet, so this may show the failure of
    // an earlier span. A failure that comes later is met by the next WriteAt or by Finish.
    if (m_file->HasFailed())
        m_outcome = m_file->GetFailure();
    return m_outcome;
}

// Without writers the job has finished when this returns, so its failure can be asked for right
// away.
void CUserFragment::Run(std::size_t bytes, std::function<void()> job)
{
    if (m_writers)
        m_writers->Submit(m_key, bytes, std::move(job));
    else
        job();
}

// Ends the restore once; later calls, including the destructor's, change nothing. The caller's
// failure replaces the recorded outcome, but its success does not clear an earlier failure. It
// does not wait for the writers.
void CUserFragment::EndRestore(const CStatus& outcome)
{
    if (m_ended)
        return;
    // Set before the work below, so that WriteAt and Open refuse from here on.
    m_ended = true;

    if (outcome.IsFailure())
        m_outcome = outcome;
    else if (m_outcome.IsSuccess() && !m_file)
        m_outcome = CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);  // never opened
    // Without a set size, the unbroken run from byte 0 is taken as the size, so the check below
    // can fail only for a set one: with 1000 set and 600 unbroken, the message names 600 and 1000.
    const ULONGLONG size = m_sizeKnown ? m_sizeSet : m_highWater;
    if (m_outcome.IsSuccess() && m_highWater < size)
        m_outcome = CErrorGenMessage(QZ_SITE, qz::kCodeIncompleteFile, qz::PrintableName(m_catalogueName),
                                     Decimal(m_highWater), Decimal(size));
    else if (m_outcome.IsSuccess() && size > static_cast<ULONGLONG>(LLONG_MAX))
        m_outcome = ErrnoStatus(QZ_SITE, EFBIG);
    // Open was not called or refused the name: nothing was made, and the outcome stands for Finish
    // to return.
    if (!m_file)
        return;
    // A failed file is removed: its last bytes are not written.
    if (m_outcome.IsFailure())
        m_span.clear();
    // The file was made empty: it has its size unless writes ended elsewhere.
    const bool truncate = m_end != size;
    // Taken before the span is moved into the job, as in WriteSpan.
    const std::size_t bytes = m_span.size();
    // The last, partly filled span travels with the end of the file, so a small file needs just
    // this one job. The outcome goes along because End has to know whether to keep the file or
    // remove it.
    Run(bytes, [file = m_file, outcome = m_outcome, create = m_create, start = m_spanStart, span = std::move(m_span),
                size, truncate, time = m_fileTime, mode = FileMode()] {
        file->End(outcome, create, start, span, size, truncate, time, mode);
    });
    m_span = {};
}

// A fragment that has no file has nothing to wait for and is settled as soon as it is ended.
bool CUserFragment::IsSettled() const
{
    return m_ended && (!m_file || m_file->IsSettled());
}

// Ends the restore if that has not happened yet, then waits for the file. The order matters: the
// file cannot settle before its end has been submitted. The file's own result replaces m_outcome,
// so failures met by the writers reach the caller here.
CStatus CUserFragment::Finish(const CStatus& outcome)
{
    EndRestore(outcome);
    if (m_file)
        m_outcome = m_file->WaitSettled();
    return m_outcome;
}

// CCorvaneFragmentImpl

CCorvaneFragmentImpl::CCorvaneFragmentImpl(const CFileName& catalogueName, DWORD keyA, DWORD keyB, DWORD keyC,
                                           ULONGLONG offset, ULONGLONG length, std::FILE* output)
    : m_name(catalogueName), m_keyA(keyA), m_keyB(keyB), m_keyC(keyC), m_offset(offset), m_length(length),
      m_next(offset), m_output(output)
{
}

// Caps the range at the end of the file, so that a range reaching past it is not reported as
// incomplete.
void CCorvaneFragmentImpl::SetSize(ULONGLONG bytes)
{
    m_size = bytes;
}

// The sum is held at the largest 64-bit value and does not wrap: offset 10 with the largest length
// gives that maximum, which a file size of 100 then cuts to 100.
ULONGLONG CCorvaneFragmentImpl::GetWantedEnd() const
{
    const ULONGLONG end = m_length > ~0ULL - m_offset ? ~0ULL : m_offset + m_length;
    return std::min(end, m_size);
}

CStatus CCorvaneFragmentImpl::CheckComplete() const
{
    const ULONGLONG end = GetWantedEnd();
    // A range that begins at or past the end of the file wants nothing: offset 500 in a file of
    // 300 bytes is complete with no byte delivered.
    const ULONGLONG wanted = end > m_offset ? end - m_offset : 0;
    if (m_delivered >= wanted)
        return CStatus();
    return CErrorGenMessage(QZ_SITE, qz::kCodeIncompleteFile, qz::PrintableName(m_name), Decimal(m_delivered),
                            Decimal(wanted));
}

// Writes the part of a piece that falls in the range. For the range 100 to 150, a piece from 80 to
// 130 skips 20 bytes and writes 30; the next one, from 130 to 200, writes 20, and what follows is
// ignored with success.
CStatus CCorvaneFragmentImpl::WriteAt(ULONGLONG fileOffset, const BYTE* data, std::size_t count)
{
    const ULONGLONG end = GetWantedEnd();
    if (count == 0 || m_next >= end)
        return CStatus();
    // Held at the largest value, since a wrapped end would make the piece look as if it lay before
    // the range.
    const ULONGLONG pieceEnd = count > ~0ULL - fileOffset ? ~0ULL : fileOffset + count;
    if (pieceEnd <= m_next)
        return CStatus();  // all of it lies before the range (or was written already)
    if (fileOffset > m_next) {
        // Bytes between the next wanted offset and this piece never came.
        return CErrorGenMessage(QZ_SITE, qz::kCodeIncompleteFile, qz::PrintableName(m_name), Decimal(m_delivered),
                                Decimal(end - m_offset));
    }
    // Tested this late so that pieces outside the range succeed even without a stream.
    if (!m_output)
        return CErrorNumber::OsError(QZ_SITE, ERROR_INVALID_HANDLE);
    // The checks above put m_next inside the piece and before the wanted end, so neither
    // subtraction can go below zero.
    const auto skip = static_cast<std::size_t>(m_next - fileOffset);
    const auto take = static_cast<std::size_t>(std::min(pieceEnd, end) - m_next);
    // The C standard does not require fwrite to set errno. Clearing it keeps an old value from
    // being reported, and EIO stands in when none was set.
    errno = 0;
    const std::size_t written = std::fwrite(data + skip, 1, take, m_output);
    // A short write is counted before it is reported, so the delivered count covers the bytes that
    // the stream did accept.
    m_next += written;
    m_delivered += written;
    if (written != take)
        return ErrnoStatus(QZ_SITE, errno ? errno : EIO);
    return CStatus();
}
