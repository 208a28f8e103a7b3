#include "FileLook.h"
#include "PeerProcess.h"
#include "ShareVolume.h"
#include "UploadFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#ifndef GLIMTIDE_UPLOAD_RUNNER
#error "GLIMTIDE_UPLOAD_RUNNER must name the upload runner program"
#endif

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
const QString albumCode = QStringLiteral("ABC");
const QString albumId = QStringLiteral("101");
const QString albumFolder = QStringLiteral("Album ABC");
const QString archiveName = QStringLiteral("已上传");
const QString done = QStringLiteral("已完成");
const QString securityToken = QStringLiteral("test-security-token");
// The upload side's rows for a folder that cannot be used at the moment: the retouched folder, or the archive.
const QRegularExpression folderRow(
    QStringLiteral("^message (?:修图目录暂时无法读取|已上传的照片暂时无法归档)：(.+)（(.+)），稍后自动重试$"));
constexpr int fileCount = 24;
// Each object waits this long at the storage, so that the share goes away while the folder is being worked on.
constexpr double storageStallSeconds = 0.15;
constexpr int runnerMs = 60000;
// Shorter than the storage client's low-speed limit (10 s).
constexpr int hangMs = 4000;

enum class Away
{
    ClientDropped, // sshfs killed; mounted anew
    ServerStopped, // sshd and its sessions killed; started again, and sshfs reconnects
    // The same, just after the folder was looked at through the share (as the retoucher's file browser does): for a
    // while the share's client still lists the folder from its cache, while every file in it fails to open.
    ServerStoppedAfterListing,
    Hung, // sshfs stopped; resumed
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

bool appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size() && file.flush();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size & ~3, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

QStringList entries(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// The upload runner's lines as it prints them, each also added, in order, to the lines of all the test's runs.
class UploadRun
{
public:
    explicit UploadRun(QStringList &all)
        : all(all)
    { }

    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    QStringList lines;
    QStringList &all;

    void read()
    {
        while (process->canReadLine()) {
            lines << QString::fromUtf8(process->readLine()).chopped(1);
            all << lines.last();
        }
    }
    bool waitUntil(const std::function<bool()> &condition, int ms)
    {
        return QTest::qWaitFor(
            [&]() {
                read();
                return condition();
            },
            ms);
    }
    bool waitForEnd(int ms)
    {
        const bool ended = waitUntil([&]() { return process->state() == QProcess::NotRunning; }, ms);
        read();
        return ended;
    }
    int doneRecords() const { return lines.filter(QRegularExpression(QStringLiteral("^record .*\t") + done)).size(); }
};

} // namespace

Q_DECLARE_METATYPE(Away)

// The retouched-photo folder on a network share that goes away while its files are uploaded and archived: the
// connection drops, the server goes away, or the server sleeps and every call on the share blocks. A batch while the
// share is away says so in one row about the folder and loses nothing; once the share is back, every file ends in
// the archive exactly once with its bytes, and is acknowledged for the one object that holds them.
class TestShareUploads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { runnerLines.clear(); }
    void cleanup();
    void shareAwayDuringBatch_data();
    void shareAwayDuringBatch();
    void growingFileIsUploadedWhole();
    void lookSeesWhatTheServerHolds();
    void grownOnTheServerDuringItsUpload();

private:
    std::unique_ptr<UploadRun> startRunner(const QString &folder);

    QTemporaryDir temp;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    QString settingsFile;
    QString objects;
    // Every line of the runs of the current test, in order, shown when it fails.
    QStringList runnerLines;
};

void TestShareUploads::initTestCase()
{
    QVERIFY(temp.isValid());
    const QString unavailable = ShareVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ShareVolume::skipAllowed())
            QFAIL(qPrintable(ShareVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ShareVolume::unavailablePrefix() + unavailable));
    }
    const QString certDir = temp.filePath(QStringLiteral("certs"));
    objects = temp.filePath(QStringLiteral("objects"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(
        QStringLiteral("storage.py"), certDir, QStringList { QStringLiteral("--root"), objects });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(storage->acceptServiceCredential(securityToken));
    const QJsonObject sts { { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) },
        { QStringLiteral("RootPath"), QStringLiteral("retouched/") }, { QStringLiteral("FileExts"), ".jpg" },
        { QStringLiteral("FileNameRegex"), QString() }, { QStringLiteral("MinFileSize"), 0 },
        { QStringLiteral("MaxFileSize"), 1024 } };
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("uploadSts"), sts } }).isObject());

    settingsFile = temp.filePath(QStringLiteral("config.ini"));
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue(QStringLiteral("/album/") + albumCode + QStringLiteral("/ID"), albumId);
    settings.setValue(QStringLiteral("/album/") + albumCode + QStringLiteral("/foldername"), albumFolder);
    settings.setValue(QStringLiteral("/album/codelist"), QStringList { albumCode });
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("home"))));
}

std::unique_ptr<UploadRun> TestShareUploads::startRunner(const QString &folder)
{
    auto run = std::make_unique<UploadRun>(runnerLines);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    run->process->setProcessEnvironment(environment);
    run->process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run->process->start(QStringLiteral(GLIMTIDE_UPLOAD_RUNNER),
        { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsFile, QStringLiteral("--folder"), folder, QStringLiteral("--account"),
            QStringLiteral("account-share"), QStringLiteral("--token"), QStringLiteral("session-share") });
    return run->process->waitForStarted(runnerMs) ? std::move(run) : nullptr;
}

void TestShareUploads::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo("the runners' lines:\n%s", qPrintable(runnerLines.join(QLatin1Char('\n'))));
}

void TestShareUploads::shareAwayDuringBatch_data()
{
    QTest::addColumn<Away>("away");
    QTest::newRow("connection dropped") << Away::ClientDropped;
    QTest::newRow("server gone") << Away::ServerStopped;
    QTest::newRow("server gone, folder still listed") << Away::ServerStoppedAfterListing;
    QTest::newRow("server asleep") << Away::Hung;
}

void TestShareUploads::shareAwayDuringBatch()
{
    QFETCH(Away, away);

    QTemporaryDir here(temp.filePath(QStringLiteral("share-XXXXXX")));
    ShareVolume share(here.path());
    QString error;
    QVERIFY2(share.create(&error), qPrintable(ShareVolume::setUpFailedPrefix() + error));
    const QString folder = share.mountPoint() + QStringLiteral("/retouched");
    const QString servedFolder = share.servedFolder() + QStringLiteral("/retouched");
    const QString servedArchive = servedFolder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder;
    QVERIFY(QDir().mkpath(folder));

    // The retoucher's files, saved onto the share.
    QHash<QString, QByteArray> originals;
    for (int i = 0; i < fileCount; ++i) {
        const QString name = QStringLiteral("IMG_%1_%2.jpg").arg(albumCode).arg(i, 3, 10, QLatin1Char('0'));
        QByteArray bytes(QRandomGenerator::global()->bounded(8 * 1024, 48 * 1024) & ~3, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        QVERIFY(writeFile(folder + QLatin1Char('/') + name, bytes));
        originals.insert(name, bytes);
    }
    QVERIFY(service->control(QStringLiteral("clear")).isObject());
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    // The objects of an earlier row would be counted as this row's.
    QVERIFY(QDir(objects + QStringLiteral("/glimtide")).removeRecursively());
    const auto stall = [&](bool on) {
        QJsonObject fault { { QStringLiteral("token"), securityToken }, { QStringLiteral("mode"), QJsonValue() } };
        if (on) {
            fault.insert(QStringLiteral("mode"), QStringLiteral("stall"));
            fault.insert(QStringLiteral("seconds"), storageStallSeconds);
        }
        return storage->control(QStringLiteral("fault"), fault).isObject();
    };
    QVERIFY(stall(true));

    // Where each run's lines end among all lines.
    const QStringList &lines = runnerLines;
    QVector<int> runEnds;
    std::unique_ptr<UploadRun> run = startRunner(folder);
    QVERIFY(run);
    QVERIFY(run->waitUntil([&]() { return run->doneRecords() >= 4; }, runnerMs));

    const int doneBeforeAway = run->doneRecords();
    QElapsedTimer sinceAway;
    sinceAway.start();
    switch (away) {
    case Away::ClientDropped:
        QVERIFY2(share.dropClient(&error), qPrintable(error));
        break;
    case Away::ServerStoppedAfterListing:
        QVERIFY(!QDir(folder).entryList(QDir::Files).isEmpty());
        Q_FALLTHROUGH();
    case Away::ServerStopped:
        QVERIFY2(share.stopServer(&error), qPrintable(error));
        break;
    case Away::Hung:
        QVERIFY2(share.hang(&error), qPrintable(error));
        break;
    }
    QVERIFY(stall(false));

    int wholeRunsWhileAway = 0;
    qint64 awayMs = 0;
    if (away == Away::Hung) {
        // Every call on the share waits for it; the run goes on once the share is awake again.
        run->waitUntil([]() { return false; }, hangMs);
        QCOMPARE(run->process->state(), QProcess::Running);
        QVERIFY2(share.resume(&error), qPrintable(error));
        awayMs = sinceAway.elapsed();
    } else {
        // The run under way ends without its folder; a run started while the share is away finds nothing to do, and
        // says why once.
        QVERIFY2(run->waitForEnd(runnerMs), "the runner hung after the share went away");
        QCOMPARE(run->process->exitStatus(), QProcess::NormalExit);
        runEnds << lines.size();
        run = startRunner(folder);
        QVERIFY(run);
        QVERIFY2(run->waitForEnd(runnerMs), "a runner hung while the share was away");
        QCOMPARE(run->process->exitStatus(), QProcess::NormalExit);
        const QStringList rows = run->lines.filter(QRegularExpression(QStringLiteral("^message ")));
        QVERIFY2(rows.size() == 1 && folderRow.match(rows.constFirst()).hasMatch(),
            qPrintable(run->lines.join(QLatin1Char('|'))));
        QVERIFY2(run->doneRecords() == 0, qPrintable(run->lines.join(QLatin1Char('|'))));
        ++wholeRunsWhileAway;
        runEnds << lines.size();

        // Nothing lost while the share was away: each file is in the folder or in the archive, with its bytes (read
        // on the server's side).
        for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
            const QByteArray left = readFile(servedFolder + QLatin1Char('/') + it.key());
            const QByteArray archived = readFile(servedArchive + QLatin1Char('/') + it.key());
            QVERIFY2(left == it.value() || archived == it.value(), qPrintable(QStringLiteral("lost: ") + it.key()));
        }

        if (away == Away::ClientDropped)
            QVERIFY2(share.remount(&error), qPrintable(error));
        else
            QVERIFY2(share.startServer(&error), qPrintable(error));
        awayMs = sinceAway.elapsed();
        run = startRunner(folder);
        QVERIFY(run);
    }

    // Back again: the run finishes the folder by itself.
    QElapsedTimer sinceBack;
    sinceBack.start();
    QVERIFY2(run->waitForEnd(runnerMs), "the runner did not finish after the share came back");
    const qint64 backToDoneMs = sinceBack.elapsed();
    QCOMPARE(run->process->exitStatus(), QProcess::NormalExit);
    QVERIFY2(run->process->exitCode() == 0, qPrintable(run->lines.join(QLatin1Char('|'))));
    QVERIFY(run->lines.last().startsWith(QStringLiteral("done ")));
    runEnds << lines.size();
    const QString all = lines.join(QLatin1Char('|'));

    // Every file is in the archive exactly once, under its own name, with its bytes; nothing else is left.
    const QStringList left = entries(servedFolder);
    QVERIFY2(left == QStringList { archiveName }, qPrintable(left.join(QLatin1Char('|'))));
    QCOMPARE(entries(servedFolder + QLatin1Char('/') + archiveName), QStringList { albumFolder });
    QStringList expected = originals.keys();
    expected.sort();
    const QStringList archivedNames = entries(servedArchive);
    QVERIFY2(archivedNames == expected, qPrintable(archivedNames.join(QLatin1Char('|'))));
    for (auto it = originals.cbegin(); it != originals.cend(); ++it)
        QVERIFY2(readFile(servedArchive + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));

    // Each file acknowledged, every time for the one object that holds its bytes; no object under a second key.
    QHash<QString, QSet<QString>> objectKeys;
    int acks = 0;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() != ackPath)
            continue;
        const QJsonObject body = object.value(QStringLiteral("body")).toObject();
        QCOMPARE(body.value(QStringLiteral("AlbumID")).toString(), albumId);
        objectKeys[body.value(QStringLiteral("FileName")).toString()].insert(
            body.value(QStringLiteral("FilePath")).toString());
        ++acks;
    }
    QCOMPARE(objectKeys.size(), fileCount);
    for (auto it = originals.cbegin(); it != originals.cend(); ++it) {
        const QSet<QString> keys = objectKeys.value(it.key());
        QVERIFY2(keys.size() == 1, qPrintable(it.key()));
        QVERIFY2(readFile(objects + QStringLiteral("/glimtide/") + *keys.cbegin()) == it.value(), qPrintable(it.key()));
    }
    // A PUT cut off when the share went away in the middle of reading its file stores nothing, and the file is put
    // again by a later batch: what counts is what the storage holds.
    QSet<QString> storedKeys;
    const QString bucketFolder = objects + QStringLiteral("/glimtide/");
    QDirIterator stored(bucketFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (stored.hasNext()) {
        const QString path = stored.next();
        if (!stored.fileName().startsWith(QLatin1String(".upload-")))
            storedKeys.insert(path.mid(bucketFolder.size()));
    }
    QSet<QString> acknowledgedKeys;
    for (const QSet<QString> &keys : qAsConst(objectKeys))
        acknowledgedKeys.unite(keys);
    QVERIFY2(storedKeys == acknowledgedKeys, qPrintable(QStringList(storedKeys.values()).join(QLatin1Char('|'))));

    // Batch by batch: at most one row, and that about a folder, the retouched one or one beneath it; each file
    // reported done once.
    QStringList reasons;
    QHash<QString, int> doneRows;
    QStringList statuses;
    int messagesInBatch = 0;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.startsWith(QStringLiteral("message "))) {
            ++messagesInBatch;
            QVERIFY2(messagesInBatch <= 1, qPrintable(all));
            const QRegularExpressionMatch row = folderRow.match(line);
            QVERIFY2(row.hasMatch(), qPrintable(line));
            const QString named = row.captured(1);
            QVERIFY2(named == folder || named.startsWith(folder + QLatin1Char('/')), qPrintable(line));
            if (!reasons.contains(row.captured(2)))
                reasons << row.captured(2);
        } else if (line.startsWith(QStringLiteral("record "))) {
            const QString status = line.section(QLatin1Char('\t'), 1);
            if (!statuses.contains(status))
                statuses << status;
            if (status == done)
                ++doneRows[line.mid(7).section(QLatin1Char('\t'), 0, 0)];
        }
        // A batch's rows come before its own line; a run killed or ended in a batch ends that batch too.
        if (line.startsWith(QStringLiteral("batch ")) || runEnds.contains(i + 1))
            messagesInBatch = 0;
    }
    QCOMPARE(doneRows.size(), fileCount);
    for (auto it = doneRows.cbegin(); it != doneRows.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
    if (away != Away::Hung)
        QVERIFY2(!reasons.isEmpty(), qPrintable(all));

    qInfo("reasons in the rows: %s; history statuses: %s",
        qPrintable(reasons.isEmpty() ? QStringLiteral("(none)") : reasons.join(", ")), qPrintable(statuses.join(", ")));
    qInfo("%d files done before the share went away; %d whole runs while away; away %lld ms; done %lld ms after it "
          "came back; %d acknowledgements for %d files",
        doneBeforeAway, wholeRunsWhileAway, awayMs, backToDoneMs, acks, fileCount);
}

// A share tells its times as its server keeps them (sshfs, its modification time as the change time too): a file that
// grows on it while batches run, saved through the mount, is uploaded once and whole after its last write.
void TestShareUploads::growingFileIsUploadedWhole()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("share-XXXXXX")));
    ShareVolume share(here.path());
    QString error;
    QVERIFY2(share.create(&error), qPrintable(ShareVolume::setUpFailedPrefix() + error));
    const QString folder = share.mountPoint() + QStringLiteral("/growing");
    QVERIFY(QDir().mkpath(folder));
    const QString name = QStringLiteral("IMG_ABC_grow.jpg");
    const QString path = folder + QLatin1Char('/') + name;
    QByteArray content(16 * 1024, 'g');
    QVERIFY(writeFile(path, content));
    QVERIFY(service->control(QStringLiteral("clear")).isObject());
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());

    // 6 s of writes, 100 ms apart, while the runner's batches come and go.
    std::unique_ptr<UploadRun> run = startRunner(folder);
    QVERIFY(run);
    for (int i = 0; i < 60; ++i) {
        QTest::qWait(100);
        const QByteArray part(16 * 1024, char('a' + i % 26));
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append) && file.write(part) == part.size());
        file.close();
        content += part;
        run->read();
        QVERIFY2(run->lines.filter(QStringLiteral("ack ")).isEmpty(), qPrintable(run->lines.join(QLatin1Char('|'))));
    }
    QVERIFY2(run->waitForEnd(runnerMs), "the runner did not finish");
    QVERIFY2(run->process->exitCode() == 0, qPrintable(run->lines.join(QLatin1Char('|'))));

    QCOMPARE(run->lines.filter(QStringLiteral("ack ") + name).size(), 1);
    QCOMPARE(readFile(share.servedFolder() + QStringLiteral("/growing/") + archiveName + QLatin1Char('/') + albumFolder
                 + QLatin1Char('/') + name),
        content);
    QStringList objectKeys;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        if (request.toObject().value(QStringLiteral("path")).toString() == ackPath)
            objectKeys << request.toObject()
                              .value(QStringLiteral("body"))
                              .toObject()
                              .value(QStringLiteral("FilePath"))
                              .toString();
    }
    QCOMPARE(objectKeys.size(), 1);
    QCOMPARE(readFile(objects + QStringLiteral("/glimtide/") + objectKeys.first()), content);
}

// Another machine saves onto the share: its client goes on showing the file as it was, and reads it only that far,
// for as long as its caches live (sshfs: 20 s). The look that decides, and the reading after it, reach the file as
// the server holds it at once.
void TestShareUploads::lookSeesWhatTheServerHolds()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("share-XXXXXX")));
    ShareVolume share(here.path());
    QString error;
    QVERIFY2(share.create(&error), qPrintable(ShareVolume::setUpFailedPrefix() + error));
    const QString name = QStringLiteral("IMG_ABC_look.jpg");
    const QString served = share.servedFolder() + QLatin1Char('/') + name;
    const QByteArray first = randomBytes(64 * 1024);
    const QByteArray rest = randomBytes(32 * 1024);
    QVERIFY(writeFile(served, first));

    const UploadFile file(share.mountPoint(), name);
    QVERIFY(file.isOpen());
    const FileLook before = file.look();
    QCOMPARE(before.size, qint64(first.size()));
    QVERIFY(!before.changeTimeKept);
    QCOMPARE(before.cacheLifetimeMs, 0);
    QVERIFY(appendFile(served, rest));

    const QByteArray whole = first + rest;
    const FileLook after = file.lookAgain(before);
    QCOMPARE(after.size, qint64(whole.size()));
    QCOMPARE(FileLook::freshOfPath(QFile::encodeName(share.mountPoint() + QLatin1Char('/') + name)).size,
        qint64(whole.size()));
    QCOMPARE(file.sha256(), QCryptographicHash::hash(whole, QCryptographicHash::Sha256));
}

// The rest of a photo arrives on the share's server while its first part goes up: that part is never acknowledged,
// and the whole photo, once settled, goes up and is acknowledged once.
void TestShareUploads::grownOnTheServerDuringItsUpload()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("share-XXXXXX")));
    ShareVolume share(here.path());
    QString error;
    QVERIFY2(share.create(&error), qPrintable(ShareVolume::setUpFailedPrefix() + error));
    const QString folder = share.mountPoint() + QStringLiteral("/grown");
    const QString servedFolder = share.servedFolder() + QStringLiteral("/grown");
    QVERIFY(QDir().mkpath(folder));
    const QString name = QStringLiteral("IMG_ABC_grown.jpg");
    const QByteArray first = randomBytes(96 * 1024);
    const QByteArray whole = first + randomBytes(64 * 1024);
    QVERIFY(writeFile(servedFolder + QLatin1Char('/') + name, first));
    QVERIFY(service->control(QStringLiteral("clear")).isObject());
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    // The first object waits at the storage until the file has grown on the server.
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), securityToken }, { QStringLiteral("mode"), "hold" },
                        { QStringLiteral("count"), 1 } })
                .isObject());

    std::unique_ptr<UploadRun> run = startRunner(folder);
    QVERIFY(run);
    QVERIFY2(run->waitUntil(
                 [&]() {
                     return !run->lines.filter(QStringLiteral("transfer ") + name).isEmpty()
                         && storage->control(QStringLiteral("stats")).toObject().value(QStringLiteral("held")).toInt()
                         == 1;
                 },
                 runnerMs),
        "the first object never reached the storage");
    QVERIFY(appendFile(servedFolder + QLatin1Char('/') + name, whole.mid(first.size())));
    QVERIFY(storage->control(QStringLiteral("release")).isObject());
    QVERIFY2(run->waitForEnd(runnerMs), "the runner did not finish");
    QVERIFY2(run->process->exitCode() == 0, qPrintable(run->lines.join(QLatin1Char('|'))));

    QStringList objectKeys;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() == ackPath)
            objectKeys << object.value(QStringLiteral("body")).toObject().value(QStringLiteral("FilePath")).toString();
    }
    QVERIFY2(objectKeys.size() == 1, qPrintable(objectKeys.join(QLatin1Char('|'))));
    QVERIFY(readFile(objects + QStringLiteral("/glimtide/") + objectKeys.first()) == whole);
    QVERIFY(readFile(servedFolder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder + QLatin1Char('/')
                + name)
        == whole);
    QCOMPARE(run->doneRecords(), 1);
}

QTEST_GUILESS_MAIN(TestShareUploads)
#include "tst_ShareUploads.moc"
