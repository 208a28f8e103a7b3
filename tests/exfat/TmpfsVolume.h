#pragma once

#include <QString>

// A tmpfs mounted at a folder for a test: a drive that a test can unmount, plainly or lazily, and mount again at the
// same folder. What a tmpfs held goes with it: mounted again, it is empty. Mounting needs root, as the exFAT volumes
// beside it do (ExfatVolume tells whether this machine can).
//
// It is always taken down again: by the destructor, and, should the test be killed or time out, by a guard started
// beside it that waits for the test's lock on a file to go and then unmounts what is still mounted there.
class TmpfsVolume
{
public:
    TmpfsVolume(const QString &workDir, const QString &mountPoint);
    ~TmpfsVolume();

    TmpfsVolume(const TmpfsVolume &) = delete;
    TmpfsVolume &operator=(const TmpfsVolume &) = delete;

    // Mounts a new, empty tmpfs at the mount point (an existing folder); false with error set when it is refused.
    bool mount(QString *error);

    QString mountPoint() const { return m_mountPoint; }

    // Unmounts whatever is still mounted at the mount point; also done by the destructor.
    void remove();

private:
    const QString m_workDir;
    const QString m_mountPoint;
    int m_lock = -1;
};
