#pragma once

#include <QByteArray>

// What the volume a file lies on can say of the file's last writes, and how long its caches may hide one.
//
// A local file system's kernel driver moves the change time on every write, and no program can set it back: one look
// decides. Elsewhere only looks compared over time can tell, and a look is worth that only where it reaches the file
// as it is: on a drive of this machine, whose every writer writes through this kernel; on a share whose client asks its
// server when the file is opened anew or looked at with the caches bypassed (sshfs refreshes its attribute cache at
// every open; the kernel's NFS and SMB clients ask their server for a forced look). Any other volume (a user-space file
// system of another kind, a share of a kind not known here) may answer a look from its caches for as long as they
// live, which the program cannot learn from it.
struct VolumeCaches
{
    // How long a volume whose looks may come from its caches is taken to keep them: sshfs's own attribute cache (20 s
    // by default) over the kernel's cache for user-space file systems (1 s).
    static constexpr int unknownLifetimeMs = 21000;

    bool changeTimeKept = false;
    // How long after a write a look may still show the file as it was before, however it is taken: 0 where a look
    // through a descriptor opened for it, with the caches bypassed, reaches the file itself.
    int lifetimeMs = 0;

    // The volume of the file open as fd.
    static VolumeCaches ofDescriptor(int fd);
    // The cache lifetime of a volume that keeps no change time, from its line in the system's mount table (the format
    // of /proc/self/mountinfo).
    static int lifetimeMsOfMount(const QByteArray &mountLine);
};
