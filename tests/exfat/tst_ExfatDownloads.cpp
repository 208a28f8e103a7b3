#include "ExfatVolume.h"
#include "PeerProcess.h"
#include "RunnerBatch.h"
#include "SettingsStore.h"
#include "SystemTool.h"
#include "TmpfsVolume.h"

#include <QDir>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>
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
const QString driveGone = QStringLiteral("磁盘或网络共享已断开");
const QString diskFull = QStringLiteral("磁盘空间已满");
const QString folderMissing = QStringLiteral("文件夹不存在");
const QString readOnly = QStringLiteral("磁盘为只读");
// More photos than one page of the search, so that a batch that fails them all is followed by a full page again:
// only the batch's own result then keeps the main window from scanning again at once.
constexpr int photoCount = 70;
// A photo that cannot be written costs its transfer's retries (about 2 s); five at once keep a batch short.
constexpr int concurrency = 5;
constexpr int runnerStartMs = 60000;
constexpr int runnerMs = 120000;

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Download batches into a folder on a real exFAT volume that goes away or fills up while photos arrive, as an
// external drive does when it is pulled out or runs full: nothing half-written may appear under a photo's name,
// nothing may be acknowledged that is not on the drive, the user reads one row per batch about the folder rather
// than one per photo, and batches that cannot save anything do not run back to back.
class TestExfatDownloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { runnerOutput.clear(); }
    void cleanup();
    void driveGoneDuringBatch();
    void driveFull_data();
    void driveFull();
    void driveAwayLeavesItsMountPointAlone_data();
    void driveAwayLeavesItsMountPointAlone();
    void refusedNamesAreToldOnce();
    void photosWhoseNamesDifferInCase();
    void readOnlyDriveStartsNoTransfer();
    void driveLeavesWhileAPhotoIsHeldBack_data();
    void driveLeavesWhileAPhotoIsHeldBack();

private:
    struct Photo
    {
        QString id;
        QString key;
        QString path;
        QByteArray content;
    };

    // Objects of random bytes for an album of count live pictures, listed by the service; fileNameOf gives the
    // service's "FileName" of photo i (by default IMG_ + its id + .JPG), saved under that name.
    QVector<Photo> makeAlbum(const QString &albumId, const QString &root, int minBytes, int maxBytes,
        const std::function<QString(int i, const QString &id)> &fileNameOf = nullptr, int count = photoCount);
    std::unique_ptr<QProcess> startRunner(const QString &root, const QString &albumId, const QStringList &extra = {});
    // A fresh 64 MiB volume with the download root on it, and a runner under way through an album of slow photos
    // there, once six of them are saved: the moment a test takes the drive away. Null when a step failed.
    std::unique_ptr<QProcess> startBatchOnVolume(ExfatVolume &volume, const QString &albumId, QString &root,
        QVector<Photo> &photos, bool rootIsMountPoint = false);
    // Reads the runner's lines until done says so or the time is up; false then.
    bool readUntil(QProcess &runner, QVector<QJsonObject> &output, const std::function<bool()> &done, int ms);
    // Waits for the runner's end and reads the lines it left into runnerOutput; false when it did not end in time.
    bool finishRunner(QProcess &runner);
    // Every file under root is a whole photo under its own name or a download's temporary file; the ids of the
    // photos found whole.
    QSet<QString> checkRoot(const QString &root, const QVector<Photo> &photos);
    // The folder rows of a batch that saved nothing where the folder failed for reason.
    void checkFolderRow(const RunnerBatch &batch, const QString &root, const QString &reason);
    // The runners' log (all share one home), and its structured events written after offset bytes, in order.
    QString logFile() const;
    qint64 logSize() const { return QFileInfo(logFile()).size(); }
    // The log's events from offset on, up to the end or to offset until.
    QVector<QJsonObject> logEventsSince(qint64 offset, qint64 until = -1) const;
    // How often the service was told of each photo of the album.
    QHash<QString, int> acknowledgements(const QString &albumId);

    QTemporaryDir temp;
    // What the runner printed in the current test, shown when it fails.
    QVector<QJsonObject> runnerOutput;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    QString settingsPath;
    QRandomGenerator random;
};

void TestExfatDownloads::initTestCase()
{
    QVERIFY(temp.isValid());
    const QString unavailable = ExfatVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ExfatVolume::skipAllowed())
            QFAIL(qPrintable(ExfatVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ExfatVolume::unavailablePrefix() + unavailable));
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

void TestExfatDownloads::cleanup()
{
    if (QTest::currentTestFailed())
        qInfo("the runner's lines:\n%s", qPrintable(RunnerBatch::describe(runnerOutput)));
}

QVector<TestExfatDownloads::Photo> TestExfatDownloads::makeAlbum(const QString &albumId, const QString &root,
    int minBytes, int maxBytes, const std::function<QString(int i, const QString &id)> &fileNameOf, int count)
{
    SettingsStore settings(settingsPath, QSettings::IniFormat);
    const QString prefix = QStringLiteral("/album/") + albumId;
    settings.setValue(prefix + QStringLiteral("/photostyle"), QStringLiteral("2"));
    settings.setValue(prefix + QStringLiteral("/foldername"), albumId);
    settings.setValue(prefix + QStringLiteral("/saveseat"), 0);

    QVector<Photo> photos;
    QJsonArray listed;
    for (int i = 0; i < count; ++i) {
        Photo photo;
        photo.id = QStringLiteral("%1-%2").arg(albumId).arg(i, 3, 10, QLatin1Char('0'));
        photo.key = QStringLiteral("photos/") + albumId + QLatin1Char('/') + photo.id + QStringLiteral(".jpg");
        const QString fileName
            = fileNameOf ? fileNameOf(i, photo.id) : QStringLiteral("IMG_") + photo.id + QStringLiteral(".JPG");
        photo.path = root + QLatin1Char('/') + albumId + QLatin1Char('/') + fileName;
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
    // Beside the albums made before: a runner may be given several.
    QJsonObject albums = service->control(QStringLiteral("config"), QJsonObject())
                             .toObject()
                             .value(QStringLiteral("photos"))
                             .toObject();
    albums.insert(albumId, listed);
    const QJsonValue config
        = service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("photos"), albums } });
    return config.isObject() ? photos : QVector<Photo>();
}

std::unique_ptr<QProcess> TestExfatDownloads::startRunner(
    const QString &root, const QString &albumId, const QStringList &extra)
{
    auto runner = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    runner->setProcessEnvironment(environment);
    runner->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    runner->start(QStringLiteral(GLIMTIDE_DOWNLOAD_RUNNER),
        QStringList { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsPath, QStringLiteral("--root"), root, QStringLiteral("--albums"),
            albumId, QStringLiteral("--concurrency"), QString::number(concurrency), QStringLiteral("--account"),
            account, QStringLiteral("--pause-divisor"), QStringLiteral("20") }
            + extra);
    return runner->waitForStarted(runnerStartMs) ? std::move(runner) : nullptr;
}

std::unique_ptr<QProcess> TestExfatDownloads::startBatchOnVolume(
    ExfatVolume &volume, const QString &albumId, QString &root, QVector<Photo> &photos, bool rootIsMountPoint)
{
    QString error;
    if (!volume.create(64 * 1024 * 1024, &error)) {
        qWarning("%s", qPrintable(error));
        return nullptr;
    }
    root = rootIsMountPoint ? volume.mountPoint() : volume.mountPoint() + QStringLiteral("/root");
    photos = makeAlbum(albumId, root, 40000, 80000);
    // Slow bodies, so that the drive goes while transfers are under way.
    if (!QDir().mkpath(root) || photos.size() != photoCount
        || !storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), stsToken }, { QStringLiteral("mode"), "drip" },
                        { QStringLiteral("rate"), 150000 } })
                .isObject())
        return nullptr;
    std::unique_ptr<QProcess> runner = startRunner(root, albumId);
    const QString albumFolder = root + QLatin1Char('/') + albumId;
    if (!runner
        || !readUntil(
            *runner, runnerOutput, [&]() { return QDir(albumFolder).entryList(QDir::Files).size() >= 6; },
            runnerMs))
        return nullptr;
    return runner;
}

bool TestExfatDownloads::readUntil(
    QProcess &runner, QVector<QJsonObject> &output, const std::function<bool()> &done, int ms)
{
    return QTest::qWaitFor(
        [&]() {
            while (runner.canReadLine())
                output.append(QJsonDocument::fromJson(runner.readLine()).object());
            return done();
        },
        ms);
}

bool TestExfatDownloads::finishRunner(QProcess &runner)
{
    const bool finished = runner.waitForFinished(runnerMs);
    while (runner.canReadLine())
        runnerOutput.append(QJsonDocument::fromJson(runner.readLine()).object());
    return finished;
}

QSet<QString> TestExfatDownloads::checkRoot(const QString &root, const QVector<Photo> &photos)
{
    QHash<QString, const Photo *> byPath;
    for (const Photo &photo : photos)
        byPath.insert(photo.path, &photo);
    QSet<QString> whole;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(QLatin1Char('.'))) {
            [&]() { QVERIFY2(partName.match(it.fileName()).hasMatch(), qPrintable(path)); }();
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

void TestExfatDownloads::checkFolderRow(const RunnerBatch &batch, const QString &root, const QString &reason)
{
    QVERIFY2(batch.allFinished, "a batch that saved nothing asks for the next one at once");
    QVERIFY2(batch.messages.size() == 1, qPrintable(batch.messages.join(QLatin1Char('\n'))));
    const QRegularExpressionMatch row = folderRow.match(batch.messages.constFirst());
    QVERIFY2(row.hasMatch(), qPrintable(batch.messages.constFirst()));
    const QString folder = row.captured(1);
    QVERIFY2(folder == root || folder.startsWith(root + QLatin1Char('/')), qPrintable(folder));
    QCOMPARE(row.captured(2), reason);
}

QString TestExfatDownloads::logFile() const
{
    const QString folder = temp.filePath(QStringLiteral("home/Library/Logs/Glimtide"));
    const QStringList logs = QDir(folder).entryList({ QStringLiteral("applog_*.log") }, QDir::Files, QDir::Name);
    return logs.isEmpty() ? QString() : folder + QLatin1Char('/') + logs.last();
}

QVector<QJsonObject> TestExfatDownloads::logEventsSince(qint64 offset, qint64 until) const
{
    QVector<QJsonObject> events;
    QFile log(logFile());
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset))
        return events;
    while (!log.atEnd() && (until < 0 || log.pos() < until)) {
        const QByteArray line = log.readLine();
        const int start = line.indexOf('{');
        if (start >= 0)
            events.append(QJsonDocument::fromJson(line.mid(start)).object());
    }
    return events;
}

QHash<QString, int> TestExfatDownloads::acknowledgements(const QString &albumId)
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

void TestExfatDownloads::driveGoneDuringBatch()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("gone-XXXXXX")));
    ExfatVolume volume(here.path());
    const QString albumId = QStringLiteral("Gone");
    QString root;
    QVector<Photo> photos;
    std::unique_ptr<QProcess> runner = startBatchOnVolume(volume, albumId, root, photos);
    QVERIFY(runner);
    QVector<QJsonObject> &output = runnerOutput;
    QString error;
    const qint64 logAtPull = logSize();
    QVERIFY(volume.unplug(&error));
    // Finding and killing the drive's process, and seeing its mount point gone, takes a while on a busy machine:
    // transfers that started meanwhile may have found the drive still there.
    const qint64 logAfterPull = logSize();
    QElapsedTimer sincePull;
    sincePull.start();
    const int unpluggedAt = output.size();
    // Nothing to wait for any more: the batches while the drive is away fail at once.
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), stsToken }, { QStringLiteral("mode"), QJsonValue() } })
                .isObject());

    // The batch the drive went away in ends soon: its transfers under way fail without being repeated, and no
    // further photo is fetched for the folder that failed; at most one transfer per pool thread can have started
    // before the first failure came back.
    QVERIFY(readUntil(
        *runner, output,
        [&]() {
            for (int i = unpluggedAt; i < output.size(); ++i) {
                if (output.at(i).value(QStringLiteral("event")).toString() == QLatin1String("batch_finished"))
                    return true;
            }
            return false;
        },
        runnerMs));
    const qint64 endedAfterMs = sincePull.elapsed();
    // From the runner's log: once the first photo failed for the folder, nothing more was fetched into it; before
    // that, at most one transfer per pool thread can have started after the drive was surely gone.
    int startedAfterPull = 0;
    int startedAfterFault = 0;
    bool faultSeen = false;
    const int whilePulling = logEventsSince(logAtPull, logAfterPull).size();
    const QVector<QJsonObject> events = logEventsSince(logAtPull);
    for (int i = 0; i < events.size(); ++i) {
        const QJsonObject &event = events.at(i);
        const QString name = event.value(QStringLiteral("event")).toString();
        if (name == QLatin1String("download.work.summary"))
            break;
        if (name == QLatin1String("download.transfer.start") && faultSeen)
            ++startedAfterFault;
        else if (name == QLatin1String("download.transfer.start") && i >= whilePulling)
            ++startedAfterPull;
        faultSeen |= name == QLatin1String("download.file.result") && event.contains(QStringLiteral("localErrno"));
    }
    QVERIFY(faultSeen);
    QCOMPARE(startedAfterFault, 0);
    QVERIFY2(startedAfterPull <= concurrency, qPrintable(QString::number(startedAfterPull)));

    // The batch the drive went away in, and two more without it.
    auto endedSince = [&]() {
        int ended = 0;
        for (int i = unpluggedAt; i < output.size(); ++i)
            ended += output.at(i).value(QStringLiteral("event")).toString() == QLatin1String("batch_finished");
        return ended;
    };
    QVERIFY(readUntil(
        *runner, output, [&]() { return endedSince() >= 3; }, runnerMs));
    runner->kill();
    QVERIFY(runner->waitForFinished(10000));

    const QVector<RunnerBatch> batches = RunnerBatch::of(output);
    int without = 0;
    for (const RunnerBatch &batch : batches) {
        if (!batch.ended() || batch.startLine < unpluggedAt)
            continue;
        ++without;
        QCOMPARE(batch.filesSaved, 0);
        checkFolderRow(batch, root, driveGone);
        if (QTest::currentTestFailed())
            return;
    }
    // The batch the drive went away in had saved photos; its transfers under way failed with the folder.
    const RunnerBatch &interrupted = batches.constFirst();
    QVERIFY(interrupted.ended() && interrupted.startLine < unpluggedAt && interrupted.filesSaved > 0);
    QVERIFY(interrupted.messages.filter(folderRow).size() <= 1);
    QVERIFY(interrupted.messages.filter(photoRowPrefix).isEmpty());
    QVERIFY(without >= 2);

    // Plugged in again: what was committed is there and whole, and every photo acknowledged is among it.
    QVERIFY2(volume.plugIn(&error), qPrintable(error));
    const QSet<QString> saved = checkRoot(root, photos);
    if (QTest::currentTestFailed())
        return;
    const QHash<QString, int> acknowledged = acknowledgements(albumId);
    for (auto it = acknowledged.cbegin(); it != acknowledged.cend(); ++it)
        QVERIFY2(saved.contains(it.key()), qPrintable(QStringLiteral("acknowledged, not on the drive: ") + it.key()));
    QVERIFY(!acknowledged.isEmpty());
    QVERIFY(saved.size() < photoCount);

    // The next run fetches what is missing, and nothing the service was told of. A photo whose file reached the
    // drive just as it went, too late for the program to see it there, may be fetched once more.
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    runner = startRunner(root, albumId);
    QVERIFY(runner);
    QVERIFY(runner->waitForFinished(runnerMs));
    QCOMPARE(runner->exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner->exitCode(), 0);
    QCOMPARE(checkRoot(root, photos).size(), photoCount);
    const QJsonObject gets
        = storage->control(QStringLiteral("stats")).toObject().value(QStringLiteral("requests")).toObject();
    for (const Photo &photo : photos) {
        const int fetched = gets.value(bucket + QLatin1Char('/') + photo.key).toInt();
        const QString text = QStringLiteral("%1 fetched %2 times").arg(photo.id).arg(fetched);
        if (acknowledged.contains(photo.id))
            QVERIFY2(fetched == 0, qPrintable(text));
        else if (!saved.contains(photo.id))
            QVERIFY2(fetched == 1, qPrintable(text));
        else
            QVERIFY2(fetched <= 1, qPrintable(text));
    }
    QCOMPARE(acknowledgements(albumId).size(), photoCount);
    qInfo("%d photos on the drive when it went, %d of them acknowledged; %d batches without it; the batch under way "
          "ended %lld ms after the drive went, with %d transfers started after it",
        int(saved.size()), int(acknowledged.size()), without, endedAfterMs, startedAfterPull);
}

void TestExfatDownloads::driveFull_data()
{
    QTest::addColumn<int>("minBytes");
    QTest::addColumn<int>("maxBytes");
    QTest::addColumn<bool>("roomForSome");
    // Nearly full before the batch: every photo fills the drive while it is written and none can stay.
    QTest::newRow("no photo fits") << 200000 << 300000 << false;
    // Room for some photos: the drive fills in the middle of the first batch.
    QTest::newRow("some photos fit") << 60000 << 100000 << true;
}

void TestExfatDownloads::driveFull()
{
    QFETCH(int, minBytes);
    QFETCH(int, maxBytes);
    QFETCH(bool, roomForSome);

    QTemporaryDir here(temp.filePath(QStringLiteral("full-XXXXXX")));
    ExfatVolume volume(here.path());
    QString error;
    QVERIFY2(volume.create(3 * 1024 * 1024, &error), qPrintable(error));
    const QString root = volume.mountPoint() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(root));
    const QString albumId = roomForSome ? QStringLiteral("FullLater") : QStringLiteral("FullAtOnce");
    const QVector<Photo> photos = makeAlbum(albumId, root, minBytes, maxBytes);
    QCOMPARE(photos.size(), photoCount);
    if (!roomForSome) {
        // The retoucher's other files, leaving less room than the smallest photo needs.
        QFile filler(volume.mountPoint() + QStringLiteral("/other files.bin"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const qint64 fill = QStorageInfo(volume.mountPoint()).bytesAvailable() - minBytes / 2;
        const QByteArray block(64 * 1024, 'x');
        for (qint64 written = 0; written < fill;) {
            const qint64 count = filler.write(block.constData(), qMin<qint64>(block.size(), fill - written));
            QVERIFY(count > 0);
            written += count;
        }
        QVERIFY(filler.flush());
    }
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());

    std::unique_ptr<QProcess> runner
        = startRunner(root, albumId, { QStringLiteral("--max-rounds"), QStringLiteral("1") });
    QVERIFY(runner);
    QVERIFY(finishRunner(*runner));
    QVector<QJsonObject> &output = runnerOutput;

    const QSet<QString> saved = checkRoot(root, photos);
    if (QTest::currentTestFailed())
        return;
    const QHash<QString, int> acknowledged = acknowledgements(albumId);
    for (const Photo &photo : photos)
        QVERIFY2(!acknowledged.contains(photo.id) || saved.contains(photo.id), qPrintable(photo.id));

    const QVector<RunnerBatch> batches = RunnerBatch::of(output);
    QCOMPARE(batches.size(), 1);
    const RunnerBatch &batch = batches.constFirst();
    QVERIFY(batch.ended());
    QCOMPARE(batch.filesSaved, int(saved.size()));
    if (roomForSome) {
        // Photos were saved before the drive filled: one row for the folder at most, none per photo.
        QVERIFY(!saved.isEmpty());
        QVERIFY(batch.messages.filter(folderRow).size() <= 1);
        QVERIFY(batch.messages.filter(photoRowPrefix).isEmpty());
    } else {
        checkFolderRow(batch, root, diskFull);
    }
    qInfo("%d photos saved; messages: %s", int(saved.size()), qPrintable(batch.messages.join(QLatin1Char('|'))));
}

void TestExfatDownloads::driveAwayLeavesItsMountPointAlone_data()
{
    QTest::addColumn<bool>("rootIsMountPoint");
    QTest::newRow("root inside the drive") << false;
    // The folder chosen is the drive's mount point itself: when the drive is away, the folder is still there, empty.
    QTest::newRow("root is the drive's mount point") << true;
}

// The drive goes away and the system leaves its mount point as a plain empty folder: the download root inside it, or
// the root that is the mount point itself, is missing, which the batches report, and nothing is written under the
// mount point onto the disk beneath. Plugged in again, the work goes on by itself and every photo ends on the drive.
void TestExfatDownloads::driveAwayLeavesItsMountPointAlone()
{
    QFETCH(bool, rootIsMountPoint);
    QTemporaryDir here(temp.filePath(QStringLiteral("away-XXXXXX")));
    ExfatVolume volume(here.path());
    const QString albumId = rootIsMountPoint ? QStringLiteral("AwayAtRoot") : QStringLiteral("Away");
    QString root;
    QVector<Photo> photos;
    std::unique_ptr<QProcess> runner = startBatchOnVolume(volume, albumId, root, photos, rootIsMountPoint);
    QVERIFY(runner);
    QVector<QJsonObject> &output = runnerOutput;
    QString error;
    QVERIFY2(volume.unplug(&error), qPrintable(error));
    QVERIFY2(volume.clearMountPoint(&error), qPrintable(error));
    const int clearedAt = output.size();
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("token"), stsToken }, { QStringLiteral("mode"), QJsonValue() } })
                .isObject());

    // Batches while the drive is away each save nothing and name the folder once. The runner's lines are read some
    // time after they were written, so the batches read first may have run before the mount point was cleared (the
    // drive then answers "disconnected"); once the root is missing, every batch says so, naming the root.
    const QString rootMissing = QStringLiteral("下载目录暂时无法写入：%1（%2），稍后自动重试").arg(root, folderMissing);
    auto awayBatches = [&]() {
        QVector<RunnerBatch> batches;
        for (const RunnerBatch &batch : RunnerBatch::of(output)) {
            if (batch.ended() && batch.startLine >= clearedAt)
                batches.append(batch);
        }
        return batches;
    };
    auto missingRootBatches = [&]() {
        int count = 0;
        for (const RunnerBatch &batch : awayBatches())
            count += batch.messages == QStringList { rootMissing };
        return count;
    };
    QVERIFY(readUntil(
        *runner, output, [&]() { return missingRootBatches() >= 2; }, runnerMs));
    QCOMPARE(QDir(volume.mountPoint()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList());
    bool rootMissingSeen = false;
    for (const RunnerBatch &batch : awayBatches()) {
        QCOMPARE(batch.filesSaved, 0);
        QCOMPARE(batch.messages.size(), 1);
        QVERIFY(batch.allFinished);
        rootMissingSeen |= batch.messages.constFirst() == rootMissing;
        if (rootMissingSeen)
            QCOMPARE(batch.messages.constFirst(), rootMissing);
    }

    // Back again: the same run goes on and ends with every photo on the drive, whole, and acknowledged.
    QVERIFY2(volume.plugIn(&error), qPrintable(error));
    QVERIFY(readUntil(
        *runner, output, [&]() { return runner->state() == QProcess::NotRunning; }, runnerMs));
    QCOMPARE(runner->exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner->exitCode(), 0);
    QCOMPARE(checkRoot(root, photos).size(), photoCount);
    QCOMPARE(acknowledgements(albumId).size(), photoCount);
}

// exFAT takes no ':' or '?' in a name (exfat-fuse answers "no such file", in a folder that is there): a page of such
// photos fails in every round. The user reads it once, in one row for the album; the log keeps every photo's result.
void TestExfatDownloads::refusedNamesAreToldOnce()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("names-XXXXXX")));
    ExfatVolume volume(here.path());
    QString error;
    QVERIFY2(volume.create(32 * 1024 * 1024, &error), qPrintable(error));
    const QString root = volume.mountPoint() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(root));
    const QString albumId = QStringLiteral("Names");
    const QVector<Photo> photos = makeAlbum(albumId, root, 5000, 10000, [](int i, const QString &id) {
        return (i % 2 ? QStringLiteral("IMG:") : QStringLiteral("IMG?")) + id + QStringLiteral(".JPG");
    });
    QCOMPARE(photos.size(), photoCount);
    // An album whose folder name the drive refuses: making the folder fails in the same way.
    const QString folderAlbumId = QStringLiteral("Folder");
    QCOMPARE(makeAlbum(folderAlbumId, root, 5000, 10000).size(), photoCount);
    SettingsStore(settingsPath, QSettings::IniFormat)
        .setValue(QStringLiteral("/album/Folder/foldername"), QStringLiteral("Folder: refused"));
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    const qint64 logAtStart = logSize();

    std::unique_ptr<QProcess> runner = startRunner(root, albumId + QLatin1Char(',') + folderAlbumId,
        { QStringLiteral("--max-rounds"), QStringLiteral("3") });
    QVERIFY(runner);
    QVERIFY(finishRunner(*runner));
    QVector<QJsonObject> &output = runnerOutput;

    // One page of 50 photos of each album in every round.
    const QVector<RunnerBatch> batches = RunnerBatch::of(output);
    QCOMPARE(batches.size(), 3);
    QStringList first = batches.at(0).messages;
    first.sort();
    QCOMPARE(first,
        (QStringList { QStringLiteral("相册 Folder 的 50 张照片无法保存：该磁盘不接受这个文件名"),
            QStringLiteral("相册 Names 的 50 张照片无法保存：该磁盘不接受这个文件名") }));
    QCOMPARE(batches.at(1).messages, QStringList());
    QCOMPARE(batches.at(2).messages, QStringList());
    int refused = 0;
    for (const QJsonObject &event : logEventsSince(logAtStart)) {
        if (event.value(QStringLiteral("event")).toString() == QLatin1String("download.file.result"))
            refused += event.value(QStringLiteral("nameRefused")).toBool();
    }
    QCOMPARE(refused, 3 * 2 * 50);
    QCOMPARE(
        QDir(root + QLatin1Char('/') + albumId).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    QVERIFY(acknowledgements(albumId).isEmpty());
    QVERIFY(acknowledgements(folderAlbumId).isEmpty());
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { albumId });
}

// exFAT's names ignore letter case: IMG_0.jpg and img_0.JPG are one file there. Two photos so named are both kept, the
// second beside the first, and each is acknowledged once; listed again after a restart, each photo replaces its own
// file in place.
void TestExfatDownloads::photosWhoseNamesDifferInCase()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("case-XXXXXX")));
    ExfatVolume volume(here.path());
    QString error;
    QVERIFY2(volume.create(32 * 1024 * 1024, &error), qPrintable(error));
    const QString root = volume.mountPoint() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(root));
    const QString albumId = QStringLiteral("Case");
    const auto fileNameOf = [](int i, const QString &) {
        return i % 2 ? QStringLiteral("img_%1.JPG").arg(i / 2) : QStringLiteral("IMG_%1.jpg").arg(i / 2);
    };
    const QVector<Photo> photos = makeAlbum(albumId, root, 5000, 10000, fileNameOf);
    QCOMPARE(photos.size(), photoCount);
    const QString folder = root + QLatin1Char('/') + albumId + QLatin1Char('/');
    // Each pair lies in one page and is planned in order: the first keeps the name, the second goes beside it.
    const auto savedPath = [&](int i) {
        return folder + (i % 2 ? QStringLiteral("img_%1 (2).JPG").arg(i / 2) : QStringLiteral("IMG_%1.jpg").arg(i / 2));
    };
    const auto checkSaved = [&]() {
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), photoCount);
        for (int i = 0; i < photoCount; ++i)
            QVERIFY2(read(savedPath(i)) == photos.at(i).content, qPrintable(savedPath(i)));
    };

    for (int run = 0; run < 2; ++run) {
        QVERIFY(storage->control(QStringLiteral("reset")).isObject());
        std::unique_ptr<QProcess> runner = startRunner(root, albumId);
        QVERIFY(runner);
        QVERIFY(finishRunner(*runner));
        QVERIFY2(runner->exitCode() == 0,
            qPrintable(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).join(QLatin1Char('|'))));
        checkSaved();
        if (QTest::currentTestFailed())
            return;
        const QHash<QString, int> acknowledged = acknowledgements(albumId);
        QCOMPARE(acknowledged.size(), photoCount);
        for (auto it = acknowledged.cbegin(); it != acknowledged.cend(); ++it)
            QCOMPARE(it.value(), 1);

        // The service lists every photo again, as after a reset of the album: a restart finds each photo's file.
        QJsonArray listed;
        for (int i = 0; i < photoCount; ++i)
            listed.append(QJsonObject { { QStringLiteral("ID"), photos.at(i).id },
                { QStringLiteral("ImageUrl"), photos.at(i).key }, { QStringLiteral("IsDownloadOrigi"), false },
                { QStringLiteral("IsDownloadLive"), true }, { QStringLiteral("CreateUserID"), QStringLiteral("u1") },
                { QStringLiteral("FileName"), fileNameOf(i, photos.at(i).id) } });
        QVERIFY(service->control(QStringLiteral("reset")).isObject());
        QVERIFY(service
                    ->control(QStringLiteral("config"),
                        QJsonObject { { QStringLiteral("downloadSts"),
                                          QJsonObject { { QStringLiteral("Endpoint"),
                                              QStringLiteral("127.0.0.1:%1").arg(storage->port()) } } },
                            { QStringLiteral("photos"), QJsonObject { { albumId, listed } } } })
                    .isObject());
    }
}

// A drive that is read-only (its write protection on): a photo's folder cannot be made, which the user reads in the
// system's words, and no transfer is started for a photo that could not be saved.
void TestExfatDownloads::readOnlyDriveStartsNoTransfer()
{
    QTemporaryDir here(temp.filePath(QStringLiteral("readonly-XXXXXX")));
    ExfatVolume volume(here.path());
    QString error;
    QVERIFY2(volume.create(16 * 1024 * 1024, &error), qPrintable(error));
    const QString root = volume.mountPoint() + QStringLiteral("/root");
    QVERIFY(QDir().mkpath(root));
    QVERIFY2(volume.plugIn(&error, true), qPrintable(error));
    const QString albumId = QStringLiteral("ReadOnly");
    const QVector<Photo> photos = makeAlbum(albumId, root, 20000, 40000);
    QCOMPARE(photos.size(), photoCount);
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());

    std::unique_ptr<QProcess> runner
        = startRunner(root, albumId, { QStringLiteral("--max-rounds"), QStringLiteral("1") });
    QVERIFY(runner);
    QVERIFY(finishRunner(*runner));
    QVector<QJsonObject> &output = runnerOutput;

    const QVector<RunnerBatch> batches = RunnerBatch::of(output);
    QCOMPARE(batches.size(), 1);
    checkFolderRow(batches.constFirst(), root, readOnly);
    QCOMPARE(storage->control(QStringLiteral("stats")).toObject().value(QStringLiteral("requests")).toObject(),
        QJsonObject());
    QVERIFY(acknowledgements(albumId).isEmpty());
}

void TestExfatDownloads::driveLeavesWhileAPhotoIsHeldBack_data()
{
    QTest::addColumn<bool>("exfat");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("fetches");

    // While a batch writes to it, the drive is in use: a plain unmount is refused.
    QTest::newRow("tmpfs, unmounted plainly") << false << "plainly" << 1;
    // Detached at once, the drive stays reachable through what was open on it; its content goes with it, and the
    // photo is fetched again.
    QTest::newRow("tmpfs, unmounted lazily") << false << "lazily" << 2;
    QTest::newRow("exFAT, unmounted plainly") << true << "plainly" << 1;
    // Detached, the drive keeps what was written to it through what was open on it: back again, it holds the photo
    // whole, which its record tells, and the photo is only acknowledged.
    QTest::newRow("exFAT, unmounted lazily") << true << "lazily" << 1;
    // Pulled out: every access to it fails, and the photo is fetched again.
    QTest::newRow("exFAT, pulled") << true << "pulled" << 2;
}

// The download root is the drive's mount point and the album has no folder of its own: its photo goes into the root
// itself. The storage holds the photo's answer back until the drive has left, so that the photo arrives after it. The
// photo is never saved into the empty mount point, nor acknowledged while the drive is away; the batch names the root
// once, and the batches after it say it is missing. Once the drive is back, the photo is on it, whole, and
// acknowledged once.
void TestExfatDownloads::driveLeavesWhileAPhotoIsHeldBack()
{
    QFETCH(bool, exfat);
    QFETCH(QString, how);
    QFETCH(int, fetches);

    QTemporaryDir here(temp.filePath(QStringLiteral("held-XXXXXX")));
    const QString root = here.filePath(QStringLiteral("drive"));
    QVERIFY(QDir().mkpath(root));
    QString error;
    std::unique_ptr<ExfatVolume> exfatVolume;
    std::unique_ptr<TmpfsVolume> tmpfsVolume;
    if (exfat) {
        exfatVolume = std::make_unique<ExfatVolume>(here.path(), root);
        QVERIFY2(exfatVolume->create(16 * 1024 * 1024, &error), qPrintable(error));
    } else {
        tmpfsVolume = std::make_unique<TmpfsVolume>(here.path(), root);
        QVERIFY2(tmpfsVolume->mount(&error), qPrintable(error));
    }
    const QString albumId = QStringLiteral("Held%1%2").arg(exfat ? "Exfat" : "Tmpfs", how);
    QVector<Photo> photos = makeAlbum(albumId, root, 200000, 300000, nullptr, 1);
    QCOMPARE(photos.size(), 1);
    Photo &photo = photos.first();
    SettingsStore(settingsPath, QSettings::IniFormat)
        .setValue(QStringLiteral("/album/%1/foldername").arg(albumId), QString());
    photo.path = root + QLatin1Char('/') + QFileInfo(photo.path).fileName();
    const QString object = bucket + QLatin1Char('/') + photo.key;
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("key"), object }, { QStringLiteral("mode"), QStringLiteral("hold") },
                        { QStringLiteral("count"), 1 } })
                .isObject());

    std::unique_ptr<QProcess> runner = startRunner(root, albumId);
    QVERIFY(runner);
    QVector<QJsonObject> &output = runnerOutput;
    const auto fetched = [&]() {
        return storage->control(QStringLiteral("stats"))
            .toObject()
            .value(QStringLiteral("requests"))
            .toObject()
            .value(object)
            .toInt();
    };
    // The batch's start line, written before its request, may still wait in the pipe when the storage has the request.
    QVERIFY(readUntil(
        *runner, output, [&]() { return fetched() >= 1 && !RunnerBatch::of(output).isEmpty(); }, runnerMs));

    if (how == QLatin1String("plainly")) {
        QVERIFY2(!SystemTool::run(QStringLiteral("umount"), { root }, nullptr, &error),
            "the drive was unmounted while a batch wrote to it");
    } else if (how == QLatin1String("pulled")) {
        QVERIFY2(exfatVolume->unplug(&error), qPrintable(error));
        QVERIFY2(exfatVolume->clearMountPoint(&error), qPrintable(error));
    } else if (exfat) {
        QVERIFY2(exfatVolume->clearMountPoint(&error), qPrintable(error));
    } else {
        QVERIFY2(SystemTool::run(QStringLiteral("umount"), { QStringLiteral("-l"), root }, nullptr, &error),
            qPrintable(error));
    }
    const int leftAt = output.size();
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { QStringLiteral("key"), object }, { QStringLiteral("mode"), QJsonValue() } })
                .isObject());

    if (how != QLatin1String("plainly")) {
        // The batch that held the photo, then batches that find the root missing.
        const QString rootMissing
            = QStringLiteral("下载目录暂时无法写入：%1（%2），稍后自动重试").arg(root, folderMissing);
        const auto missingSeen = [&]() {
            const QVector<RunnerBatch> batches = RunnerBatch::of(output);
            return batches.size() >= 3 && batches.last().ended()
                && batches.last().messages == QStringList { rootMissing };
        };
        // A runner that ends here took the photo for saved while its drive was away.
        QVERIFY(readUntil(
            *runner, output, [&]() { return missingSeen() || runner->state() == QProcess::NotRunning; }, runnerMs));
        QVERIFY(missingSeen());
        QCOMPARE(
            QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(acknowledgements(albumId).isEmpty());
        const RunnerBatch held = RunnerBatch::of(output).constFirst();
        QVERIFY(held.startLine < leftAt);
        checkFolderRow(held, root, driveGone);
        if (QTest::currentTestFailed())
            return;
        for (const RunnerBatch &batch : RunnerBatch::of(output).mid(1)) {
            if (batch.ended())
                QCOMPARE(batch.messages, QStringList { rootMissing });
        }

        if (exfat)
            QVERIFY2(exfatVolume->plugIn(&error), qPrintable(error));
        else
            QVERIFY2(tmpfsVolume->mount(&error), qPrintable(error));
    }

    QVERIFY(finishRunner(*runner));
    QCOMPARE(runner->exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner->exitCode(), 0);
    QCOMPARE(checkRoot(root, photos), QSet<QString> { photo.id });
    QCOMPARE(acknowledgements(albumId).value(photo.id), 1);
    QCOMPARE(fetched(), fetches);
}

QTEST_GUILESS_MAIN(TestExfatDownloads)
#include "tst_ExfatDownloads.moc"
