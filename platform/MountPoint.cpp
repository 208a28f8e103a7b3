#include "MountPoint.h"

#include <QFile>

#include <sys/stat.h>

bool MountPoint::is(const QString &folder)
{
    if (folder.isEmpty())
        return false;
    // The parent as the system walks it (".." of the folder itself), so that a folder reached through a symbolic
    // link is compared with the folder it lies in, not with the link's.
    const QByteArray path = QFile::encodeName(folder);
    const QByteArray parent = path + "/..";
    struct stat self
    {
    };
    struct stat above
    {
    };
    if (::stat(path.constData(), &self) != 0 || !S_ISDIR(self.st_mode) || ::stat(parent.constData(), &above) != 0)
        return false;
    // The root of the whole tree is its own parent, on its own device: never a drive that can go.
    return self.st_dev != above.st_dev;
}
