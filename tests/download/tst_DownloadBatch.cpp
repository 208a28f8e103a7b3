#include "ComSig.h"
#include "CompletionJournal.h"
#include "CredentialTestSupport.h"
#include "FileSizeLimit.h"
#include "Globals.h"
#include "LogCapture.h"
#include "MThread.h"
#include "OssCompletion.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"
#include "StagedFile.h"
#include "Timing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/DownloadCompleted");
const QString folderPath = QStringLiteral("/kvs/GtAbm/GetPhotographerFolder");
const QString configPath = QStringLiteral("/kvs/GtPho/GetDownloadConfigSts");
const QString album = QStringLiteral("AB12");
const QString account = QStringLiteral("10001");
const QString bucket = QStringLiteral("glimtide");

QString objectKey(const QString &photoId, const QString &albumCode = album)
{
    return QStringLiteral("photos/") + albumCode + QLatin1Char('/') + photoId + QStringLiteral(".jpg");
}

QByteArray content(const QString &photoId, int size = 3000)
{
    QByteArray data;
    while (data.size() < size)
        data += photoId.toUtf8() + QByteArray(":0123456789abcdef;");
    return data.left(size);
}

// An answer the service client cannot use (an HTTP failure). A connection closed without an answer is not used
// here: Qt sends a request again once when a kept-alive connection closes before the answer.
QJsonObject noUsableReply()
{
    return QJsonObject { { QStringLiteral("status"), 502 }, { QStringLiteral("body"), QString() },
        { QStringLiteral("contentType"), QStringLiteral("text/plain") } };
}

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QString pos(const QPoint &p)
{
    return QStringLiteral("%1,%2").arg(p.x()).arg(p.y());
}

} // namespace

// Stands in for the main window: it reaches the worker only through its start signal.
class Starter : public QObject
{
    Q_OBJECT
signals:
    void sig_startedDownload(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
        int concurrency, const QString &token, const QString &account);
};

// Drives the download worker on its own thread against the stand-in service and storage over HTTPS, with real
// files in a download root of its own per test, and checks both sides: what the peers received and what is on
// disk, in the journal, in the signals and in the log. GLIMTIDE_DOWNLOAD_ROOT (an empty folder, for instance on
// another file system) holds the download roots instead of the test's temporary folder.
class TestDownloadBatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void concurrencyStaysWithinTheLimit_data();
    void concurrencyStaysWithinTheLimit();
    void emptyAlbumsEndAfterThePause();
    void missingAccountEndsAtOnce();
    void fullPageAsksForMore_data();
    void fullPageAsksForMore();
    void originalThenLivePicture();
    void expiredCredentialIsRetriedOnce();
    void credentialExpiredTwiceBacksOff();
    void unconfirmedAcknowledgementIsResumed_data();
    void unconfirmedAcknowledgementIsResumed();
    void recordedFileListedAgain_data();
    void recordedFileListedAgain();
    void fileChangedDuringItsTransferStays_data();
    void fileChangedDuringItsTransferStays();
    void photoListedTwiceInOneBatchKeepsOneFile();
    void editStaysTheRetouchersOnceItsRecordExpired();
    void photosOfOneNameInOneBatch_data();
    void photosOfOneNameInOneBatch();
    void photosOfOneNameInTwoRounds_data();
    void photosOfOneNameInTwoRounds();
    void stopWhileTransfersRun();
    void acknowledgementsAnsweredOutOfOrder();
    void heldAcknowledgementHoldsOnlyItsPhoto();
    void stopWaitsForAcknowledgementsOnTheirWay();
    void recordsTheDiskCutShortAreNotAcknowledged();
    void photoListedTwiceIsNotAcknowledgedWithoutItsRecord();
    void recordsAreWrittenBeforeDispatchWaits();
    void recordsOfPhotosNoLongerListedExpire();
    void exceptionInTransferEndsThatTransferOnly();
    void photoNotOnDiskForGoodIsNotAcknowledged();
    void journalUnavailable_data();
    void journalUnavailable();
    void damagedJournalIsKeptAside();
    void refusedTargets_data();
    void refusedTargets();
    void stagedTransfers_data();
    void stagedTransfers();
    void photographerFoldersAreCached();
    void photographerFolderLookupWaitsForAFreeConnection();
    void photographerFolderLookupFails_data();
    void photographerFolderLookupFails();
    void photographerFolderIsAskedOnlyForAnIdFitForItsKey_data();
    void photographerFolderIsAskedOnlyForAnIdFitForItsKey();
    void stalePartFilesAreRemoved();
    void folderFaultWaitsForTheNextRound_data();
    void folderFaultWaitsForTheNextRound();
    void folderFaultOfOneAlbum_data();
    void folderFaultOfOneAlbum();
    void refusedNamesAreToldOncePerRun_data();
    void refusedNamesAreToldOncePerRun();
    void photoFailureNamesAlbumAndReason_data();
    void photoFailureNamesAlbumAndReason();
    void restIsSavedOnceTheFolderIsBack();
    void driveThatLeavesTakesNoPhotoBesideIt_data();
    void driveThatLeavesTakesNoPhotoBesideIt();
    void pageThatFailsOnlyHereWaitsItsInterval();
    void albumFoldersAreMadeBelowAnExistingRootOnly();
    void confirmationsWithoutTransferAreProgress();

private:
    bool runBatch(const QVariantList &albums, int concurrency = 2, bool keepRun = false);
    void startBatch(const QVariantList &albums, int concurrency);
    QJsonObject photo(const QString &id, bool original, bool live, const QString &fileName = QString(),
        const QString &createUser = QStringLiteral("u1")) const;
    static QVariantList pages(const QJsonArray &photos) { return QVariantList { QVariant(photos) }; }
    void putObject(const QString &key, const QByteArray &data);
    void setAlbum(const QString &style, const QString &folder = QStringLiteral("Album"), int saveseat = 0,
        const QString &code = album);
    // A live picture of album code, stored in the storage.
    QJsonObject livePhoto(const QString &code, const QString &id);
    static QString folderMessage(const QString &folder, const QString &reason);
    void script(const QString &path, const QJsonArray &replies);
    // Replies taken only by the path's requests whose body holds every field of when, in whatever order the
    // requests on their way reach the service.
    void scriptFor(const QString &path, const QJsonObject &when, const QJsonArray &replies);
    void fault(const QJsonObject &fault);
    int storageRequests(const QString &key) const;
    QJsonObject storageStats() const;
    QJsonObject summary() const;
    QVector<QJsonObject> events(const QString &name) const;
    QStringList statuses() const;
    QStringList partFiles() const;
    QByteArray read(const QString &path) const;
    QByteArray journalDigest(const QString &taskKey, const QString &localPath) const;
    // Sets when the acknowledgement of the record under key was last sent, in the journal's file.
    static bool setAckSentAt(const QString &key, qint64 msSinceEpoch);
    // The descriptors of this process open on folder or on anything below it.
    static QStringList descriptorsBelow(const QString &folder);
    QString albumPath(const QString &relative) const { return root + QStringLiteral("/Album/") + relative; }
    QString rootsFolder() const;

    QTemporaryDir temp;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    Starter starter;
    MThread *worker = nullptr;
    int serial = 0;
    int round = 0;
    QString root;
    QString outside;
    QString token;
    QString runId;
    QString batchAccount;

    QStringList trace;
    QStringList messages;
    QVector<bool> finished;
    QStringList savedPaths;
    qint64 bytesReceived = 0;
    QVector<QPair<qlonglong, qlonglong>> progress;
};

void TestDownloadBatch::initTestCase()
{
    LogCapture::install();
    oss::InitializeSdk();
    // The pause after each batch, 2000 ms in the product.
    Timing::setDivisorForTesting(100);
    QVERIFY(temp.isValid());
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("objects/glimtide"))));
    settings = std::make_unique<SettingsStore>(temp.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    mSettings = settings.get();

    const QString certDir = temp.filePath(QStringLiteral("certs"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(service->origin());
    MThread::setStorageCaFileForTesting(storage->caFile());
    // No token on the storage side: it accepts whichever token the service hands out for this key.
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { QJsonObject { { QStringLiteral("keyId"), QStringLiteral("test-access-key-id") },
                            { QStringLiteral("secret"), QStringLiteral("test-access-key-secret") } } } } })
                .isObject());

    worker = new MThread(false);
    connect(&starter, &Starter::sig_startedDownload, worker, &MThread::startDownloadWork);
    connect(worker, &MThread::downloadPhotoStarted, this,
        [this](int a, int p) { trace << QStringLiteral("photoStarted %1").arg(pos(QPoint(a, p))); });
    connect(worker, &MThread::downloadTransferStarted, this, [this](bool original, const QPoint &p) {
        trace << QStringLiteral("transferStarted %1 %2").arg(original ? "original" : "live", pos(p));
    });
    connect(worker, &MThread::downloadTransferEnded, this,
        [this](bool success, bool original, qlonglong averageSpeed, const QDateTime &finishedAt, const QPoint &p,
            bool lastFile, const QString &savedPath, bool expired) {
            QVERIFY(finishedAt.isValid());
            QVERIFY(success ? averageSpeed >= 0 : averageSpeed == -1);
            trace << QStringLiteral("transferEnded %1 %2 %3%4%5")
                         .arg(success ? "ok" : "failed", original ? "original" : "live", pos(p),
                             lastFile ? " last" : "", expired ? " expired" : "");
            savedPaths << savedPath;
        });
    connect(worker, &MThread::downloadPhotoFinished, this, [this](const QPoint &p, const QString &status) {
        trace << QStringLiteral("photoFinished %1 %2").arg(pos(p), status);
    });
    connect(worker, &MThread::updateFinishQty, this,
        [this](const QString &code, const QString &photoId, int roundId, const QString &who) {
            QCOMPARE(roundId, round);
            QCOMPARE(who, batchAccount);
            trace << QStringLiteral("finishQty %1/%2").arg(code, photoId);
        });
    connect(
        worker, &MThread::downloadBytesReceived, this, [this](qlonglong bytes, qlonglong) { bytesReceived += bytes; });
    connect(worker, &MThread::downloadTransferProgress, this,
        [this](qlonglong received, qlonglong total, qlonglong rate, const QPoint &) {
            QVERIFY(rate >= 0);
            progress.append(qMakePair(received, total));
        });
    connect(worker, &MThread::downloadFinished, this, [this](bool allFinished, const QString &id, int roundId) {
        QCOMPARE(id, runId);
        QCOMPARE(roundId, round);
        finished << allFinished;
    });
    connect(ComSig::getInstance(), &ComSig::sigErrorMsg, this, [this](const QString &text) { messages << text; });
}

void TestDownloadBatch::cleanupTestCase()
{
    worker->closeThread();
    delete worker;
    mSettings = nullptr;
    oss::ShutdownSdk();
}

void TestDownloadBatch::init()
{
    ++serial;
    root = rootsFolder() + QStringLiteral("/root%1").arg(serial);
    outside = temp.filePath(QStringLiteral("outside%1").arg(serial));
    QVERIFY(QDir().mkpath(root));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(service->control(QStringLiteral("reset")).isObject());
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject { { QStringLiteral("downloadSts"),
                        QJsonObject {
                            { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) } } } })
                .isObject());
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    for (const QString &key : mSettings->allKeys())
        mSettings->remove(key);
    // A session of its own per test, so that no credential cached by an earlier test is used.
    token = QStringLiteral("session-%1").arg(serial);
    runId = QStringLiteral("run-%1").arg(serial);
    batchAccount = account;
    trace.clear();
    messages.clear();
    finished.clear();
    savedPaths.clear();
    bytesReceived = 0;
    progress.clear();
    LogCapture::clear();
}

void TestDownloadBatch::cleanup()
{
    OssDownload::StagedFile::setOpenHookForTesting(nullptr);
    OssDownload::StagedFile::setFlushHookForTesting(nullptr);
    OssDownload::StagedFile::setFaultHookForTesting(nullptr);
    QVERIFY(partFiles().isEmpty());
}

void TestDownloadBatch::startBatch(const QVariantList &albums, int concurrency)
{
    worker->setIsStop(false);
    emit starter.sig_startedDownload(albums, root, runId, ++round, concurrency, token, batchAccount);
}

bool TestDownloadBatch::runBatch(const QVariantList &albums, int concurrency, bool keepRun)
{
    if (!keepRun)
        runId = QStringLiteral("run-%1-%2").arg(serial).arg(round + 1);
    const int before = finished.size();
    startBatch(albums, concurrency);
    return QTest::qWaitFor([&]() { return finished.size() > before; }, 90000);
}

QJsonObject TestDownloadBatch::photo(
    const QString &id, bool original, bool live, const QString &fileName, const QString &createUser) const
{
    return QJsonObject { { QStringLiteral("ID"), id }, { QStringLiteral("ImageUrl"), objectKey(id) },
        { QStringLiteral("IsDownloadOrigi"), original }, { QStringLiteral("IsDownloadLive"), live },
        { QStringLiteral("CreateUserID"), createUser },
        { QStringLiteral("FileName"), fileName.isEmpty() ? id + QStringLiteral(".jpg") : fileName } };
}

void TestDownloadBatch::putObject(const QString &key, const QByteArray &data)
{
    const QString path = temp.filePath(QStringLiteral("objects/glimtide/") + key);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), qint64(data.size()));
}

void TestDownloadBatch::setAlbum(const QString &style, const QString &folder, int saveseat, const QString &code)
{
    mSettings->setValue(QStringLiteral("/album/%1/photostyle").arg(code), style);
    mSettings->setValue(QStringLiteral("/album/%1/foldername").arg(code), folder);
    mSettings->setValue(QStringLiteral("/album/%1/saveseat").arg(code), saveseat);
}

QJsonObject TestDownloadBatch::livePhoto(const QString &code, const QString &id)
{
    putObject(objectKey(id, code), content(id));
    QJsonObject listed = photo(id, false, true);
    listed.insert(QStringLiteral("ImageUrl"), objectKey(id, code));
    return listed;
}

QString TestDownloadBatch::folderMessage(const QString &folder, const QString &reason)
{
    return QStringLiteral("下载目录暂时无法写入：%1（%2），稍后自动重试").arg(QDir::toNativeSeparators(folder), reason);
}

void TestDownloadBatch::script(const QString &path, const QJsonArray &replies)
{
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("replies"), replies } })
                .isObject());
}

void TestDownloadBatch::scriptFor(const QString &path, const QJsonObject &when, const QJsonArray &replies)
{
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("when"), when },
                        { QStringLiteral("replies"), replies } })
                .isObject());
}

void TestDownloadBatch::fault(const QJsonObject &fault)
{
    QVERIFY(storage->control(QStringLiteral("fault"), fault).isObject());
}

QJsonObject TestDownloadBatch::storageStats() const
{
    return storage->control(QStringLiteral("stats")).toObject();
}

int TestDownloadBatch::storageRequests(const QString &key) const
{
    return storageStats().value(QStringLiteral("requests")).toObject().value(bucket + QLatin1Char('/') + key).toInt();
}

QVector<QJsonObject> TestDownloadBatch::events(const QString &name) const
{
    QVector<QJsonObject> result;
    for (const LogCapture::Event &event : LogCapture::events(name))
        result << event.fields;
    return result;
}

QJsonObject TestDownloadBatch::summary() const
{
    const QVector<QJsonObject> all = events(QStringLiteral("download.work.summary"));
    return all.isEmpty() ? QJsonObject() : all.last();
}

QStringList TestDownloadBatch::statuses() const
{
    return trace.filter(QRegularExpression(QStringLiteral("^photoFinished ")));
}

QStringList TestDownloadBatch::partFiles() const
{
    QStringList found;
    for (const QString &folder : QSet<QString> { temp.path(), rootsFolder() }) {
        QDirIterator it(folder, QStringList { QStringLiteral(".retouch-download-*") }, QDir::Files | QDir::Hidden,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
    }
    return found;
}

QString TestDownloadBatch::rootsFolder() const
{
    return qEnvironmentVariableIsSet("GLIMTIDE_DOWNLOAD_ROOT") ? qEnvironmentVariable("GLIMTIDE_DOWNLOAD_ROOT")
                                                               : temp.path();
}

QByteArray TestDownloadBatch::read(const QString &path) const
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray TestDownloadBatch::journalDigest(const QString &taskKey, const QString &localPath) const
{
    CompletionJournal journal(CompletionJournal::defaultFileName());
    if (!journal.open())
        return QByteArray("journal not opened");
    return journal.record(OssDownload::completionKey(QStringLiteral("download"), account, taskKey, localPath)).digest();
}

bool TestDownloadBatch::setAckSentAt(const QString &key, qint64 msSinceEpoch)
{
    sqlite3 *db = nullptr;
    const QByteArray sql
        = QStringLiteral("UPDATE records SET sent_at = %1 WHERE key = '%2'").arg(msSinceEpoch).arg(key).toUtf8();
    const bool done
        = sqlite3_open(QFile::encodeName(CompletionJournal::defaultFileName()).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) == 1;
    sqlite3_close(db);
    return done;
}

QStringList TestDownloadBatch::descriptorsBelow(const QString &folder)
{
    QStringList open;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        if (target == folder || target.startsWith(folder + QLatin1Char('/')))
            open << target;
    }
    return open;
}

void TestDownloadBatch::concurrencyStaysWithinTheLimit_data()
{
    QTest::addColumn<int>("concurrency");
    QTest::addColumn<int>("photos");

    QTest::newRow("1") << 1 << 3;
    QTest::newRow("3") << 3 << 5;
    QTest::newRow("5") << 5 << 7;
}

void TestDownloadBatch::concurrencyStaysWithinTheLimit()
{
    QFETCH(int, concurrency);
    QFETCH(int, photos);

    setAlbum("0");
    QJsonArray page;
    for (int i = 0; i < photos; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        putObject(objectKey(id), content(id));
        // Slow answers, so that every transfer the batch allows is under way at the same time.
        fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey(id) },
            { QStringLiteral("mode"), QStringLiteral("stall") }, { QStringLiteral("seconds"), 1.0 } });
        page.append(photo(id, false, true));
    }
    QVERIFY(runBatch(pages(page), concurrency));

    const QJsonObject stats = storageStats();
    QCOMPARE(stats.value(QStringLiteral("peakRequests")).toInt(), concurrency);
    QVERIFY(stats.value(QStringLiteral("peakConnections")).toInt() <= concurrency);
    QVERIFY(stats.value(QStringLiteral("connections")).toInt() <= concurrency);
    QCOMPARE(statuses().filter(QStringLiteral("已处理")).size(), photos);
    QCOMPARE(summary().value(QStringLiteral("concurrency")).toInt(), concurrency);
    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), photos);
    for (int i = 0; i < photos; ++i) {
        const QString id = QStringLiteral("c%1").arg(i);
        QCOMPARE(read(albumPath(id + QStringLiteral(".jpg"))), content(id));
    }
}

void TestDownloadBatch::emptyAlbumsEndAfterThePause()
{
    QVERIFY(runBatch(QVariantList()));
    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
    QVERIFY(trace.isEmpty());
    QVERIFY(messages.isEmpty());
    QVERIFY(service->control(QStringLiteral("requests")).toArray().isEmpty());
}

void TestDownloadBatch::missingAccountEndsAtOnce()
{
    batchAccount.clear();
    setAlbum("0");
    putObject(objectKey("m1"), content("m1"));
    QVERIFY(runBatch(pages(QJsonArray { photo("m1", false, true) })));
    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(messages, QStringList { QStringLiteral("缺少传输账号信息，无法下载，请重新登录") });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("missing_account"));
    QVERIFY(trace.isEmpty());
    QVERIFY(service->control(QStringLiteral("requests")).toArray().isEmpty());
}

void TestDownloadBatch::fullPageAsksForMore_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("allFinished");

    QTest::newRow("50 photos: more may be waiting") << 50 << false;
    QTest::newRow("49 photos") << 49 << true;
}

void TestDownloadBatch::fullPageAsksForMore()
{
    QFETCH(int, size);
    QFETCH(bool, allFinished);

    setAlbum("0");
    putObject(objectKey("f0"), content("f0"));
    QJsonArray page { photo("f0", false, true) };
    // The rest want no file and are skipped; only the page's size matters here.
    for (int i = 1; i < size; ++i)
        page.append(photo(QStringLiteral("f%1").arg(i), false, false));
    // A second, short album does not change what the full one says.
    QVERIFY(runBatch(QVariantList { QVariant(page), QVariant(QJsonArray { photo("g0", false, false) }) }));

    QCOMPARE(finished, QVector<bool> { allFinished });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
    QCOMPARE(statuses().filter(QStringLiteral("已跳过")).size(), size);
    QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,0 已处理")));
    QVERIFY(statuses().contains(QStringLiteral("photoFinished 1,0 已跳过")));
}

void TestDownloadBatch::originalThenLivePicture()
{
    setAlbum("2");
    const QByteArray data = content("p1", 700000);
    putObject(objectKey("p1"), data);
    QVERIFY(runBatch(pages(QJsonArray { photo("p1", true, true, QStringLiteral("IMG_0001.b.JPG")) })));

    QCOMPARE(trace,
        (QStringList { QStringLiteral("photoStarted 0,0"), QStringLiteral("transferStarted original 0,0"),
            QStringLiteral("transferEnded ok original 0,0"), QStringLiteral("transferStarted live 0,0"),
            QStringLiteral("transferEnded ok live 0,0 last"), QStringLiteral("finishQty AB12/p1"),
            QStringLiteral("photoFinished 0,0 已处理") }));
    const QString originalPath = albumPath(QStringLiteral("原图/IMG_0001.JPG"));
    const QString livePath = albumPath(QStringLiteral("IMG_0001.JPG"));
    QCOMPARE(savedPaths, (QStringList { originalPath, livePath }));
    QCOMPARE(read(originalPath), data);
    QCOMPARE(read(livePath), data);
    QCOMPARE(finished, QVector<bool> { true });
    QVERIFY(messages.isEmpty());

    // Every byte is counted once, and each transfer reports reaching its known total.
    QCOMPARE(bytesReceived, qint64(2 * data.size()));
    QVERIFY(progress.count(qMakePair(qlonglong(data.size()), qlonglong(data.size()))) == 2);

    const QVector<QJsonObject> acks = requestBodies(*service, ackPath);
    QCOMPARE(acks.size(), 2);
    QCOMPARE(acks.at(0),
        QJsonObject({ { QStringLiteral("ct"), QStringLiteral("8") }, { QStringLiteral("cv"), QStringLiteral("37") },
            { QStringLiteral("tt"), token }, { QStringLiteral("ID"), QStringLiteral("p1") },
            { QStringLiteral("DownloadType"), 1 } }));
    QVERIFY(acks.at(1).value(QStringLiteral("DownloadType")).isDouble());
    QCOMPARE(acks.at(1).value(QStringLiteral("DownloadType")).toInt(), 0);
    QCOMPARE(storageRequests(objectKey("p1")), 2);

    // Confirmed files leave no record behind.
    QVERIFY(journalDigest(QStringLiteral("AB12/p1/original"), originalPath).isEmpty());
    QVERIFY(journalDigest(QStringLiteral("AB12/p1/live"), livePath).isEmpty());

    const QVector<QJsonObject> starts = events(QStringLiteral("download.transfer.start"));
    QCOMPARE(starts.size(), 2);
    QCOMPARE(starts.at(0).value(QStringLiteral("attempt")).toInt(), 1);
    QCOMPARE(starts.at(0).value(QStringLiteral("relativePath")).toString(), QStringLiteral("Album/原图/IMG_0001.JPG"));
    QCOMPARE(starts.at(0).value(QStringLiteral("existingTarget")).toString(), QStringLiteral("no"));
    QCOMPARE(starts.at(0).value(QStringLiteral("pathOutsideRoot")).toBool(), false);
    const QVector<QJsonObject> results = events(QStringLiteral("download.file.result"));
    QCOMPARE(results.size(), 2);
    for (const QJsonObject &result : results) {
        QCOMPARE(result.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("confirmed"));
        QCOMPARE(result.value(QStringLiteral("localStatus")).toString(), QStringLiteral("observed"));
        QCOMPARE(result.value(QStringLiteral("receivedBytes")).toInt(), data.size());
        QCOMPARE(result.value(QStringLiteral("localBytes")).toInt(), data.size());
        QCOMPARE(result.value(QStringLiteral("runId")).toString(), runId);
        QVERIFY(!result.value(QStringLiteral("ossRequestId")).toString().isEmpty());
    }
    const QJsonObject batch = summary();
    QCOMPARE(batch.value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
    QCOMPARE(batch.value(QStringLiteral("attemptedFiles")).toInt(), 2);
    QCOMPARE(batch.value(QStringLiteral("ossSucceededFiles")).toInt(), 2);
    QCOMPARE(batch.value(QStringLiteral("uniquePhotoIdsWithOssSuccess")).toInt(), 1);
    QCOMPARE(batch.value(QStringLiteral("uniquePathsWithOssSuccess")).toInt(), 2);
    QCOMPARE(batch.value(QStringLiteral("ackConfirmedFiles")).toInt(), 2);
    QCOMPARE(batch.value(QStringLiteral("uiCountRequests")).toInt(), 1);

    // The same files again in the same run were written by the same tasks; in a new run nobody knows who did.
    const QVariantList albums = pages(QJsonArray { photo("p1", true, true, QStringLiteral("IMG_0001.b.JPG")) });
    LogCapture::clear();
    QVERIFY(runBatch(albums, 2, true));
    QVector<QJsonObject> again = events(QStringLiteral("download.transfer.start"));
    QCOMPARE(again.size(), 2);
    QCOMPARE(again.at(0).value(QStringLiteral("existingTarget")).toString(), QStringLiteral("same_task"));
    QCOMPARE(again.at(0).value(QStringLiteral("attempt")).toInt(), 2);
    QCOMPARE(summary().value(QStringLiteral("samePhotoRewrites")).toInt(), 2);
    LogCapture::clear();
    QVERIFY(runBatch(albums));
    again = events(QStringLiteral("download.transfer.start"));
    QCOMPARE(again.at(0).value(QStringLiteral("existingTarget")).toString(), QStringLiteral("unattributed"));
    QCOMPARE(again.at(0).value(QStringLiteral("attempt")).toInt(), 1);
    QCOMPARE(summary().value(QStringLiteral("unattributedExistingPaths")).toInt(), 2);
}

void TestDownloadBatch::expiredCredentialIsRetriedOnce()
{
    setAlbum("0");
    putObject(objectKey("e1"), content("e1"));
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("newStsToken"), true } }).isObject());
    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey("e1") },
        { QStringLiteral("mode"), QStringLiteral("error") }, { QStringLiteral("status"), 403 },
        { QStringLiteral("code"), QStringLiteral("SecurityTokenExpired") }, { QStringLiteral("count"), 1 } });
    QVERIFY(runBatch(pages(QJsonArray { photo("e1", false, true) })));

    QCOMPARE(trace,
        (QStringList { QStringLiteral("photoStarted 0,0"), QStringLiteral("transferStarted live 0,0"),
            QStringLiteral("transferEnded failed live 0,0 last expired"), QStringLiteral("transferStarted live 0,0"),
            QStringLiteral("transferEnded ok live 0,0 last"), QStringLiteral("finishQty AB12/e1"),
            QStringLiteral("photoFinished 0,0 已处理") }));
    QVERIFY(messages.isEmpty());
    QCOMPARE(read(albumPath(QStringLiteral("e1.jpg"))), content("e1"));

    QStringList reasons;
    for (const QJsonObject &refresh : events(QStringLiteral("download.credentials.refresh")))
        reasons << refresh.value(QStringLiteral("reason")).toString();
    QCOMPARE(reasons, (QStringList { QStringLiteral("before_dispatch"), QStringLiteral("token_expired") }));
    const QVector<QJsonObject> starts = events(QStringLiteral("download.transfer.start"));
    QCOMPARE(starts.size(), 2);
    QCOMPARE(starts.at(1).value(QStringLiteral("attempt")).toInt(), 2);
    const QVector<QJsonObject> results = events(QStringLiteral("download.file.result"));
    QCOMPARE(results.first().value(QStringLiteral("status")).toString(), QStringLiteral("credentials_expired"));
    QCOMPARE(results.first().value(QStringLiteral("ossMessage")).toString(), QStringLiteral("[redacted]"));
    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
}

void TestDownloadBatch::credentialExpiredTwiceBacksOff()
{
    setAlbum("2");
    putObject(objectKey("e2"), content("e2"));
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("newStsToken"), true } }).isObject());
    // Both tries of the original are refused; the live picture, which comes next, is served.
    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey("e2") },
        { QStringLiteral("mode"), QStringLiteral("error") }, { QStringLiteral("status"), 403 },
        { QStringLiteral("code"), QStringLiteral("SecurityTokenExpired") }, { QStringLiteral("count"), 2 } });
    QVERIFY(runBatch(pages(QJsonArray { photo("e2", true, true) })));

    QCOMPARE(messages, QStringList { QStringLiteral("原图下载凭证更新后仍不可用，稍后重试") });
    QCOMPARE(trace.filter(QStringLiteral("photoStarted")).size(), 1);
    QCOMPARE(trace.filter(QStringLiteral("expired")).size(), 2);
    QVERIFY(trace.contains(QStringLiteral("finishQty AB12/e2")));
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 等待下载凭证") });
    QVERIFY(!QFileInfo::exists(albumPath(QStringLiteral("原图/e2.jpg"))));
    QCOMPARE(read(albumPath(QStringLiteral("e2.jpg"))), content("e2"));
    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("credentials_deferred"));
}

void TestDownloadBatch::unconfirmedAcknowledgementIsResumed_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("ackStatus");

    QTest::newRow("no usable reply") << noUsableReply() << QStringList { QStringLiteral("下载完成状态上报未获确认") }
                                     << "unconfirmed";
    QTest::newRow("refused quietly") << QJsonObject { { QStringLiteral("code"), 1000 },
        { QStringLiteral("msg"), QStringLiteral("无需处理") } }
                                     << QStringList() << "rejected";
    QTest::newRow("refused") << QJsonObject { { QStringLiteral("code"), 7 },
        { QStringLiteral("msg"), QStringLiteral("照片已删除") } }
                             << QStringList { QStringLiteral("相册 AB12 下载上报被拒绝：p2 (照片已删除)") }
                             << "rejected";
}

void TestDownloadBatch::unconfirmedAcknowledgementIsResumed()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, shown);
    QFETCH(QString, ackStatus);

    setAlbum("2");
    putObject(objectKey("p2"), content("p2"));
    script(ackPath, QJsonArray { reply });
    const QVariantList albums = pages(QJsonArray { photo("p2", true, true) });
    QVERIFY(runBatch(albums));

    // The original is on disk with its record; the live picture waits for a later batch.
    const QString originalPath = albumPath(QStringLiteral("原图/p2.jpg"));
    QCOMPARE(read(originalPath), content("p2"));
    QCOMPARE(journalDigest(QStringLiteral("AB12/p2/original"), originalPath), sha256(content("p2")));
    QCOMPARE(storageRequests(objectKey("p2")), 1);
    QVERIFY(!QFileInfo::exists(albumPath(QStringLiteral("p2.jpg"))));
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 上报未完成") });
    QVERIFY(trace.filter(QStringLiteral("finishQty")).isEmpty());
    QCOMPARE(messages, shown);
    QCOMPARE(
        events(QStringLiteral("download.file.result")).last().value(QStringLiteral("ackStatus")).toString(), ackStatus);
    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("ack_deferred"));

    // The next batch only acknowledges the unchanged original, then fetches the live picture.
    trace.clear();
    messages.clear();
    LogCapture::clear();
    QVERIFY(runBatch(albums));
    QCOMPARE(storageRequests(objectKey("p2")), 2);
    // The photo started in the earlier batch: its second file brings no new start.
    QCOMPARE(trace,
        (QStringList { QStringLiteral("transferStarted live 0,0"), QStringLiteral("transferEnded ok live 0,0 last"),
            QStringLiteral("finishQty AB12/p2"), QStringLiteral("photoFinished 0,0 已处理") }));
    const QVector<QJsonObject> results = events(QStringLiteral("download.file.result"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.first().value(QStringLiteral("ackOnly")).toBool(), true);
    QCOMPARE(results.first().value(QStringLiteral("ackStatus")).toString(), QStringLiteral("confirmed"));
    QCOMPARE(results.first().value(QStringLiteral("downloadType")).toString(), QStringLiteral("original"));
    QVERIFY(journalDigest(QStringLiteral("AB12/p2/original"), originalPath).isEmpty());
    const QVector<QJsonObject> acks = requestBodies(*service, ackPath);
    QCOMPARE(acks.size(), 3);
    QCOMPARE(acks.at(1).value(QStringLiteral("DownloadType")).toInt(), 1);
    QCOMPARE(acks.at(2).value(QStringLiteral("DownloadType")).toInt(), 0);
    QVERIFY(messages.isEmpty());
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
}

void TestDownloadBatch::recordedFileListedAgain_data()
{
    QTest::addColumn<QString>("photoId");
    QTest::addColumn<bool>("edit");
    QTest::addColumn<bool>("sameRun");
    QTest::addColumn<QString>("savedName");
    QTest::addColumn<bool>("ackOnly");

    QTest::newRow("edited, next round of the run") << "j1" << true << true << "j1 (2).jpg" << false;
    QTest::newRow("edited, after a restart") << "j1" << true << false << "j1 (2).jpg" << false;
    QTest::newRow("unchanged, next round of the run") << "j1" << false << true << "j1.jpg" << true;
    QTest::newRow("unchanged, after a restart") << "j1" << false << false << "j1.jpg" << true;
    // Without an id the photo has no record to go by: it is fetched again, and its same bytes replace the file.
    QTest::newRow("photo without id") << "" << false << false << "j1.jpg" << false;
}

// A saved photo whose acknowledgement was refused keeps its record, and the retoucher may edit the file meanwhile.
// Listed again, the photo is acknowledged without a transfer while its file is unchanged; an edited file is the
// retoucher's: it stays, and the photo is saved beside it and acknowledged.
void TestDownloadBatch::recordedFileListedAgain()
{
    QFETCH(QString, photoId);
    QFETCH(bool, edit);
    QFETCH(bool, sameRun);
    QFETCH(QString, savedName);
    QFETCH(bool, ackOnly);

    setAlbum("0");
    const QString key = objectKey("j1");
    putObject(key, content("j1"));
    QJsonObject listed = photo("j1", false, true);
    listed.insert(QStringLiteral("ID"), photoId);
    const QVariantList albums = pages(QJsonArray { listed });
    script(ackPath,
        QJsonArray {
            QJsonObject { { QStringLiteral("code"), 7 }, { QStringLiteral("msg"), QStringLiteral("稍后再试") } } });
    QVERIFY(runBatch(albums));
    const QString path = albumPath(QStringLiteral("j1.jpg"));
    const QString taskKey = photoId.isEmpty() ? key + QStringLiteral("/live") : QStringLiteral("AB12/j1/live");
    QCOMPARE(journalDigest(taskKey, path), sha256(content("j1")));

    const QByteArray edited("the retoucher's edit of j1");
    if (edit) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(edited), qint64(edited.size()));
    }
    trace.clear();
    LogCapture::clear();
    QVERIFY(runBatch(albums, 2, sameRun));

    const QString saved = albumPath(savedName);
    QCOMPARE(read(saved), content("j1"));
    QStringList files { QStringLiteral("j1.jpg") };
    if (edit) {
        QCOMPARE(read(path), edited);
        files << savedName;
    }
    files.sort();
    QCOMPARE(QDir(albumPath(QString())).entryList(QDir::Files, QDir::Name), files);
    QCOMPARE(storageRequests(key), ackOnly ? 1 : 2);
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 已处理") });
    const QJsonObject result = events(QStringLiteral("download.file.result")).last();
    QCOMPARE(result.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("confirmed"));
    QCOMPARE(result.value(QStringLiteral("ackOnly")).toBool(), ackOnly);
    QCOMPARE(requestBodies(*service, ackPath).size(), 2);
    QCOMPARE(requestBodies(*service, ackPath).last().value(QStringLiteral("ID")).toString(), photoId);
    QVERIFY(journalDigest(taskKey, saved).isEmpty());
}

void TestDownloadBatch::fileChangedDuringItsTransferStays_data()
{
    QTest::addColumn<QString>("earlier");
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("editedSize");
    QTest::addColumn<QString>("savedName");

    // Saved and confirmed earlier in this run: the file at the name is the photo's own, replaced in place while it is
    // the very file judged so.
    QTest::newRow("own file, unchanged") << "this run"
                                         << "none" << 0 << "j1.jpg";
    // Of the photo's size, so that only the file's time tells the change.
    QTest::newRow("own file, edited in place") << "this run"
                                               << "edit" << 3000 << "j1 (2).jpg";
    QTest::newRow("own file, edited in place to another size") << "this run"
                                                               << "edit" << 2000 << "j1 (2).jpg";
    QTest::newRow("own file, saved anew by the editor") << "this run"
                                                        << "save anew" << 3000 << "j1 (2).jpg";
    QTest::newRow("own file, edited, the next name taken meanwhile")
        << "this run"
        << "edit, take the next name" << 2000 << "j1 (3).jpg";
    // Nothing is lost at the name: the photo takes it again.
    QTest::newRow("own file, removed") << "this run"
                                       << "remove" << 0 << "j1.jpg";
    // Saved before a restart: only its bytes tell that the file is the photo's, read when the photo is saved.
    QTest::newRow("file of the same bytes, unchanged") << "before a restart"
                                                       << "none" << 0 << "j1.jpg";
    QTest::newRow("file of the same bytes, edited") << "before a restart"
                                                    << "edit" << 3000 << "j1 (2).jpg";
    QTest::newRow("free name, a file put there") << "nothing"
                                                 << "put a file there" << 3000 << "j1 (2).jpg";
}

// The photo is listed again while the storage holds its answer back, and meanwhile the retoucher changes the file at
// its name: the file is kept as they left it, and the photo is saved beside it, acknowledged once, with no record
// left in the journal. Listed once more in the run, the photo replaces its file beside the edit, never the edit.
void TestDownloadBatch::fileChangedDuringItsTransferStays()
{
    QFETCH(QString, earlier);
    QFETCH(QString, change);
    QFETCH(int, editedSize);
    QFETCH(QString, savedName);

    setAlbum("0");
    const QString key = objectKey("j1");
    putObject(key, content("j1"));
    const QVariantList albums = pages(QJsonArray { photo("j1", false, true) });
    const QString path = albumPath(QStringLiteral("j1.jpg"));
    if (earlier != QLatin1String("nothing"))
        QVERIFY(runBatch(albums));
    if (earlier == QLatin1String("this run") && change == QLatin1String("edit") && editedSize == content("j1").size()) {
        struct stat saved
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &saved), 0);
        if (saved.st_mtim.tv_nsec == 0)
            QSKIP("this volume keeps whole seconds: an edit of the same size within the second of the photo's save "
                  "cannot be told from the photo");
    }
    const QString taskKey = QStringLiteral("AB12/j1/live");

    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + key },
        { QStringLiteral("mode"), QStringLiteral("hold") }, { QStringLiteral("count"), 1 } });
    trace.clear();
    savedPaths.clear();
    const int acksBefore = requestBodies(*service, ackPath).size();
    const int batchesBefore = finished.size();
    if (earlier != QLatin1String("this run"))
        runId = QStringLiteral("run-%1-%2").arg(serial).arg(round + 1);
    startBatch(albums, 2);
    QTRY_COMPARE_WITH_TIMEOUT(storageStats().value(QStringLiteral("held")).toInt(), 1, 60000);

    const QByteArray edited = content("the retoucher's edit", editedSize);
    QStringList files { QStringLiteral("j1.jpg"), savedName };
    if (change.startsWith(QLatin1String("edit")) || change == QLatin1String("put a file there")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(edited), qint64(edited.size()));
    } else if (change == QLatin1String("save anew")) {
        QFile file(path + QStringLiteral(".saving"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(edited), qint64(edited.size()));
        file.close();
        QCOMPARE(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()), 0);
    } else if (change == QLatin1String("remove")) {
        QVERIFY(QFile::remove(path));
    }
    const QString nextName = albumPath(QStringLiteral("j1 (2).jpg"));
    if (change == QLatin1String("edit, take the next name")) {
        QFile file(nextName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("another file"), qint64(12));
        files << QStringLiteral("j1 (2).jpg");
    }
    fault(QJsonObject {
        { QStringLiteral("key"), bucket + QLatin1Char('/') + key }, { QStringLiteral("mode"), QJsonValue() } });
    QVERIFY(QTest::qWaitFor([&]() { return finished.size() > batchesBefore; }, 90000));

    const bool kept = savedName != QLatin1String("j1.jpg");
    QCOMPARE(read(path), kept ? edited : content("j1"));
    QCOMPARE(read(albumPath(savedName)), content("j1"));
    if (change == QLatin1String("edit, take the next name"))
        QCOMPARE(read(nextName), QByteArray("another file"));
    files.removeDuplicates();
    files.sort();
    QCOMPARE(QDir(albumPath(QString())).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);
    QCOMPARE(savedPaths, QStringList { albumPath(savedName) });
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 已处理") });
    QCOMPARE(requestBodies(*service, ackPath).size(), acksBefore + 1);
    QCOMPARE(storageRequests(key), earlier == QLatin1String("nothing") ? 1 : 2);
    QVERIFY(journalDigest(taskKey, path).isEmpty());
    QVERIFY(journalDigest(taskKey, albumPath(savedName)).isEmpty());
    if (!kept)
        return;

    // Listed once more in the run: the file beside the edit is the photo's own now, the edit is not.
    QVERIFY(runBatch(albums, 2, true));
    QCOMPARE(read(path), edited);
    QCOMPARE(read(albumPath(savedName)), content("j1"));
    QCOMPARE(QDir(albumPath(QString())).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);
    QCOMPARE(savedPaths.last(), albumPath(savedName));
    QCOMPARE(requestBodies(*service, ackPath).size(), acksBefore + 2);
}

// An album listed twice in one round lists its photo twice. The second listing is planned while the first one's
// answer is held back, before the file is there; once the first has saved it, the second replaces that file rather
// than save the photo a second time beside it. (Without an id the photo has no record to be acknowledged from: the
// second listing is fetched again.)
void TestDownloadBatch::photoListedTwiceInOneBatchKeepsOneFile()
{
    setAlbum("0");
    const QString key = objectKey("d1");
    putObject(key, content("d1"));
    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + key },
        { QStringLiteral("mode"), QStringLiteral("hold") }, { QStringLiteral("count"), 1 } });
    QJsonObject listed = photo("d1", false, true);
    listed.insert(QStringLiteral("ID"), QString());
    const QJsonArray page { listed };
    startBatch(QVariantList { QVariant(page), QVariant(page) }, 2);
    QTRY_COMPARE_WITH_TIMEOUT(storageStats().value(QStringLiteral("held")).toInt(), 1, 60000);
    fault(QJsonObject {
        { QStringLiteral("key"), bucket + QLatin1Char('/') + key }, { QStringLiteral("mode"), QJsonValue() } });
    QVERIFY(QTest::qWaitFor([&]() { return !finished.isEmpty(); }, 90000));

    QCOMPARE(storageRequests(key), 2);
    QCOMPARE(
        QDir(albumPath(QString())).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("d1.jpg") });
    QCOMPARE(read(albumPath(QStringLiteral("d1.jpg"))), content("d1"));
    QCOMPARE(statuses().filter(QStringLiteral("已处理")).size(), 2);
}

// A photo whose acknowledgement was refused keeps its record, and the retoucher edits its file; listed again, the photo
// goes beside the edit. The edit stays the retoucher's for the rest of the run, also once that record has expired:
// listed once more, the photo replaces its file beside the edit, never the edit.
void TestDownloadBatch::editStaysTheRetouchersOnceItsRecordExpired()
{
    setAlbum("0");
    putObject(objectKey("k1"), content("k1"));
    const QVariantList albums = pages(QJsonArray { photo("k1", false, true) });
    const QString taskKey = QStringLiteral("AB12/k1/live");
    const QString path = albumPath(QStringLiteral("k1.jpg"));
    const QString beside = albumPath(QStringLiteral("k1 (2).jpg"));
    script(ackPath,
        QJsonArray {
            QJsonObject { { QStringLiteral("code"), 7 }, { QStringLiteral("msg"), QStringLiteral("稍后再试") } } });
    QVERIFY(runBatch(albums));
    QCOMPARE(journalDigest(taskKey, path), sha256(content("k1")));
    const QByteArray edited = content("the retoucher's edit");
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(edited), qint64(edited.size()));
    }
    QVERIFY(runBatch(albums, 2, true));
    QCOMPARE(read(beside), content("k1"));

    // A week on, a batch that no longer lists the photo lets the edited file's record go.
    QVERIFY(setAckSentAt(OssDownload::completionKey(QStringLiteral("download"), account, taskKey, path),
        QDateTime::currentMSecsSinceEpoch() - 8LL * 24 * 60 * 60 * 1000));
    QVERIFY(runBatch(QVariantList(), 2, true));
    QVERIFY(journalDigest(taskKey, path).isEmpty());

    QVERIFY(runBatch(albums, 2, true));
    QCOMPARE(read(path), edited);
    QCOMPARE(read(beside), content("k1"));
    QCOMPARE(QDir(albumPath(QString())).entryList(QDir::Files | QDir::Hidden, QDir::Name),
        (QStringList { QStringLiteral("k1 (2).jpg"), QStringLiteral("k1.jpg") }));
    QCOMPARE(savedPaths.last(), beside);
}

void TestDownloadBatch::photosOfOneNameInOneBatch_data()
{
    QTest::addColumn<QString>("firstName");
    QTest::addColumn<QString>("secondName");
    QTest::addColumn<QString>("besideName");

    QTest::newRow("same saved name") << "IMG_1.jpg"
                                     << "IMG_1.v2.jpg"
                                     << "IMG_1 (2).jpg";
    // One target by the path key, also on a disk whose names keep letter case apart: the drive may not.
    QTest::newRow("names differing in letter case") << "IMG_1.JPG"
                                                    << "img_1.jpg"
                                                    << "img_1 (2).jpg";
}

// Two photographers' cameras name two photos alike: both photos are kept, the second beside the first, and each is
// acknowledged once; the collision is still logged and counted.
void TestDownloadBatch::photosOfOneNameInOneBatch()
{
    QFETCH(QString, firstName);
    QFETCH(QString, secondName);
    QFETCH(QString, besideName);

    setAlbum("0");
    putObject(objectKey("s0"), content("s0"));
    putObject(objectKey("s1"), content("s1"));
    putObject(objectKey("s2"), content("s2"));
    // The first transfer is slow, so that the second photo is planned and sent before the first is on the disk.
    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey("s0") },
        { QStringLiteral("mode"), QStringLiteral("stall") }, { QStringLiteral("seconds"), 0.5 } });
    QVERIFY(runBatch(pages(QJsonArray { photo("s0", false, true, firstName), photo("s1", false, true, secondName),
                         photo("s2", false, true) }),
        3));

    QCOMPARE(read(albumPath(firstName)), content("s0"));
    QCOMPARE(read(albumPath(besideName)), content("s1"));
    QCOMPARE(QDir(albumPath(QString())).entryList(QDir::Files).size(), 3);
    QVERIFY(savedPaths.contains(albumPath(besideName)));
    QStringList acknowledged;
    for (const QJsonObject &ack : requestBodies(*service, ackPath))
        acknowledged << ack.value(QStringLiteral("ID")).toString();
    acknowledged.sort();
    QCOMPARE(acknowledged, (QStringList { QStringLiteral("s0"), QStringLiteral("s1"), QStringLiteral("s2") }));

    const QJsonObject second = events(QStringLiteral("download.transfer.start")).at(1);
    QCOMPARE(second.value(QStringLiteral("photoId")).toString(), QStringLiteral("s1"));
    QCOMPARE(second.value(QStringLiteral("existingTarget")).toString(), QStringLiteral("different_task"));
    QCOMPARE(second.value(QStringLiteral("previousTask")).toString(), QStringLiteral("AB12/s0/live"));
    QCOMPARE(second.value(QStringLiteral("relativePath")).toString(), QStringLiteral("Album/") + besideName);
    QCOMPARE(summary().value(QStringLiteral("differentTaskPathCollisions")).toInt(), 1);
    QCOMPARE(journalDigest(QStringLiteral("AB12/s1/live"), albumPath(besideName)), QByteArray());
    QCOMPARE(statuses().filter(QStringLiteral("已处理")).size(), 3);
}

void TestDownloadBatch::photosOfOneNameInTwoRounds_data()
{
    QTest::addColumn<QString>("secondId");
    QTest::addColumn<QString>("secondName");
    QTest::addColumn<bool>("sameRun");
    QTest::addColumn<QString>("savedName");

    QTest::newRow("another photo, same run") << "s1"
                                             << "IMG_1.v2.jpg" << true << "IMG_1 (2).jpg";
    QTest::newRow("another photo, after a restart") << "s1"
                                                    << "IMG_1.jpg" << false << "IMG_1 (2).jpg";
    // Its record left the journal with the confirmation: only its bytes tell that the file is its own.
    QTest::newRow("the same photo listed again after a restart") << "s0"
                                                                 << "IMG_1.jpg" << false << "IMG_1.jpg";
}

// A photo listed in a later round never replaces the file of another photo saved under its name earlier; the same
// photo, or the same bytes, replace it in place.
void TestDownloadBatch::photosOfOneNameInTwoRounds()
{
    QFETCH(QString, secondId);
    QFETCH(QString, secondName);
    QFETCH(bool, sameRun);
    QFETCH(QString, savedName);

    setAlbum("0");
    putObject(objectKey("s0"), content("s0"));
    putObject(objectKey("s1"), content("s1"));
    QVERIFY(runBatch(pages(QJsonArray { photo("s0", false, true, QStringLiteral("IMG_1.jpg")) }), 2));
    QVERIFY(runBatch(pages(QJsonArray { photo(secondId, false, true, secondName) }), 2, sameRun));

    QCOMPARE(read(albumPath(QStringLiteral("IMG_1.jpg"))), content("s0"));
    QCOMPARE(read(albumPath(savedName)), content(secondId));
    QCOMPARE(QDir(albumPath(QString())).entryList(QDir::Files).size(), savedName == QLatin1String("IMG_1.jpg") ? 1 : 2);
    QCOMPARE(savedPaths.last(), albumPath(savedName));
    QCOMPARE(requestBodies(*service, ackPath).size(), 2);
    QCOMPARE(requestBodies(*service, ackPath).last().value(QStringLiteral("ID")).toString(), secondId);
    QCOMPARE(statuses().filter(QStringLiteral("已处理")).size(), 2);
}

void TestDownloadBatch::stopWhileTransfersRun()
{
    setAlbum("2");
    QJsonArray page;
    for (int i = 0; i < 5; ++i) {
        const QString id = QStringLiteral("t%1").arg(i);
        putObject(objectKey(id), content(id));
        fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey(id) },
            { QStringLiteral("mode"), QStringLiteral("stall") }, { QStringLiteral("seconds"), 3 },
            { QStringLiteral("count"), 1 } });
        page.append(photo(id, true, true));
    }
    runId = QStringLiteral("run-stop");
    startBatch(pages(page), 3);
    QTRY_COMPARE_WITH_TIMEOUT(trace.filter(QStringLiteral("transferStarted")).size(), 3, 30000);
    worker->closeThread();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);

    QCOMPARE(finished, QVector<bool> { false });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("stopped"));
    // The three transfers under way ran to their end and were saved and acknowledged; nothing else started.
    QCOMPARE(requestBodies(*service, ackPath).size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("t%1").arg(i);
        QCOMPARE(read(albumPath(QStringLiteral("原图/") + id + QStringLiteral(".jpg"))), content(id));
        QVERIFY(!QFileInfo::exists(albumPath(id + QStringLiteral(".jpg"))));
        QCOMPARE(storageRequests(objectKey(id)), 1);
        QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,%1 已停止").arg(i)));
    }
    QCOMPARE(storageRequests(objectKey("t3")), 0);
    QCOMPARE(statuses().size(), 3);
    QCOMPARE(trace.filter(QStringLiteral("photoStarted")).size(), 3);
    QVERIFY(trace.filter(QStringLiteral("finishQty")).isEmpty());
    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), 3);
}

void TestDownloadBatch::acknowledgementsAnsweredOutOfOrder()
{
    setAlbum("0");
    QJsonArray page;
    for (int i = 0; i < 4; ++i) {
        const QString id = QStringLiteral("o%1").arg(i);
        putObject(objectKey(id), content(id));
        page.append(photo(id, false, true));
        // The first photo's acknowledgement is answered last, and so on.
        scriptFor(ackPath, QJsonObject { { QStringLiteral("ID"), id } },
            QJsonArray { QJsonObject { { QStringLiteral("delayMs"), 900 - 300 * i } } });
    }
    QVERIFY(runBatch(pages(page), 4));

    // The order in which the service sent its answers, whatever the order in which the requests reached it.
    QVector<QPair<double, QString>> answerTimes;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() == ackPath)
            answerTimes.append({ object.value(QStringLiteral("answered")).toDouble(),
                object.value(QStringLiteral("body")).toObject().value(QStringLiteral("ID")).toString() });
    }
    std::sort(answerTimes.begin(), answerTimes.end());
    QStringList sent;
    for (const auto &answer : answerTimes)
        sent << answer.second;
    QStringList answered;
    for (const QJsonObject &result : events(QStringLiteral("download.file.result"))) {
        QCOMPARE(result.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("confirmed"));
        answered << result.value(QStringLiteral("photoId")).toString();
    }
    QCOMPARE(answered, sent);
    // Each photo is counted and finished as its own answer comes, and its record leaves the journal.
    QStringList counted;
    for (const QString &line : trace.filter(QStringLiteral("finishQty ")))
        counted << line.section(QLatin1Char('/'), 1);
    QCOMPARE(counted, answered);
    QCOMPARE(statuses().filter(QStringLiteral("已处理")).size(), 4);
    for (const QString &id : answered)
        QVERIFY(journalDigest(album + QLatin1Char('/') + id + QStringLiteral("/live"), albumPath(id + ".jpg")).isEmpty());
    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), 4);
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
}

void TestDownloadBatch::heldAcknowledgementHoldsOnlyItsPhoto()
{
    setAlbum("2");
    putObject(objectKey("h"), content("h"));
    QJsonArray page { photo("h", true, true) };
    for (int i = 0; i < 4; ++i) {
        const QString id = QStringLiteral("q%1").arg(i);
        putObject(objectKey(id), content(id));
        page.append(photo(id, false, true));
    }
    // The answer to h's original is held back.
    scriptFor(ackPath,
        QJsonObject { { QStringLiteral("ID"), QStringLiteral("h") }, { QStringLiteral("DownloadType"), 1 } },
        QJsonArray { QJsonObject { { QStringLiteral("delayMs"), 5000 } } });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(runBatch(pages(page), 5));
    QVERIFY(clock.elapsed() >= 5000);

    // The other photos went on and were counted meanwhile; h's live picture waited for its original's answer.
    const int liveStarted = trace.indexOf(QStringLiteral("transferStarted live 0,0"));
    QVERIFY(liveStarted > 0);
    for (int i = 1; i <= 4; ++i) {
        const int done = trace.indexOf(QStringLiteral("photoFinished 0,%1 已处理").arg(i));
        QVERIFY2(done >= 0 && done < liveStarted, qPrintable(trace.join(QLatin1Char('|'))));
    }
    QCOMPARE(trace.last(), QStringLiteral("photoFinished 0,0 已处理"));
    QCOMPARE(trace.filter(QStringLiteral("finishQty")).size(), 5);
    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), 6);
    QVERIFY(messages.isEmpty());
}

void TestDownloadBatch::stopWaitsForAcknowledgementsOnTheirWay()
{
    setAlbum("2");
    QJsonArray page;
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("w%1").arg(i);
        putObject(objectKey(id), content(id));
        page.append(photo(id, true, true));
    }
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject { { QStringLiteral("answerDelayMs"), QJsonObject { { ackPath, 1500 } } } })
                .isObject());
    runId = QStringLiteral("run-stop-acks");
    startBatch(pages(page), 3);
    QTRY_COMPARE_WITH_TIMEOUT(trace.filter(QStringLiteral("transferEnded")).size(), 3, 30000);
    worker->closeThread();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 60000);

    QCOMPARE(finished, QVector<bool> { false });
    // The batch ended only once the three acknowledgements on their way were answered and handled.
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("stopped"));
    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), 3);
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("w%1").arg(i);
        const QString original = albumPath(QStringLiteral("原图/") + id + QStringLiteral(".jpg"));
        QCOMPARE(read(original), content(id));
        QVERIFY(journalDigest(album + QLatin1Char('/') + id + QStringLiteral("/original"), original).isEmpty());
        QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,%1 已停止").arg(i)));
    }
    QVERIFY(trace.filter(QStringLiteral("transferStarted live")).isEmpty());
    QCOMPARE(requestBodies(*service, ackPath).size(), 3);
}

void TestDownloadBatch::recordsTheDiskCutShortAreNotAcknowledged()
{
    setAlbum("0");
    // Records of other files make the journal larger than the photos, so that the disk's limit can fall between the
    // two: the photos are saved whole, the journal cannot take one record more.
    {
        CompletionJournal journal(CompletionJournal::defaultFileName());
        QVERIFY(journal.open());
        for (int i = 0; i < 20; ++i) {
            QVERIFY(OssDownload::saveCompletion(journal,
                OssDownload::completionKey(QStringLiteral("download"), QStringLiteral("other"),
                    QStringLiteral("ZZ/%1/live").arg(i), QString()),
                CompletionRecord::download(sha256(QByteArray::number(i)))));
        }
    }
    QJsonArray page;
    for (int i = 0; i < 4; ++i) {
        const QString id = QStringLiteral("g%1").arg(i);
        putObject(objectKey(id), content(id, 100));
        fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey(id) },
            { QStringLiteral("mode"), QStringLiteral("stall") }, { QStringLiteral("seconds"), 0.5 } });
        page.append(photo(id, false, true));
    }
    const QVariantList albums = pages(page);
    startBatch(albums, 4);
    bool limited = false;
    {
        QVERIFY(QTest::qWaitFor([&]() { return !trace.filter(QStringLiteral("transferStarted")).isEmpty(); }, 30000));
        // The log, where every journal write goes first, takes 40 bytes of the next write.
        FileSizeLimit limit(QFileInfo(CompletionJournal::defaultFileName() + QStringLiteral("-wal")).size() + 40);
        limited = limit.ok();
        QTest::qWaitFor([&]() { return !finished.isEmpty(); }, 60000);
    }
    QVERIFY(limited);
    QCOMPARE(finished.size(), 1);

    // Every photo is on disk, none was acknowledged: not one record of them reached the disk.
    QVERIFY(requestBodies(*service, ackPath).isEmpty());
    QCOMPARE(statuses().filter(QStringLiteral("上报未完成")).size(), 4);
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages.filter(QStringLiteral("无法保存下载待确认记录")).size(), 4);
    for (const QJsonObject &result : events(QStringLiteral("download.file.result"))) {
        QCOMPARE(result.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("journal_error"));
        QCOMPARE(result.value(QStringLiteral("reason")).toString(), QStringLiteral("journal_write_failed"));
    }
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("ack_deferred"));

    // With room again the records the process kept reach the disk, and the photos are acknowledged without being
    // fetched again.
    LogCapture::clear();
    QVERIFY(runBatch(albums, 4));
    QCOMPARE(requestBodies(*service, ackPath).size(), 4);
    for (int i = 0; i < 4; ++i) {
        const QString id = QStringLiteral("g%1").arg(i);
        QCOMPARE(read(albumPath(id + QStringLiteral(".jpg"))), content(id, 100));
        QCOMPARE(storageRequests(objectKey(id)), 1);
    }
    for (const QJsonObject &result : events(QStringLiteral("download.file.result")))
        QCOMPARE(result.value(QStringLiteral("ackOnly")).toBool(), true);
}

// A record whose write failed stays in memory for the next write; a second listing of the photo in the same batch
// finds its file on disk, but only a record the disk holds may let it be acknowledged.
void TestDownloadBatch::photoListedTwiceIsNotAcknowledgedWithoutItsRecord()
{
    setAlbum("0");
    {
        CompletionJournal journal(CompletionJournal::defaultFileName());
        QVERIFY(journal.open());
    }
    const QString id = QStringLiteral("t1");
    putObject(objectKey(id), content(id, 100));
    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey(id) },
        { QStringLiteral("mode"), QStringLiteral("stall") }, { QStringLiteral("seconds"), 0.5 } });
    const QJsonArray page { photo(id, false, true) };
    // The album is listed twice.
    const QVariantList albums { QVariant(page), QVariant(page) };
    startBatch(albums, 1);
    bool limited = false;
    {
        QVERIFY(QTest::qWaitFor([&]() { return !trace.filter(QStringLiteral("transferStarted")).isEmpty(); }, 30000));
        // The log beside the journal takes no further change.
        FileSizeLimit limit(QFileInfo(CompletionJournal::defaultFileName() + QStringLiteral("-wal")).size());
        limited = limit.ok();
        QTest::qWaitFor([&]() { return !finished.isEmpty(); }, 60000);
    }
    QVERIFY(limited);
    QCOMPARE(finished.size(), 1);

    QVERIFY(requestBodies(*service, ackPath).isEmpty());
    QVERIFY(events(QStringLiteral("download.file.result")).size() >= 1);
    for (const QJsonObject &result : events(QStringLiteral("download.file.result"))) {
        QVERIFY(result.value(QStringLiteral("ackOnly")).isUndefined());
        QCOMPARE(result.value(QStringLiteral("reason")).toString(), QStringLiteral("journal_write_failed"));
    }
    QCOMPARE(statuses().filter(QStringLiteral("上报未完成")).size(), 2);
    QCOMPARE(read(albumPath(id + QStringLiteral(".jpg"))), content(id, 100));
}

// The record of a saved file reaches the disk while dispatch waits for a slow photographer-folder look-up.
void TestDownloadBatch::recordsAreWrittenBeforeDispatchWaits()
{
    setAlbum("0", QStringLiteral("Album"), 2);
    mSettings->setValue(QStringLiteral("/album/AB12/createuserid/u0"), QString());
    script(folderPath,
        QJsonArray { QJsonObject { { QStringLiteral("data"), QStringLiteral("Li") }, { QStringLiteral("delayMs"), 3000 } } });
    putObject(objectKey("w0"), content("w0"));
    putObject(objectKey("w1"), content("w1"));
    const QJsonArray page { photo("w0", false, true, QString(), QStringLiteral("u0")),
        photo("w1", false, true, QString(), QStringLiteral("u1")) };
    const QString firstPath = albumPath(QStringLiteral("w0.jpg"));
    const QString firstKey
        = OssDownload::completionKey(QStringLiteral("download"), account, QStringLiteral("AB12/w0/live"), firstPath);
    startBatch(pages(page), 1);

    QVERIFY(QTest::qWaitFor([&]() { return !requestBodies(*service, folderPath).isEmpty(); }, 30000));
    // What a power cut would leave: the journal and its log, read as another run would read them.
    const auto onDisk = [&]() {
        QTemporaryDir copy;
        const QString journalPath = CompletionJournal::defaultFileName();
        if (!QFile::copy(journalPath, copy.filePath(QStringLiteral("journal.db")))
            || !QFile::copy(journalPath + QStringLiteral("-wal"), copy.filePath(QStringLiteral("journal.db-wal"))))
            return QByteArray();
        CompletionJournal journal(copy.filePath(QStringLiteral("journal.db")));
        return journal.open() ? journal.record(firstKey).digest() : QByteArray();
    };
    QElapsedTimer waited;
    waited.start();
    QVERIFY(QTest::qWaitFor([&]() { return onDisk() == sha256(content("w0")); }, 2000));
    // Long before the look-up was answered.
    QVERIFY(finished.isEmpty());
    QVERIFY(requestBodies(*service, folderPath).size() == 1 && waited.elapsed() < 2500);
    QVERIFY(QTest::qWaitFor([&]() { return !finished.isEmpty(); }, 60000));
    QCOMPARE(read(albumPath(QStringLiteral("Li/w1.jpg"))), content("w1"));
    // The first photo's acknowledgement goes out once the look-up is answered, with the second's close behind: the
    // two answers may come in either order.
    QStringList finishedPhotos = statuses();
    finishedPhotos.sort();
    QCOMPARE(finishedPhotos,
        (QStringList { QStringLiteral("photoFinished 0,0 已处理"), QStringLiteral("photoFinished 0,1 已处理") }));
    QVERIFY(journalDigest(QStringLiteral("AB12/w0/live"), firstPath).isEmpty());
}

// A record whose photo is not listed again goes a week after its acknowledgement was last sent, named in the log.
void TestDownloadBatch::recordsOfPhotosNoLongerListedExpire()
{
    setAlbum("0");
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 24LL * 60 * 60 * 1000;
    const QString expired = OssDownload::completionKey(
        QStringLiteral("download"), account, QStringLiteral("AB12/gone/live"), albumPath(QStringLiteral("gone.jpg")));
    const QString recent = OssDownload::completionKey(
        QStringLiteral("download"), account, QStringLiteral("AB12/late/live"), albumPath(QStringLiteral("late.jpg")));
    // Listed again, with its file unchanged on disk: acknowledged again rather than dropped.
    const QString listedPath = albumPath(QStringLiteral("kept.jpg"));
    const QString listed
        = OssDownload::completionKey(QStringLiteral("download"), account, QStringLiteral("AB12/kept/live"), listedPath);
    QVERIFY(QDir().mkpath(QFileInfo(listedPath).path()));
    {
        QFile file(listedPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content("kept"));
    }
    {
        CompletionJournal journal(CompletionJournal::defaultFileName());
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, expired, CompletionRecord::download(sha256("gone"))));
        QVERIFY(OssDownload::saveCompletion(journal, recent, CompletionRecord::download(sha256("late"))));
        QVERIFY(OssDownload::saveCompletion(journal, listed, CompletionRecord::download(sha256(content("kept")))));
    }
    QVERIFY(setAckSentAt(expired, now - 7 * day - 60000));
    QVERIFY(setAckSentAt(recent, now - 6 * day));
    QVERIFY(setAckSentAt(listed, now - 8 * day));
    script(ackPath, QJsonArray { noUsableReply() });

    QVERIFY(runBatch(pages(QJsonArray { photo("kept", false, true) })));
    QCOMPARE(requestBodies(*service, ackPath).size(), 1);
    QCOMPARE(events(QStringLiteral("download.file.result")).first().value(QStringLiteral("ackOnly")).toBool(), true);
    const QVector<QJsonObject> drops = events(QStringLiteral("download.completion.expired"));
    QCOMPARE(drops.size(), 1);
    QCOMPARE(drops.first().value(QStringLiteral("key")).toString(), expired);
    CompletionJournal journal(CompletionJournal::defaultFileName());
    QVERIFY(journal.open());
    QVERIFY(journal.durableRecord(expired).isEmpty());
    QCOMPARE(journal.durableRecord(recent).digest(), sha256("late"));
    QCOMPARE(journal.durableRecord(listed).digest(), sha256(content("kept")));
}

void TestDownloadBatch::exceptionInTransferEndsThatTransferOnly()
{
    setAlbum("0");
    putObject(objectKey("x1"), content("x1"));
    putObject(objectKey("x2"), content("x2"));
    OssDownload::StagedFile::setOpenHookForTesting([](const QString &target) {
        if (target.endsWith(QStringLiteral("x1.jpg")))
            throw std::runtime_error("stream factory failed");
    });
    QVERIFY(runBatch(pages(QJsonArray { photo("x1", false, true), photo("x2", false, true) })));

    QVERIFY(trace.contains(QStringLiteral("transferEnded failed live 0,0 last")));
    QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,0 下载失败")));
    QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,1 已处理")));
    QVERIFY(!QFileInfo::exists(albumPath(QStringLiteral("x1.jpg"))));
    QCOMPARE(read(albumPath(QStringLiteral("x2.jpg"))), content("x2"));
    QJsonObject failed;
    for (const QJsonObject &result : events(QStringLiteral("download.file.result"))) {
        if (result.value(QStringLiteral("photoId")).toString() == QLatin1String("x1"))
            failed = result;
    }
    QCOMPARE(failed.value(QStringLiteral("ossCode")).toString(), QStringLiteral("TransferException"));
    QCOMPARE(failed.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("not_sent"));
    QCOMPARE(requestBodies(*service, ackPath).size(), 1);
    QVERIFY(messages.isEmpty());
    QCOMPARE(finished, QVector<bool> { true });
}

void TestDownloadBatch::photoNotOnDiskForGoodIsNotAcknowledged()
{
    setAlbum("0");
    putObject(objectKey("f1"), content("f1"));
    putObject(objectKey("f2"), content("f2"));
    // The disk does not confirm f1's data: a power cut could take it back after the service had been told.
    OssDownload::StagedFile::setFlushHookForTesting(
        [this](const QString &path) { return !QFileInfo(path).isFile() || read(path) != content("f1"); });
    QVERIFY(runBatch(pages(QJsonArray { photo("f1", false, true), photo("f2", false, true) })));

    QVERIFY(!QFileInfo::exists(albumPath(QStringLiteral("f1.jpg"))));
    QCOMPARE(read(albumPath(QStringLiteral("f2.jpg"))), content("f2"));
    QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,0 下载失败")));
    QVERIFY(statuses().contains(QStringLiteral("photoFinished 0,1 已处理")));
    const QVector<QJsonObject> acks = requestBodies(*service, ackPath);
    QCOMPARE(acks.size(), 1);
    QCOMPARE(acks.first().value(QStringLiteral("ID")).toString(), QStringLiteral("f2"));
    QVERIFY(journalDigest(QStringLiteral("AB12/f1/live"), albumPath(QStringLiteral("f1.jpg"))).isEmpty());
    QCOMPARE(messages, QStringList { QStringLiteral("无法保存照片：f1.jpg（相册 AB12：数据未能写入磁盘）") });
    QJsonObject failed;
    for (const QJsonObject &result : events(QStringLiteral("download.file.result"))) {
        if (result.value(QStringLiteral("photoId")).toString() == QLatin1String("f1"))
            failed = result;
    }
    QCOMPARE(failed.value(QStringLiteral("localStatus")).toString(), QStringLiteral("write_failed"));
    QCOMPARE(failed.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("not_sent"));
}

void TestDownloadBatch::journalUnavailable_data()
{
    QTest::addColumn<bool>("diskFull");
    // Reading fails: a folder stands where the journal's file belongs.
    QTest::newRow("folder in the journal's place") << false;
    // Reading works and a sync with nothing to write succeeds, but no record could ever be written. The disk is a
    // file-size limit of this process, which holds for root too (permission bits do not).
    QTest::newRow("full disk") << true;
}

void TestDownloadBatch::journalUnavailable()
{
    QFETCH(bool, diskFull);
    const QString folder = temp.filePath(QStringLiteral("blocked%1").arg(serial));
    SettingsStore blocked(folder + QStringLiteral("/config.ini"), QSettings::IniFormat);
    if (!diskFull)
        QVERIFY(QDir().mkpath(CompletionJournal::fileNameFor(blocked.fileName()) + QStringLiteral("/x")));
    mSettings = &blocked;
    setAlbum("0");
    putObject(objectKey("u1"), content("u1"));
    bool limited = true;
    bool ran = false;
    {
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull) {
            limit = std::make_unique<FileSizeLimit>(0);
            limited = limit->ok();
        }
        ran = limited && runBatch(pages(QJsonArray { photo("u1", false, true) }));
    }
    mSettings = settings.get();
    QVERIFY(limited);
    QVERIFY(ran);

    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(messages, QStringList { QStringLiteral("无法保存下载待确认记录") });
    const QVector<LogCapture::Event> errors = LogCapture::events(QStringLiteral("download.completion.journal_error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().warning);
    QCOMPARE(errors.first().fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("download.completion.journal_error") },
            { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round } }));
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("journal_unavailable"));
    QVERIFY(trace.isEmpty());
    QVERIFY(service->control(QStringLiteral("requests")).toArray().isEmpty());
    QVERIFY(!QFileInfo::exists(albumPath(QStringLiteral("u1.jpg"))));
}

void TestDownloadBatch::damagedJournalIsKeptAside()
{
    // The journal holds a record of the photo, on a page that is then overwritten.
    const QString journalPath = CompletionJournal::defaultFileName();
    QVERIFY(QFile::remove(journalPath) || !QFileInfo::exists(journalPath));
    {
        CompletionJournal journal(journalPath);
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal,
            OssDownload::completionKey(QStringLiteral("download"), account, QStringLiteral("AB12/u1/live"),
                albumPath(QStringLiteral("u1.jpg"))),
            CompletionRecord::download(sha256("earlier content"))));
    }
    const QByteArray damaged = read(journalPath).replace(4096, 64, QByteArray(64, '\xff'));
    {
        QFile file(journalPath);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(damaged), qint64(damaged.size()));
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    }
    setAlbum("0");
    putObject(objectKey("u1"), content("u1"));
    QVERIFY(runBatch(pages(QJsonArray { photo("u1", false, true) })));

    // Kept as it was, beside the journal and for the user only; the user is told where.
    const QStringList kept
        = QDir(temp.path())
              .entryList(QStringList { QFileInfo(journalPath).fileName() + QStringLiteral(".damaged-*") }, QDir::Files);
    QCOMPARE(kept.size(), 1);
    const QString keptPath = temp.filePath(kept.first());
    QCOMPARE(read(keptPath), damaged);
    QCOMPARE(QFile::permissions(keptPath)
            & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
        QFileDevice::Permissions());
    QCOMPARE(messages,
        QStringList { QStringLiteral("待确认记录文件已损坏，已另存为 %1，已改用新的记录文件").arg(keptPath) });
    const QVector<LogCapture::Event> damages
        = LogCapture::events(QStringLiteral("download.completion.journal_damaged"));
    QCOMPARE(damages.size(), 1);
    QVERIFY(damages.first().warning);
    QCOMPARE(damages.first().fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("download.completion.journal_damaged") },
            { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
            { QStringLiteral("keptName"), kept.first() } }));

    // The batch goes on with an empty journal, as it would without one.
    QCOMPARE(read(albumPath(QStringLiteral("u1.jpg"))), content("u1"));
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 已处理") });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
    QVERIFY(LogCapture::events(QStringLiteral("download.completion.journal_error")).isEmpty());
    QVERIFY(QFile::remove(keptPath));
}

void TestDownloadBatch::refusedTargets_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("photographer");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("linkAlbumFolder");
    QTest::addColumn<QString>("shownName");

    QTest::newRow("album folder of two levels") << "a/b" << QString() << "r1.jpg" << false << "r1.jpg";
    QTest::newRow("album folder leading out") << "../escape" << QString() << "r1.jpg" << false << "r1.jpg";
    QTest::newRow("photographer folder leading out") << "Album"
                                                     << "../../escape"
                                                     << "r1.jpg" << false << "r1.jpg";
    // The saved name "." disappears when the path is cleaned; the message names what the service sent.
    QTest::newRow("file name ..") << "Album" << QString() << ".." << false << "..";
    QTest::newRow("file name .") << "Album" << QString() << "." << false << ".";
    QTest::newRow("file name with a line feed") << "Album" << QString() << "r\n1.jpg" << false << "r\\u000A1.jpg";
    QTest::newRow("album folder is a link out of the root") << "Album" << QString() << "r1.jpg" << true << "r1.jpg";
}

void TestDownloadBatch::refusedTargets()
{
    QFETCH(QString, folder);
    QFETCH(QString, photographer);
    QFETCH(QString, fileName);
    QFETCH(bool, linkAlbumFolder);
    QFETCH(QString, shownName);

    setAlbum("0", folder, photographer.isEmpty() ? 0 : 2);
    if (!photographer.isEmpty())
        script(folderPath, QJsonArray { QJsonObject { { QStringLiteral("data"), photographer } } });
    if (linkAlbumFolder)
        QVERIFY(QFile::link(outside, root + QStringLiteral("/Album")));
    putObject(objectKey("r1"), content("r1"));
    QVERIFY(runBatch(pages(QJsonArray { photo("r1", false, true, fileName) })));

    QCOMPARE(storageRequests(objectKey("r1")), 0);
    QCOMPARE(messages,
        QStringList { QStringLiteral("无法保存照片：%1（相册 AB12：文件名或保存位置不可用）").arg(shownName) });
    // Logged as a target outside the root is, whatever the cleaned path looks like.
    const QVector<LogCapture::Event> starts = LogCapture::events(QStringLiteral("download.transfer.start"));
    QCOMPARE(starts.size(), 1);
    QVERIFY(starts.first().warning);
    QCOMPARE(starts.first().fields.value(QStringLiteral("pathOutsideRoot")), QJsonValue(true));
    QCOMPARE(starts.first().fields.value(QStringLiteral("relativePath")), QJsonValue(QString()));
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 下载失败") });
    const QJsonObject result = events(QStringLiteral("download.file.result")).first();
    QCOMPARE(result.value(QStringLiteral("localStatus")).toString(), QStringLiteral("open_failed"));
    QCOMPARE(result.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("not_sent"));
    QCOMPARE(summary().value(QStringLiteral("localFileAnomalies")).toInt(), 1);
    QVERIFY(requestBodies(*service, ackPath).isEmpty());
    // Nothing was written beside the root or at the link's far end.
    QVERIFY(QDir(outside).isEmpty());
    QVERIFY(!QFileInfo::exists(temp.filePath(QStringLiteral("escape"))));
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/a")));
}

void TestDownloadBatch::stagedTransfers_data()
{
    QTest::addColumn<QJsonObject>("storageFault");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("preexisting");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("localStatus");
    QTest::addColumn<QString>("shownPrefix");

    const QJsonObject cutOnce { { QStringLiteral("mode"), QStringLiteral("cut") }, { QStringLiteral("count"), 1 } };
    const QJsonObject alwaysCut { { QStringLiteral("mode"), QStringLiteral("cut") } };
    const QJsonObject chunked { { QStringLiteral("mode"), QStringLiteral("chunked") } };
    QTest::newRow("cut off once, retried from zero") << cutOnce << 400000 << true << true << 2 << "observed"
                                                     << "";
    QTest::newRow("cut off every time") << alwaysCut << 400000 << true << false << 4 << ""
                                        << QStringLiteral(
                                               "相册 AB12 原图下载失败：photos/AB12/d1.jpg (ClientError:200018 ");
    QTest::newRow("empty object") << QJsonObject() << 0 << false << false << 1 << "size_mismatch"
                                  << QStringLiteral("无法保存照片：d1.jpg（相册 AB12：下载的数据不完整）");
    QTest::newRow("no content length") << chunked << 300000 << false << true << 1 << "observed"
                                       << "";
}

void TestDownloadBatch::stagedTransfers()
{
    QFETCH(QJsonObject, storageFault);
    QFETCH(int, size);
    QFETCH(bool, preexisting);
    QFETCH(bool, saved);
    QFETCH(int, requests);
    QFETCH(QString, localStatus);
    QFETCH(QString, shownPrefix);

    setAlbum("1");
    const QString key = objectKey("d1");
    putObject(key, content("d1", size));
    if (!storageFault.isEmpty()) {
        storageFault.insert(QStringLiteral("key"), bucket + QLatin1Char('/') + key);
        fault(storageFault);
    }
    const QString target = albumPath(QStringLiteral("原图/d1.jpg"));
    if (preexisting) {
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the earlier photo");
    }
    QVERIFY(runBatch(pages(QJsonArray { photo("d1", true, false) })));

    QCOMPARE(storageRequests(key), requests);
    // A file of the same name that no record ties to the photo is kept: the photo is saved beside it.
    if (saved && preexisting) {
        QCOMPARE(read(target), QByteArray("the earlier photo"));
        QCOMPARE(read(albumPath(QStringLiteral("原图/d1 (2).jpg"))), content("d1", size));
    } else if (saved)
        QCOMPARE(read(target), content("d1", size));
    else if (preexisting)
        QCOMPARE(read(target), QByteArray("the earlier photo"));
    else
        QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 ") + (saved ? "已处理" : "下载失败") });
    if (shownPrefix.isEmpty()) {
        QVERIFY(messages.isEmpty());
    } else {
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages.first().startsWith(shownPrefix), qPrintable(messages.first()));
    }
    const QJsonObject result = events(QStringLiteral("download.file.result")).last();
    QCOMPARE(result.value(QStringLiteral("localStatus")).toString(), localStatus);
    if (saved) {
        QCOMPARE(result.value(QStringLiteral("receivedBytes")).toInt(), size);
        QVERIFY(bytesReceived >= size);
    }
    if (!saved && !preexisting && size == 0)
        QCOMPARE(result.value(QStringLiteral("ossStatus")).toString(), QStringLiteral("ok"));
}

void TestDownloadBatch::photographerFoldersAreCached()
{
    setAlbum("0", QStringLiteral("Album"), 2);
    mSettings->setValue(QStringLiteral("/album/AB12/createuserid/u0"), QString());
    script(folderPath,
        QJsonArray { QJsonObject { { QStringLiteral("data"), QStringLiteral("张三") } },
            QJsonObject { { QStringLiteral("data"), QStringLiteral("Li") } } });
    QJsonArray page;
    const QStringList users { QStringLiteral("u1"), QStringLiteral("u1"), QStringLiteral("u2"), QStringLiteral("u0") };
    for (int i = 0; i < users.size(); ++i) {
        const QString id = QStringLiteral("h%1").arg(i);
        putObject(objectKey(id), content(id));
        page.append(photo(id, false, true, QString(), users.at(i)));
    }
    QVERIFY(runBatch(pages(page)));

    const QVector<QJsonObject> lookups = requestBodies(*service, folderPath);
    QCOMPARE(lookups.size(), 2);
    QCOMPARE(lookups.at(0).value(QStringLiteral("ID")).toString(), QStringLiteral("u1"));
    QCOMPARE(lookups.at(1).value(QStringLiteral("ID")).toString(), QStringLiteral("u2"));
    QCOMPARE(lookups.at(0).value(QStringLiteral("tt")).toString(), token);
    QCOMPARE(read(albumPath(QStringLiteral("张三/h0.jpg"))), content("h0"));
    QCOMPARE(read(albumPath(QStringLiteral("张三/h1.jpg"))), content("h1"));
    QCOMPARE(read(albumPath(QStringLiteral("Li/h2.jpg"))), content("h2"));
    QCOMPARE(read(albumPath(QStringLiteral("h3.jpg"))), content("h3"));
    QCOMPARE(mSettings->value(QStringLiteral("/album/AB12/createuserid/u1")).toString(), QStringLiteral("张三"));
    QCOMPARE(mSettings->value(QStringLiteral("/album/AB12/createuserid/u2")).toString(), QStringLiteral("Li"));
    QVERIFY(messages.isEmpty());

    // Known folders are never asked for again.
    QVERIFY(runBatch(pages(page)));
    QCOMPARE(requestBodies(*service, folderPath).size(), 2);
}

// The look-up shares the service client with the acknowledgements: with all of its connections held by
// acknowledgements that a slow service answers after 6 s, it is sent only once one of them is free, so that its own
// 10 s are spent on its own answer.
void TestDownloadBatch::photographerFolderLookupWaitsForAFreeConnection()
{
    setAlbum("0", QStringLiteral("Album"), 2);
    mSettings->setValue(QStringLiteral("/album/AB12/createuserid/u0"), QStringLiteral("Known"));
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject {
                        { QStringLiteral("answerDelayMs"), QJsonObject { { ackPath, 6000 }, { folderPath, 6000 } } } })
                .isObject());
    script(folderPath, QJsonArray { QJsonObject { { QStringLiteral("data"), QStringLiteral("张三") } } });
    QJsonArray page;
    // One at a time: the last photo is planned once the earlier ones' acknowledgements fill every connection.
    for (int i = 0; i <= MThread::maxAcksInFlight; ++i) {
        const QString id = QStringLiteral("k%1").arg(i);
        putObject(objectKey(id), content(id));
        page.append(photo(id, false, true, QString(), QStringLiteral("u0")));
    }
    putObject(objectKey("k-new"), content("k-new"));
    page.append(photo(QStringLiteral("k-new"), false, true, QString(), QStringLiteral("u1")));
    QVERIFY(runBatch(pages(page), 1));

    QVERIFY2(messages.isEmpty(), qPrintable(messages.join(QLatin1Char('|'))));
    QCOMPARE(requestBodies(*service, folderPath).size(), 1);
    QCOMPARE(read(root + QStringLiteral("/Album/张三/k-new.jpg")), content("k-new"));
    QCOMPARE(mSettings->value(QStringLiteral("/album/AB12/createuserid/u1")).toString(), QStringLiteral("张三"));
    QCOMPARE(summary().value(QStringLiteral("folderLookupFailures")).toInt(), 0);
    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), MThread::maxAcksInFlight + 2);
}

void TestDownloadBatch::photographerFolderLookupFails_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("shown");

    const QString albumMessage = QStringLiteral("相册 AB12 的机位目录获取失败，跳过本次下载");
    QTest::newRow("no usable reply") << noUsableReply() << "unconfirmed" << QStringList { albumMessage };
    QTest::newRow("data null") << QJsonObject { { QStringLiteral("data"), QJsonValue() } } << "invalid_data"
                               << QStringList { albumMessage };
    QTest::newRow("data a number") << QJsonObject { { QStringLiteral("data"), 5 } } << "invalid_data"
                                   << QStringList { albumMessage };
    // A name the settings file would give back cut at the NUL, or with "?": the photos would go elsewhere after a
    // restart.
    QTest::newRow("name with NUL") << QJsonObject {
        { QStringLiteral("body"), QStringLiteral("{\"Code\":0,\"Msg\":\"\",\"Data\":\"张三\\u0000x\"}") }
    } << "unstorable_data" << QStringList { albumMessage };
    QTest::newRow("name with half a surrogate pair") << QJsonObject {
        { QStringLiteral("body"), QStringLiteral("{\"Code\":0,\"Msg\":\"\",\"Data\":\"张三\\ud83d\"}") }
    } << "unstorable_data" << QStringList { albumMessage };
    QTest::newRow("refused quietly") << QJsonObject { { QStringLiteral("code"), 1000 },
        { QStringLiteral("msg"), QStringLiteral("无") } }
                                     << "business_rejected" << QStringList();
    QTest::newRow("refused") << QJsonObject { { QStringLiteral("code"), 9 },
        { QStringLiteral("msg"), QStringLiteral("无权查看机位") } }
                             << "business_rejected" << QStringList { QStringLiteral("无权查看机位") };
}

void TestDownloadBatch::photographerFolderLookupFails()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QString, status);
    QFETCH(QStringList, shown);

    setAlbum("2", QStringLiteral("Album"), 2);
    putObject(objectKey("k1"), content("k1"));
    script(folderPath, QJsonArray { reply });
    QVERIFY(runBatch(pages(QJsonArray { photo("k1", true, true) })));

    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 已跳过") });
    QCOMPARE(messages, shown);
    QCOMPARE(storageRequests(objectKey("k1")), 0);
    QVERIFY(!mSettings->contains(QStringLiteral("/album/AB12/createuserid/u1")));
    const QVector<LogCapture::Event> lookups = LogCapture::events(QStringLiteral("download.folder_lookup"));
    QCOMPARE(lookups.size(), 1);
    QVERIFY(lookups.first().warning);
    QCOMPARE(lookups.first().fields.value(QStringLiteral("status")).toString(), status);
    QCOMPARE(lookups.first().fields.value(QStringLiteral("downloadType")).toString(), QStringLiteral("original"));
    QCOMPARE(lookups.first().fields.contains(QStringLiteral("code")), status != QLatin1String("unconfirmed"));
    QCOMPARE(summary().value(QStringLiteral("folderLookupFailures")).toInt(), 1);
    QCOMPARE(finished, QVector<bool> { true });

    // A failed look-up is not remembered: the next batch asks again.
    QVERIFY(runBatch(pages(QJsonArray { photo("k1", true, true) })));
    QCOMPARE(requestBodies(*service, folderPath).size(), 2);
    QCOMPARE(read(albumPath(QStringLiteral("原图/k1.jpg"))), content("k1"));
}

// A killed run leaves its temporary files behind; a later batch that writes into the folder removes those nobody has
// touched for an hour, and nothing else: not a fresher one another program may still be writing, not a file of
void TestDownloadBatch::photographerFolderIsAskedOnlyForAnIdFitForItsKey_data()
{
    QTest::addColumn<QString>("createUser");
    QTest::addColumn<bool>("fit");

    QTest::newRow("plain") << QStringLiteral("u1") << true;
    QTest::newRow("Chinese with dots") << QStringLiteral("摄影.师·1") << true;
    // No level of its own, yet a key no other id shares.
    QTest::newRow("empty") << QString() << true;
    // Another photographer's key, or one the settings file would lose or change: asked for after every start.
    QTest::newRow("slash") << QStringLiteral("u/1") << false;
    QTest::newRow("trailing slash") << QStringLiteral("u1/") << false;
    QTest::newRow("carriage return") << QStringLiteral("u\r1") << false;
    QTest::newRow("control character") << QStringLiteral("u\x01") << false;
    QTest::newRow("NUL") << (QStringLiteral("u") + QChar(0) + QStringLiteral("1")) << false;
    QTest::newRow("half a surrogate pair") << (QStringLiteral("u") + QChar(0xD83D)) << false;
    QTest::newRow("noncharacter") << (QStringLiteral("u") + QChar(0xFFFE)) << false;
}

void TestDownloadBatch::photographerFolderIsAskedOnlyForAnIdFitForItsKey()
{
    QFETCH(QString, createUser);
    QFETCH(bool, fit);

    setAlbum("0", QStringLiteral("Album"), 2);
    putObject(objectKey("c1"), content("c1"));
    script(folderPath, QJsonArray { QJsonObject { { QStringLiteral("data"), QStringLiteral("张三") } } });
    QVERIFY(runBatch(pages(QJsonArray { photo("c1", false, true, QString(), createUser) })));

    const QVector<QJsonObject> lookups = requestBodies(*service, folderPath);
    const QString cacheKey = QStringLiteral("/album/AB12/createuserid/") + createUser;
    if (fit) {
        QCOMPARE(lookups.size(), 1);
        QCOMPARE(lookups.first().value(QStringLiteral("ID")).toString(), createUser);
        QCOMPARE(read(albumPath(QStringLiteral("张三/c1.jpg"))), content("c1"));
        QCOMPARE(mSettings->value(cacheKey).toString(), QStringLiteral("张三"));
        QVERIFY(messages.isEmpty());
        return;
    }
    QCOMPARE(lookups.size(), 0);
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 已跳过") });
    QCOMPARE(messages, QStringList { QStringLiteral("相册 AB12 的机位目录获取失败，跳过本次下载") });
    QCOMPARE(storageRequests(objectKey("c1")), 0);
    for (const QString &key : mSettings->allKeys())
        QVERIFY2(!key.contains(QLatin1String("createuserid")), qPrintable(key));
    const QVector<LogCapture::Event> refused = LogCapture::events(QStringLiteral("download.folder_lookup"));
    QCOMPARE(refused.size(), 1);
    QVERIFY(refused.first().warning);
    QCOMPARE(refused.first().fields.value(QStringLiteral("status")).toString(), QStringLiteral("invalid_creator"));
    QCOMPARE(refused.first().fields.value(QStringLiteral("photoId")).toString(), QStringLiteral("c1"));
    QCOMPARE(summary().value(QStringLiteral("folderLookupFailures")).toInt(), 1);
}

// another name, not a folder the batch does not write into.
void TestDownloadBatch::stalePartFilesAreRemoved()
{
    setAlbum("0");
    putObject(objectKey("s1"), content("s1"));
    QVERIFY(QDir().mkpath(albumPath(QString())));
    const QString stale = albumPath(QStringLiteral(".retouch-download-0f8fad5b-d9cb-469f-a165-70867728950e.part"));
    const QString fresh = albumPath(QStringLiteral(".retouch-download-7c9e6679-7425-40de-944b-e07fc1f90ae7.part"));
    const QString otherName = albumPath(QStringLiteral(".retouch-download-notes.txt"));
    const QString otherFolder = root + QStringLiteral("/.retouch-download-16fd2706-8baf-433b-82eb-8c7fada847da.part");
    const QDateTime now = QDateTime::currentDateTime();
    for (const QString &path : { stale, fresh, otherName, otherFolder }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write("part of a photo"), qint64(15));
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(
            path == fresh ? now.addSecs(-50 * 60) : now.addSecs(-2 * 3600), QFileDevice::FileModificationTime));
    }

    QVERIFY(runBatch(pages(QJsonArray { photo("s1", false, true) })));
    QCOMPARE(read(albumPath(QStringLiteral("s1.jpg"))), content("s1"));
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo::exists(fresh));
    QVERIFY(QFileInfo::exists(otherName));
    QVERIFY(QFileInfo::exists(otherFolder));
    for (const QString &path : { fresh, otherName, otherFolder })
        QVERIFY(QFile::remove(path));
}

// A folder that cannot take files fails every photo meant for it. The user reads one row naming the folder and the
// system's reason instead of one per photo, and the next round waits its interval instead of failing them all again
// at once, also after a full page.
void TestDownloadBatch::folderFaultWaitsForTheNextRound_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("photos");
    QTest::addColumn<int>("concurrency");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("reason");

    using Step = OssDownload::StagedFile::Step;
    const int none = -1;
    QTest::newRow("download root below a file") << "root below a file" << none << ENOTDIR << 3 << 5 << "open_failed"
                                                << "路径中有同名的文件，不是文件夹";
    // One transfer at a time, so that no planning makes the folder again while a transfer is under way.
    QTest::newRow("album folder removed before the transfer")
        << "folder removed" << none << ENOENT << 3 << 1 << "open_failed"
        << "文件夹不存在";
    QTest::newRow("drive unplugged") << "" << int(Step::CreateTemp) << ENOTCONN << 3 << 5 << "open_failed"
                                     << "磁盘或网络共享已断开";
    // The storage client ends the transfer at the refused write and reports it as a write error of its own.
    QTest::newRow("disk full") << "" << int(Step::Write) << ENOSPC << 3 << 5 << "write_failed"
                               << "磁盘空间已满";
    QTest::newRow("data not flushed") << "" << int(Step::DataFlush) << EIO << 3 << 5 << "write_failed"
                                      << "磁盘读写出错";
    QTest::newRow("read-only disk, full page") << "" << int(Step::CreateTemp) << EROFS << 50 << 5 << "open_failed"
                                               << "磁盘为只读";
    // A share that stops answering, and a process that cannot open one more file: every photo fails alike.
    QTest::newRow("share not answering, full page") << "" << int(Step::CreateTemp) << ETIMEDOUT << 50 << 5
                                                    << "open_failed" << "网络共享没有响应";
    QTest::newRow("no file can be opened, full page") << "" << int(Step::CreateTemp) << EMFILE << 50 << 5
                                                      << "open_failed" << "打开的文件太多";
}

void TestDownloadBatch::folderFaultWaitsForTheNextRound()
{
    QFETCH(QString, fixture);
    QFETCH(int, step);
    QFETCH(int, error);
    QFETCH(int, photos);
    QFETCH(int, concurrency);
    QFETCH(QString, word);
    QFETCH(QString, reason);

    setAlbum("0");
    if (fixture == QLatin1String("root below a file")) {
        const QString file = temp.filePath(QStringLiteral("file%1").arg(serial));
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        root = file + QStringLiteral("/root");
    } else if (fixture == QLatin1String("folder removed")) {
        OssDownload::StagedFile::setOpenHookForTesting(
            [this](const QString &) { QDir(albumPath(QString())).removeRecursively(); });
    } else {
        OssDownload::StagedFile::setFaultHookForTesting(
            [step, error](OssDownload::StagedFile::Step at, const QString &) { return int(at) == step ? error : 0; });
    }
    QJsonArray page;
    for (int i = 0; i < photos; ++i)
        page.append(livePhoto(album, QStringLiteral("w%1").arg(i)));
    QVERIFY(runBatch(pages(page), concurrency));

    QCOMPARE(finished, QVector<bool> { true });
    // A root that is missing is named itself: the program makes only what lies beneath it.
    const QString failedFolder = fixture == QLatin1String("root below a file") ? root : root + QStringLiteral("/Album");
    QCOMPARE(messages, QStringList { folderMessage(failedFolder, reason) });
    QCOMPARE(statuses().size(), photos);
    QCOMPARE(statuses().filter(QStringLiteral(" 下载失败")).size(), photos);
    QVERIFY(requestBodies(*service, ackPath).isEmpty());
    const QVector<QJsonObject> results = events(QStringLiteral("download.file.result"));
    QCOMPARE(results.size(), photos);
    for (const QJsonObject &result : results) {
        QCOMPARE(result.value(QStringLiteral("localStatus")).toString(), word);
        QCOMPARE(result.value(QStringLiteral("localErrno")).toInt(), error);
    }
    const QJsonObject batch = summary();
    QCOMPARE(batch.value(QStringLiteral("status")).toString(), QStringLiteral("processed"));
    QCOMPARE(batch.value(QStringLiteral("folderFaultFiles")).toInt(), photos);
    QCOMPARE(batch.value(QStringLiteral("localFileAnomalies")).toInt(), photos);
    for (int i = 0; i < photos; ++i)
        QVERIFY(!QFileInfo::exists(albumPath(QStringLiteral("w%1.jpg").arg(i))));
}

// Only one album's folder fails: the other album's photos are saved, the faulty folder is named once, and the page
// rule alone decides whether the next round comes at once.
void TestDownloadBatch::folderFaultOfOneAlbum_data()
{
    QTest::addColumn<bool>("fullPage");

    QTest::newRow("short pages") << false;
    QTest::newRow("the saved album's page is full") << true;
}

void TestDownloadBatch::folderFaultOfOneAlbum()
{
    QFETCH(bool, fullPage);

    setAlbum("0");
    // A file stands where the other album's folder belongs.
    setAlbum("0", QStringLiteral("Broken"), 0, QStringLiteral("CD34"));
    QVERIFY(QFile(root + QStringLiteral("/Broken")).open(QIODevice::WriteOnly));
    const QJsonArray broken { livePhoto(QStringLiteral("CD34"), QStringLiteral("b1")),
        livePhoto(QStringLiteral("CD34"), QStringLiteral("b2")) };
    QJsonArray good { livePhoto(album, QStringLiteral("a1")), livePhoto(album, QStringLiteral("a2")) };
    // The rest want no file; only the page's size matters.
    while (fullPage && good.size() < 50)
        good.append(photo(QStringLiteral("skip%1").arg(good.size()), false, false));
    QVERIFY(runBatch(QVariantList { QVariant(broken), QVariant(good) }));

    QCOMPARE(read(albumPath(QStringLiteral("a1.jpg"))), content("a1"));
    QCOMPARE(read(albumPath(QStringLiteral("a2.jpg"))), content("a2"));
    QCOMPARE(messages,
        QStringList {
            folderMessage(root + QStringLiteral("/Broken"), QStringLiteral("路径中有同名的文件，不是文件夹")) });
    QCOMPARE(finished, QVector<bool> { !fullPage });
    for (const char *status : { "0,0 下载失败", "0,1 下载失败", "1,0 已处理", "1,1 已处理" })
        QVERIFY2(statuses().contains(QStringLiteral("photoFinished ") + QString::fromUtf8(status)), status);
    QCOMPARE(requestBodies(*service, ackPath).size(), 2);
    QCOMPARE(summary().value(QStringLiteral("folderFaultFiles")).toInt(), 2);
}

// A photo that fails on its own is still reported on its own row, which now names its album and the reason.
void TestDownloadBatch::photoFailureNamesAlbumAndReason_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("folderAtTarget");
    QTest::addColumn<int>("writeError");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("reason");

    QTest::newRow("a folder stands at the target") << "p1.jpg" << true << 0 << EISDIR << "replace_failed"
                                                   << "已有同名的文件夹";
    QTest::newRow("name too long for the disk")
        << QString(300, QLatin1Char('n')) + QStringLiteral(".jpg") << false << 0 << ENAMETOOLONG << "replace_failed"
        << "文件名太长";
    QTest::newRow("file too large for the disk") << "p1.jpg" << false << EFBIG << EFBIG << "write_failed"
                                                 << "文件超过该磁盘允许的大小";
}

void TestDownloadBatch::photoFailureNamesAlbumAndReason()
{
    QFETCH(QString, fileName);
    QFETCH(bool, folderAtTarget);
    QFETCH(int, writeError);
    QFETCH(int, error);
    QFETCH(QString, word);
    QFETCH(QString, reason);

    setAlbum("0");
    if (folderAtTarget)
        QVERIFY(QDir().mkpath(albumPath(fileName + QStringLiteral("/inside"))));
    if (writeError != 0)
        OssDownload::StagedFile::setFaultHookForTesting(
            [writeError](OssDownload::StagedFile::Step at, const QString &) {
                return at == OssDownload::StagedFile::Step::Write ? writeError : 0;
            });
    QJsonObject listed = livePhoto(album, QStringLiteral("p1"));
    listed.insert(QStringLiteral("FileName"), fileName);
    QVERIFY(runBatch(pages(QJsonArray { listed })));

    QCOMPARE(messages, QStringList { QStringLiteral("无法保存照片：%1（相册 AB12：%2）").arg(fileName, reason) });
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 下载失败") });
    QCOMPARE(finished, QVector<bool> { true });
    const QJsonObject result = events(QStringLiteral("download.file.result")).first();
    QCOMPARE(result.value(QStringLiteral("localStatus")).toString(), word);
    QCOMPARE(result.value(QStringLiteral("localErrno")).toInt(), error);
    QCOMPARE(summary().value(QStringLiteral("folderFaultFiles")).toInt(), 0);
    QCOMPARE(summary().value(QStringLiteral("localFileAnomalies")).toInt(), 1);
    if (folderAtTarget)
        QVERIFY(QFileInfo(albumPath(fileName + QStringLiteral("/inside"))).isDir());
    else
        QVERIFY(!QFileInfo::exists(albumPath(fileName)));
}

void TestDownloadBatch::refusedNamesAreToldOncePerRun_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");

    QTest::newRow("invalid name") << EINVAL << "该磁盘不接受这个文件名";
    QTest::newRow("character the disk cannot store") << EILSEQ << "该磁盘不接受这个文件名";
    // As exfat-fuse answers a name with ':' or '?': the folder is there, so the name is what it refuses.
    QTest::newRow("no such file in a folder that is there") << ENOENT << "该磁盘不接受这个文件名";
    QTest::newRow("name too long") << ENAMETOOLONG << "文件名太长";
}

// A name the drive refuses fails its photo in every round: the user reads it once per photo and run, and an album
// whose every photo fails so in one row; the log keeps every photo's result.
void TestDownloadBatch::refusedNamesAreToldOncePerRun()
{
    QFETCH(int, error);
    QFETCH(QString, reason);

    setAlbum("0");
    setAlbum("0", QStringLiteral("Mixed"), 0, QStringLiteral("CD34"));
    OssDownload::StagedFile::setFaultHookForTesting([error](OssDownload::StagedFile::Step at, const QString &target) {
        return at == OssDownload::StagedFile::Step::Rename && QFileInfo(target).fileName().startsWith("bad") ? error
                                                                                                             : 0;
    });
    QJsonArray allRefused;
    QJsonArray mixed;
    for (const QString &id : { QStringLiteral("r0"), QStringLiteral("r1"), QStringLiteral("r2") }) {
        QJsonObject listed = livePhoto(album, id);
        listed.insert(QStringLiteral("FileName"), QStringLiteral("bad") + id + QStringLiteral(".jpg"));
        allRefused.append(listed);
    }
    for (const QString &id : { QStringLiteral("m0"), QStringLiteral("m1"), QStringLiteral("m2") }) {
        QJsonObject listed = livePhoto(QStringLiteral("CD34"), id);
        if (id != QLatin1String("m1"))
            listed.insert(QStringLiteral("FileName"), QStringLiteral("bad") + id + QStringLiteral(".jpg"));
        mixed.append(listed);
    }
    const QVariantList albums { QVariant(allRefused), QVariant(mixed) };
    const QStringList told { QStringLiteral("相册 AB12 的 3 张照片无法保存：%1").arg(reason),
        QStringLiteral("无法保存照片：badm0.jpg（相册 CD34：%1）").arg(reason),
        QStringLiteral("无法保存照片：badm2.jpg（相册 CD34：%1）").arg(reason) };

    // The photos of one album fail in the order their transfers end.
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };
    QVERIFY(runBatch(albums, 2));
    QCOMPARE(sorted(messages), sorted(told));
    QCOMPARE(read(root + QStringLiteral("/Mixed/m1.jpg")), content("m1"));
    // The next round of the run fails them alike and tells nothing; a new run tells them again.
    messages.clear();
    QVERIFY(
        runBatch(QVariantList { QVariant(allRefused), QVariant(QJsonArray { mixed.at(0), mixed.at(2) }) }, 2, true));
    QCOMPARE(messages, QStringList());
    messages.clear();
    QVERIFY(runBatch(albums, 2));
    QCOMPARE(sorted(messages), sorted(told));

    int refusedResults = 0;
    for (const QJsonObject &result : events(QStringLiteral("download.file.result"))) {
        if (!result.value(QStringLiteral("nameRefused")).toBool())
            continue;
        ++refusedResults;
        QCOMPARE(result.value(QStringLiteral("localErrno")).toInt(), error);
    }
    QCOMPARE(refusedResults, 5 + 5 + 5);
    QCOMPARE(summary().value(QStringLiteral("folderFaultFiles")).toInt(), 0);
}

// Once the folder takes files again, the next round saves what is missing and fetches nothing a second time: a
// saved photo whose acknowledgement is still open is only acknowledged, from its record.
void TestDownloadBatch::driveThatLeavesTakesNoPhotoBesideIt_data()
{
    QTest::addColumn<bool>("afterCommit");
    // The photo's answer came after the drive had gone: the staged file is made after it.
    QTest::newRow("before the staged file is made") << false;
    // The drive goes between the commit and the acknowledgement.
    QTest::newRow("after the commit") << true;
}

// The root is a drive's mount point and the album has no folder of its own, so its photo goes into the root itself.
// The drive is detached while the photo is saved: the root's folder moves away with the drive and an empty folder
// takes its path, as a mount point does. The photo is never saved into that folder nor acknowledged; the batch names
// the root once, and keeps the photo's record for the day the drive is back: then the photo, whole on the drive, is
// acknowledged without being fetched again. Between batches the root is not held, so the drive can be ejected.
void TestDownloadBatch::driveThatLeavesTakesNoPhotoBesideIt()
{
    QFETCH(bool, afterCommit);

    setAlbum("0", QString());
    putObject(objectKey("p1"), content("p1"));
    const QString drive = outside + QStringLiteral("/drive");
    bool left = false;
    const auto leave = [&]() {
        if (!left)
            left = QDir().rename(root, drive) && QDir().mkdir(root);
    };
    if (afterCommit)
        OssDownload::StagedFile::setFlushHookForTesting([&](const QString &path) {
            if (path == root)
                leave();
            return true;
        });
    else
        OssDownload::StagedFile::setOpenHookForTesting([&](const QString &) { leave(); });
    const QVariantList albums = pages(QJsonArray { photo("p1", false, true) });
    QVERIFY(runBatch(albums));
    OssDownload::StagedFile::setOpenHookForTesting(nullptr);
    OssDownload::StagedFile::setFlushHookForTesting(nullptr);

    QVERIFY(left);
    QCOMPARE(
        QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(read(drive + QStringLiteral("/p1.jpg")), content("p1"));
    QVERIFY(requestBodies(*service, ackPath).isEmpty());
    QCOMPARE(messages, QStringList { folderMessage(root, QStringLiteral("磁盘或网络共享已断开")) });
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 上报未完成") });
    QCOMPARE(journalDigest(QStringLiteral("AB12/p1/live"), root + QStringLiteral("/p1.jpg")), sha256(content("p1")));
    QCOMPARE(descriptorsBelow(drive), QStringList());

    // The drive is back at its mount point.
    QVERIFY(QDir().rmdir(root));
    QVERIFY(QDir().rename(drive, root));
    trace.clear();
    messages.clear();
    QVERIFY(runBatch(albums));
    QCOMPARE(storageRequests(objectKey("p1")), 1);
    QCOMPARE(statuses(), QStringList { QStringLiteral("photoFinished 0,0 已处理") });
    const QVector<QJsonObject> acks = requestBodies(*service, ackPath);
    QCOMPARE(acks.size(), 1);
    QCOMPARE(acks.first().value(QStringLiteral("ID")).toString(), QStringLiteral("p1"));
    QVERIFY(journalDigest(QStringLiteral("AB12/p1/live"), root + QStringLiteral("/p1.jpg")).isEmpty());
    QVERIFY(messages.isEmpty());
    QCOMPARE(descriptorsBelow(root), QStringList());
}

void TestDownloadBatch::restIsSavedOnceTheFolderIsBack()
{
    setAlbum("0");
    setAlbum("0", QStringLiteral("Broken"), 0, QStringLiteral("CD34"));
    const QString brokenFolder = root + QStringLiteral("/Broken");
    QVERIFY(QFile(brokenFolder).open(QIODevice::WriteOnly));
    const QJsonObject a1 = livePhoto(album, QStringLiteral("a1"));
    const QJsonObject a2 = livePhoto(album, QStringLiteral("a2"));
    const QJsonObject b1 = livePhoto(QStringLiteral("CD34"), QStringLiteral("b1"));
    const QJsonObject b2 = livePhoto(QStringLiteral("CD34"), QStringLiteral("b2"));
    // a1's acknowledgement is left unanswered.
    scriptFor(ackPath, QJsonObject { { QStringLiteral("ID"), QStringLiteral("a1") } }, QJsonArray { noUsableReply() });
    QVERIFY(runBatch(QVariantList { QVariant(QJsonArray { b1, b2 }), QVariant(QJsonArray { a1, a2 }) }, 1));

    QCOMPARE(messages,
        (QStringList { QStringLiteral("下载完成状态上报未获确认"),
            folderMessage(brokenFolder, QStringLiteral("路径中有同名的文件，不是文件夹")) }));
    QCOMPARE(journalDigest(QStringLiteral("AB12/a1/live"), albumPath(QStringLiteral("a1.jpg"))), sha256(content("a1")));
    QCOMPARE(read(albumPath(QStringLiteral("a2.jpg"))), content("a2"));
    // Nothing is fetched for a folder that could not be made.
    const int b1Fetched = storageRequests(objectKey("b1", QStringLiteral("CD34")));
    const int b2Fetched = storageRequests(objectKey("b2", QStringLiteral("CD34")));
    QCOMPARE(b1Fetched + b2Fetched, 0);

    // The service lists what it has not been told about: a1, b1 and b2.
    QVERIFY(QFile::remove(brokenFolder));
    messages.clear();
    trace.clear();
    QVERIFY(runBatch(QVariantList { QVariant(QJsonArray { b1, b2 }), QVariant(QJsonArray { a1 }) }, 1));

    QVERIFY(messages.isEmpty());
    QCOMPARE(finished.last(), true);
    QCOMPARE(read(brokenFolder + QStringLiteral("/b1.jpg")), content("b1"));
    QCOMPARE(read(brokenFolder + QStringLiteral("/b2.jpg")), content("b2"));
    QCOMPARE(storageRequests(objectKey("a1")), 1);
    QCOMPARE(storageRequests(objectKey("a2")), 1);
    QCOMPARE(storageRequests(objectKey("b1", QStringLiteral("CD34"))), b1Fetched + 1);
    QCOMPARE(storageRequests(objectKey("b2", QStringLiteral("CD34"))), b2Fetched + 1);
    // Each photo finishes as its acknowledgement is answered, in whatever order the answers come.
    QStringList done = statuses();
    done.sort();
    QCOMPARE(done,
        (QStringList { QStringLiteral("photoFinished 0,0 已处理"), QStringLiteral("photoFinished 0,1 已处理"),
            QStringLiteral("photoFinished 1,0 已处理") }));
    QVERIFY(journalDigest(QStringLiteral("AB12/a1/live"), albumPath(QStringLiteral("a1.jpg"))).isEmpty());
    QCOMPARE(requestBodies(*service, ackPath).size(), 5);
}

// The main window has the album folders made on the worker's thread before a round's batch: below the root, never
// the root itself, and only for names that are one folder.
void TestDownloadBatch::albumFoldersAreMadeBelowAnExistingRootOnly()
{
    const QStringList names { QStringLiteral("Album"), QStringLiteral("a/b"), QStringLiteral(".."), QString() };
    QMetaObject::invokeMethod(worker, "prepareAlbumFolders", Qt::QueuedConnection, Q_ARG(QString, root),
        Q_ARG(QStringList, names));
    QTRY_VERIFY(QFileInfo(albumPath(QString())).isDir());
    QCOMPARE(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { QStringLiteral("Album") });
    QVERIFY(!QFileInfo::exists(temp.filePath(QStringLiteral("a"))));

    const QString missing = temp.filePath(QStringLiteral("drive-away%1/Photos").arg(serial));
    QMetaObject::invokeMethod(worker, "prepareAlbumFolders", Qt::QueuedConnection, Q_ARG(QString, missing),
        Q_ARG(QStringList, names));
    // Asked after it, so answered after it: the worker has handled the first request once this one is back.
    QVERIFY(runBatch(QVariantList()));
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(!QFileInfo::exists(QFileInfo(missing).path()));
}

// A full page whose every photo fails for a reason of this machine (a name too long for the disk) would fail alike
// at once again: the batch asks for the next round after the interval, not at once.
void TestDownloadBatch::pageThatFailsOnlyHereWaitsItsInterval()
{
    setAlbum("0");
    QJsonArray page;
    for (int i = 0; i < 50; ++i) {
        const QString id = QStringLiteral("n%1").arg(i);
        putObject(objectKey(id), content(id, 100));
        page.append(photo(id, false, true, QString(300, QLatin1Char('n')) + QString::number(i) + ".jpg"));
    }
    QVERIFY(runBatch(pages(page), 5));

    QCOMPARE(finished, QVector<bool> { true });
    QCOMPARE(statuses().filter(QStringLiteral(" 下载失败")).size(), 50);
    // One row for the album: every photo of it fails alike.
    QCOMPARE(messages, QStringList { QStringLiteral("相册 AB12 的 50 张照片无法保存：文件名太长") });
    QCOMPARE(summary().value(QStringLiteral("status")).toString(), QStringLiteral("processed"));

    // A storage failure among them is not this machine's alone: the next round may do better at once.
    messages.clear();
    fault(QJsonObject { { QStringLiteral("key"), bucket + QLatin1Char('/') + objectKey("n0") },
        { QStringLiteral("mode"), QStringLiteral("error") }, { QStringLiteral("status"), 404 },
        { QStringLiteral("code"), QStringLiteral("NoSuchKey") } });
    QVERIFY(runBatch(pages(page), 5));
    QCOMPARE(finished.last(), false);
}

// Photos only acknowledged (their files are on disk from an earlier batch) are progress as saved ones are: with a
// full page whose folder fails beside them, the next round still follows at once.
void TestDownloadBatch::confirmationsWithoutTransferAreProgress()
{
    setAlbum("0");
    setAlbum("0", QStringLiteral("Broken"), 0, QStringLiteral("CD34"));
    QJsonArray earlier;
    for (int i = 0; i < 5; ++i)
        earlier.append(livePhoto(album, QStringLiteral("e%1").arg(i)));
    QJsonArray unanswered;
    for (int i = 0; i < 5; ++i)
        unanswered.append(noUsableReply());
    script(ackPath, unanswered);
    QVERIFY(runBatch(pages(earlier), 5));
    QCOMPARE(summary().value(QStringLiteral("ackUnconfirmedFiles")).toInt(), 5);

    QVERIFY(QFile(root + QStringLiteral("/Broken")).open(QIODevice::WriteOnly));
    QJsonArray full;
    for (int i = 0; i < 50; ++i)
        full.append(livePhoto(QStringLiteral("CD34"), QStringLiteral("f%1").arg(i)));
    messages.clear();
    LogCapture::clear();
    QVERIFY(runBatch(QVariantList { QVariant(earlier), QVariant(full) }, 5));

    QCOMPARE(summary().value(QStringLiteral("ackConfirmedFiles")).toInt(), 5);
    QCOMPARE(summary().value(QStringLiteral("attemptedFiles")).toInt(), 0);
    QCOMPARE(messages, QStringList { folderMessage(root + QStringLiteral("/Broken"), QStringLiteral("路径中有同名的文件，不是文件夹")) });
    QCOMPARE(finished.last(), false);
}

QTEST_GUILESS_MAIN(TestDownloadBatch)
#include "tst_DownloadBatch.moc"
