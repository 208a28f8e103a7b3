#include "DownloadQueueWidget.h"
#include "DownloadQueueWidgetProbe.h"
#include "WorkWindow.h"

#include <QDate>
#include <QLabel>
#include <QTime>
#include <QTreeWidget>

namespace {

const QString searchPath = QStringLiteral("/kvs/GtPho/SearchPhoto");
const QString searchFailed = QStringLiteral("相册 %1 的照片列表获取失败，保留上次待下载数量");
constexpr int pendingColumn = 4;
constexpr int downloadedColumn = 5;

QJsonObject withoutNoise(QJsonObject body)
{
    body.remove(QStringLiteral("ct"));
    body.remove(QStringLiteral("cv"));
    return body;
}

} // namespace

// Scan rounds of the main window: what each album's photo search sends, how the answers become the batch and the
// counters, and how the download worker's reports end a round. The test plays the download worker.
class TestScanRound : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void searchSendsTheStoredConditions_data();
    void searchSendsTheStoredConditions();
    void failedSearchKeepsTheAlbumIndex_data();
    void failedSearchKeepsTheAlbumIndex();
    void emptyPageSetsPendingToZero();
    void missingPendingCellOnlyLogs();
    void folderNameThatIsNoSingleNameCreatesNothing_data();
    void folderNameThatIsNoSingleNameCreatesNothing();
    void stopWhileSearchWaits();
    void batchEndDecidesTheNextRound_data();
    void batchEndDecidesTheNextRound();
    void rejectedStartWaitsForThePoll();
    void staleReportsAreIgnored_data();
    void staleReportsAreIgnored();
    void downloadedCounter_data();
    void downloadedCounter();
    void tipSoundOncePerPoll();
    void tipSoundSwitchedOff();

private:
    bool start();
    DownloadQueueWidgetProbe panel() { return DownloadQueueWidgetProbe(*w.probe().transferPanel()); }
    QTreeWidget *queue() { return panel().queue(); }
    QString panelStatus() { return panel().downloadStatus(); }

    WorkWindow w;
};

void TestScanRound::initTestCase()
{
    QVERIFY(w.setUp());
}

void TestScanRound::init()
{
    QVERIFY(w.open(true));
}

void TestScanRound::cleanup()
{
    w.close();
}

// Starts the work with the run button; the first round has scanned every album when this returns.
bool TestScanRound::start()
{
    const int rounds = w.downloadStarts.size();
    return w.clickRun() && w.probe().running() && w.downloadStarts.size() == rounds + 1;
}

void TestScanRound::searchSendsTheStoredConditions_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QJsonObject>("sent");
    QTest::addColumn<QJsonObject>("logged");

    const QJsonObject base { { "tt", WorkWindow::token() }, { "AlbumID", "100" }, { "PhotographerIds", "" },
        { "IsOnlySign", false }, { "IsHasRetouch", false }, { "IsHasDisplay", false }, { "PhotoStyle", "" } };
    const QJsonObject baseEvent { { "albumId", "100" }, { "albumCode", "A100" }, { "photographerFilterCount", 0 },
        { "byPhotographer", false }, { "onlySign", false }, { "includeRetouched", false },
        { "includePublished", false }, { "photoStyle", "" } };

    QTest::newRow("nothing stored") << QVariantMap() << base << baseEvent;

    QJsonObject all = base;
    all["PhotographerIds"] = "p1,p2";
    all["CreateTime"] = "2024-05-06 07:08:09";
    all["ShootTime"] = "2024-05-07 23:59:00";
    all["IsOnlySign"] = true;
    all["IsHasRetouch"] = true;
    all["IsHasDisplay"] = true;
    // Through the code stored for the album id, not the album record's own code.
    all["PhotoStyle"] = "2";
    QJsonObject allEvent = baseEvent;
    allEvent["photographerFilterCount"] = 2;
    allEvent["byPhotographer"] = true;
    allEvent["createTime"] = "2024-05-06 07:08:09";
    allEvent["shootTime"] = "2024-05-07 23:59:00";
    allEvent["onlySign"] = true;
    allEvent["includeRetouched"] = true;
    allEvent["includePublished"] = true;
    allEvent["photoStyle"] = "2";
    QTest::newRow("everything on") << QVariantMap { { "/album/100/photographers", QStringList { "p1", "p2" } },
        { "/album/A100/saveseat", 2 }, { "/album/100/updateEnabled", 2 },
        { "/album/100/updateDate", QDate(2024, 5, 6) }, { "/album/100/updateTime", QTime(7, 8, 9) },
        { "/album/100/photographEnabled", 2 }, { "/album/100/photographDate", QDate(2024, 5, 7) },
        { "/album/100/photographTime", QTime(23, 59) }, { "/album/100/onlyFlag", 2 }, { "/album/100/retouched", 2 },
        { "/album/100/public", 2 }, { "/album/100/code", "S100" }, { "/album/S100/photostyle", "2" },
        { "/album/A100/photostyle", "1" } }
                                   << all << allEvent;

    QJsonObject noDate = base;
    noDate["CreateTime"] = "";
    QJsonObject noDateEvent = baseEvent;
    noDateEvent["createTime"] = "";
    QTest::newRow("switch on, date never stored")
        << QVariantMap { { "/album/100/updateEnabled", 2 }, { "/album/100/updateTime", QTime(7, 8, 9) } } << noDate
        << noDateEvent;

    // Only the state "checked" (2) switches a condition on; the dates of a switched-off condition stay home.
    QTest::newRow("switches off or partly on") << QVariantMap { { "/album/100/updateEnabled", 0 },
        { "/album/100/updateDate", QDate(2024, 5, 6) }, { "/album/100/updateTime", QTime(7, 8, 9) },
        { "/album/100/photographEnabled", 1 }, { "/album/100/onlyFlag", 1 }, { "/album/100/retouched", "x" },
        { "/album/A100/saveseat", 1 } } << base << baseEvent;

    QJsonObject style = base;
    style["PhotoStyle"] = "0";
    QJsonObject styleEvent = baseEvent;
    styleEvent["photoStyle"] = "0";
    QTest::newRow("style stored as written")
        << QVariantMap { { "/album/A100/photostyle", "0" } } << style << styleEvent;
}

void TestScanRound::searchSendsTheStoredConditions()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QJsonObject, sent);
    QFETCH(QJsonObject, logged);

    w.addAlbums({ WorkWindow::album("100", "A100") });
    for (auto it = stored.constBegin(); it != stored.constEnd(); ++it)
        mSettings->setValue(it.key(), it.value());
    QVERIFY(start());

    const QList<QJsonObject> searches = w.requests(searchPath);
    QCOMPARE(searches.size(), 1);
    QCOMPARE(searches.first().value("ct").toString(), QStringLiteral("8"));
    QCOMPARE(searches.first().value("cv").toString(), appVersionId);
    QCOMPARE(withoutNoise(searches.first()), sent);

    const QList<QJsonObject> results = w.events(QStringLiteral("download.scan.result"));
    QCOMPARE(results.size(), 1);
    QJsonObject result = results.first();
    for (auto it = logged.constBegin(); it != logged.constEnd(); ++it)
        QCOMPARE(result.value(it.key()), it.value());
    QCOMPARE(result.contains("createTime"), logged.contains("createTime"));
    QCOMPARE(result.contains("shootTime"), logged.contains("shootTime"));
    QCOMPARE(result.value("pendingBefore").toInt(-1), 0);
    QCOMPARE(result.value("status").toString(), QStringLiteral("ok"));
    QCOMPARE(result.value("round").toInt(), w.downloadStarts.first().round);
    QCOMPARE(result.value("runId").toString(), w.downloadStarts.first().runId);
    QVERIFY(!result.value("httpId").toString().isEmpty());
    // The album's folder is there before its photos are.
    QVERIFY(QFileInfo(w.root + QStringLiteral("/FolderA100")).isDir());
}

void TestScanRound::failedSearchKeepsTheAlbumIndex_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("errors");

    QTest::newRow("refused") << QJsonObject { { "code", 7 }, { "msg", "<b>相册已关闭</b>" }, { "data", QJsonValue() } }
                             << "business_rejected" << QStringList { "<b>相册已关闭</b>" };
    QTest::newRow("refused silently") << QJsonObject { { "code", 1000 }, { "msg", "稍后再试" } } << "business_rejected"
                                      << QStringList();
    QTest::newRow("data not a list") << QJsonObject { { "data", "oops" } } << "invalid_data"
                                     << QStringList { searchFailed.arg("A101") };
    QTest::newRow("data missing") << QJsonObject { { "body", QJsonObject { { "Code", 0 }, { "Msg", "" } } } }
                                  << "invalid_data" << QStringList { searchFailed.arg("A101") };
    QTest::newRow("no usable answer") << QJsonObject { { "status", 502 }, { "body", "" },
        { "contentType", "text/plain" } }
                                      << "unconfirmed" << QStringList { searchFailed.arg("A101") };
}

void TestScanRound::failedSearchKeepsTheAlbumIndex()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QString, status);
    QFETCH(QStringList, errors);

    w.addAlbums({ WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101"),
        WorkWindow::album("102", "A102", QStringLiteral("第三个相册")) });
    w.setCell(1, pendingColumn, QStringLiteral("7"));
    const QJsonArray first = WorkWindow::page("A100", 2);
    const QJsonArray third = WorkWindow::page("A102", 1);
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(first), reply, WorkWindow::dataReply(third) }));
    QVERIFY(start());

    const WorkWindow::DownloadStart batch = w.downloadStarts.first();
    QCOMPARE(batch.albums.size(), 2);
    QCOMPARE(batch.albums.at(0).toJsonArray(), first);
    QCOMPARE(batch.albums.at(1).toJsonArray(), third);
    QCOMPARE(w.cell(0, pendingColumn), QStringLiteral("2"));
    QCOMPARE(w.cell(1, pendingColumn), QStringLiteral("7"));
    QCOMPARE(w.cell(2, pendingColumn), QStringLiteral("1"));
    QCOMPARE(w.errors(), errors);

    // The worker's album index 1 is the third album, in the panel too.
    emit w.probe().downloadWorker()->downloadPhotoStarted(1, 0);
    QTreeWidgetItem *row = panel().row(1, 0);
    QVERIFY(row);
    QCOMPARE(queue()->indexOfTopLevelItem(row), 2);
    QCOMPARE(row->text(1), QStringLiteral("第三个相册"));
    QCOMPARE(row->text(2), QStringLiteral("准备下载"));

    const QList<QJsonObject> results = w.events(QStringLiteral("download.scan.result"));
    QCOMPARE(results.size(), 3);
    const QJsonObject failed = results.at(1);
    QCOMPARE(failed.value("status").toString(), status);
    QCOMPARE(failed.value("pendingUpdated").toBool(true), false);
    QCOMPARE(failed.value("pendingBefore").toInt(), 7);
    QCOMPARE(failed.contains("code"), status == QStringLiteral("business_rejected"));
    QVERIFY(!failed.contains("returned"));
    QCOMPARE(results.at(2).value("returned").toInt(), 1);
    QCOMPARE(results.at(2).value("pendingUpdated").toBool(), true);

    const QList<QJsonObject> summaries = w.events(QStringLiteral("download.scan.summary"));
    QCOMPARE(summaries.size(), 1);
    QCOMPARE(summaries.first().value("successfulQueries").toInt(), 2);
    QCOMPARE(summaries.first().value("failedQueries").toInt(), 1);
    QCOMPARE(summaries.first().value("listedPhotos").toInt(), 3);
}

void TestScanRound::emptyPageSetsPendingToZero()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    w.setCell(0, pendingColumn, QStringLiteral("5"));
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(QJsonArray()) }));
    QVERIFY(start());

    QCOMPARE(w.cell(0, pendingColumn), QStringLiteral("0"));
    // The batch is sent all the same, empty, and the panel has nothing queued.
    QVERIFY(w.downloadStarts.first().albums.isEmpty());
    QCOMPARE(queue()->topLevelItemCount(), 0);
    QVERIFY(w.sounds.isEmpty());
    const QJsonObject summary = w.events(QStringLiteral("download.scan.summary")).value(0);
    QCOMPARE(summary.value("successfulQueries").toInt(), 1);
    QCOMPARE(summary.value("listedPhotos").toInt(), 0);

    // What the batch is given besides the pages.
    const WorkWindow::DownloadStart batch = w.downloadStarts.first();
    QCOMPARE(batch.path, w.root);
    QCOMPARE(batch.token, WorkWindow::token());
    QCOMPARE(batch.account, WorkWindow::userId());
    QCOMPARE(batch.concurrency, 2);
    QVERIFY(!w.probe().downloadWorker()->getStopState());
    const QJsonObject roundStart = w.events(QStringLiteral("download.round.start")).value(0);
    QCOMPARE(roundStart.value("rootId").toString(), Diagnostics::privateId(w.root));
    QCOMPARE(roundStart.value("accountId").toString(), Diagnostics::privateId(WorkWindow::userId()));
}

void TestScanRound::missingPendingCellOnlyLogs()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    delete w.albumTable()->takeItem(0, pendingColumn);
    const QJsonArray photos = WorkWindow::page("A100", 3);
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(photos) }));
    QVERIFY(start());

    QVERIFY(w.loggedSinceOpen(QStringLiteral("Cannot update pending download count, row: 0")));
    QCOMPARE(w.downloadStarts.first().albums.size(), 1);
    const QJsonObject result = w.events(QStringLiteral("download.scan.result")).value(0);
    QCOMPARE(result.value("pendingUpdated").toBool(true), false);
    QVERIFY(!result.contains("pendingBefore"));
}

void TestScanRound::folderNameThatIsNoSingleNameCreatesNothing_data()
{
    QTest::addColumn<QString>("folderName");
    QTest::newRow("leads out") << "../outside";
    QTest::newRow("two levels") << "inner/deeper";
    QTest::newRow("parent") << "..";
}

void TestScanRound::folderNameThatIsNoSingleNameCreatesNothing()
{
    QFETCH(QString, folderName);

    QJsonObject album = WorkWindow::album("100", "A100");
    album["FolderName"] = folderName;
    w.addAlbums({ album });
    const QStringList rootBefore = QDir(w.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QString parent = QFileInfo(w.root).path();
    const QStringList parentBefore = QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(WorkWindow::page("A100", 1)) }));
    QVERIFY(start());

    QCOMPARE(QDir(w.root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), rootBefore);
    QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), parentBefore);
    // The album is searched and queued all the same; its photos are refused where they would be saved.
    QCOMPARE(w.requests(searchPath).size(), 1);
    QCOMPARE(w.downloadStarts.first().albums.size(), 1);
}

void TestScanRound::stopWhileSearchWaits()
{
    w.addAlbums(
        { WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101"), WorkWindow::album("102", "A102") });
    QVERIFY(w.script(searchPath,
        { WorkWindow::dataReply(WorkWindow::page("A100", 2)),
            QJsonObject { { "delayMs", 1500 }, { "data", WorkWindow::page("A101", 2) } } }));
    // The stop comes from the retoucher while the second search waits; the upload batch has ended by then.
    bool stopped = false;
    QTimer::singleShot(900, w.window.get(), [this, &stopped]() { stopped = w.clickRun(); });
    QVERIFY(w.clickRun());

    QVERIFY(stopped);
    QVERIFY(!w.probe().running());
    QVERIFY(w.downloadStarts.isEmpty());
    QCOMPARE(w.requests(searchPath).size(), 2);
    QVERIFY(w.boxes.isEmpty());
    QCOMPARE(w.roundEnds(), QStringList { QStringLiteral("stopped_during_scan") });
    const QJsonObject end = w.events(QStringLiteral("download.round.end")).first();
    QCOMPARE(end.value("uiCountDelta").toInt(-1), 0);
    QVERIFY(w.events(QStringLiteral("download.scan.summary")).isEmpty());
    const QList<QJsonObject> results = w.events(QStringLiteral("download.scan.result"));
    QCOMPARE(results.size(), 2);
    QCOMPARE(results.at(1).value("status").toString(), QStringLiteral("interrupted"));
    QVERIFY(!results.at(1).contains("pendingUpdated"));
    QCOMPARE(panelStatus(), QStringLiteral("暂无下载任务"));
    QCOMPARE(queue()->topLevelItemCount(), 0);

    // The round is over, so the work can start again at once.
    QVERIFY(start());
    QCOMPARE(w.requests(searchPath).size(), 5);
}

void TestScanRound::batchEndDecidesTheNextRound_data()
{
    QTest::addColumn<bool>("allFinished");
    QTest::newRow("more may be pending") << false;
    QTest::newRow("all finished") << true;
}

void TestScanRound::batchEndDecidesTheNextRound()
{
    QFETCH(bool, allFinished);

    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(WorkWindow::page("A100", 50)) }));
    QVERIFY(start());
    const int firstRound = w.downloadStarts.first().round;

    QElapsedTimer clock;
    clock.start();
    w.endDownloadBatch(allFinished);
    if (!allFinished) {
        // The next round ran inside the report, at once.
        QCOMPARE(w.roundEnds(), QStringList { QStringLiteral("rescan") });
        QCOMPARE(w.downloadStarts.size(), 2);
        QVERIFY(!w.probe().pollTimer()->isActive());
    } else {
        QCOMPARE(w.roundEnds(), QStringList { QStringLiteral("poll_scheduled") });
        QCOMPARE(w.downloadStarts.size(), 1);
        QVERIFY(w.probe().pollTimer()->isActive());
        QCOMPARE(w.probe().pollTimer()->interval(), Timing::ms(30000));
        QCOMPARE(panelStatus(), QStringLiteral("等待下一轮扫描"));
        QTRY_COMPARE_WITH_TIMEOUT(w.downloadStarts.size(), 2, 3000);
        QVERIFY(clock.elapsed() >= Timing::ms(30000));
        // The poll's own timer stops while its round runs.
        QVERIFY(!w.probe().pollTimer()->isActive());
    }
    QCOMPARE(w.downloadStarts.at(1).round, firstRound + 1);
    QCOMPARE(w.downloadStarts.at(1).runId, w.downloadStarts.at(0).runId);
    QCOMPARE(w.requests(searchPath).size(), 2);
}

void TestScanRound::rejectedStartWaitsForThePoll()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(start());
    mbPlayTipAudio = false;
    w.rejectDownloadStart();

    QCOMPARE(w.roundEnds(), QStringList { QStringLiteral("start_rejected") });
    QVERIFY(w.probe().pollTimer()->isActive());
    QCOMPARE(w.probe().pollTimer()->interval(), Timing::ms(30000));
    QVERIFY(mbPlayTipAudio);
    QTRY_COMPARE_WITH_TIMEOUT(w.downloadStarts.size(), 2, 3000);
}

void TestScanRound::staleReportsAreIgnored_data()
{
    QTest::addColumn<QString>("report");
    QTest::addColumn<int>("roundOffset");
    QTest::addColumn<QString>("otherRunId");

    for (const QString &report : { QStringLiteral("finished"), QStringLiteral("rejected") }) {
        QTest::addRow("%s, earlier round", qPrintable(report)) << report << -1 << QString();
        QTest::addRow("%s, later round", qPrintable(report)) << report << 1 << QString();
        QTest::addRow("%s, other run", qPrintable(report))
            << report << 0 << QStringLiteral("00000000-0000-0000-0000-000000000000");
    }
}

void TestScanRound::staleReportsAreIgnored()
{
    QFETCH(QString, report);
    QFETCH(int, roundOffset);
    QFETCH(QString, otherRunId);

    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(start());
    const WorkWindow::DownloadStart batch = w.downloadStarts.first();
    const QString runId = otherRunId.isEmpty() ? batch.runId : otherRunId;
    MThread *worker = w.probe().downloadWorker();
    if (report == QStringLiteral("finished"))
        emit worker->downloadFinished(true, runId, batch.round + roundOffset);
    else
        emit worker->downloadStartRejected(runId, batch.round + roundOffset);

    QVERIFY(w.roundEnds().isEmpty());
    QVERIFY(!w.probe().pollTimer()->isActive());
    QCOMPARE(w.downloadStarts.size(), 1);

    // The round's own report ends it; a second copy of it finds no round.
    w.endDownloadBatch(true);
    w.endDownloadBatch(false);
    QCOMPARE(w.roundEnds(), QStringList { QStringLiteral("poll_scheduled") });
    QCOMPARE(w.downloadStarts.size(), 1);
}

void TestScanRound::downloadedCounter_data()
{
    QTest::addColumn<QString>("albumCode");
    QTest::addColumn<int>("roundOffset");
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("pendingBefore");
    QTest::addColumn<QString>("downloadedBefore");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("pendingAfter");
    QTest::addColumn<QString>("downloadedAfter");
    QTest::addColumn<bool>("counted");

    const QString me = WorkWindow::userId();
    QTest::newRow("counts") << "A101" << 0 << me << "3"
                            << "4" << 1 << "2"
                            << "5" << true;
    QTest::newRow("pending stays at zero") << "A101" << 0 << me << "0"
                                           << "0" << 1 << "0"
                                           << "1" << true;
    QTest::newRow("last pending") << "A101" << 0 << me << "1"
                                  << "0" << 1 << "0"
                                  << "1" << true;
    QTest::newRow("text that is no number") << "A101" << 0 << me << "x"
                                            << "y" << 1 << "0"
                                            << "1" << true;
    QTest::newRow("found by album id") << "101" << 0 << me << "3"
                                       << "0" << 1 << "2"
                                       << "1" << true;
    QTest::newRow("other account") << "A101" << 0 << "10002"
                                   << "3"
                                   << "0" << 1 << "3"
                                   << "0" << false;
    QTest::newRow("earlier round") << "A101" << -1 << me << "3"
                                   << "0" << 1 << "3"
                                   << "0" << false;
    QTest::newRow("album not listed") << "A999" << 0 << me << "3"
                                      << "0" << 1 << "3"
                                      << "0" << false;
}

void TestScanRound::downloadedCounter()
{
    QFETCH(QString, albumCode);
    QFETCH(int, roundOffset);
    QFETCH(QString, account);
    QFETCH(QString, pendingBefore);
    QFETCH(QString, downloadedBefore);
    QFETCH(int, row);
    QFETCH(QString, pendingAfter);
    QFETCH(QString, downloadedAfter);
    QFETCH(bool, counted);

    w.addAlbums({ WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101") });
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(QJsonArray()), WorkWindow::dataReply(QJsonArray()) }));
    QVERIFY(start());
    // A report that arrives after its round ended still counts, as long as no new round has begun.
    w.endDownloadBatch(true);
    w.setCell(row, pendingColumn, pendingBefore);
    w.setCell(row, downloadedColumn, downloadedBefore);
    const WorkWindow::DownloadStart batch = w.downloadStarts.first();

    emit w.probe().downloadWorker()->updateFinishQty(
        albumCode, QStringLiteral("photo-7"), batch.round + roundOffset, account);

    QCOMPARE(w.cell(row, pendingColumn), pendingAfter);
    QCOMPARE(w.cell(row, downloadedColumn), downloadedAfter);
    QCOMPARE(w.cell(0, downloadedColumn), QStringLiteral("0"));
    const QList<QJsonObject> updates = w.events(QStringLiteral("download.ui_count"));
    QCOMPARE(updates.size(), counted ? 1 : 0);
    if (counted) {
        const QJsonObject event = updates.first();
        QCOMPARE(event.value("runId").toString(), batch.runId);
        QCOMPARE(event.value("round").toInt(), batch.round);
        QCOMPARE(event.value("albumCode").toString(), albumCode);
        QCOMPARE(event.value("photoId").toString(), QStringLiteral("photo-7"));
        QCOMPARE(event.value("after").toInt(), event.value("before").toInt() + 1);
    }
    QCOMPARE(w.loggedSinceOpen(QStringLiteral("Cannot update finished download count, album not found: A999")),
        albumCode == QStringLiteral("A999"));
}

void TestScanRound::tipSoundOncePerPoll()
{
    w.addAlbums({ WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101") });
    const QJsonObject photos = WorkWindow::dataReply(WorkWindow::page("A100", 1));
    const QJsonObject none = WorkWindow::dataReply(QJsonArray());
    // Round 1: both albums bring photos; round 2 (rescan): photos again; round 3 (after the poll): photos again.
    QVERIFY(w.script(searchPath, { photos, photos, none, photos, photos, none }));
    QVERIFY(start());
    QCOMPARE(w.sounds.size(), 1);
    QCOMPARE(w.sounds.first().toLocalFile(), w.home.path() + QStringLiteral("/cache/Glimtide/sound02.wav"));

    w.endDownloadBatch(false);
    QCOMPARE(w.downloadStarts.size(), 2);
    QCOMPARE(w.sounds.size(), 1);

    w.endDownloadBatch(true);
    QTRY_COMPARE_WITH_TIMEOUT(w.downloadStarts.size(), 3, 3000);
    QCOMPARE(w.sounds.size(), 2);
}

void TestScanRound::tipSoundSwitchedOff()
{
    w.child<QPushButton>("checkBox_tipAudio")->setChecked(false);
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(WorkWindow::page("A100", 1)) }));
    QVERIFY(start());
    QVERIFY(w.sounds.isEmpty());
    // Still armed: switching the sound on again lets the next photos be heard.
    QVERIFY(mbPlayTipAudio);
}

QTEST_MAIN(TestScanRound)
#include "tst_ScanRound.moc"
