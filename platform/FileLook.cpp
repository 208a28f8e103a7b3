#include "FileLook.h"

#include "VolumeCaches.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/sysmacros.h>
#endif

namespace {

qint64 nanoseconds(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
}

void fill(const struct stat &st, FileLook &look)
{
    look.device = quint64(st.st_dev);
    look.inode = quint64(st.st_ino);
    look.size = qint64(st.st_size);
#ifdef Q_OS_MACOS
    look.modifiedNs = nanoseconds(st.st_mtimespec);
    look.changedNs = nanoseconds(st.st_ctimespec);
#else
    look.modifiedNs = nanoseconds(st.st_mtim);
    look.changedNs = nanoseconds(st.st_ctim);
#endif
    look.identity = FileIdentity::ofStatus(st);
}

// Fills look from the file open as fd, all but what it tells of the volume; false when it cannot be looked at.
bool lookAt(int fd, FileLook &look)
{
    struct stat st
    {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
    fill(st, look);
    return true;
}

// The same with the kernel's caches bypassed: a user-space file system or a network share is asked, however recently
// the kernel was told. What that one answers from its own caches is its business (VolumeCaches).
bool lookPastCaches(int fd, FileLook &look)
{
#ifdef Q_OS_LINUX
    struct statx status
    {
    };
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &status) == 0) {
        struct stat st
        {
        };
        st.st_dev = makedev(status.stx_dev_major, status.stx_dev_minor);
        st.st_ino = ino_t(status.stx_ino);
        st.st_mode = mode_t(status.stx_mode);
        st.st_size = off_t(status.stx_size);
        st.st_mtim = timespec { time_t(status.stx_mtime.tv_sec), long(status.stx_mtime.tv_nsec) };
        st.st_ctim = timespec { time_t(status.stx_ctime.tv_sec), long(status.stx_ctime.tv_nsec) };
        fill(st, look);
        return true;
    }
    if (errno != ENOSYS)
        return false;
#endif
    return lookAt(fd, look);
}

void describeVolume(const VolumeCaches &volume, FileLook &look)
{
    look.changeTimeKept = volume.changeTimeKept;
    look.cacheLifetimeMs = volume.lifetimeMs;
}

// The file path leads to, through a descriptor opened for the look; volume is what is known of its volume already,
// or null to ask.
FileLook lookByName(const QByteArray &path, const VolumeCaches *volume)
{
    FileLook look;
    // O_NONBLOCK keeps a fifo put in the name's place from blocking the open.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        struct stat link
        {
        };
        if (errno == ELOOP && ::lstat(path.constData(), &link) == 0)
            fill(link, look);
        return look;
    }
    const VolumeCaches known = volume ? *volume : VolumeCaches::ofDescriptor(fd);
    FileLook taken;
    if (known.changeTimeKept ? lookAt(fd, taken) : lookPastCaches(fd, taken))
        look = taken;
    describeVolume(known, look);
    ::close(fd);
    return look;
}

// held, a look through a descriptor of the file, replaced by a look through a descriptor opened anew on its name; no
// look at all when the name leads to another file by now.
FileLook throughName(const FileLook &held, const QByteArray &path)
{
    if (held.size < 0 || held.changeTimeKept)
        return held;
    VolumeCaches volume;
    volume.changeTimeKept = held.changeTimeKept;
    volume.lifetimeMs = held.cacheLifetimeMs;
    const FileLook named = lookByName(path, &volume);
    if (named.size >= 0 && named.device == held.device && named.inode == held.inode)
        return named;
    FileLook none;
    describeVolume(volume, none);
    return none;
}

} // namespace

FileLook FileLook::ofDescriptor(int fd)
{
    FileLook look;
    if (lookAt(fd, look))
        describeVolume(VolumeCaches::ofDescriptor(fd), look);
    return look;
}

FileLook FileLook::again(int fd) const
{
    if (size < 0)
        return ofDescriptor(fd);
    FileLook look;
    if (lookAt(fd, look)) {
        look.changeTimeKept = changeTimeKept;
        look.cacheLifetimeMs = cacheLifetimeMs;
    }
    return look;
}

FileLook FileLook::fresh(int fd, const QByteArray &path)
{
    return throughName(ofDescriptor(fd), path);
}

FileLook FileLook::freshAgain(int fd, const QByteArray &path) const
{
    return throughName(again(fd), path);
}

FileLook FileLook::freshOfPath(const QByteArray &path)
{
    return lookByName(path, nullptr);
}

qint64 FileLook::nowNs()
{
    struct timespec now
    {
    };
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool FileLook::operator==(const FileLook &other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs
        && changedNs == other.changedNs;
}
