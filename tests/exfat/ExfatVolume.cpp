#include "ExfatVolume.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int toolTimeoutMs = 30000;

// Waits for the test's lock to go (at its clean-up or its death), then takes down whatever is still there. A loop
// device is detached only when it still holds this test's image, never one another test attached since.
const char guardScript[]
    = "flock \"$1\" true\n"
      "umount -l \"$2\" 2>/dev/null\n"
      "for device in $(losetup -n -O NAME -j \"$3\" 2>/dev/null); do losetup -d \"$device\"; done\n"
      "rm -f \"$3\"\n";

QString tool(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
        ? QStandardPaths::findExecutable(name, { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") })
        : found;
}

// Runs a tool to its end; true when it exits with 0. Its standard output goes to output, and a failure's words
// (standard error, else the exit) to error.
bool run(const QString &name, const QStringList &arguments, QString *output, QString *error)
{
    QProcess process;
    process.start(tool(name), arguments);
    const bool finished = process.waitForFinished(toolTimeoutMs);
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (!finished)
        process.kill();
    if (error) {
        const QString said = QString::fromLocal8Bit(process.readAllStandardError()).simplified();
        *error = name + QStringLiteral(": ")
            + (said.isEmpty() ? QStringLiteral("exit %1").arg(finished ? process.exitCode() : -1) : said);
    }
    return false;
}

} // namespace

QString ExfatVolume::unavailableReason()
{
    QStringList missing;
    for (const char *name : { "mkfs.exfat", "mount.exfat-fuse", "losetup", "umount", "flock", "sh" }) {
        if (tool(QLatin1String(name)).isEmpty())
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
        || !run(QStringLiteral("losetup"), { QStringLiteral("-f") }, &free, &error))
        return QStringLiteral("no loop device (") + (error.isEmpty() ? QStringLiteral("/dev/loop-control") : error)
            + QLatin1Char(')');
    return QString();
}

ExfatVolume::ExfatVolume(const QString &workDir)
    : m_workDir(workDir)
    , m_image(workDir + QStringLiteral("/exfat.img"))
    , m_mountPoint(workDir + QStringLiteral("/volume"))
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
    if (!run(QStringLiteral("mkfs.exfat"), { m_image }, nullptr, error))
        return false;

    // The lock is taken before anything is attached, so that the guard covers every step after it.
    const QString lockFile = m_workDir + QStringLiteral("/volume.lock");
    m_lock = ::open(QFile::encodeName(lockFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock < 0 || ::flock(m_lock, LOCK_EX) != 0) {
        *error = QStringLiteral("cannot lock ") + lockFile;
        return false;
    }
    QProcess guard;
    guard.setProgram(tool(QStringLiteral("sh")));
    guard.setArguments({ QStringLiteral("-c"), QLatin1String(guardScript), QStringLiteral("exfat-guard"), lockFile,
        m_mountPoint, m_image });
    // Detached, so that a test killed with its whole process tree does not take its guard along; and away from the
    // test's output, which ctest reads to its end.
    guard.setStandardInputFile(QProcess::nullDevice());
    guard.setStandardOutputFile(QProcess::nullDevice());
    guard.setStandardErrorFile(QProcess::nullDevice());
    if (!guard.startDetached()) {
        *error = QStringLiteral("cannot start the clean-up guard");
        return false;
    }

    if (!run(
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
    if (!run(QStringLiteral("mount.exfat-fuse"), arguments, nullptr, error)) {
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
        || ::stat(QFile::encodeName(m_workDir).constData(), &parent) != 0 || point.st_dev == parent.st_dev) {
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

bool ExfatVolume::unplug(QString *error)
{
    const qint64 pid = fileSystemProcess();
    if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0) {
        *error = QStringLiteral("no exfat-fuse process serves ") + m_mountPoint;
        return false;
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

bool ExfatVolume::clearMountPoint(QString *error)
{
    run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    struct stat point
    {
    };
    struct stat parent
    {
    };
    if (::stat(QFile::encodeName(m_mountPoint).constData(), &point) != 0
        || ::stat(QFile::encodeName(m_workDir).constData(), &parent) != 0 || point.st_dev != parent.st_dev) {
        *error = m_mountPoint + QStringLiteral(" is not a plain folder after the unmount");
        return false;
    }
    return true;
}

bool ExfatVolume::plugIn(QString *error, bool readOnly)
{
    run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    return mount(error, readOnly);
}

void ExfatVolume::remove()
{
    if (m_lock < 0)
        return;
    // A clean unmount while the file-system process lives; a lazy one for a pulled or busy volume.
    if (!run(QStringLiteral("umount"), { m_mountPoint }, nullptr, nullptr))
        run(QStringLiteral("umount"), { QStringLiteral("-l"), m_mountPoint }, nullptr, nullptr);
    if (!m_device.isEmpty())
        run(QStringLiteral("losetup"), { QStringLiteral("-d"), m_device }, nullptr, nullptr);
    QFile::remove(m_image);
    ::close(m_lock);
    m_lock = -1;
}
