#include "OpenWriters.h"

#include <QMutex>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#ifdef Q_OS_MACOS
#include <libproc.h>
#include <sys/mount.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <vector>
#else
#include <csignal>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

namespace {

using Answer = OpenWriters::Answer;

struct HoldHook
{
    QMutex mutex;
    std::function<void(int fd)> hook;
};

HoldHook &holdHook()
{
    static HoldHook value;
    return value;
}

#ifdef Q_OS_MACOS

#ifndef FWRITE
#define FWRITE 0x0002
#endif

// A volume of this machine: every writer of its files is a process here. A share's files may be written elsewhere.
bool localVolume(int fd)
{
    struct statfs volume;
    return ::fstatfs(fd, &volume) == 0 && (volume.f_flags & MNT_LOCAL) != 0;
}

// Looks through every descriptor of this user's processes for the file, opened with write access. Another user's
// processes cannot be looked into; they can open the file for writing only where its mode lets them, and then the
// answer is unknown. (The system's own processes running as root are not seen either.)
Answer ask(int fd)
{
    struct stat own;
    if (::fstat(fd, &own) != 0)
        return Answer::Unknown;
    const uid_t user = ::getuid();
    int bytes = ::proc_listpids(PROC_UID_ONLY, user, nullptr, 0);
    if (bytes <= 0)
        return Answer::Unknown;
    // Room for processes started since the count.
    std::vector<pid_t> pids(std::size_t(bytes) / sizeof(pid_t) + 64);
    bytes = ::proc_listpids(PROC_UID_ONLY, user, pids.data(), int(pids.size() * sizeof(pid_t)));
    if (bytes <= 0)
        return Answer::Unknown;
    pids.resize(std::size_t(bytes) / sizeof(pid_t));
    for (const pid_t pid : pids) {
        if (pid <= 0)
            continue;
        const int size = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
        if (size <= 0)
            continue; // ended meanwhile
        std::vector<proc_fdinfo> descriptors(std::size_t(size) / sizeof(proc_fdinfo) + 16);
        const int listed = ::proc_pidinfo(
            pid, PROC_PIDLISTFDS, 0, descriptors.data(), int(descriptors.size() * sizeof(proc_fdinfo)));
        if (listed <= 0)
            continue;
        descriptors.resize(std::size_t(listed) / sizeof(proc_fdinfo));
        for (const proc_fdinfo &descriptor : descriptors) {
            if (descriptor.proc_fdtype != PROX_FDTYPE_VNODE)
                continue;
            vnode_fdinfowithpath info;
            if (::proc_pidfdinfo(pid, descriptor.proc_fd, PROC_PIDFDVNODEPATHINFO, &info, PROC_PIDFDVNODEPATHINFO_SIZE)
                != PROC_PIDFDVNODEPATHINFO_SIZE)
                continue;
            const vinfo_stat &vnode = info.pvip.vip_vi.vi_stat;
            if (dev_t(vnode.vst_dev) == own.st_dev && ino_t(vnode.vst_ino) == own.st_ino
                && (info.pfi.fi_openflags & FWRITE) != 0)
                return Answer::Some;
        }
    }
    const bool othersCannotWrite = own.st_uid == user && (own.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return othersCannotWrite && localVolume(fd) ? Answer::None : Answer::Unknown;
}

#else

// A lease break is told to the lease's holder by a signal: SIGIO unless the descriptor names another, and SIGIO ends
// the process by default. The descriptor names one whose default action is to be discarded and that this program
// never handles, so a writer that opens the file in the probe's instant cannot hurt the program, and nothing
// process-wide is changed for it (a handler, or an ignored signal, would be inherited by every child started).
constexpr int LeaseBreakSignal = SIGURG;

bool leaseBreakSignalDiscarded()
{
    struct sigaction current
    {
    };
    if (::sigaction(LeaseBreakSignal, nullptr, &current) != 0)
        return false;
    return (current.sa_flags & SA_SIGINFO) == 0 && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN);
}

// Volumes whose kernel sees every open of their files: local file systems on a disk or in memory, and a user-space
// file system of a local block device (exFAT and NTFS drives through FUSE). A network share, or a user-space file
// system of another machine's files (sshfs), may be written from elsewhere, where no lease reaches.
bool seesEveryWriter(int fd)
{
    struct statfs volume;
    struct stat status;
    if (::fstatfs(fd, &volume) != 0 || ::fstat(fd, &status) != 0)
        return false;
    switch (static_cast<unsigned long>(volume.f_type)) {
    case 0xEF53: // ext2, ext3, ext4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0xF2F52010: // f2fs
    case 0x01021994: // tmpfs
    case 0x4D44: // vfat
    case 0x2011BAB0: // exfat
    case 0x7366746E: // ntfs3
    case 0x482B: // hfsplus
        return true;
    case 0x65735546: // fuse: only its block-device mounts are numbered after their device
        return major(status.st_dev) != 0;
    default:
        return false;
    }
}

Answer ask(int fd)
{
    if (!leaseBreakSignalDiscarded() || ::fcntl(fd, F_SETSIG, LeaseBreakSignal) != 0)
        return Answer::Unknown;
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        // EAGAIN: open for writing. Anything else tells nothing: another user's file (EACCES, without the right to
        // lease it), or a volume that grants no leases (EINVAL, ENOLCK: some shares and user-space file systems).
        return errno == EAGAIN ? Answer::Some : Answer::Unknown;
    }
    std::function<void(int fd)> hook;
    {
        HoldHook &held = holdHook();
        QMutexLocker locker(&held.mutex);
        hook = held.hook;
    }
    if (hook)
        hook(fd);
    // A writer that opened the file meanwhile is waiting for the lease to go, which then reads as being let go.
    const int lease = ::fcntl(fd, F_GETLEASE);
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (lease == F_UNLCK)
        return Answer::Some;
    if (lease != F_RDLCK)
        return Answer::Unknown;
    return seesEveryWriter(fd) ? Answer::None : Answer::Unknown;
}

#endif

} // namespace

OpenWriters::Answer OpenWriters::of(int fd)
{
    if (fd < 0)
        return Answer::Unknown;
    return ask(fd);
}

void OpenWriters::setHoldHookForTesting(std::function<void(int fd)> hook)
{
    HoldHook &held = holdHook();
    QMutexLocker locker(&held.mutex);
    held.hook = std::move(hook);
}
