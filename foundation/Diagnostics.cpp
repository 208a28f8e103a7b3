#include "Diagnostics.h"

#include "Globals.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QSysInfo>
#include <QUuid>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef GLIMTIDE_BUNDLE_ID
#define GLIMTIDE_BUNDLE_ID "com.korvessa.glimtide"
#endif
#ifndef GLIMTIDE_GIT_REVISION
#define GLIMTIDE_GIT_REVISION "000000000000"
#endif

namespace {

constexpr int keepDays = 7;
constexpr int keepFiles = 10;

// The day's file stays open between lines: opening and closing it for each line cost more than the line itself,
// and a transfer logs several lines per photo. It is opened again whenever its name no longer leads to it (a new
// day, a file removed or replaced meanwhile) and after a write it refused.
class LogFile
{
public:
    ~LogFile() { close(); }

    // The file at path, open for appending, created readable by the user only; false when it cannot be opened.
    bool openAt(const QByteArray &path)
    {
        struct stat named;
        if (m_fd >= 0 && path == m_path && ::stat(path.constData(), &named) == 0 && named.st_dev == m_device
            && named.st_ino == m_inode)
            return true;
        close();
        m_fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        struct stat opened;
        if (m_fd < 0 || ::fstat(m_fd, &opened) != 0) {
            close();
            return false;
        }
        m_path = path;
        m_device = opened.st_dev;
        m_inode = opened.st_ino;
        m_regular = S_ISREG(opened.st_mode);
        return true;
    }

    // All of bytes, or nothing: a write the disk refuses part of is cut off again, so that the next line starts a
    // line of its own. A device (no size to go back to) is left as it is.
    bool append(const QByteArray &bytes)
    {
        const char *data = bytes.constData();
        qint64 left = bytes.size();
        qint64 written = 0;
        while (left > 0) {
            const ssize_t count = ::write(m_fd, data + written, size_t(left));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            written += count;
            left -= count;
        }
        if (left == 0)
            return true;
        struct stat status;
        if (written > 0 && m_regular && ::fstat(m_fd, &status) == 0)
            (void)::ftruncate(m_fd, status.st_size - written);
        // Opened again for the next line, which may find room again or a file put back in place.
        close();
        return false;
    }

private:
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_path.clear();
    }

    int m_fd = -1;
    QByteArray m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_regular = false;
};

// Everything below is touched only with the handler mutex held.
struct LogState
{
    QMutex mutex;
    QDate lastHeaderDate;
    bool headerWritten = false;
    std::function<QDateTime()> clock;
    time_t zoneCheckedAt = 0;
    LogFile file;
};

// A line's local day and time, to the millisecond.
struct Moment
{
    QDate date;
    QTime time;
};

// Building a local QDateTime reloads the time zone for each line, the larger part of a line's cost when a batch
// logs several lines per photo; localtime_r keeps the zone last loaded, so the zone is looked at again once a
// second, which still follows a change of the system's zone.
Moment currentMoment(LogState &log)
{
    if (log.clock) {
        const QDateTime now = log.clock();
        return { now.date(), now.time() };
    }
    struct timespec clock;
    ::clock_gettime(CLOCK_REALTIME, &clock);
    if (clock.tv_sec != log.zoneCheckedAt) {
        ::tzset();
        log.zoneCheckedAt = clock.tv_sec;
    }
    struct tm local;
    ::localtime_r(&clock.tv_sec, &local);
    // A leap second is shown as the second before it.
    return { QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
        QTime(local.tm_hour, local.tm_min, qMin(local.tm_sec, 59), int(clock.tv_nsec / 1000000)) };
}

QString timestampText(const Moment &moment)
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", moment.date.year(), moment.date.month(),
        moment.date.day(), moment.time.hour(), moment.time.minute(), moment.time.second(), moment.time.msec());
    return QString::fromLatin1(text);
}

LogState &state()
{
    static LogState value;
    return value;
}

const QString &sessionId()
{
    static const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return id;
}

const QByteArray &idSalt()
{
    static const QByteArray salt = QUuid::createUuid().toRfc4122();
    return salt;
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "CRITICAL";
    case QtFatalMsg:
        return "FATAL";
    case QtInfoMsg:
        return "INFO";
    default:
        return "DEBUG";
    }
}

QString headerLine(const QString &prefix, bool first)
{
    const QJsonObject header {
        { QStringLiteral("event"), first ? QStringLiteral("app.start") : QStringLiteral("app.log_opened") },
        { QStringLiteral("schema"), 1 },
        { QStringLiteral("bundleId"), QStringLiteral(GLIMTIDE_BUNDLE_ID) },
        { QStringLiteral("version"), appVersion },
        { QStringLiteral("build"), appBuild },
        { QStringLiteral("git"), QStringLiteral(GLIMTIDE_GIT_REVISION) },
        { QStringLiteral("dirty"), false },
        { QStringLiteral("arch"), QSysInfo::buildCpuArchitecture() },
        { QStringLiteral("macOS"), QSysInfo::productVersion() },
        { QStringLiteral("qt"), QString::fromLatin1(qVersion()) },
    };
    return QStringLiteral("INFO:") + prefix + QString::fromUtf8(QJsonDocument(header).toJson(QJsonDocument::Compact));
}

// Keeps at most the newest files that are younger than the cut-off; other files of the folder are not touched.
void pruneOldLogs(const QDir &folder, const QDateTime &now)
{
    const QFileInfoList files
        = folder.entryInfoList({ QStringLiteral("applog_*.log") }, QDir::Files | QDir::Hidden, QDir::Time);
    const QDateTime cutOff = now.addDays(-keepDays);
    for (int i = 0; i < files.size(); ++i) {
        if (i >= keepFiles || files.at(i).lastModified() < cutOff)
            QFile::remove(files.at(i).absoluteFilePath());
    }
}

} // namespace

void Diagnostics::install()
{
    qInstallMessageHandler(&Diagnostics::messageHandler);
}

void Diagnostics::messageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    LogState &log = state();
    QMutexLocker locker(&log.mutex);

    const Moment now = currentMoment(log);
    const QString stamp = timestampText(now);
    const QString prefix
        = QLatin1String(" [") + stamp + QLatin1String("] [session=") + sessionId() + QLatin1String("] ");
    QString text = message;
    text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    const QString line = QLatin1String(levelName(type)) + QLatin1Char(':') + prefix + text;

    const QDate &today = now.date;
    const QString folder = logDirectory();
    const QString path = folder + QStringLiteral("/applog_") + stamp.leftRef(10) + QStringLiteral(".log");
    const bool newDay = today != log.lastHeaderDate;
    if (newDay) {
        QDir().mkpath(folder);
        pruneOldLogs(QDir(folder), QDateTime(now.date, now.time));
    }

    QString lines;
    if (newDay)
        lines += headerLine(prefix, !log.headerWritten) + QLatin1Char('\n');
    lines += line + QLatin1Char('\n');
    const QByteArray bytes = lines.toUtf8();

    // A full disk lets the file open and then refuses the bytes: the line then goes where it goes when the file
    // cannot be opened, and the day's header, still owed, is written with the first line the file takes again.
    const bool written = log.file.openAt(QFile::encodeName(path)) && log.file.append(bytes);
    if (written && newDay) {
        log.lastHeaderDate = today;
        log.headerWritten = true;
    }
    if (!written)
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

void Diagnostics::event(const char *name, QJsonObject object, bool warning)
{
    object.insert(QStringLiteral("event"), QString::fromLatin1(name));
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (warning)
        QMessageLogger().warning("%s", text.constData());
    else
        QMessageLogger().info("%s", text.constData());
}

QString Diagnostics::privateId(const QString &text)
{
    if (text.isEmpty())
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(idSalt());
    hash.addData(text.toUtf8());
    return QString::fromLatin1(hash.result().toHex().left(16));
}

QString Diagnostics::logDirectory()
{
    static const QString folder = QDir::homePath() + QStringLiteral("/Library/Logs/Glimtide");
    return folder;
}

void Diagnostics::setClockForTesting(std::function<QDateTime()> clock)
{
    LogState &log = state();
    QMutexLocker locker(&log.mutex);
    log.clock = std::move(clock);
}
