/*
 * Finds and starts external programs for tests. run() waits for its program within a time limit,
 * while startGuard() leaves its script running and ties it to the caller through a file lock. The
 * lock is taken before the script starts, so the script cannot find it free too early.
 */
#include "SystemTool.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int toolTimeoutMs = 30000;
constexpr int goneTimeoutMs = 10000;

} // namespace

QString SystemTool::path(const QString &name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
        ? QStandardPaths::findExecutable(name, { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") })
        : found;
}

bool SystemTool::run(const QString &name, const QStringList &arguments, QString *output, QString *error)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path(name), arguments);
    const bool finished = process.waitForFinished(toolTimeoutMs);
    if (output)
        *output = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    if (!finished) {
        // Killed and waited for, so that the QProcess is not destroyed with its program still
        // running; this wait is bounded as well.
        process.kill();
        process.waitForFinished(goneTimeoutMs);
    }
    if (error) {
        // A program that timed out or never started, and wrote nothing to standard error, is
        // reported as "exit -1".
        const QString said = QString::fromLocal8Bit(process.readAllStandardError()).simplified();
        *error = name + QStringLiteral(": ")
            + (said.isEmpty() ? QStringLiteral("exit %1").arg(finished ? process.exitCode() : -1) : said);
    }
    return false;
}

bool SystemTool::volumesRequired()
{
    return !qEnvironmentVariableIsEmpty("GLIMTIDE_REQUIRE_VOLUMES");
}

int SystemTool::startGuard(const QString &lockFile, const char *script, const QStringList &arguments, QString *error)
{
    // O_CLOEXEC keeps the descriptor out of the guard: a flock lasts while a copy of the
    // descriptor is open, so an inherited one would leave the guard waiting for itself.
    const int lock = ::open(QFile::encodeName(lockFile).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        if (lock >= 0)
            ::close(lock);
        *error = QStringLiteral("cannot lock ") + lockFile;
        return -1;
    }
    QProcess guard;
    guard.setProgram(path(QStringLiteral("sh")));
    guard.setArguments(QStringList { QStringLiteral("-c"), QLatin1String(script) } + arguments);
    // Detached, so that a test killed with its whole process tree does not take its guard along; and away from the
    // test's output, which ctest reads to its end.
    guard.setStandardInputFile(QProcess::nullDevice());
    guard.setStandardOutputFile(QProcess::nullDevice());
    guard.setStandardErrorFile(QProcess::nullDevice());
    if (!guard.startDetached()) {
        ::close(lock);
        *error = QStringLiteral("cannot start the clean-up guard");
        return -1;
    }
    // The caller owns the descriptor from here; closing it lets the guard go on.
    return lock;
}
