#pragma once

#include "OwnedDescriptor.h"

#include <QString>
#include <QStringList>

#include <cerrno>
#include <sys/types.h>

// The download root as a batch writes into it: opened once it was judged, and held while the batch writes there.
// Every folder, staged file and rename below it goes through this descriptor, never through the root's path again.
// A drive that leaves then makes those writes fail, instead of the path leading them into the empty folder the drive
// leaves on the disk beneath. A drive unmounted lazily leaves the descriptor working, so what must not be wrong (an
// acknowledgement) first asks whether the root's path still leads to the folder held.
//
// Held for one batch only: a drive can be ejected between batches, not while one writes to it. Its const functions
// may be called from several threads at once.
class DownloadRoot
{
public:
    // A root not held (error() EBADF).
    DownloadRoot() = default;
    // Opens path. mountPoint: the root was noted as its drive's mount point, so a folder there that is not one now is
    // the empty folder of the drive's absence, and the root counts as missing.
    DownloadRoot(const QString &path, bool mountPoint);

    DownloadRoot(DownloadRoot &&) = default;
    DownloadRoot &operator=(DownloadRoot &&) = default;

    const QString &path() const { return m_path; }

    // 0 while the root is held; otherwise why it cannot take files: the system's error, or ENOENT for a drive away.
    int error() const { return m_error; }

    // Lets go of the root, so that its drive can be ejected.
    void close();

    // 0 while the root's path leads to the folder held (same device and inode); otherwise why not: the system's error
    // for the path (a pulled drive: ENOTCONN), ENODEV when it leads to another folder (the drive was detached and its
    // empty mount point, or another drive, is there now), or error() for a root not held.
    int reached() const;

    // The folder at path (the root itself or a folder below it, lexically), opened through the held root, each level
    // without following a link in its place: a link among the levels is followed only where its path resolves inside
    // the root. With create, missing levels are made, each flushed into its parent at once (a power cut must not take
    // a folder's name after a photo saved into it was acknowledged); a level made whose name cannot be flushed is
    // removed again. An invalid descriptor on failure, with error set to the errno and failedLevel to the level that
    // failed (the root itself when it is not held): EINVAL where the drive refuses a level's name, also when it says
    // ENOENT with the parent there (as exfat-fuse does).
    OwnedDescriptor openFolder(const QString &folder, bool create, int *error, QString *failedLevel = nullptr) const;

private:
    // The folder at path reached through the link found there: where the link resolves, inside the root, walked from
    // the root without following links. Invalid with error set when it leads elsewhere or cannot be walked.
    OwnedDescriptor openThroughLink(const QString &path, int *error) const;
    // The folder at the path relative names give, walked from the root without following links or making anything.
    OwnedDescriptor walk(const QStringList &names, int *error) const;

    QString m_path;
    OwnedDescriptor m_fd;
    int m_error = EBADF;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};
