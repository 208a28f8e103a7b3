#include "DownloadRoot.h"

#include "DiskSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// The errno of a call that just failed; a failure that set none still counts as one.
int lastError()
{
    return errno != 0 ? errno : EIO;
}

// The folder name inside parent, a link in its place not followed; invalid with error set otherwise.
OwnedDescriptor openLevel(int parent, const QByteArray &name, int *error)
{
    OwnedDescriptor level(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level.isValid())
        *error = lastError();
    return level;
}

bool isLink(int parent, const QByteArray &name)
{
    struct stat status
    {
    };
    return ::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Whether the folder open as fd is still there: it has a name in its parent.
bool stillThere(int fd)
{
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// Makes the folder name inside parent (known as parentPath) and flushes its name into parent; 0 or the errno.
int makeLevel(int parent, const QString &parentPath, const QByteArray &name)
{
    const bool made = ::mkdirat(parent, name.constData(), 0777) == 0;
    const int error = made ? 0 : lastError();
    // The parent is there: the drive refuses the name (exfat-fuse says ENOENT).
    if (error == ENOENT && stillThere(parent))
        return EINVAL;
    // Made by someone else meanwhile: flushing its name once more costs little and leaves no doubt.
    if (error != 0 && error != EEXIST)
        return error;
    if (!DiskSync::folderEntries(parent, parentPath)) {
        const int flushError = lastError();
        if (made)
            ::unlinkat(parent, name.constData(), AT_REMOVEDIR);
        return flushError;
    }
    return 0;
}

// The names that lead from folder to path, when path lies inside folder (an empty list for folder itself).
bool namesBelow(const QString &folder, const QString &path, QStringList *names)
{
    if (path == folder) {
        names->clear();
        return true;
    }
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    if (!path.startsWith(prefix) || path.size() == prefix.size())
        return false;
    *names = path.mid(prefix.size()).split(QLatin1Char('/'));
    return true;
}

} // namespace

DownloadRoot::DownloadRoot(const QString &path, bool mountPoint)
    : m_path(path.isEmpty() ? QString() : QDir::cleanPath(QFileInfo(path).absoluteFilePath()))
{
    if (m_path.isEmpty()) {
        m_error = ENOENT;
        return;
    }
    OwnedDescriptor fd(::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat self
    {
    };
    if (!fd.isValid() || ::fstat(fd.get(), &self) != 0) {
        m_error = lastError();
        return;
    }
    // Judged on the folder held, not on its path again: a drive's folder differs in device from the folder above it.
    // A drive detached lazily has no folder above it any more: its ".." is itself.
    if (mountPoint) {
        struct stat above
        {
        };
        if (::fstatat(fd.get(), "..", &above, 0) != 0) {
            m_error = lastError();
            return;
        }
        if (above.st_dev == self.st_dev) {
            m_error = ENOENT;
            return;
        }
    }
    m_device = self.st_dev;
    m_inode = self.st_ino;
    m_fd = std::move(fd);
    m_error = 0;
}

void DownloadRoot::close()
{
    m_fd.reset();
    m_error = EBADF;
}

int DownloadRoot::reached() const
{
    if (m_error != 0)
        return m_error;
    struct stat now
    {
    };
    if (::stat(QFile::encodeName(m_path).constData(), &now) != 0)
        return lastError();
    return now.st_dev == m_device && now.st_ino == m_inode ? 0 : ENODEV;
}

OwnedDescriptor DownloadRoot::openFolder(const QString &folder, bool create, int *error, QString *failedLevel) const
{
    const auto failed = [&](const QString &level, int code) {
        *error = code != 0 ? code : EIO;
        if (failedLevel)
            *failedLevel = level;
        return OwnedDescriptor();
    };
    if (m_error != 0)
        return failed(m_path, m_error);
    const QString clean = QDir::cleanPath(folder);
    QStringList names;
    if (!namesBelow(m_path, clean, &names))
        return failed(clean, ENOENT);

    OwnedDescriptor current(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.isValid())
        return failed(m_path, lastError());
    QString level = m_path;
    for (const QString &name : qAsConst(names)) {
        const QString path = QDir::cleanPath(level + QLatin1Char('/') + name);
        const QByteArray encoded = QFile::encodeName(name);
        int code = 0;
        OwnedDescriptor next = openLevel(current.get(), encoded, &code);
        if (!next.isValid() && code == ENOENT && create) {
            code = makeLevel(current.get(), level, encoded);
            if (code == 0)
                next = openLevel(current.get(), encoded, &code);
        } else if (!next.isValid() && isLink(current.get(), encoded)) {
            next = openThroughLink(path, &code);
        }
        if (!next.isValid())
            return failed(path, code);
        current = std::move(next);
        level = path;
    }
    return current;
}

OwnedDescriptor DownloadRoot::openThroughLink(const QString &path, int *error) const
{
    // Where the link leads is known only by its path, which is worth asking only while it leads into the root held.
    if (const int away = reached()) {
        *error = away;
        return OwnedDescriptor();
    }
    const QString canonicalRoot = QFileInfo(m_path).canonicalFilePath();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    QStringList names;
    if (canonicalRoot.isEmpty() || canonical.isEmpty() || !namesBelow(canonicalRoot, canonical, &names)) {
        *error = ELOOP; // out of the root, or nowhere
        return OwnedDescriptor();
    }
    return walk(names, error);
}

OwnedDescriptor DownloadRoot::walk(const QStringList &names, int *error) const
{
    OwnedDescriptor current(::fcntl(m_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.isValid()) {
        *error = lastError();
        return current;
    }
    for (const QString &name : names) {
        OwnedDescriptor next = openLevel(current.get(), QFile::encodeName(name), error);
        if (!next.isValid())
            return next;
        current = std::move(next);
    }
    return current;
}
