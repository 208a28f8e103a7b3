#pragma once

#include "FileIdentity.h"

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
    // The same look as a file's identity, so that a caller needs no second look at the file for it; all zero when
    // the file cannot be looked at.
    FileIdentity identity;

    // The file open as fd; size -1 when it cannot be looked at.
    static FileLook ofDescriptor(int fd);
    // The file open as fd looked at again, fd being this look's own descriptor: an open file stays on its file
    // system, so only the file is asked, not its file system once more (on a share, a round trip each).
    FileLook again(int fd) const;
    // Nanoseconds since the epoch on the clock the change times are taken from.
    static qint64 nowNs();

    bool operator==(const FileLook &other) const;
    bool operator!=(const FileLook &other) const { return !(*this == other); }
};
