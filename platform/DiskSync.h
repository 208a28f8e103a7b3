#pragma once

#include <QString>

#include <functional>

// What "on the disk for good" takes on this system. A power cut keeps a file's data only up to its last flush, and
// a name created, renamed or removed in a folder only once that folder was flushed. On Linux fdatasync and fsync
// reach stable storage; on macOS they stop at the drive's cache, and only fcntl F_FULLFSYNC goes further (some file
// systems refuse it, and then fsync is the most there is).
class DiskSync
{
public:
    // The data written through fd, and what is needed to read it back, survives a power cut.
    static bool fileData(int fd);

    // The names in the folder open as folderFd (or at path) survive a power cut. A file system that cannot flush
    // a folder at all (EINVAL) offers nothing more, and that counts as flushed. On failure errno says why.
    static bool folderEntries(int folderFd);
    static bool folderEntries(const QString &folder);
    // The folder open as folderFd, which the caller knows as folder (the path the test hook is given).
    static bool folderEntries(int folderFd, const QString &folder);

    // Creates every missing level of folder, each one flushed into its parent right after it was made, so that no
    // file later saved inside can vanish with a folder name a power cut took back. A level made whose name cannot
    // be flushed is removed again. True when the folder is there, made for good by this call or found.
    static bool makeFolders(const QString &folder);

    // Called before each flush of a folder given by its path, or by a descriptor and its path, with that path; a hook
    // that returns false makes that flush fail.
    static void setFolderFlushHookForTesting(std::function<bool(const QString &folder)> hook);
};
