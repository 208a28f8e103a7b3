#include "VolumeCaches.h"

#include <QFile>
#include <QList>

#include <sys/stat.h>

#ifdef Q_OS_MACOS
#include <cstring>
#include <sys/mount.h>
#else
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace {

#ifndef Q_OS_MACOS
// Local file systems whose kernel driver moves the change time on every write.
bool keepsChangeTime(unsigned long type)
{
    switch (type) {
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
}

// The line of the mount table for the volume numbered device; empty when there is none.
QByteArray mountLineOf(dev_t device)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray number = QByteArray::number(major(device)) + ':' + QByteArray::number(minor(device));
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() > 2 && fields.at(2) == number)
            return line;
    }
    return QByteArray();
}
#endif

} // namespace

VolumeCaches VolumeCaches::ofDescriptor(int fd)
{
    VolumeCaches volume;
    volume.lifetimeMs = unknownLifetimeMs;
    struct statfs status;
    if (fd < 0 || ::fstatfs(fd, &status) != 0)
        return volume;
#ifdef Q_OS_MACOS
    const char *type = status.f_fstypename;
    volume.changeTimeKept = std::strcmp(type, "apfs") == 0 || std::strcmp(type, "hfs") == 0;
    // A drive of this machine, or an NFS share, whose client asks its server whenever a file is opened.
    if (volume.changeTimeKept || (status.f_flags & MNT_LOCAL) != 0 || std::strcmp(type, "nfs") == 0)
        volume.lifetimeMs = 0;
#else
    volume.changeTimeKept = keepsChangeTime(static_cast<unsigned long>(status.f_type));
    struct stat file;
    if (volume.changeTimeKept)
        volume.lifetimeMs = 0;
    else if (::fstat(fd, &file) == 0)
        volume.lifetimeMs = lifetimeMsOfMount(mountLineOf(file.st_dev));
#endif
    return volume;
}

int VolumeCaches::lifetimeMsOfMount(const QByteArray &mountLine)
{
    // Mount id, parent id, device, root, mount point, options, optional fields, "-", type, source, options.
    const QList<QByteArray> fields = mountLine.split(' ');
    const int separator = fields.indexOf("-");
    if (separator < 6 || separator + 2 >= fields.size())
        return unknownLifetimeMs;
    const QByteArray &type = fields.at(separator + 1);
    const QByteArray &source = fields.at(separator + 2);
    // A drive of this machine, in the kernel or in user space (fuseblk: exFAT, NTFS): every write to it passes
    // through this kernel, which the looks then reach.
    if (source.startsWith("/dev/"))
        return 0;
    if (type == "fuse.sshfs" || type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3")
        return 0;
    return unknownLifetimeMs;
}
