/*
 * Opens a regular file or a block device for positioned reads and turns errno values into Windows
 * error numbers. Open sets the descriptor, size and key together, after the last check has passed.
 * ReadAt needs that descriptor and answers EBADF without one; it gives pread the offset, so reads
 * share no file position.
 */
#include "qztape/ImageFile.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

DWORD WindowsErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EISDIR:
        return ERROR_DIRECTORY_NOT_SUPPORTED;
    case EINVAL:
        return ERROR_NOT_SUPPORTED;  // neither a regular file nor a block device
    default:
        return ERROR_GEN_FAILURE;
    }
}

CImageFile::~CImageFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int CImageFile::Open(const std::string& path)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Without waiting: a pipe with no writer would hold the open until one came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    off_t size = 0;
    if (S_ISREG(st.st_mode)) {
        size = st.st_size;
    } else if (S_ISBLK(st.st_mode)) {
        // The size of a block device comes from seeking to its end, as fstat does not give it in
        // st_size.
        size = ::lseek(fd, 0, SEEK_END);
        if (size < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
    } else {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    // O_NONBLOCK was wanted for the open alone, so it is taken off before the descriptor is kept.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    m_fd = fd;
    m_size = static_cast<ULONGLONG>(size);
    m_key = ImageFileKey{static_cast<ULONGLONG>(st.st_dev), static_cast<ULONGLONG>(st.st_ino), m_size,
                         static_cast<LONGLONG>(st.st_mtim.tv_sec), static_cast<LONGLONG>(st.st_mtim.tv_nsec)};
    return 0;
}

int CImageFile::ReadAt(ULONGLONG offset, void* buffer, std::size_t count)
{
    if (m_fd < 0)
        return EBADF;
    constexpr auto kMaxOffset = static_cast<ULONGLONG>(std::numeric_limits<off_t>::max());
    // Compared by subtraction, since offset + count could wrap round and pass.
    if (offset > kMaxOffset || count > kMaxOffset - offset)
        return EINVAL;
    auto* out = static_cast<BYTE*>(buffer);
    while (count > 0) {
        m_readCalls.fetch_add(1, std::memory_order_relaxed);
        // pread may give fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t got = ::pread(m_fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Zero bytes means the end of the file; what came before it is already in the buffer.
        if (got == 0)
            return ENODATA;
        out += got;
        offset += static_cast<ULONGLONG>(got);
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}
