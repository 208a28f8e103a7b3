#include "LogReader.h"
#include "Sdk.h"
#include "SettleJudgment.h"
#include "UploadFolderWatcher.h"
#include "UploadSelection.h"
#include "WorkWindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

namespace {

const QString searchPath = QStringLiteral("/kvs/GtPho/SearchPhoto");
const QString ackPath = QStringLiteral("/kvs/GtPho/DownloadCompleted");
const QString busyText = QStringLiteral("Glimtide正在处理中，处理完成后自动停止！");
constexpr int pendingColumn = 4;
constexpr int downloadedColumn = 5;

QByteArray content(int size)
{
    QByteArray data;
    while (data.size() < size)
        data += QByteArrayLiteral("glimtide scan round;");
    return data.left(size);
}

} // namespace

// The work cycle with the real transfer workers on their threads, against the stand-in service and storage: a
// start runs rounds whose photos end up on disk and in the counters, and the worker's own verdict on a page of 50
// decides whether the next round follows at once.
class TestWorkCycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void roundDownloadsAndCounts();
    void fullPageScansAgainAtOnce_data();
    void fullPageScansAgainAtOnce();
    void stopLetsTheTransferInFlightFinish();
    void fileSavedDuringThePauseIsUploadedSoon();

private:
    void putObject(const QString &key, const QByteArray &data);

    WorkWindow w;
    QTemporaryDir objects;
    std::unique_ptr<PeerProcess> storage;
};

void TestWorkCycle::initTestCase()
{
    QVERIFY(w.setUp());
    oss::InitializeSdk();
    QVERIFY(objects.isValid());
    storage = w.startStorage(objects.path());
    QVERIFY(storage);
}

void TestWorkCycle::init()
{
    QVERIFY(w.open(false));
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    const QJsonObject endpoint { { "Endpoint", QStringLiteral("127.0.0.1:%1").arg(storage->port()) } };
    QVERIFY(
        w.service
            ->control(QStringLiteral("config"), QJsonObject { { "downloadSts", endpoint }, { "uploadSts", endpoint } })
            .isObject());
    w.addAlbums({ WorkWindow::album("100", "A100") });
    mSettings->setValue(QStringLiteral("/album/A100/photostyle"), QStringLiteral("0"));
}

void TestWorkCycle::cleanup()
{
    QVERIFY(w.settle());
}

void TestWorkCycle::cleanupTestCase()
{
    w.close();
    oss::ShutdownSdk();
}

void TestWorkCycle::putObject(const QString &key, const QByteArray &data)
{
    const QString path = objects.path() + QStringLiteral("/glimtide/") + key;
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), qint64(data.size()));
}

void TestWorkCycle::roundDownloadsAndCounts()
{
    const QByteArray bytes = content(4000);
    putObject(QStringLiteral("photos/A100/p1.jpg"), bytes);
    const QJsonObject photo = WorkWindow::photo(QStringLiteral("p1"), QStringLiteral("A100"), false, true);
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(QJsonArray { photo }) }));

    QVERIFY(w.clickRun());
    QVERIFY(w.probe().running());
    QCOMPARE(w.cell(0, pendingColumn), QStringLiteral("1"));
    QCOMPARE(w.sounds.size(), 1);

    QTRY_COMPARE_WITH_TIMEOUT(w.cell(0, downloadedColumn), QStringLiteral("1"), 20000);
    QCOMPARE(w.cell(0, pendingColumn), QStringLiteral("0"));
    QFile saved(w.root + QStringLiteral("/FolderA100/p1.jpg"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), bytes);
    QCOMPARE(w.requests(ackPath).size(), 1);

    // One photo of a short page: the next round follows the poll, and finds nothing new.
    QTRY_COMPARE_WITH_TIMEOUT(w.roundEnds().value(0), QStringLiteral("poll_scheduled"), 20000);
    QCOMPARE(w.events(QStringLiteral("download.round.end")).first().value("uiCountDelta").toInt(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(w.roundEnds().size() >= 2, 20000);
    QCOMPARE(w.roundEnds().at(1), QStringLiteral("poll_scheduled"));
    QCOMPARE(w.cell(0, pendingColumn), QStringLiteral("0"));
    QCOMPARE(w.cell(0, downloadedColumn), QStringLiteral("1"));
    QCOMPARE(w.sounds.size(), 1);

    // The upload batches run beside the rounds, one after the other.
    QTRY_VERIFY_WITH_TIMEOUT(w.uploadStarts.size() >= 2, 20000);
    QCOMPARE(mSettings->value(QStringLiteral("/album/codelist")).toStringList(), QStringList { "A100" });
    QVERIFY(w.errors().isEmpty());
}

void TestWorkCycle::fullPageScansAgainAtOnce_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("ends");
    QTest::addColumn<QString>("pending");

    // The photos want no file: the counter shows the last page, which after a rescan is the empty second one.
    QTest::newRow("50 photos") << 50 << QStringList { "rescan", "poll_scheduled" } << "0";
    QTest::newRow("49 photos") << 49 << QStringList { "poll_scheduled" } << "49";
}

void TestWorkCycle::fullPageScansAgainAtOnce()
{
    QFETCH(int, size);
    QFETCH(QStringList, ends);
    QFETCH(QString, pending);

    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(WorkWindow::page(QStringLiteral("A100"), size)) }));
    QVERIFY(w.clickRun());
    QTRY_VERIFY_WITH_TIMEOUT(w.roundEnds().size() >= ends.size(), 20000);
    QCOMPARE(w.roundEnds().mid(0, ends.size()), ends);
    // After a rescan the second round began before any poll could have: straight from the first one's end.
    if (size == 50) {
        const QList<QJsonObject> starts = w.events(QStringLiteral("download.round.start"));
        const QList<QJsonObject> endEvents = w.events(QStringLiteral("download.round.end"));
        QVERIFY(starts.size() >= 2);
        QCOMPARE(starts.at(1).value("round").toInt(), endEvents.at(0).value("round").toInt() + 1);
    }
    QCOMPARE(w.cell(0, pendingColumn), pending);
}

void TestWorkCycle::stopLetsTheTransferInFlightFinish()
{
    const QByteArray bytes = content(1500);
    putObject(QStringLiteral("photos/A100/p1.jpg"), bytes);
    QVERIFY(storage
                ->control(QStringLiteral("fault"),
                    QJsonObject { { "key", "glimtide/photos/A100/p1.jpg" }, { "mode", "drip" }, { "rate", 512 } })
                .isObject());
    const QJsonObject photo = WorkWindow::photo(QStringLiteral("p1"), QStringLiteral("A100"), false, true);
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(QJsonArray { photo }) }));
    bool transferring = false;
    connect(w.probe().downloadWorker(), &MThread::downloadTransferStarted, this,
        [&transferring]() { transferring = true; });
    QVERIFY(w.clickRun());
    QTRY_VERIFY_WITH_TIMEOUT(transferring, 20000);
    QVERIFY(w.waitUntilClickable());
    QVERIFY(!w.probe().downloadWorker()->getStopState());

    QVERIFY(w.clickRun());
    QCOMPARE(w.boxes.size(), 1);
    QCOMPARE(w.boxes.first().text, busyText);
    QVERIFY(!w.probe().running());

    // The transfer runs to its end and is acknowledged; its round ends as stopped and nothing follows.
    QTRY_COMPARE_WITH_TIMEOUT(w.roundEnds(), QStringList { QStringLiteral("stopped") }, 20000);
    QCOMPARE(w.cell(0, downloadedColumn), QStringLiteral("1"));
    QFile saved(w.root + QStringLiteral("/FolderA100/p1.jpg"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), bytes);
    QTRY_VERIFY(w.probe().uploadWorker()->getStopState());
    QTest::qWait(Timing::ms(30000) * 2);
    QCOMPARE(w.downloadStarts.size(), 1);
    QCOMPARE(w.events(QStringLiteral("download.round.start")).size(), 1);
}

// A retouched file saved while the work waits out its pause is uploaded a settle interval after its last write, not
// at the end of the pause.
void TestWorkCycle::fileSavedDuringThePauseIsUploadedSoon()
{
    // The pause becomes 4 s, the settle interval 400 ms.
    Timing::setDivisorForTesting(5);
    const auto restoreTiming = qScopeGuard([]() { Timing::setDivisorForTesting(100); });
    // The rules that come with the upload credentials; the worker keeps its credentials from an earlier test, and
    // each test starts with an empty settings file.
    UploadSelection::storeCredentialSettings(
        QJsonObject { { "FileExts", ".jpg" }, { "MinFileSize", 0 }, { "MaxFileSize", 1024 } });
    QVERIFY(w.clickRun());
    QTRY_VERIFY_WITH_TIMEOUT(w.probe().uploadTimer()->isActive(), 20000);
    // What the folder watcher's first look finds is the first batch's own; the save is to come after that look,
    // however long a loaded machine keeps the watcher's thread waiting.
    QMetaObject::invokeMethod(
        w.probe().uploadWatcher(), []() {}, Qt::BlockingQueuedConnection);
    // The pause's timer logs each batch it starts; one started otherwise was the folder watcher's.
    const int pauseStarts = LogReader::wholeLog().count("checkUploadInfo");

    // The clock starts before the save: the watcher cannot see a write before it began.
    QElapsedTimer sinceSave;
    sinceSave.start();
    const QString name = QStringLiteral("x_A100_1.jpg");
    QFile file(w.retouched + QLatin1Char('/') + name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content(30000)), qint64(30000));
    file.close();

    const QString uploadAckPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
    QTRY_VERIFY_WITH_TIMEOUT(!w.requests(uploadAckPath).isEmpty(), 10000);
    const qint64 elapsed = sinceSave.elapsed();
    QVERIFY2(elapsed >= SettleJudgment::intervalMs(), qPrintable(QString::number(elapsed)));
    // Uploaded by a batch the watcher started, not by the pause's, unless a machine that held this thread for the
    // whole pause let the pause start a batch meanwhile, as it should.
    const int pauseStartsNow = LogReader::wholeLog().count("checkUploadInfo");
    if (pauseStartsNow != pauseStarts && elapsed >= Timing::ms(20000))
        QSKIP(qPrintable(QStringLiteral("this thread was held %1 ms until the acknowledgement").arg(elapsed)));
    QCOMPARE(pauseStartsNow, pauseStarts);
    QCOMPARE(w.requests(uploadAckPath).first().value("FileName").toString(), name);
    QTRY_VERIFY(QFileInfo::exists(w.retouched + QStringLiteral("/已上传/FolderA100/") + name));
}

QTEST_MAIN(TestWorkCycle)
#include "tst_WorkCycle.moc"
