#pragma once

#include "FileIdentity.h"

#include <QByteArray>
#include <QtGlobal>

// What one look at an open file tells of its last writes, for judging whether anyone is still writing it: which
// file it is, its size, its modification time (which a copy may set back to the original's) and its change time
// (which every write and every setting of the times moves, and which no program can set back).
struct FileLook
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    // The change time comes from the file system itself: a local one keeps it in the kernel, whereas a share or a
    // user-space file system (FUSE) reports whatever its server says, often a copy of the modification time.
    bool changeTimeKept = false;
    // How long after a write the file's volume may go on showing the file as it was before (VolumeCaches): 0 where
    // a fresh look reaches the file itself.
    int cacheLifetimeMs = 0;
    // The same look as a file's identity, so that a caller needs no second look at the file for it; all zero when
    // the file cannot be looked at.
    FileIdentity identity;

    // The file open as fd, as its descriptor shows it; size -1 when it cannot be looked at. On a share or a
    // user-space file system that may be a cached answer.
    static FileLook ofDescriptor(int fd);
    // The file open as fd looked at again, fd being this look's own descriptor: an open file stays on its file
    // system, so only the file is asked, not its file system once more (on a share, a round trip each).
    FileLook again(int fd) const;

    // The file open as fd, path being the name it was opened by, in a look its volume's caches cannot answer: where
    // the change time is kept, the descriptor's own status; elsewhere that of a descriptor opened anew on the name
    // (freshOfPath), as long as the name still leads to this file. Size -1 when it leads to another file by now, or
    // to none.
    static FileLook fresh(int fd, const QByteArray &path);
    // The same after this look, taken by fresh() through the same fd and path: the volume is not asked again what
    // it is.
    FileLook freshAgain(int fd, const QByteArray &path) const;
    // The file path leads to now, as its volume's server has it where it has one: the name is opened anew, which makes
    // a share's client ask its server, and the status is taken with the kernel's caches bypassed. A symbolic link put
    // in the name's place is looked at itself; size -1 when the name leads to nothing that can be opened.
    static FileLook freshOfPath(const QByteArray &path);

    // Nanoseconds since the epoch on the clock the change times are taken from.
    static qint64 nowNs();

    bool operator==(const FileLook &other) const;
    bool operator!=(const FileLook &other) const { return !(*this == other); }
};
