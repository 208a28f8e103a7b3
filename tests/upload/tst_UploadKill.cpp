#include "CompletionJournal.h"
#include "PeerProcess.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QSet>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <random>

#ifndef GLIMTIDE_UPLOAD_RUNNER
#error "GLIMTIDE_UPLOAD_RUNNER must name the upload runner program"
#endif

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
const QString account = QStringLiteral("account-kill");
const QString token = QStringLiteral("session-kill");
const QString securityToken = QStringLiteral("test-security-token");
const QString archiveName = QStringLiteral("已上传");
const QString done = QStringLiteral("已完成");
constexpr int fileCount = 50;
// GLIMTIDE_KILL_COUNT and GLIMTIDE_RETOUCHED_FOLDER (an empty folder, for instance on another file system) change
// these for a run.
constexpr int defaultKillCount = 10;
// Long enough that a kill often lands inside an object transfer or an acknowledgement; short enough that the
// whole test stays quick.
constexpr double storageStallSeconds = 0.04;
constexpr int ackDelayMs = 30;

struct Album
{
    QString code;
    QString id;
    QString folderName;
};
const Album albums[] = { { QStringLiteral("ABC"), QStringLiteral("101"), QStringLiteral("Album ABC") },
    { QStringLiteral("XYZ"), QStringLiteral("202"), QStringLiteral("修图 XYZ") } };

// A kill waits for the skip + 1st line of its phase, then for delayMs, so that it lands in the step that line
// announces or just after it.
struct KillPlan
{
    QString phase;
    int skip = 0;
    int delayMs = 0;
};

struct Run
{
    bool finished = false;
    bool killed = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::NormalExit;
    QStringList lines;
};

// What a killed run had under way when it died, from its lines: each file's transfer from its "transfer" line until
// its "ack" or "record" line, its acknowledgement from its "ack" line (or, for a file confirmed earlier, its "archive"
// line) until its "record" line. The next file's transfer overlaps the previous files' acknowledgements.
struct UnderWay
{
    QSet<QString> transfers;
    QSet<QString> acknowledgements;
};

UnderWay underWayAtEnd(const QStringList &lines)
{
    UnderWay underWay;
    for (const QString &line : lines) {
        const QString step = line.section(QLatin1Char(' '), 0, 0);
        const QString name = line.section(QLatin1Char(' '), 1).section(QLatin1Char('\t'), 0, 0);
        if (step == QLatin1String("transfer")) {
            underWay.transfers.insert(name);
        } else if (step == QLatin1String("ack")) {
            underWay.transfers.remove(name);
            underWay.acknowledgements.insert(name);
        } else if (step == QLatin1String("archive")) {
            underWay.acknowledgements.insert(name);
        } else if (step == QLatin1String("record")) {
            underWay.transfers.remove(name);
            underWay.acknowledgements.remove(name);
        }
    }
    return underWay;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// The upload worker, run as a program of its own, is killed at random moments (ten times unless told otherwise) while
// it uploads 50 files, and a last run finishes the folder. No file may be lost, stored with other bytes or archived
// twice, and a step may be repeated only where a kill came before the journal recorded it.
class TestUploadKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedRunsLoseNothing();

private:
    Run runOnce(const KillPlan *plan);
    QString folderPath(const QString &name = QString()) const;

    QTemporaryDir temp;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    int killCount = defaultKillCount;
    QString folder; // the retouched-photo folder
    QString settingsFile;
    QString objects;
    std::mt19937 random;
};

void TestUploadKill::initTestCase()
{
    QVERIFY(temp.isValid());
    bool seedGiven = false;
    const quint32 seed = qEnvironmentVariable("GLIMTIDE_KILL_SEED").toUInt(&seedGiven);
    const quint32 used = seedGiven ? seed : QRandomGenerator::system()->generate();
    qInfo("kill test seed %u (set GLIMTIDE_KILL_SEED=%u to repeat this run)", used, used);
    random.seed(used);
    if (qEnvironmentVariableIsSet("GLIMTIDE_KILL_COUNT"))
        killCount = qEnvironmentVariableIntValue("GLIMTIDE_KILL_COUNT");
    QVERIFY(killCount > 0);
    folder = qEnvironmentVariableIsSet("GLIMTIDE_RETOUCHED_FOLDER") ? qEnvironmentVariable("GLIMTIDE_RETOUCHED_FOLDER")
                                                                    : temp.filePath(QStringLiteral("retouched"));
    qInfo("%d kills, retouched folder %s", killCount, qPrintable(folder));

    const QString certDir = temp.filePath(QStringLiteral("certs"));
    objects = temp.filePath(QStringLiteral("objects"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(
        QStringLiteral("storage.py"), certDir, QStringList { QStringLiteral("--root"), objects });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(service->caFile()));

    QVERIFY(storage->acceptServiceCredential(securityToken));
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), securityToken }, { QStringLiteral("mode"), "stall" },
                        { QStringLiteral("seconds"), storageStallSeconds } })
                .isObject());
    const QJsonObject sts { { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) },
        { QStringLiteral("RootPath"), QStringLiteral("retouched/") }, { QStringLiteral("FileExts"), ".jpg" },
        { QStringLiteral("FileNameRegex"), QString() }, { QStringLiteral("MinFileSize"), 0 },
        { QStringLiteral("MaxFileSize"), 1024 } };
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("uploadSts"), sts } }).isObject());
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject { { QStringLiteral("path"), ackPath },
                        { QStringLiteral("replies"), QJsonArray { QJsonObject { { "delayMs", ackDelayMs } } } },
                        { QStringLiteral("repeat"), true } })
                .isObject());

    settingsFile = temp.filePath(QStringLiteral("config.ini"));
    QSettings settings(settingsFile, QSettings::IniFormat);
    QStringList codes;
    for (const Album &album : albums) {
        codes << album.code;
        settings.setValue(QStringLiteral("/album/") + album.code + QStringLiteral("/ID"), album.id);
        settings.setValue(QStringLiteral("/album/") + album.code + QStringLiteral("/foldername"), album.folderName);
    }
    settings.setValue(QStringLiteral("/album/codelist"), codes);
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
    QVERIFY(QDir().mkpath(folderPath()));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("home"))));
}

QString TestUploadKill::folderPath(const QString &name) const
{
    return name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
}

Run TestUploadKill::runOnce(const KillPlan *plan)
{
    Run run;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);

    int skip = plan ? plan->skip : 0;
    bool armed = false;
    auto readLines = [&]() {
        while (process.canReadLine()) {
            const QString line = QString::fromUtf8(process.readLine()).chopped(1);
            run.lines << line;
            if (!plan || armed || !line.startsWith(plan->phase + QLatin1Char(' ')) || skip-- > 0)
                continue;
            armed = true;
            QTimer::singleShot(plan->delayMs, Qt::PreciseTimer, &process, [&]() {
                if (process.state() != QProcess::Running)
                    return;
                run.killed = true;
                process.kill(); // SIGKILL
            });
        }
    };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, readLines);
    process.start(QStringLiteral(GLIMTIDE_UPLOAD_RUNNER),
        { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsFile, QStringLiteral("--folder"), folderPath(),
            QStringLiteral("--account"), account, QStringLiteral("--token"), token });
    run.finished = QTest::qWaitFor([&]() { return process.state() == QProcess::NotRunning; }, 60000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    // Everything the runner wrote before it died is still in the pipe.
    readLines();
    run.exitCode = process.exitCode();
    run.exitStatus = process.exitStatus();
    return run;
}

void TestUploadKill::killedRunsLoseNothing()
{
    QElapsedTimer clock;
    clock.start();

    // Small files of varied sizes and random bytes, in two albums.
    QHash<QString, QByteArray> originals;
    QHash<QString, Album> albumOf;
    std::uniform_int_distribution<int> size(4 * 1024, 96 * 1024);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < fileCount; ++i) {
        const Album &album = albums[i % 2];
        const QString name = QStringLiteral("IMG_%1_%2.jpg").arg(album.code).arg(i, 3, 10, QLatin1Char('0'));
        QByteArray bytes(size(random), Qt::Uninitialized);
        for (char &b : bytes)
            b = char(byte(random));
        QVERIFY(writeFile(folderPath(name), bytes));
        originals.insert(name, bytes);
        albumOf.insert(name, album);
    }

    // The phases take turns (with ten kills each gets at least three); the order, the line counts and the delays are
    // drawn.
    const QStringList phases { QStringLiteral("transfer"), QStringLiteral("ack"), QStringLiteral("archive") };
    QVector<KillPlan> plans;
    for (int i = 0; i < killCount; ++i) {
        KillPlan plan;
        plan.phase = phases.at(i % phases.size());
        plan.skip = std::uniform_int_distribution<int>(0, 2)(random);
        // The transfer waits for the stalled storage, the acknowledgement for the delayed service; the archive
        // move and the removal of the record take a few milliseconds.
        const int window = plan.phase == phases.at(0) ? int(storageStallSeconds * 1000) + 20
            : plan.phase == phases.at(1)              ? ackDelayMs + 10
                                                      : 8;
        plan.delayMs = std::uniform_int_distribution<int>(0, window)(random);
        plans << plan;
    }
    std::shuffle(plans.begin(), plans.end(), random);

    // Per file, how many killed runs died while its transfer, or its acknowledgement and archive move, were under way.
    QHash<QString, int> transferKills;
    QHash<QString, int> ackKills;
    int killedSteps = 0;
    QStringList lines;
    for (const KillPlan &plan : plans) {
        const Run run = runOnce(&plan);
        lines += run.lines;
        QVERIFY2(run.finished, "the runner hung");
        QVERIFY2(run.killed,
            qPrintable(QStringLiteral("the runner ended before its kill (exit %1): %2")
                           .arg(run.exitCode)
                           .arg(run.lines.join(QLatin1Char('|')))));
        QCOMPARE(run.exitStatus, QProcess::CrashExit);
        const UnderWay underWay = underWayAtEnd(run.lines);
        for (const QString &name : underWay.transfers)
            ++transferKills[name];
        for (const QString &name : underWay.acknowledgements)
            ++ackKills[name];
        killedSteps += underWay.acknowledgements.size();
        qInfo("killed %d ms after \"%s\" line #%d; last line: %s; %d acknowledgements under way", plan.delayMs,
            qPrintable(plan.phase), plan.skip + 1, qPrintable(run.lines.isEmpty() ? QString() : run.lines.last()),
            int(underWay.acknowledgements.size()));
    }

    const Run final = runOnce(nullptr);
    QVERIFY(final.finished);
    QCOMPARE(final.exitStatus, QProcess::NormalExit);
    QVERIFY2(final.exitCode == 0, qPrintable(final.lines.join(QLatin1Char('|'))));
    QVERIFY(final.lines.last().startsWith(QStringLiteral("done ")));
    lines += final.lines;

    // Nothing is lost from the folder: every file was moved into its album's archive folder exactly once, under
    // its own name (the archive started empty), with its bytes; nothing else is left.
    QCOMPARE(QDir(folderPath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { archiveName });
    int archivedFiles = 0;
    for (const Album &album : albums) {
        const QString archive = folderPath(archiveName + QLatin1Char('/') + album.folderName);
        const QStringList names
            = QDir(archive).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            QVERIFY2(albumOf.value(name).code == album.code, qPrintable(name));
            QVERIFY2(readFile(archive + QLatin1Char('/') + name) == originals.value(name), qPrintable(name));
        }
        archivedFiles += names.size();
    }
    QCOMPARE(archivedFiles, fileCount);

    // Acknowledgements, counted per file on the service side. The journal records a step only after it is
    // done, so a kill between the service receiving an acknowledgement and the client recording its
    // confirmation makes the next run send it again; that is the only way a file is acknowledged twice, and it
    // needs a run killed while that file's acknowledgement was under way. Each acknowledgement names the one object the file was
    // uploaded to: its object key is journaled before the first transfer and kept by every later one.
    QHash<QString, QVector<QJsonObject>> acks;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() != ackPath)
            continue;
        // A run killed while it sent the request leaves a cut body, which the service refuses as malformed.
        if (!object.value(QStringLiteral("body")).isObject())
            continue;
        const QJsonObject body = object.value(QStringLiteral("body")).toObject();
        acks[body.value(QStringLiteral("FileName")).toString()] << body;
    }
    QCOMPARE(acks.size(), fileCount);
    const QJsonObject storageStats = storage->control(QStringLiteral("stats")).toObject();
    const QJsonObject putsByKey = storageStats.value(QStringLiteral("requests")).toObject();
    int duplicateAcks = 0;
    int repeatedPuts = 0;
    for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
        const QString &name = it.key();
        const QVector<QJsonObject> &bodies = acks.value(name);
        QVERIFY2(!bodies.isEmpty(), qPrintable(name));
        QVERIFY2(bodies.size() - 1 <= ackKills.value(name), qPrintable(name));
        duplicateAcks += bodies.size() - 1;
        const QString objectKey = bodies.first().value(QStringLiteral("FilePath")).toString();
        for (const QJsonObject &body : bodies) {
            QCOMPARE(body.value(QStringLiteral("FilePath")).toString(), objectKey);
            QCOMPARE(body.value(QStringLiteral("AlbumID")).toString(), albumOf.value(name).id);
        }
        QVERIFY2(readFile(objects + QStringLiteral("/glimtide/") + objectKey) == it.value(), qPrintable(name));
        // A transfer is repeated only when a run died between its start and the record that it was stored.
        const int puts = putsByKey.value(QStringLiteral("glimtide/") + objectKey).toInt();
        QVERIFY2(puts >= 1 && puts - 1 <= transferKills.value(name), qPrintable(name));
        repeatedPuts += puts - 1;
    }
    // One object per file: no transfer ever went out under a second key.
    int objectCount = 0;
    QDirIterator stored(objects + QStringLiteral("/glimtide"), QDir::Files, QDirIterator::Subdirectories);
    while (stored.hasNext()) {
        stored.next();
        ++objectCount;
    }
    QCOMPARE(objectCount, fileCount);

    // A file is archived and then reported done. A run that died between the two leaves the file without its done
    // row; that takes a run killed while the file's acknowledgement and archive move were under way. It may leave
    // the file's record in the journal as well, naming a file that lies in the archive with the record's content:
    // the next batch drops it, so none is left after the final run.
    const int killsAroundArchive = killedSteps;
    CompletionJournal journal(CompletionJournal::fileNameFor(settingsFile));
    QVERIFY(journal.open());
    const int recordsLeft = journal.keys().filter(QRegularExpression(QStringLiteral("^upload/"))).size();
    QCOMPARE(recordsLeft, 0);

    // No run reported a failure, and no file was reported done twice.
    QHash<QString, int> doneRows;
    for (const QString &line : qAsConst(lines)) {
        QVERIFY2(!line.startsWith(QStringLiteral("message ")), qPrintable(line));
        if (line.startsWith(QStringLiteral("record "))) {
            QCOMPARE(line.section(QLatin1Char('\t'), 1), done);
            ++doneRows[line.mid(7).section(QLatin1Char('\t'), 0, 0)];
        }
    }
    for (auto it = doneRows.cbegin(); it != doneRows.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    QVERIFY(fileCount - doneRows.size() <= killsAroundArchive);

    qInfo("%d kills, %d repeated acknowledgements, %d repeated transfers, %d records left, %lld ms", killCount,
        duplicateAcks, repeatedPuts, recordsLeft, clock.elapsed());
}

QTEST_GUILESS_MAIN(TestUploadKill)
#include "tst_UploadKill.moc"
