#pragma once

#include <QString>

// A real exFAT volume for a test, as retouchers use on external drives: an image made with exfatprogs inside a
// working folder, attached to a loop device and mounted there through exfat-fuse. It can be pulled (the file-system
// process is killed, so the mount point answers "Transport endpoint is not connected") and put back.
//
// It can also hang, as a network share or a drive asleep does: its file-system process is stopped, so that every call
// on the mount waits until it is resumed.
//
// It is always taken down again: by the destructor, and, should the test be killed or time out, by a guard started
// beside it that waits for the test's lock on a file to go and then unmounts and detaches what is still there. A
// hanging volume is resumed before anything is unmounted, by both; and the guard resumes it at once when the test is
// being killed, since a thread of the test waiting on the volume keeps the test, and so its lock, from going.
class ExfatVolume
{
public:
    // Text that a test prints when it cannot have a volume; ctest reports such a test as skipped.
    static QString unavailablePrefix() { return QStringLiteral("exFAT volume unavailable: "); }

    // Empty when this machine can make and mount a volume; otherwise why not, in a few words.
    static QString unavailableReason();

    // Whether a test may be skipped for a machine that cannot mount: not where volumes are required
    // (GLIMTIDE_REQUIRE_VOLUMES set, as CI does, whose machines can mount). A set-up that fails on a machine that
    // can mount is never a reason to skip.
    static bool skipAllowed();
    // What a test prints when it fails for want of a volume where one is required, or when the set-up failed.
    static QString requiredPrefix() { return QStringLiteral("exFAT volume required, none here: "); }
    static QString setUpFailedPrefix() { return QStringLiteral("exFAT volume set-up failed: "); }

    explicit ExfatVolume(const QString &workDir);
    // Mounted at mountPoint, an existing empty folder elsewhere, instead of a folder of workDir's: as a machine that
    // mounts a drive at a fixed folder, which the user then chooses itself.
    ExfatVolume(const QString &workDir, const QString &mountPoint);
    ~ExfatVolume();

    ExfatVolume(const ExfatVolume &) = delete;
    ExfatVolume &operator=(const ExfatVolume &) = delete;

    // Makes an image of the given size, attaches and mounts it; false with error set when any step is refused.
    bool create(qint64 bytes, QString *error);

    QString mountPoint() const { return m_mountPoint; }

    // Kills the file-system process, as when the drive is pulled out: the mount point fails every access.
    bool unplug(QString *error);

    // Stops the file-system process (SIGSTOP), as when a share or drive stops answering: every call on the mount
    // blocks, and calls made before it may stay unanswered, until thaw(). True once the process is stopped.
    bool freeze(QString *error);
    // Resumes a frozen volume (SIGCONT); true when it was not frozen. error may be null.
    bool thaw(QString *error);
    bool isFrozen() const { return m_frozen > 0; }

    // Takes the drive's mount away lazily (umount -l), as the system does once a drive is gone: the mount point is
    // left as a plain empty folder of the disk beneath, which anyone could write into. A drive not pulled stays
    // reachable, detached, through the descriptors already open on it; its process ends once the last one goes.
    bool clearMountPoint(QString *error);

    // Plugs the same image in again: the dead mount is taken away, a detached one's process is waited for (two
    // processes must never serve one image), and the loop device mounted anew, read-only if asked (as a drive with its
    // write protection on, or one the system found damaged).
    bool plugIn(QString *error, bool readOnly = false);

    // Unmounts and detaches; also done by the destructor.
    void remove();

private:
    bool mount(QString *error, bool readOnly = false);
    qint64 fileSystemProcess() const;
    // The file that names the stopped process for the guard, while the volume is frozen.
    QString frozenFile() const;

    const QString m_workDir;
    const QString m_image;
    const QString m_mountPoint;
    QString m_device;
    int m_lock = -1;
    qint64 m_frozen = -1;
};
