#pragma once

#include <QString>

// Why the system refused to write or read a file, in the words the user reads, and whether the fault lies with the
// folder rather than with the one file: a folder that is gone or cannot be made, a full or read-only disk, a drive
// that was unplugged or a network share that went away or stopped answering (and a process that cannot open one more
// file). Such a fault fails every file meant for that folder alike, so a batch tells the user once, naming the
// folder, instead of once per file.
class FolderFault
{
public:
    // Whether error (an errno value) means that the folder itself cannot take or give files at the moment.
    static bool concernsFolder(int error);
    // Whether it fails every file of the drive or share alike, whatever its name or folder: a full or read-only disk,
    // a drive or share gone or not answering, a process that cannot open one more file. A folder that is missing,
    // in the way or not allowed may concern one folder only.
    static bool concernsVolume(int error);

    // Whether error means that the drive refuses the name itself (a character it does not take, a name too long),
    // which fails the same file in every round. exfat-fuse says ENOENT for such a name; only the caller, which can
    // look at the folder, can tell that from a folder that is gone.
    static bool refusesName(int error);

    // The reason of error in the user's words; the system's own text for an error without words of ours.
    static QString reason(int error);
};
