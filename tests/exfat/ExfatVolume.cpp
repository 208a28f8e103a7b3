#include "ExfatVolume.h"

#include "SystemTool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits for the test's lock to go (at its clean-up or its death), then takes down whatever is still there. A loop
// device is detached only when it still holds this test's image, never one another test attached since.
//
// A file-system process the test stopped is resumed first, or the unmount would wait for it forever. It is resumed
// at once when the test is dying (its main thread a zombie, or SIGKILL, bit 9 of a thread's pending signals, waiting
// to be taken): a thread of the test that waits on the stopped volume cannot end, so neither would the test and its
// lock.
//
// Only a lock still held (flock's 1) keeps it waiting: a lock file that cannot be opened any more went with the test's
// folder, after the test let go of it, and waiting for it would spin for ever.
const char guardScript[]
    = "lock=$1 point=$2 image=$3 frozen=$4 test=$5\n"
      "thaw() {\n"
      "  if [ -s \"$frozen\" ]; then kill -CONT \"$(cat \"$frozen\")\" 2>/dev/null; rm -f \"$frozen\"; fi\n"
      "}\n"
      "dying() {\n"
      "  state=$(sed -n 's/^State:[[:space:]]*//p' /proc/\"$test\"/status 2>/dev/null)\n"
      "  case \"$state\" in ''|Z*|X*) return 0 ;; esac\n"
      "  masks=$(cat /proc/\"$test\"/task/*/status 2>/dev/null | sed -n 's/^[SH][id][gd]Pnd:[[:space:]]*//p')\n"
      "  for mask in $masks; do\n"
      "    [ $((0x${mask#${mask%????}} & 0x100)) -ne 0 ] && return 0\n"
      "  done\n"
      "  return 1\n"
      "}\n"
      "while :; do\n"
      "  flock -w 1 \"$lock\" true\n"
      "  [ $? -eq 1 ] || break\n"
      "  if [ -s \"$frozen\" ] && dying; then thaw; fi\n"
      "done\n"
      "thaw\n"
      "umount -l \"$point\" 2>/dev/null\n"
      "for device in $(losetup -n -O NAME -j \"$image\" 2>/dev/null); do losetup -d \"$device\"; done\n"
      "rm -f \"$image\"\n";

// The state letter of a process as /proc shows it ('T' stopped by a signal), or 0 when it is gone.
char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The name in parentheses may hold anything, even ") "; the state follows the last parenthesis.
    const QByteArray line = stat.readAll();
    const int end = line.lastIndexOf(')');
    return end >= 0 && end + 2 < line.size() ? line.at(end + 2) : 0;
}

// Waits until the process's state is stopped (or, with stopped false, is not); false after timeoutMs.
bool waitForState(qint64 pid, bool stopped, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while ((processState(pid) == 'T') != stopped) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace

bool ExfatVolume::skipAllowed()
{
    return !SystemTool::volumesRequired();
}

QString ExfatVolume::unavailableReason()
{
    QStringList missing;
    for (const char *name : { "mkfs.exfat", "mount.exfat-fuse", "losetup", "umount", "flock", "sh" }) {
        if (SystemTool::path(QLatin1String(name)).isEmpty())
            missing << QLatin1String(name);
    }
    if (!missing.isEmpty())
        return QStringLiteral("tools missing (") + missing.join(QStringLiteral(", "))
            + QStringLiteral("; scripts/install-deps.sh installs exfat-fuse and exfatprogs)");
    if (::geteuid() != 0)
        return QStringLiteral("not root (loop devices and FUSE mounts need root)");
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        return QStringLiteral("no /dev/fuse (") + QString::fromLocal8Bit(std::strerror(errno)) + QLatin1Char(')');
    ::close(fuse);
    QString free;
    QString error;
    if (!QFileInfo::exists(QStringLiteral("/dev/loop-control"))
        || !SystemTool::run(QStringLiteral("losetup"), { QStringLiteral("-f") }, &free, &error))
        return QStringLiteral("no loop device (") + (error.isEmpty() ? QStringLiteral("/dev/loop-control") : error)
            + QLatin1Char(')');
    return QString();
}

ExfatVolume::ExfatVolume(const QString &workDir)
    : ExfatVolume(workDir, workDir + QStringLiteral("/volume"))
{ }

ExfatVolume::ExfatVolume(const QString &workDir, const QString &mountPoint)
    : m_workDir(workDir)
    , m_image(workDir + QStringLiteral("/exfat.img"))
    , m_mountPoint(mountPoint)
{ }

ExfatVolume::~ExfatVolume()
{
    remove();
}

bool ExfatVolume::create(qint64 bytes, QString *error)
{
    if (!QDir().mkpath(m_mountPoint)) {
        *error = QStringLiteral("cannot make ") + m_mountPoint;
        return false;
    }
    QFile image(m_image);
    if (!image.open(QIODevice::WriteOnly) || !image.resize(bytes)) {
        *error = QStringLiteral("cannot make the image ") + m_image;
        return false;
    }
    image.close();
    if (!SystemTool::run(QStringLiteral("mkfs.exfat"), { m_image }, nullptr, error))
        return false;

    // The lock is taken before anything is attached, so that the guard covers every step after it.
    m_lock = SystemTool::startGuard(m_workDir + QStringLiteral("/volume.lock"), guardScript,
        { QStringLiteral("exfat-guard"), m_workDir + QStringLiteral("/volume.lock"), m_mountPoint, m_image,
            frozenFile(), QString::number(::getpid()) },
        error);
    if (m_lock < 0)
        return false;

    if (!SystemTool::run(
            QStringLiteral("losetup"), { QStringLiteral("-f"), QStringLiteral("--show"), m_image }, &m_device, error)) {
        *error = QStringLiteral("no loop device (") + *error + QLatin1Char(')');
        return false;
    }
    return mount(error);
}

bool ExfatVolume::mount(QString *error, bool readOnly)
{
    QStringList arguments { m_device, m_mountPoint };
    if (readOnly)
        arguments = QStringList { QStringLiteral("-o"), QStringLiteral("ro") } + arguments;
    if (!SystemTool::run(QStringLiteral("mount.exfat-fuse"), arguments, nullptr, error)) {
        *error = QStringLiteral("mount refused (") + *error + QLatin1Char(')');
        return false;
    }
    // The mount is there once the mount point is a file system of its own.
    struct stat point
    {
    };
    struct stat parent
    {
    };
    if (::stat(QFile::encodeName(m_mountPoint).constData(), &point) != 0
        || ::stat(QFile::encodeName(QFileInfo(m_mountPoint).path()).constData(), &parent) != 0
        || point.st_dev == parent.st_dev) {
        *error = QStringLiteral("mount refused (nothing mounted at ") + m_mountPoint + QLatin1Char(')');
        return false;
    }
    return true;
}

qint64 ExfatVolume::fileSystemProcess() const
{
    // exfat-fuse goes to the background on its own, so its process is found by what it was started with.
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : processes) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        QFile cmdline(QStringLiteral("/proc/") + entry + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = cmdline.readAll().split('\0');
        if (arguments.size() >= 3 && QFileInfo(QFile::decodeName(arguments.at(0))).fileName() == "mount.exfat-fuse"
            && arguments.contains(QFile::encodeName(m_device)) && arguments.contains(QFile::encodeName(m_mountPoint)))
            return pid;
    }
    return -1;
}

QString ExfatVolume::frozenFile() const
{
    return m_workDir + QStringLiteral("/volume.frozen");
}

bool ExfatVolume::unplug(QString *error)
{
    const qint64 pid = fileSystemProcess();
    if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0) {
        *error = QStringLiteral("no exfat-fuse process serves ") + m_mountPoint;
        return false;
    }
    // A killed process answers nothing more, stopped or not: there is nothing left to resume.
    if (m_frozen == pid) {
        m_frozen = -1;
        QFile::remove(frozenFile());
    }
    QDeadlineTimer deadline(10000);
    struct stat point
    {
    };
    while (::stat(QFile::encodeName(m_mountPoint).constData(), &point) == 0 || errno != ENOTCONN) {
        if (deadline.hasExpired()) {
            *error = m_mountPoint + QStringLiteral(" still answers after its exfat-fuse process was killed");
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

bool ExfatVolume::freeze(QString *error)
{
    if (m_frozen > 0)
        return true;
    const qint64 pid = fileSystemProcess();
    if (pid <= 0) {
        *error = QStringLiteral("no exfat-fuse process serves ") + m_mountPoint;
        return false;
    }
    // The guard learns whom to resume before the process stops, so that no moment is left in which a dying test
    // could leave it stopped.
    QFile named(frozenFile());
    const QByteArray pidText = QByteArray::number(pid);
    if (!named.open(QIODevice::WriteOnly | QIODevice::Truncate) || named.write(pidText) != pidText.size()
        || !named.flush()) {
        *error = QStringLiteral("cannot write ") + frozenFile();
        return false;
    }
    named.close();
    if (::kill(pid_t(pid), SIGSTOP) != 0) {
        *error = QStringLiteral("cannot stop the exfat-fuse process: ") + QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(frozenFile());
        return false;
    }
    m_frozen = pid;
    if (!waitForState(pid, true, 10000)) {
        *error = QStringLiteral("the exfat-fuse process did not stop");
        thaw(nullptr);
        return false;
    }
    return true;
}

bool ExfatVolume::thaw(QString *error)
{
    if (m_frozen <= 0)
        return true;
    // Still frozen as far as this volume knows until the process is seen running, so that remove() can kill it.
    if (::kill(pid_t(m_frozen), SIGCONT) != 0 && errno != ESRCH) {
        if (error)
            *error = QStringLiteral("cannot resume the exfat-fuse process: ")
                + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!waitForState(m_frozen, false, 10000)) {
        if (error)
            *error = QStringLiteral("the exfat-fuse process stays stopped");
        return false;
    }
    m_frozen = -1;
    QFile::remove(frozenFile());
    return true;
}

bool ExfatVolume::clearMountPoint(QString *error)
{
    // A lazy unmount of a stopped volume would leave every call already made on it waiting for good.
    thaw(nullptr);
    SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    struct stat point
    {
    };
    struct stat parent
    {
    };
    if (::stat(QFile::encodeName(m_mountPoint).constData(), &point) != 0
        || ::stat(QFile::encodeName(QFileInfo(m_mountPoint).path()).constData(), &parent) != 0
        || point.st_dev != parent.st_dev) {
        *error = m_mountPoint + QStringLiteral(" is not a plain folder after the unmount");
        return false;
    }
    return true;
}

bool ExfatVolume::plugIn(QString *error, bool readOnly)
{
    thaw(nullptr);
    SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    QDeadlineTimer deadline(30000);
    while (fileSystemProcess() > 0) {
        if (deadline.hasExpired()) {
            *error = QStringLiteral("the earlier exfat-fuse process still serves the image: a descriptor on the "
                                    "detached drive is still open");
            return false;
        }
        QThread::msleep(20);
    }
    return mount(error, readOnly);
}

void ExfatVolume::remove()
{
    if (m_lock < 0)
        return;
    // Resumed first: the unmount waits for the file-system process, and a lazy one of a stopped volume would leave
    // every call already made on it waiting for good. Should it not resume, it is killed, which ends those calls.
    const qint64 frozen = m_frozen;
    if (frozen > 0 && !thaw(nullptr)) {
        ::kill(pid_t(frozen), SIGKILL);
        m_frozen = -1;
        QFile::remove(frozenFile());
    }
    // A clean unmount while the file-system process lives; a lazy one for a pulled or busy volume.
    if (!SystemTool::run(QStringLiteral("umount"), { m_mountPoint }, nullptr, nullptr))
        SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    if (!m_device.isEmpty())
        SystemTool::run(QStringLiteral("losetup"), { QStringLiteral("-d"), m_device }, nullptr, nullptr);
    QFile::remove(m_image);
    ::close(m_lock);
    m_lock = -1;
}
