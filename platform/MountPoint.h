#pragma once

#include <QString>

// Whether a folder is a mount point: a drive or share mounted at that very folder. Such a folder does not go away
// with its drive; the system leaves it in place as an empty folder of the disk beneath, which anyone can write into.
class MountPoint
{
public:
    // True when folder is there and its device differs from its parent's. False for a folder that cannot be looked
    // at, and for a plain folder.
    static bool is(const QString &folder);
};
