#include "CompletionJournal.h"
#include "MThread.h"
#include "OssCompletion.h"
#include "PeerProcess.h"
#include "SettingsStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifndef GLIMTIDE_DOWNLOAD_RUNNER
#error "GLIMTIDE_DOWNLOAD_RUNNER must name the download runner"
#endif

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/DownloadCompleted");
const QString folderPath = QStringLiteral("/kvs/GtAbm/GetPhotographerFolder");
const QString account = QStringLiteral("10001");
const QString bucket = QStringLiteral("glimtide");
// The security token the stand-in service hands out; the storage's slow bodies are keyed to it.
const QString stsToken = QStringLiteral("test-security-token");
const QString photographer = QStringLiteral("张三");
const QRegularExpression partName(
    QStringLiteral("^\\.retouch-download-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.part$"));

// GLIMTIDE_KILL_COUNT and GLIMTIDE_DOWNLOAD_ROOT (an empty folder, for instance on another file system) change
// these for a run.
constexpr int defaultKills = 10;
constexpr int concurrency = 3;
// Slow enough that most of a run is spent inside transfers, fast enough for the whole test to take a minute.
constexpr int dripBytesPerSecond = 200000;
constexpr int minObjectBytes = 20000;
constexpr int maxObjectBytes = 150000;
constexpr int maxKillDelayMs = 1500;
// The service answers each acknowledgement this late, so that kills also land while several are on their way.
constexpr int ackDelayMs = 150;
constexpr int runnerStartMs = 60000;
constexpr int finalRunMs = 150000;

struct Album
{
    QString id;
    QString folder;
    int saveseat;
    int photos;
};

// One album pages (more than 50 photos), the other sorts by photographer, so that kills also land in a rescan
// and in a photographer folder look-up with its settings write.
const Album albums[] = { { QStringLiteral("AB12"), QStringLiteral("Album"), 0, 60 },
    { QStringLiteral("CD34"), QStringLiteral("Second"), 2, 40 } };

struct ExpectedFile
{
    QString photoId;
    QString albumId;
    bool original;
    QString path;
    QByteArray content;
};

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Kills a process that runs real download batches at random moments and checks that the next runs finish the job
// as if nothing had happened: every photo file once, whole and acknowledged, and nothing half-written in its place.
class TestDownloadKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedRunsStillEndWithEveryPhotoOnce();

private:
    void makePhotos();
    std::unique_ptr<QProcess> startRunner();
    // Every file under the root is a whole photo at its own target or a temporary file of a download.
    void checkRoot(int *partFiles, QStringList *parts = nullptr);

    QTemporaryDir temp;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    QRandomGenerator random;
    int kills = defaultKills;
    QString root;
    QString settingsPath;
    QHash<QString, ExpectedFile> expected; // by target path
};

void TestDownloadKill::initTestCase()
{
    QVERIFY(temp.isValid());
    quint32 seed = QRandomGenerator::global()->generate();
    if (qEnvironmentVariableIsSet("GLIMTIDE_KILL_SEED"))
        seed = quint32(qEnvironmentVariable("GLIMTIDE_KILL_SEED").toULong());
    qInfo("kill test seed: %u (set GLIMTIDE_KILL_SEED to repeat a run)", seed);
    random.seed(seed);

    if (qEnvironmentVariableIsSet("GLIMTIDE_KILL_COUNT"))
        kills = qEnvironmentVariableIntValue("GLIMTIDE_KILL_COUNT");
    QVERIFY(kills > 0);
    root = qEnvironmentVariableIsSet("GLIMTIDE_DOWNLOAD_ROOT") ? qEnvironmentVariable("GLIMTIDE_DOWNLOAD_ROOT")
                                                               : temp.filePath(QStringLiteral("root"));
    qInfo("%d kills, download root %s", kills, qPrintable(root));
    settingsPath = temp.filePath(QStringLiteral("config.ini"));
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("home"))));

    const QString certDir = temp.filePath(QStringLiteral("certs"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(storage->acceptServiceCredential(stsToken));
    QVERIFY(
        storage
            ->control(QStringLiteral("fault"),
                QJsonObject { { QStringLiteral("token"), stsToken }, { QStringLiteral("mode"), QStringLiteral("drip") },
                    { QStringLiteral("rate"), dripBytesPerSecond } })
            .isObject());
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject { { QStringLiteral("path"), folderPath },
                        { QStringLiteral("replies"),
                            QJsonArray { QJsonObject { { QStringLiteral("data"), photographer } } } },
                        { QStringLiteral("repeat"), true } })
                .isObject());

    SettingsStore settings(settingsPath, QSettings::IniFormat);
    for (const Album &album : albums) {
        const QString prefix = QStringLiteral("/album/") + album.id;
        settings.setValue(prefix + QStringLiteral("/photostyle"), QStringLiteral("2"));
        settings.setValue(prefix + QStringLiteral("/foldername"), album.folder);
        settings.setValue(prefix + QStringLiteral("/saveseat"), album.saveseat);
    }
    makePhotos();
}

// 100 photos of a few ten kilobytes of random bytes: originals only, live pictures only, or both from one object.
void TestDownloadKill::makePhotos()
{
    QJsonObject listed;
    for (const Album &album : albums) {
        QJsonArray photos;
        for (int i = 0; i < album.photos; ++i) {
            const QString id = QStringLiteral("%1-%2").arg(album.id).arg(i, 3, 10, QLatin1Char('0'));
            const QString key = QStringLiteral("photos/") + album.id + QLatin1Char('/') + id + QStringLiteral(".jpg");
            QByteArray content(random.bounded(minObjectBytes, maxObjectBytes), '\0');
            random.fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / int(sizeof(quint32)));
            const QString objectPath = temp.filePath(QStringLiteral("objects/") + bucket + QLatin1Char('/') + key);
            QVERIFY(QDir().mkpath(QFileInfo(objectPath).path()));
            QFile object(objectPath);
            QVERIFY(object.open(QIODevice::WriteOnly));
            QCOMPARE(object.write(content), qint64(content.size()));

            const int kind = int(random.bounded(3));
            const bool original = kind != 2;
            const bool live = kind != 1;
            const QString fileName = QStringLiteral("IMG_") + id + QStringLiteral(".JPG");
            QString folder = root + QLatin1Char('/') + album.folder;
            if (album.saveseat == 2)
                folder += QLatin1Char('/') + photographer;
            if (original) {
                const QString path = folder + QStringLiteral("/原图/") + fileName;
                expected.insert(path, ExpectedFile { id, album.id, true, path, content });
            }
            if (live) {
                const QString path = folder + QLatin1Char('/') + fileName;
                expected.insert(path, ExpectedFile { id, album.id, false, path, content });
            }
            photos.append(QJsonObject { { QStringLiteral("ID"), id }, { QStringLiteral("ImageUrl"), key },
                { QStringLiteral("IsDownloadOrigi"), original }, { QStringLiteral("IsDownloadLive"), live },
                { QStringLiteral("CreateUserID"), QStringLiteral("u%1").arg(i % 2) },
                { QStringLiteral("FileName"), fileName } });
        }
        listed.insert(album.id, photos);
    }
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject { { QStringLiteral("photos"), listed },
                        { QStringLiteral("answerDelayMs"), QJsonObject { { ackPath, ackDelayMs } } },
                        { QStringLiteral("downloadSts"),
                            QJsonObject { { QStringLiteral("Endpoint"),
                                QStringLiteral("127.0.0.1:%1").arg(storage->port()) } } } })
                .isObject());
}

std::unique_ptr<QProcess> TestDownloadKill::startRunner()
{
    auto runner = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    runner->setProcessEnvironment(environment);
    runner->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList albumIds;
    for (const Album &album : albums)
        albumIds << album.id;
    runner->start(QStringLiteral(GLIMTIDE_DOWNLOAD_RUNNER),
        QStringList { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsPath, QStringLiteral("--root"), root, QStringLiteral("--albums"),
            albumIds.join(QLatin1Char(',')), QStringLiteral("--concurrency"), QString::number(concurrency),
            QStringLiteral("--account"), account, QStringLiteral("--pause-divisor"), QStringLiteral("20") });
    return runner->waitForStarted(runnerStartMs) ? std::move(runner) : nullptr;
}

void TestDownloadKill::checkRoot(int *partFiles, QStringList *parts)
{
    *partFiles = 0;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        if (name.startsWith(QLatin1Char('.'))) {
            // A download's own temporary file, in the folder of a photo it was meant for.
            QVERIFY2(partName.match(name).hasMatch(), qPrintable(path));
            QVERIFY2(!QFileInfo(path).isSymLink(), qPrintable(path));
            ++*partFiles;
            if (parts)
                parts->append(path);
            continue;
        }
        QVERIFY2(expected.contains(path), qPrintable(QStringLiteral("unexpected file ") + path));
        QVERIFY2(read(path) == expected.value(path).content, qPrintable(QStringLiteral("not whole: ") + path));
    }
    if (parts)
        parts->sort();
}

void TestDownloadKill::killedRunsStillEndWithEveryPhotoOnce()
{
    int killed = 0;
    int killsLeavingParts = 0;
    int partsSoFar = 0;
    for (int i = 0; i < kills; ++i) {
        std::unique_ptr<QProcess> runner = startRunner();
        QVERIFY(runner);
        // Kills are timed from the first batch of the run, so that they land in its work rather than its start-up.
        QElapsedTimer waited;
        waited.start();
        bool batchStarted = false;
        while (!batchStarted && runner->state() == QProcess::Running && waited.elapsed() < runnerStartMs) {
            if (!runner->canReadLine())
                runner->waitForReadyRead(100);
            while (runner->canReadLine())
                batchStarted |= runner->readLine().contains("\"batch_started\"");
        }
        const int delayMs = int(random.bounded(maxKillDelayMs));
        QTest::qWait(delayMs);
        if (runner->state() != QProcess::Running) {
            // Everything was done before this kill; the runner ended by itself.
            QCOMPARE(runner->exitStatus(), QProcess::NormalExit);
            QCOMPARE(runner->exitCode(), 0);
            qInfo("run %d ended by itself before its kill", i + 1);
            continue;
        }
        QVERIFY(batchStarted);
        runner->kill(); // SIGKILL: no destructor, no clean-up of any kind
        QVERIFY(runner->waitForFinished(10000));
        QCOMPARE(runner->exitStatus(), QProcess::CrashExit);
        ++killed;

        int parts = 0;
        checkRoot(&parts);
        if (QTest::currentTestFailed())
            return;
        if (parts > partsSoFar)
            ++killsLeavingParts;
        qInfo("kill %d, %d ms into a batch, left %d temporary download files", i + 1, delayMs, parts - partsSoFar);
        partsSoFar = parts;
    }
    QVERIFY2(killed > 0, "no run was killed");
    // The storage's slow bodies make most kills land while transfers are under way.
    QVERIFY(killsLeavingParts > 0);

    QStringList partsBefore;
    int partCount = 0;
    checkRoot(&partCount, &partsBefore);
    if (QTest::currentTestFailed())
        return;
    std::unique_ptr<QProcess> runner = startRunner();
    QVERIFY(runner);
    QVERIFY(runner->waitForFinished(finalRunMs));
    QCOMPARE(runner->exitStatus(), QProcess::NormalExit);
    QCOMPARE(runner->exitCode(), 0);

    // Every photo file once, whole, at its target; nothing else but temporary files beside the photos.
    QStringList partsAfter;
    checkRoot(&partCount, &partsAfter);
    if (QTest::currentTestFailed())
        return;
    for (const ExpectedFile &file : qAsConst(expected))
        QVERIFY2(QFileInfo::exists(file.path), qPrintable(QStringLiteral("missing ") + file.path));

    // A killed download never removes its temporary file, and a later batch sweeps only such files nobody has
    // written for an hour: each one has a new random name and the batch otherwise removes only the file it created
    // itself. So what a kill leaves stays for now, at most one per transfer under way, always a beginning of a photo
    // of its folder; the complete run adds none.
    QCOMPARE(partsAfter, partsBefore);
    QVERIFY(partsAfter.size() <= killed * concurrency);
    for (const QString &part : qAsConst(partsAfter)) {
        const QByteArray data = read(part);
        bool prefixOfNeighbour = false;
        for (const ExpectedFile &file : qAsConst(expected))
            prefixOfNeighbour |= QFileInfo(file.path).path() == QFileInfo(part).path() && file.content.startsWith(data);
        QVERIFY2(prefixOfNeighbour, qPrintable(part));
    }

    // Every file acknowledged, for its own photo and kind, and last after the file that is on disk now was saved.
    QHash<QString, double> acknowledged; // photo id + "/" + DownloadType -> when the service last received it
    int acknowledgements = 0;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() != ackPath)
            continue;
        // A kill while the request was being sent leaves a cut-off body, which the service refuses.
        if (!object.value(QStringLiteral("body")).isObject())
            continue;
        const QJsonObject body = object.value(QStringLiteral("body")).toObject();
        const QString file = body.value(QStringLiteral("ID")).toString() + QLatin1Char('/')
            + QString::number(body.value(QStringLiteral("DownloadType")).toInt(-1));
        acknowledged.insert(file, qMax(acknowledged.value(file), object.value(QStringLiteral("time")).toDouble()));
        ++acknowledgements;
    }
    QSet<QString> wanted;
    for (const ExpectedFile &file : qAsConst(expected)) {
        const QString name = file.photoId + QLatin1Char('/') + QString::number(file.original ? 1 : 0);
        wanted.insert(name);
        const double savedAt = double(QFileInfo(file.path).lastModified().toMSecsSinceEpoch()) / 1000.0;
        QVERIFY2(acknowledged.value(name) >= savedAt, qPrintable(QStringLiteral("acknowledged before saved: ") + name));
    }
    // A file is acknowledged once, unless a kill fell while its acknowledgement was on its way: the record it kept
    // then makes a later batch acknowledge the file again, without fetching it.
    QVERIFY2(acknowledgements - acknowledged.size() <= killed * MThread::maxAcksInFlight,
        qPrintable(QStringLiteral("%1 acknowledgements of %2 files").arg(acknowledgements).arg(acknowledged.size())));
    const QSet<QString> sent(acknowledged.keyBegin(), acknowledged.keyEnd());
    QVERIFY2(sent == wanted,
        qPrintable(QStringLiteral("not acknowledged: %1; unexpected: %2")
                       .arg(QStringList((wanted - sent).values()).join(QLatin1Char(' ')),
                           QStringList((sent - wanted).values()).join(QLatin1Char(' ')))));

    // A record outlives its confirmation only when a kill fell between the two, at most one per acknowledgement on
    // its way at the kill, and then it still names the file's true content.
    QHash<QString, QByteArray> digests;
    for (const ExpectedFile &file : qAsConst(expected)) {
        const QString task = file.albumId + QLatin1Char('/') + file.photoId
            + (file.original ? QStringLiteral("/original") : QStringLiteral("/live"));
        digests.insert(
            OssDownload::completionKey(QStringLiteral("download"), account, task, file.path), sha256(file.content));
    }
    CompletionJournal journal(CompletionJournal::fileNameFor(settingsPath));
    QVERIFY(journal.open());
    QVERIFY(journal.keptCopy().isEmpty());
    const QStringList records = journal.keys();
    for (const QString &key : records) {
        QVERIFY2(digests.contains(key), qPrintable(key));
        QCOMPARE(journal.record(key).digest(), digests.value(key));
    }
    QVERIFY(records.size() <= killed * MThread::maxAcksInFlight);
    qInfo("%d kills, %d left temporary files, %d remain; %d journal records outlived their confirmation", killed,
        killsLeavingParts, int(partsAfter.size()), int(records.size()));
}

QTEST_GUILESS_MAIN(TestDownloadKill)
#include "tst_DownloadKill.moc"
