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
}

bool LockedFile::holdsName() const
{
    return sameFile(m_fd, QFile::encodeName(m_path));
}

bool LockedFile::lock(int extraFlags)
{
    if (m_fd >= 0)
        return true;
    const QByteArray path = QFile::encodeName(m_path);
    for (int attempt = 0; attempt < LockAttempts; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | extraFlags, 0600);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            closeKeepingErrno(fd);
            return false;
        }
        // The holder before may have replaced the file between the open and the lock; the lock then sits on a
        // file that no longer has the name.
        if (sameFile(fd, path)) {
            m_fd = fd;
            // Holding the lock, no replacement of anyone's is under way: what is there was cut off by a kill. A file
            // this call made has never been replaced.
            if ((extraFlags & O_EXCL) == 0)
                ::unlink(QFile::encodeName(m_path + TemporarySuffix).constData());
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
