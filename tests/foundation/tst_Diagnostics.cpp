#include "Diagnostics.h"
#include "FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

// Moves the log's clock by hand; every test starts on a day of its own so that each gets a fresh header.
std::atomic<qint64> fakeNowMs{0};

QDateTime fakeNow()
{
    return QDateTime::fromMSecsSinceEpoch(fakeNowMs.load());
}

QString logFileFor(const QDate &day)
{
    return Diagnostics::logDirectory() + QStringLiteral("/applog_") + day.toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral(".log");
}

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QJsonObject eventOf(const QString &line)
{
    const int brace = line.indexOf(QLatin1Char('{'));
    return brace < 0 ? QJsonObject() : QJsonDocument::fromJson(line.mid(brace).toUtf8()).object();
}

// Captures what the process writes to standard error while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        m_path = QDir::temp().filePath(QStringLiteral("glimtide-stderr-%1").arg(getpid()));
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    QString finish()
    {
        fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        QFile file(m_path);
        file.open(QIODevice::ReadOnly);
        const QString text = QString::fromLocal8Bit(file.readAll());
        file.remove();
        return text;
    }

private:
    int m_saved = -1;
    QString m_path;
};

} // namespace

class TestDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unwritableFolderFallsBackToStderr();
    void refusedWriteFallsBackToStderr_data();
    void refusedWriteFallsBackToStderr();
    void lineFormatAndEscaping();
    void eventReplacesNameAndSortsKeys();
    void newDayGetsItsOwnFileAndHeader();
    void retention_data();
    void retention();
    void concurrentWritersNeverTearLines();
    void privateIdIsStableWithinProcess();
    void systemClockFollowsTheZone_data();
    void systemClockFollowsTheZone();

private:
    void startDay(const QDate &day, const QTime &time = QTime(10, 0));

    QTemporaryDir m_home;
};

void TestDiagnostics::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
    QCOMPARE(Diagnostics::logDirectory(), m_home.path() + QStringLiteral("/Library/Logs/Glimtide"));
    Diagnostics::setClockForTesting(&fakeNow);
    startDay(QDate(2026, 3, 1));
}

void TestDiagnostics::startDay(const QDate &day, const QTime &time)
{
    fakeNowMs = QDateTime(day, time).toMSecsSinceEpoch();
}

// Runs first: nothing has been written in this process yet, so the first line that reaches a file must carry the
// process's start header.
void TestDiagnostics::unwritableFolderFallsBackToStderr()
{
    // A plain file where the folder should be makes both the folder and the log file impossible to create.
    QDir().mkpath(m_home.path() + QStringLiteral("/Library/Logs"));
    QFile blocker(Diagnostics::logDirectory());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Diagnostics::install();
    StderrCapture capture;
    qInfo("first line\nsecond part");
    qWarning("still no folder");
    const QString err = capture.finish();
    QVERIFY2(err.contains(QStringLiteral("INFO: [")) && err.contains(QStringLiteral("first line\\nsecond part")),
             qPrintable(err));
    QVERIFY(err.contains(QStringLiteral("WARNING:")));

    QVERIFY(blocker.remove());
    qInfo("now writable");
    const QStringList lines = readLines(logFileFor(fakeNow().date()));
    QCOMPARE(lines.size(), 2);
    const QJsonObject header = eventOf(lines.at(0));
    QCOMPARE(header.value(QStringLiteral("event")).toString(), QStringLiteral("app.start"));
    QCOMPARE(header.value(QStringLiteral("version")).toString(), QStringLiteral("3.7"));
    QCOMPARE(header.value(QStringLiteral("build")).toString(), QStringLiteral("2025111701"));
    QCOMPARE(header.value(QStringLiteral("schema")).toInt(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{12}$"))
                .match(header.value(QStringLiteral("git")).toString())
                .hasMatch());
    QVERIFY(lines.at(1).endsWith(QStringLiteral("] now writable")));
    QCOMPARE(QFile(logFileFor(fakeNow().date())).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
             QFileDevice::Permissions());
}

void TestDiagnostics::refusedWriteFallsBackToStderr_data()
{
    // The file opens, but the disk refuses what is written to it.
    QTest::addColumn<bool>("partly");
    QTest::newRow("always full (/dev/full)") << false;
    QTest::newRow("room for the first bytes only") << true;
}

void TestDiagnostics::refusedWriteFallsBackToStderr()
{
    QFETCH(bool, partly);
    static int dayOffset = 0;
    const QDate day = QDate(2026, 4, 1).addDays(dayOffset++);
    startDay(day);
    const QString path = logFileFor(day);
    QVERIFY(QDir().mkpath(Diagnostics::logDirectory()));

    // An earlier run's lines of the same day, large enough that the captured standard error stays below the limit.
    QStringList earlier;
    for (int i = 0; i < 40; ++i)
        earlier << QStringLiteral("INFO: [2026-04-01T09:00:00.000] [session=earlier] line %1 ")
                       .arg(i)
                       .leftJustified(100, '.');
    if (partly) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(earlier.join(QLatin1Char('\n')).toUtf8() + '\n') > 0);
    } else {
        earlier.clear();
        // On Linux every write to /dev/full fails with ENOSPC, as on a full disk.
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    }

    StderrCapture capture;
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (partly)
            limit = std::make_unique<FileSizeLimit>(QFileInfo(path).size() + 20);
        QVERIFY(!limit || limit->ok());
        qInfo("disk full");
        qWarning("still full");
    }
    const QString err = capture.finish();
    QVERIFY2(err.contains(QStringLiteral("] disk full\n")), qPrintable(err));
    QVERIFY2(err.contains(QStringLiteral("] still full\n")), qPrintable(err));

    // Once the file takes writes again, the day's header is written first, at the start of a line of its own.
    if (!partly)
        QVERIFY(QFile::remove(path));
    qInfo("space again");
    const QStringList lines = readLines(path);
    QCOMPARE(lines.size(), earlier.size() + 2);
    QCOMPARE(lines.mid(0, earlier.size()), earlier);
    const QRegularExpression headerStart(
        QStringLiteral("^INFO: \\[\\d{4}-\\d\\d-\\d\\dT[0-9:.]{12}\\] \\[session=[0-9a-f-]{36}\\] \\{"));
    QVERIFY2(headerStart.match(lines.at(earlier.size())).hasMatch(), qPrintable(lines.at(earlier.size())));
    QCOMPARE(
        eventOf(lines.at(earlier.size())).value(QStringLiteral("event")).toString(), QStringLiteral("app.log_opened"));
    QVERIFY(lines.last().endsWith(QStringLiteral("] space again")));
}

void TestDiagnostics::lineFormatAndEscaping()
{
    startDay(QDate(2026, 3, 2), QTime(8, 9, 10, 11));
    qDebug("debug");
    qInfo("carriage\r\nreturn");
    qWarning("warn");
    qCritical("crit");
    const QStringList lines = readLines(logFileFor(QDate(2026, 3, 2)));
    QCOMPARE(lines.size(), 5);
    QCOMPARE(eventOf(lines.at(0)).value(QStringLiteral("event")).toString(), QStringLiteral("app.log_opened"));
    const QRegularExpression format(QStringLiteral(
        "^(DEBUG|INFO|WARNING|CRITICAL): \\[2026-03-02T08:09:10\\.011\\] \\[session=[0-9a-f-]{36}\\] (.*)$"));
    const QStringList expected{QStringLiteral("DEBUG"), QStringLiteral("INFO"), QStringLiteral("WARNING"),
                               QStringLiteral("CRITICAL")};
    const QStringList messages{QStringLiteral("debug"), QStringLiteral("carriage\\r\\nreturn"),
                               QStringLiteral("warn"), QStringLiteral("crit")};
    QSet<QString> sessions;
    for (int i = 0; i < 4; ++i) {
        const QRegularExpressionMatch match = format.match(lines.at(i + 1));
        QVERIFY2(match.hasMatch(), qPrintable(lines.at(i + 1)));
        QCOMPARE(match.captured(1), expected.at(i));
        QCOMPARE(match.captured(2), messages.at(i));
        sessions.insert(lines.at(i + 1).section(QStringLiteral("[session="), 1).left(36));
    }
    QCOMPARE(sessions.size(), 1);
}

void TestDiagnostics::eventReplacesNameAndSortsKeys()
{
    startDay(QDate(2026, 3, 3));
    Diagnostics::event("http.result", QJsonObject{{QStringLiteral("zeta"), 1},
                                                  {QStringLiteral("event"), QStringLiteral("other")},
                                                  {QStringLiteral("alpha"), QStringLiteral("相册")}},
                       true);
    const QStringList lines = readLines(logFileFor(QDate(2026, 3, 3)));
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(1).startsWith(QStringLiteral("WARNING:")));
    QVERIFY2(lines.at(1).endsWith(QStringLiteral("] {\"alpha\":\"相册\",\"event\":\"http.result\",\"zeta\":1}")),
             qPrintable(lines.at(1)));
}

void TestDiagnostics::newDayGetsItsOwnFileAndHeader()
{
    startDay(QDate(2026, 3, 4), QTime(23, 59, 59, 900));
    qInfo("before midnight");
    fakeNowMs += 200;
    qInfo("after midnight");
    qInfo("same new day");

    const QStringList before = readLines(logFileFor(QDate(2026, 3, 4)));
    QCOMPARE(before.size(), 2);
    QVERIFY(before.at(1).endsWith(QStringLiteral("before midnight")));
    const QStringList after = readLines(logFileFor(QDate(2026, 3, 5)));
    QCOMPARE(after.size(), 3);
    QCOMPARE(eventOf(after.at(0)).value(QStringLiteral("event")).toString(), QStringLiteral("app.log_opened"));
    QVERIFY(after.at(1).endsWith(QStringLiteral("after midnight")));
    QVERIFY(after.at(2).endsWith(QStringLiteral("same new day")));
}

void TestDiagnostics::retention_data()
{
    QTest::addColumn<QList<int>>("agesInDays"); // one earlier log file per entry
    QTest::addColumn<int>("expectedEarlierFilesKept");

    QTest::newRow("twelve young files keep the ten newest") << QList<int>{1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6} << 10;
    QTest::newRow("an eight-day-old file goes even when few") << QList<int>{1, 8} << 1;
    QTest::newRow("old and many") << QList<int>{1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 9, 30} << 10;
    QTest::newRow("nothing to prune") << QList<int>{1, 2} << 2;
}

void TestDiagnostics::retention()
{
    QFETCH(QList<int>, agesInDays);
    QFETCH(int, expectedEarlierFilesKept);

    static int dayOffset = 0;
    const QDate day = QDate(2026, 6, 1).addDays(20 * dayOffset++);
    startDay(day);

    QDir folder(Diagnostics::logDirectory());
    for (const QFileInfo &info : folder.entryInfoList(QDir::Files))
        QFile::remove(info.absoluteFilePath());
    const QString stranger = folder.filePath(QStringLiteral("notes.txt"));
    QFile strangerFile(stranger);
    QVERIFY(strangerFile.open(QIODevice::WriteOnly));
    strangerFile.close();

    const QDateTime now = fakeNow();
    for (int i = 0; i < agesInDays.size(); ++i) {
        // Minutes apart so that the modification times order the files even within one age.
        const QDateTime modified = now.addDays(-agesInDays.at(i)).addSecs(-60 * i);
        const QString name = folder.filePath(QStringLiteral("applog_earlier_%1.log").arg(i));
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
        file.close();
    }
    QVERIFY(strangerFile.open(QIODevice::ReadWrite));
    QVERIFY(strangerFile.setFileTime(now.addDays(-100), QFileDevice::FileModificationTime));
    strangerFile.close();

    qInfo("new day");

    QCOMPARE(folder.entryList({QStringLiteral("applog_earlier_*.log")}, QDir::Files).size(),
             expectedEarlierFilesKept);
    QVERIFY(QFile::exists(logFileFor(day)));
    QVERIFY(QFile::exists(stranger));
    // The newest earlier files are the ones that stay.
    for (int i = 0; i < expectedEarlierFilesKept; ++i)
        QVERIFY(QFile::exists(folder.filePath(QStringLiteral("applog_earlier_%1.log").arg(i))));
}

void TestDiagnostics::concurrentWritersNeverTearLines()
{
    startDay(QDate(2027, 1, 10));
    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([t]() {
            for (int i = 0; i < perThread; ++i)
                Diagnostics::event("test.line", QJsonObject{{QStringLiteral("thread"), t},
                                                            {QStringLiteral("i"), i},
                                                            {QStringLiteral("pad"), QString(64, QLatin1Char('x'))}});
        }));
        workers.back()->start();
    }
    for (auto &worker : workers)
        QVERIFY(worker->wait(60000));

    const QStringList lines = readLines(logFileFor(QDate(2027, 1, 10)));
    QCOMPARE(lines.size(), threads * perThread + 1);
    int headers = 0;
    QSet<QString> seen;
    for (const QString &line : lines) {
        const QJsonObject event = eventOf(line);
        QVERIFY2(!event.isEmpty(), qPrintable(line));
        if (event.value(QStringLiteral("event")).toString() == QStringLiteral("app.log_opened")) {
            ++headers;
            continue;
        }
        seen.insert(QStringLiteral("%1/%2").arg(event.value(QStringLiteral("thread")).toInt())
                        .arg(event.value(QStringLiteral("i")).toInt()));
    }
    QCOMPARE(headers, 1);
    QCOMPARE(seen.size(), threads * perThread);
}

void TestDiagnostics::privateIdIsStableWithinProcess()
{
    const QString first = Diagnostics::privateId(QStringLiteral("mobile:13800000000"));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(first).hasMatch());
    QCOMPARE(Diagnostics::privateId(QStringLiteral("mobile:13800000000")), first);
    QVERIFY(Diagnostics::privateId(QStringLiteral("mobile:13800000001")) != first);
    QVERIFY(Diagnostics::privateId(QString()).isNull());
    QVERIFY(Diagnostics::privateId(QStringLiteral("")).isNull());
}

QTEST_GUILESS_MAIN(TestDiagnostics)
#include "tst_Diagnostics.moc"

void TestDiagnostics::systemClockFollowsTheZone_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<int>("offsetSeconds");
    QTest::newRow("UTC") << QByteArray("UTC0") << 0;
    QTest::newRow("14 hours east") << QByteArray("EAST-14") << 14 * 3600;
    QTest::newRow("11 hours west, half an hour") << QByteArray("WEST+11:30") << -(11 * 3600 + 1800);
}

// The product's own clock: the line carries the local time of the zone the system has at that moment, also after the
// zone changed while the program runs, in the file of that local day.
void TestDiagnostics::systemClockFollowsTheZone()
{
    QFETCH(QByteArray, zone);
    QFETCH(int, offsetSeconds);
    const QByteArray savedZone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", zone);
    // The zone is looked at again once a second.
    QThread::msleep(1100);
    Diagnostics::setClockForTesting({});
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(offsetSeconds);
    qInfo("system clock in %s", zone.constData());
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(offsetSeconds);
    Diagnostics::setClockForTesting(&fakeNow);
    if (hadZone)
        qputenv("TZ", savedZone);
    else
        qunsetenv("TZ");

    QString found;
    for (const QDate &day : { before.date(), after.date() }) {
        for (const QString &line : readLines(logFileFor(day))) {
            if (line.endsWith(QStringLiteral("system clock in ") + QString::fromLatin1(zone)))
                found = line;
        }
    }
    QVERIFY2(!found.isEmpty(), zone.constData());
    QDateTime logged = QDateTime::fromString(found.section(QLatin1Char('['), 1, 1).section(QLatin1Char(']'), 0, 0),
        QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QVERIFY2(logged.isValid(), qPrintable(found));
    logged.setTimeSpec(Qt::UTC);
    const QDateTime earliest = before.addMSecs(-before.time().msec());
    QVERIFY2(logged >= earliest && logged <= after,
        qPrintable(found + QLatin1String(" ") + before.toString(Qt::ISODateWithMs)));
}
