#include "FileLook.h"

#include <sys/stat.h>
#include <time.h>

#ifdef Q_OS_MACOS
#include <cstring>
#include <sys/mount.h>
#else
#include <sys/vfs.h>
#endif

namespace {

qint64 nanoseconds(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + qint64(time.tv_nsec);
}

// Local file systems whose kernel driver moves the change time on every write. Anything else (FUSE, network shares,
// file systems not known here) is judged by comparing looks instead.
bool keepsChangeTime(int fd)
{
#ifdef Q_OS_MACOS
    struct statfs volume;
    if (::fstatfs(fd, &volume) != 0)
        return false;
    return std::strcmp(volume.f_fstypename, "apfs") == 0 || std::strcmp(volume.f_fstypename, "hfs") == 0;
#else
    struct statfs volume;
    if (::fstatfs(fd, &volume) != 0)
        return false;
    switch (static_cast<unsigned long>(volume.f_type)) {
    case 0xEF53: // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0xF2F52010: // f2fs
    case 0x794C7630: // overlayfs (its upper layer is one of the above)
        return true;
    default:
        return false;
    }
#endif
}

// Fills look from the file open as fd, all but changeTimeKept; false when it cannot be looked at.
bool lookAt(int fd, FileLook &look)
{
    struct stat st
    {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return false;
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
    return true;
}

} // namespace

FileLook FileLook::ofDescriptor(int fd)
{
    FileLook look;
    if (lookAt(fd, look))
        look.changeTimeKept = keepsChangeTime(fd);
    return look;
}

FileLook FileLook::again(int fd) const
{
    FileLook look;
    if (lookAt(fd, look))
        look.changeTimeKept = size >= 0 ? changeTimeKept : keepsChangeTime(fd);
    return look;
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
