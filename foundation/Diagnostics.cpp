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

#include <cstdio>

#ifndef GLIMTIDE_BUNDLE_ID
#define GLIMTIDE_BUNDLE_ID "com.korvessa.glimtide"
#endif
#ifndef GLIMTIDE_GIT_REVISION
#define GLIMTIDE_GIT_REVISION "000000000000"
#endif

namespace {

constexpr int keepDays = 7;
constexpr int keepFiles = 10;

// Everything below is touched only with the handler mutex held.
struct LogState
{
    QMutex mutex;
    QDate lastHeaderDate;
    bool headerWritten = false;
    std::function<QDateTime()> clock;
};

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
    const QJsonObject header{
        {QStringLiteral("event"), first ? QStringLiteral("app.start") : QStringLiteral("app.log_opened")},
        {QStringLiteral("schema"), 1},
        {QStringLiteral("bundleId"), QStringLiteral(GLIMTIDE_BUNDLE_ID)},
        {QStringLiteral("version"), appVersion},
        {QStringLiteral("build"), appBuild},
        {QStringLiteral("git"), QStringLiteral(GLIMTIDE_GIT_REVISION)},
        {QStringLiteral("dirty"), false},
        {QStringLiteral("arch"), QSysInfo::buildCpuArchitecture()},
        {QStringLiteral("macOS"), QSysInfo::productVersion()},
        {QStringLiteral("qt"), QString::fromLatin1(qVersion())},
    };
    return QStringLiteral("INFO:") + prefix + QString::fromUtf8(QJsonDocument(header).toJson(QJsonDocument::Compact));
}

// Keeps at most the newest files that are younger than the cut-off; other files of the folder are not touched.
void pruneOldLogs(const QDir &folder, const QDateTime &now)
{
    const QFileInfoList files =
        folder.entryInfoList({QStringLiteral("applog_*.log")}, QDir::Files | QDir::Hidden, QDir::Time);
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

    const QDateTime now = log.clock ? log.clock() : QDateTime::currentDateTime();
    const QString prefix = QStringLiteral(" [%1] [session=%2] ")
                               .arg(now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")), sessionId());
    QString text = message;
    text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    const QString line = QLatin1String(levelName(type)) + QLatin1Char(':') + prefix + text;

    const QDate today = now.date();
    const QString folder = logDirectory();
    const QString path = folder + QStringLiteral("/applog_") + today.toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral(".log");
    const bool newDay = today != log.lastHeaderDate;
    if (newDay) {
        QDir().mkpath(folder);
        pruneOldLogs(QDir(folder), now);
    }

    QString lines;
    if (newDay)
        lines += headerLine(prefix, !log.headerWritten) + QLatin1Char('\n');
    lines += line + QLatin1Char('\n');
    const QByteArray bytes = lines.toUtf8();

    // A full disk lets the file open and then refuses the bytes: the line then goes where it goes when the file
    // cannot be opened, and whatever part of it did reach the file is cut off again, so that the day's header, still
    // owed, later starts a line of its own. Unbuffered, so that nothing refused is tried again when the file closes.
    QFile file(path);
    const bool existed = file.exists();
    bool written = false;
    if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        if (!existed)
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const qint64 start = file.size();
        written = file.write(bytes) == bytes.size();
        // A device (no size to go back to) is left alone: seeking on it would log, and so wait for this mutex.
        if (!written && !file.isSequential())
            file.resize(start);
        file.close();
    }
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
