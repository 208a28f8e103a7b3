#include "LockedFile.h"

#include "DiskSync.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString TemporarySuffix = QStringLiteral(".new");
// A replacement between the open and the lock of lock() sends it round once more; more than a few in a row
// would be a file replaced without end.
constexpr int LockAttempts = 20;

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether name leads to the file open as fd.
bool sameFile(int fd, const QByteArray &name)
{
    struct stat opened
    {
    };
    struct stat named
    {
    };
    return fd >= 0 && ::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 && sameFile(opened, named);
}

void closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

} // namespace

LockedFile::LockedFile(const QString &path)
    : m_path(path)
{ }

LockedFile::~LockedFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_folderFd >= 0)
        ::close(m_folderFd);
}

QString LockedFile::temporaryPath() const
{
    return m_path + TemporarySuffix;
}

bool LockedFile::holdsName() const
{
    return sameFile(m_fd, QFile::encodeName(m_path));
}

bool LockedFile::lock()
{
    if (m_fd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            closeKeepingErrno(fd);
            return false;
        }
        // The holder before may have replaced the file between the open and the lock; the lock then sits on a
        // file that no longer has the name.
        if (sameFile(fd, path)) {
            m_folderFd
                = ::open(QFile::encodeName(QFileInfo(m_path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (m_folderFd < 0) {
                closeKeepingErrno(fd);
                return false;
            }
            m_fd = fd;
            // Holding the lock, no replacement of anyone's is under way: what is there was cut off by a kill.
            ::unlink(QFile::encodeName(temporaryPath()).constData());
            return true;
        }
        ::close(fd);
    }
    return false;
}

bool LockedFile::read(QByteArray &content) const
{
    content.clear();
    QFile file;
    // From the start, whatever the descriptor's position: it may be the one a replacement wrote through.
    if (m_fd < 0 || !file.open(m_fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0))
        return false;
    content = file.readAll();
    return file.error() == QFileDevice::NoError;
}

bool LockedFile::replace(const QByteArray &content, qint64 reserveBytes)
{
    // Once the name leads elsewhere (the file was removed, replaced or moved), another process may open a file under
    // it and write through the temporary name: neither is this one's any more.
    if (!holdsName())
        return false;
    const QByteArray temporary = QFile::encodeName(temporaryPath());
    const int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temporary.constData(), flags, 0600);
    // Left by a replacement that failed to remove it: only the holder of the lock writes this name.
    if (fd < 0 && errno == EEXIST && ::unlink(temporary.constData()) == 0)
        fd = ::open(temporary.constData(), flags, 0600);
    if (fd < 0)
        return false;
    bool written = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, content.constData(), content.size());
    if (written && reserveBytes > 0) {
        const QByteArray reserve(int(reserveBytes), '\n');
        written = writeAll(fd, reserve.constData(), reserve.size()) && ::ftruncate(fd, content.size()) == 0;
    }
    written = written && DiskSync::fileData(fd) && holdsName()
        && ::rename(temporary.constData(), QFile::encodeName(m_path).constData()) == 0;
    if (!written) {
        // Only while it is still this file: once the name was lost, the temporary name may be another's by now.
        if (sameFile(fd, temporary))
            ::unlink(temporary.constData());
        ::close(fd);
        return false;
    }
    ::close(m_fd);
    m_fd = fd;
    // Until the folder is flushed, a power cut may bring back the earlier file.
    return DiskSync::folderEntries(m_folderFd);
}

LockedFile::Created LockedFile::createNew(const QString &path, const QByteArray &content)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? Created::NameTaken : Created::Failed;
    const bool written = writeAll(fd, content.constData(), content.size()) && DiskSync::fileData(fd);
    if (::close(fd) != 0 || !written || !DiskSync::folderEntries(QFileInfo(path).path())) {
        ::unlink(name.constData());
        return Created::Failed;
    }
    return Created::Written;
}
