#pragma once

#include <QString>

// A real exFAT volume for a test, as retouchers use on external drives: an image made with exfatprogs inside a
// working folder, attached to a loop device and mounted there through exfat-fuse. It can be pulled (the file-system
// process is killed, so the mount point answers "Transport endpoint is not connected") and put back.
//
// It is always taken down again: by the destructor, and, should the test be killed or time out, by a guard started
// beside it that waits for the test's lock on a file to go and then unmounts and detaches what is still there.
class ExfatVolume
{
public:
    // Text that a test prints when it cannot have a volume; ctest reports such a test as skipped.
    static QString unavailablePrefix() { return QStringLiteral("exFAT volume unavailable: "); }

    // Empty when this machine can make and mount a volume; otherwise why not, in a few words.
    static QString unavailableReason();

    explicit ExfatVolume(const QString &workDir);
    ~ExfatVolume();

    ExfatVolume(const ExfatVolume &) = delete;
    ExfatVolume &operator=(const ExfatVolume &) = delete;

    // Makes an image of the given size, attaches and mounts it; false with error set when any step is refused.
    bool create(qint64 bytes, QString *error);

    QString mountPoint() const { return m_mountPoint; }

    // Kills the file-system process, as when the drive is pulled out: the mount point fails every access.
    bool unplug(QString *error);

    // Plugs the same image in again: the dead mount is taken away and the loop device mounted anew.
    bool plugIn(QString *error);

    // Unmounts and detaches; also done by the destructor.
    void remove();

private:
    bool mount(QString *error);
    qint64 fileSystemProcess() const;

    const QString m_workDir;
    const QString m_image;
    const QString m_mountPoint;
    QString m_device;
    int m_lock = -1;
};
