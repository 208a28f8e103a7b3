#include "PeerProcess.h"
#include "RunnerBatch.h"
#include "SettingsStore.h"
#include "ShareVolume.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#ifndef GLIMTIDE_DOWNLOAD_RUNNER
#error "GLIMTIDE_DOWNLOAD_RUNNER must name the download runner"
#endif

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/DownloadCompleted");
const QString bucket = QStringLiteral("glimtide");
const QString stsToken = QStringLiteral("test-security-token");
const QString account = QStringLiteral("10001");
const QRegularExpression partName(
    QStringLiteral("^\\.retouch-download-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.part$"));
// The error list's row for a folder that cannot take photos at the moment, and the one for a single photo.
const QRegularExpression folderRow(QStringLiteral("^下载目录暂时无法写入：(.+)（(.+)），稍后自动重试$"));
const QString photoRowPrefix = QStringLiteral("无法保存照片：");
// More photos than one page of the search, so that a batch that fails them all is followed by a full page again:
// only the batch's own result then keeps the main window from scanning again at once.
constexpr int photoCount = 70;
constexpr int concurrency = 5;
constexpr int runnerStartMs = 60000;
constexpr int runnerMs = 120000;
// How long a share sleeps: shorter than the storage client's low-speed limit (10 s), so that the transfers whose
// writes wait for it are not given up for it.
constexpr int hangMs = 4000;

// How the share goes away, and comes back.
enum class Away
{
    ClientDropped, // sshfs killed; mounted anew
    ServerStopped, // sshd and its sessions killed; started again, and sshfs reconnects
    Hung, // sshfs stopped; resumed
};

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int endedSince(const QVector<QJsonObject> &output, int from)
{
    int ended = 0;
    for (int i = from; i < output.size(); ++i)
        ended += output.at(i).value(QStringLiteral("event")).toString() == QLatin1String("batch_finished");
    return ended;
}

} // namespace

Q_DECLARE_METATYPE(Away)

// Download batches into a download root on a network share that goes away while photos arrive: the connection
// drops, the server goes away, or the server sleeps and every call on the share blocks. Nothing half-written may
// appear under a photo's name, nothing may be acknowledged that is not on the share, the user reads one row per batch
// about the folder rather than one per photo, batches that cannot save anything do not run back to back, and once
// the share is back the same run goes on by itself to the last photo.
class TestShareDownloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init()
    {
        runnerOutput.clear();
        lineTimes.clear();
        clock.start();
    }
    void cleanup();
    void shareAwayDuringBatch_data();
    void shareAwayDuringBatch();

private:
    struct Photo
    {
        QString id;
        QString key;
        QString relativePath; // beneath the download root
        QByteArray content;
    };

    // Objects of random bytes for an album of photoCount live pictures, listed by the service.
    QVector<Photo> makeAlbum(const QString &albumId, int minBytes, int maxBytes);
    std::unique_ptr<QProcess> startRunner(const QString &root, const QString &albumId);
    // Reads the runner's lines until done says so or the time is up; false then.
    bool readUntil(QProcess &runner, const std::function<bool()> &done, int ms);
    // Every file under root (read on the server's side) is a whole photo under its own name or a download's
    // temporary file; the ids of the photos found whole.
    QSet<QString> checkShare(const QString &root, const QVector<Photo> &photos, int *temporaryFiles);
    // How often the service was told of each photo of the album.
    QHash<QString, int> acknowledgements(const QString &albumId);
    int storageRequests();

    QTemporaryDir temp;
    // What the runner printed in the current test, shown when it fails, and when each line was read.
    QVector<QJsonObject> runnerOutput;
    QVector<qint64> lineTimes;
    QElapsedTimer clock;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    QString settingsPath;
    QRandomGenerator random;
};

void TestShareDownloads::initTestCase()
{
    QVERIFY(temp.isValid());
    const QString unavailable = ShareVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ShareVolume::skipAllowed())
            QFAIL(qPrintable(ShareVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ShareVolume::unavailablePrefix() + unavailable));
    }
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed of the photos' bytes: %u", seed);
    random.seed(seed);

    const QString certDir = temp.filePath(QStringLiteral("certs"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(storage->acceptServiceCredential(stsToken));
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject { { QStringLiteral("downloadSts"),
                        QJsonObject {
                            { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) } } } })
                .isObject());
    settingsPath = temp.filePath(QStringLiteral("config.ini"));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("home"))));
}

void TestShareDownloads::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo("the runner's lines:\n%s", qPrintable(RunnerBatch::describe(runnerOutput)));
}

QVector<TestShareDownloads::Photo> TestShareDownloads::makeAlbum(const QString &albumId, int minBytes, int maxBytes)
{
    SettingsStore settings(settingsPath, QSettings::IniFormat);
    const QString prefix = QStringLiteral("/album/") + albumId;
    settings.setValue(prefix + QStringLiteral("/photostyle"), QStringLiteral("2"));
    settings.setValue(prefix + QStringLiteral("/foldername"), albumId);
    settings.setValue(prefix + QStringLiteral("/saveseat"), 0);

    QVector<Photo> photos;
    QJsonArray listed;
    for (int i = 0; i < photoCount; ++i) {
        Photo photo;
        photo.id = QStringLiteral("%1-%2").arg(albumId).arg(i, 3, 10, QLatin1Char('0'));
        photo.key = QStringLiteral("photos/") + albumId + QLatin1Char('/') + photo.id + QStringLiteral(".jpg");
        const QString fileName = QStringLiteral("IMG_") + photo.id + QStringLiteral(".JPG");
        photo.relativePath = albumId + QLatin1Char('/') + fileName;
        photo.content = QByteArray(random.bounded(minBytes, maxBytes) & ~3, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(photo.content.data()), photo.content.size() / 4);
        const QString objectPath = temp.filePath(QStringLiteral("objects/") + bucket + QLatin1Char('/') + photo.key);
        QDir().mkpath(QFileInfo(objectPath).path());
        QFile object(objectPath);
        if (!object.open(QIODevice::WriteOnly) || object.write(photo.content) != photo.content.size())
            return {};
        listed.append(QJsonObject { { QStringLiteral("ID"), photo.id }, { QStringLiteral("ImageUrl"), photo.key },
            { QStringLiteral("IsDownloadOrigi"), false }, { QStringLiteral("IsDownloadLive"), true },
            { QStringLiteral("CreateUserID"), QStringLiteral("u1") }, { QStringLiteral("FileName"), fileName } });
        photos.append(photo);
    }
    const QJsonValue config = service->control(
        QStringLiteral("config"), QJsonObject { { QStringLiteral("photos"), QJsonObject { { albumId, listed } } } });
    return config.isObject() ? photos : QVector<Photo>();
}

std::unique_ptr<QProcess> TestShareDownloads::startRunner(const QString &root, const QString &albumId)
{
    auto runner = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    runner->setProcessEnvironment(environment);
    runner->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Rounds enough for every batch while the share is away; a run that needs more fails the test.
    runner->start(QStringLiteral(GLIMTIDE_DOWNLOAD_RUNNER),
        QStringList { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsPath, QStringLiteral("--root"), root, QStringLiteral("--albums"),
            albumId, QStringLiteral("--concurrency"), QString::number(concurrency), QStringLiteral("--account"),
            account, QStringLiteral("--pause-divisor"), QStringLiteral("20"), QStringLiteral("--max-rounds"),
            QStringLiteral("400") });
    return runner->waitForStarted(runnerStartMs) ? std::move(runner) : nullptr;
}

bool TestShareDownloads::readUntil(QProcess &runner, const std::function<bool()> &done, int ms)
{
    return QTest::qWaitFor(
        [&]() {
            while (runner.canReadLine()) {
                runnerOutput.append(QJsonDocument::fromJson(runner.readLine()).object());
                lineTimes.append(clock.elapsed());
            }
            return done();
        },
        ms);
}

QSet<QString> TestShareDownloads::checkShare(const QString &root, const QVector<Photo> &photos, int *temporaryFiles)
{
    QHash<QString, const Photo *> byPath;
    for (const Photo &photo : photos)
        byPath.insert(root + QLatin1Char('/') + photo.relativePath, &photo);
    QSet<QString> whole;
    *temporaryFiles = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(QLatin1Char('.'))) {
            [&]() { QVERIFY2(partName.match(it.fileName()).hasMatch(), qPrintable(path)); }();
            ++*temporaryFiles;
            continue;
        }
        const Photo *photo = byPath.value(path);
        [&]() {
            QVERIFY2(photo, qPrintable(QStringLiteral("unexpected file ") + path));
            QVERIFY2(read(path) == photo->content, qPrintable(QStringLiteral("not whole: ") + path));
        }();
        if (QTest::currentTestFailed())
            return {};
        whole.insert(photo->id);
    }
    return whole;
}

QHash<QString, int> TestShareDownloads::acknowledgements(const QString &albumId)
{
    QHash<QString, int> sent;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        const QString photoId = object.value(QStringLiteral("body")).toObject().value(QStringLiteral("ID")).toString();
        if (object.value(QStringLiteral("path")).toString() == ackPath
            && photoId.startsWith(albumId + QLatin1Char('-')))
            ++sent[photoId];
    }
    return sent;
}

int TestShareDownloads::storageRequests()
{
    int count = 0;
    const QJsonObject requests
        = storage->control(QStringLiteral("stats")).toObject().value(QStringLiteral("requests")).toObject();
    for (auto it = requests.constBegin(); it != requests.constEnd(); ++it)
        count += it.value().toInt();
    return count;
}

void TestShareDownloads::shareAwayDuringBatch_data()
{
    QTest::addColumn<Away>("away");
    QTest::addColumn<QString>("albumId");
    QTest::newRow("connection dropped") << Away::ClientDropped << QStringLiteral("Dropped");
    QTest::newRow("server gone") << Away::ServerStopped << QStringLiteral("ServerGone");
    QTest::newRow("server asleep") << Away::Hung << QStringLiteral("Asleep");
}

void TestShareDownloads::shareAwayDuringBatch()
{
    QFETCH(Away, away);
    QFETCH(QString, albumId);

    QTemporaryDir here(temp.filePath(QStringLiteral("share-XXXXXX")));
    ShareVolume share(here.path());
    QString error;
    QVERIFY2(share.create(&error), qPrintable(ShareVolume::setUpFailedPrefix() + error));
    const QString root = share.mountPoint() + QStringLiteral("/root");
    const QString servedRoot = share.servedFolder() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(root));
    const QVector<Photo> photos = makeAlbum(albumId, 40000, 80000);
    QCOMPARE(photos.size(), photoCount);
    QVERIFY(service->control(QStringLiteral("clear")).isObject());
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    // Slow bodies, so that the share goes away while transfers are under way.
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), stsToken }, { QStringLiteral("mode"), "drip" },
                        { QStringLiteral("rate"), 150000 } })
                .isObject());

    std::unique_ptr<QProcess> runner = startRunner(root, albumId);
    QVERIFY(runner);
    QVector<QJsonObject> &output = runnerOutput;
    // Counted on the server's side, which never blocks the test.
    const QString servedAlbum = servedRoot + QLatin1Char('/') + albumId;
    QVERIFY(readUntil(
        *runner, [&]() { return QDir(servedAlbum).entryList(QDir::Files).size() >= 6; }, runnerMs));

    QElapsedTimer sinceAway;
    sinceAway.start();
    switch (away) {
    case Away::ClientDropped:
        QVERIFY2(share.dropClient(&error), qPrintable(error));
        break;
    case Away::ServerStopped:
        QVERIFY2(share.stopServer(&error), qPrintable(error));
        break;
    case Away::Hung:
        QVERIFY2(share.hang(&error), qPrintable(error));
        break;
    }
    const int awayAt = output.size();
    // Nothing to wait for any more on the storage's side.
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), stsToken }, { QStringLiteral("mode"), QJsonValue() } })
                .isObject());

    qint64 firstEndMs = -1;
    int requestsAfterFirstEnd = -1;
    int fetchedWhileAway = 0;
    if (away == Away::Hung) {
        // Every call on the share waits while it sleeps; whatever the batches do meanwhile is checked below.
        readUntil(
            *runner, []() { return false; }, hangMs);
    } else {
        // The batch the share went away in, and two more without it.
        QVERIFY(readUntil(
            *runner,
            [&]() {
                const int ended = endedSince(output, awayAt);
                if (ended >= 1 && requestsAfterFirstEnd < 0) {
                    firstEndMs = sinceAway.elapsed();
                    requestsAfterFirstEnd = storageRequests();
                }
                return ended >= 3;
            },
            runnerMs));
        fetchedWhileAway = storageRequests() - requestsAfterFirstEnd;
    }

    // What the service was told of while the share was away is on the share, whole (read on the server's side).
    int temporaryFiles = 0;
    const QSet<QString> onShareWhileAway = checkShare(servedRoot, photos, &temporaryFiles);
    if (QTest::currentTestFailed())
        return;
    const QHash<QString, int> acknowledgedWhileAway = acknowledgements(albumId);
    for (auto it = acknowledgedWhileAway.cbegin(); it != acknowledgedWhileAway.cend(); ++it)
        QVERIFY2(onShareWhileAway.contains(it.key()),
            qPrintable(QStringLiteral("acknowledged, not on the share: ") + it.key()));

    switch (away) {
    case Away::ClientDropped:
        QVERIFY2(share.remount(&error), qPrintable(error));
        break;
    case Away::ServerStopped:
        QVERIFY2(share.startServer(&error), qPrintable(error));
        break;
    case Away::Hung:
        QVERIFY2(share.resume(&error), qPrintable(error));
        break;
    }
    const qint64 awayMs = sinceAway.elapsed();
    const int backAt = output.size();
    QElapsedTimer sinceBack;
    sinceBack.start();

    // Back again: the same run goes on by itself and ends with every photo on the share, whole, and acknowledged.
    QVERIFY2(readUntil(
                 *runner, [&]() { return runner->state() == QProcess::NotRunning; }, runnerMs),
        "the runner did not finish after the share came back");
    readUntil(
        *runner, []() { return true; }, 0);
    const qint64 backToDoneMs = sinceBack.elapsed();
    QCOMPARE(runner->exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner->exitCode(), 0);
    int temporaryFilesLeft = 0;
    QCOMPARE(checkShare(servedRoot, photos, &temporaryFilesLeft).size(), photoCount);
    const QHash<QString, int> acknowledged = acknowledgements(albumId);
    QCOMPARE(acknowledged.size(), photoCount);
    int repeatedAcks = 0;
    for (const int count : acknowledged)
        repeatedAcks += count - 1;

    // Row by row: every message is the folder's row, naming the download root or a folder beneath it, once per batch
    // at most, never a photo's own. A batch run wholly while the share was away saved nothing, said why in exactly
    // one row, and let the main window wait its interval.
    const QVector<RunnerBatch> batches = RunnerBatch::of(output);
    QStringList reasons;
    int batchesWhileAway = 0;
    qint64 longestBatchWhileAwayMs = 0;
    for (const RunnerBatch &batch : batches) {
        QVERIFY2(batch.messages.filter(photoRowPrefix).isEmpty(), qPrintable(batch.messages.join(QLatin1Char('\n'))));
        QVERIFY2(batch.messages.size() <= 1, qPrintable(batch.messages.join(QLatin1Char('\n'))));
        for (const QString &message : batch.messages) {
            const QRegularExpressionMatch row = folderRow.match(message);
            QVERIFY2(row.hasMatch(), qPrintable(message));
            const QString folder = row.captured(1);
            QVERIFY2(folder == root || folder.startsWith(root + QLatin1Char('/')), qPrintable(folder));
            if (!reasons.contains(row.captured(2)))
                reasons << row.captured(2);
        }
        if (batch.startLine < awayAt || batch.endLine < 0 || batch.endLine >= backAt)
            continue;
        ++batchesWhileAway;
        longestBatchWhileAwayMs
            = qMax(longestBatchWhileAwayMs, lineTimes.value(batch.endLine) - lineTimes.value(batch.startLine));
        QCOMPARE(batch.filesSaved, 0);
        QVERIFY2(batch.allFinished, "a batch that saved nothing asks for the next one at once");
        QCOMPARE(batch.messages.size(), 1);
    }
    // The batch the share went away in had saved photos; whatever it had under way failed with the folder.
    QVERIFY(!batches.isEmpty() && batches.constFirst().startLine < awayAt && batches.constFirst().filesSaved > 0);
    if (away != Away::Hung) {
        QVERIFY(batchesWhileAway >= 2);
        // A batch while the share is away may start a transfer per pool thread before the first write fails (a
        // share whose client still answers from its cache looks present until a file is made), never more.
        QVERIFY2(fetchedWhileAway <= concurrency * batchesWhileAway, qPrintable(QString::number(fetchedWhileAway)));
    }

    qInfo("reasons in the rows: %s", qPrintable(reasons.isEmpty() ? QStringLiteral("(none)") : reasons.join(", ")));
    qInfo(
        "%d photos on the share while it was away, %d of them acknowledged, %d temporary files; %d batches while "
        "away, the longest %lld ms, %d transfers started by them; the batch under way ended %lld ms after the share "
        "went; away %lld ms; all done %lld ms after it came back, %d batches in all, %d repeated acknowledgements, %d "
        "temporary files left",
        int(onShareWhileAway.size()), int(acknowledgedWhileAway.size()), temporaryFiles, batchesWhileAway,
        longestBatchWhileAwayMs, fetchedWhileAway, firstEndMs, awayMs, backToDoneMs, int(batches.size()), repeatedAcks,
        temporaryFilesLeft);
}

QTEST_GUILESS_MAIN(TestShareDownloads)
#include "tst_ShareDownloads.moc"
