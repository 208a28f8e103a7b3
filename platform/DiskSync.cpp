#include "DiskSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FlushHook
{
    QMutex mutex;
    std::function<bool(const QString &)> hook;
};

FlushHook &flushHook()
{
    static FlushHook value;
    return value;
}

bool runFlushHook(const QString &folder)
{
    std::function<bool(const QString &)> hook;
    {
        FlushHook &hooks = flushHook();
        QMutexLocker locker(&hooks.mutex);
        hook = hooks.hook;
    }
    return !hook || hook(folder);
}

int flushDescriptor(int fd, bool dataOnly)
{
    int result;
    do {
#ifdef Q_OS_MACOS
        Q_UNUSED(dataOnly)
        result = ::fcntl(fd, F_FULLFSYNC);
        if (result != 0 && errno != EINTR)
            result = ::fsync(fd);
#else
        result = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
#endif
    } while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

bool DiskSync::fileData(int fd)
{
    return fd >= 0 && flushDescriptor(fd, true) == 0;
}

bool DiskSync::folderEntries(int folderFd)
{
    if (folderFd < 0)
        return false;
    return flushDescriptor(folderFd, false) == 0 || errno == EINVAL;
}

bool DiskSync::folderEntries(const QString &folder)
{
    if (!runFlushHook(folder)) {
        errno = EIO; // the test's refusal stands for a disk that failed the flush
        return false;
    }
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = folderEntries(fd);
    const int error = errno;
    ::close(fd);
    errno = error; // the caller learns why the flush failed, not how the close went
    return flushed;
}

bool DiskSync::folderEntries(int folderFd, const QString &folder)
{
    if (!runFlushHook(folder)) {
        errno = EIO;
        return false;
    }
    return folderEntries(folderFd);
}

bool DiskSync::makeFolders(const QString &folder)
{
    QString level = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    QStringList missing;
    while (!QFileInfo(level).isDir()) {
        if (QFileInfo::exists(level))
            return false; // a file where a folder should be
        missing.prepend(level);
        const QString parent = QFileInfo(level).path();
        if (parent == level)
            return false;
        level = parent;
    }
    for (const QString &path : qAsConst(missing)) {
        const QByteArray name = QFile::encodeName(path);
        const bool made = ::mkdir(name.constData(), 0777) == 0;
        // Made by someone else meanwhile: flushing its name once more costs little and leaves no doubt.
        if (!made && errno != EEXIST)
            return false;
        if (!folderEntries(QFileInfo(path).path())) {
            if (made)
                ::rmdir(name.constData());
            return false;
        }
    }
    return true;
}

void DiskSync::setFolderFlushHookForTesting(std::function<bool(const QString &folder)> hook)
{
    FlushHook &hooks = flushHook();
    QMutexLocker locker(&hooks.mutex);
    hooks.hook = std::move(hook);
}
