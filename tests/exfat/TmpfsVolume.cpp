#include "TmpfsVolume.h"

#include "SystemTool.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits for the test's lock to go (at its clean-up or its death), then unmounts, lazily, every tmpfs still mounted at
// the mount point: a test may have mounted it more than once.
const char guardScript[] = "lock=$1 point=$2\n"
                           "while :; do\n"
                           "  flock -w 1 \"$lock\" true\n"
                           "  [ $? -eq 1 ] || break\n"
                           "done\n"
                           "for i in 1 2 3 4 5 6 7 8; do umount -l \"$point\" 2>/dev/null || break; done\n";

// Whether folder is a mount point: its device differs from its parent's.
bool isMountPoint(const QString &folder)
{
    struct stat self
    {
    };
    struct stat parent
    {
    };
    return ::stat(QFile::encodeName(folder).constData(), &self) == 0
        && ::stat(QFile::encodeName(QFileInfo(folder).path()).constData(), &parent) == 0
        && self.st_dev != parent.st_dev;
}

} // namespace

TmpfsVolume::TmpfsVolume(const QString &workDir, const QString &mountPoint)
    : m_workDir(workDir)
    , m_mountPoint(mountPoint)
{ }

TmpfsVolume::~TmpfsVolume()
{
    remove();
}

bool TmpfsVolume::mount(QString *error)
{
    if (m_lock < 0) {
        m_lock = SystemTool::startGuard(m_workDir + QStringLiteral("/tmpfs.lock"), guardScript,
            { QStringLiteral("tmpfs-guard"), m_workDir + QStringLiteral("/tmpfs.lock"), m_mountPoint }, error);
        if (m_lock < 0)
            return false;
    }
    if (!SystemTool::run(QStringLiteral("mount"),
            { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=16m"),
                QStringLiteral("tmpfs"), m_mountPoint },
            nullptr, error))
        return false;
    if (!isMountPoint(m_mountPoint)) {
        *error = QStringLiteral("nothing mounted at ") + m_mountPoint;
        return false;
    }
    return true;
}

void TmpfsVolume::remove()
{
    if (m_lock < 0)
        return;
    for (int i = 0; i < 8 && isMountPoint(m_mountPoint); ++i) {
        if (!SystemTool::run(QStringLiteral("umount"), { m_mountPoint }, nullptr, nullptr))
            SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    }
    ::close(m_lock);
    m_lock = -1;
}
