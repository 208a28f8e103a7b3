#include "MountedRoots.h"

#include "Globals.h"
#include "MountPoint.h"
#include "SettingsStore.h"

#include <QDir>
#include <QMutex>
#include <QStringList>

namespace {

// The folders noted as mount points, as the user chose them (cleaned), of every user of the machine: whether a
// folder is a mount point is the machine's, not the user's.
const QString notedKey = QStringLiteral("/user/mountPointFolders");

// Both workers and the window note folders; a read, change and write of the list is one step.
QMutex &noteMutex()
{
    static QMutex mutex;
    return mutex;
}

void note(const QString &folder)
{
    if (!mSettings || folder.isEmpty())
        return;
    const QString clean = QDir::cleanPath(folder);
    QMutexLocker locker(&noteMutex());
    QStringList folders = mSettings->value(notedKey).toStringList();
    if (folders.contains(clean))
        return;
    folders.append(clean);
    mSettings->setValue(notedKey, folders);
}

// Notes folder when it is a mount point now (one that is not keeps its note); whether it is one now.
bool noteIfMountPoint(const QString &folder)
{
    if (!MountPoint::is(folder))
        return false;
    note(folder);
    return true;
}

} // namespace

bool MountedRoots::noteChosen(const QString &folder)
{
    return awayAtStart(folder);
}

bool MountedRoots::noteAtStart(const QString &folder)
{
    return noteIfMountPoint(folder) || noted(folder);
}

bool MountedRoots::awayAtStart(const QString &folder)
{
    return !noteIfMountPoint(folder) && noted(folder);
}

bool MountedRoots::noted(const QString &folder)
{
    if (!mSettings || folder.isEmpty())
        return false;
    QMutexLocker locker(&noteMutex());
    return mSettings->value(notedKey).toStringList().contains(QDir::cleanPath(folder));
}
