#include "AddRetouchAlbumDialog.h"
#include "DownloadQueueWidget.h"
#include "DownloadQueueWidgetProbe.h"
#include "LogReader.h"
#include "SettleJudgment.h"
#include "UploadFolderWatcher.h"
#include "WorkWindow.h"

#include <QLabel>
#include <QMovie>
#include <QRegularExpression>
#include <QScopeGuard>

namespace {

const QString checkRunPath = QStringLiteral("/kvs/GtSys/CheckRun");
const QString searchPath = QStringLiteral("/kvs/GtPho/SearchPhoto");
const QString codeListKey = QStringLiteral("/album/codelist");
const QString busyText = QStringLiteral("Glimtide正在处理中，处理完成后自动停止！");
constexpr int uploadedColumn = 6;

} // namespace

// The run button and the upload cycle: the start check, what a start writes and starts, the two kinds of stop,
// and the pause between upload batches. The test plays both workers.
class TestRunControl : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void missingPrerequisiteRefusesTheStart_data();
    void missingPrerequisiteRefusesTheStart();
    void startCheckRefused_data();
    void startCheckRefused();
    void startSequence();
    void everyStartRewritesTheCodeList();
    void secondClickWhileTheCheckWaitsIsIgnored();
    void clicksWithin500msReachNothing();
    void logoutWhileTheCheckWaitsStartsNothing();
    void stopBetweenBatches();
    void stopWhileAWorkerIsBusy();
    void uploadCycleRestartsAfterThePause();
    void uploadEndAfterStopStartsNoTimer();
    void savedFileStartsTheNextBatchSoon();
    void uploadedCounterCountsEveryRowOfTheCode();

private:
    bool startWork();
    DownloadQueueWidgetProbe panel() { return DownloadQueueWidgetProbe(*w.probe().transferPanel()); }

    WorkWindow w;
};

void TestRunControl::initTestCase()
{
    QVERIFY(w.setUp());
}

void TestRunControl::init()
{
    QVERIFY(w.open(true));
}

void TestRunControl::cleanup()
{
    w.close();
}

bool TestRunControl::startWork()
{
    const int rounds = w.downloadStarts.size();
    return w.clickRun() && w.probe().running() && w.downloadStarts.size() == rounds + 1;
}

void TestRunControl::missingPrerequisiteRefusesTheStart_data()
{
    QTest::addColumn<QString>("missingKey");
    QTest::addColumn<bool>("withAlbum");
    QTest::addColumn<QString>("message");

    QTest::newRow("no download folder") << "/user/downloadSavaPath/" << true << "请先设置照片下载后保存的文件夹！";
    QTest::newRow("no retouched-photo folder")
        << "/user/retouchSavaPath/" << true << "请先设置修图后照片所在的文件夹！";
    QTest::newRow("no album") << QString() << false << "请先添加需要修图的相册！";
}

void TestRunControl::missingPrerequisiteRefusesTheStart()
{
    QFETCH(QString, missingKey);
    QFETCH(bool, withAlbum);
    QFETCH(QString, message);

    // The labels show the folders as the login found them.
    if (!missingKey.isEmpty()) {
        mSettings->remove(missingKey + WorkWindow::userId());
        w.window->init(WorkWindow::userId(), QStringLiteral("测试修图师"), QString(), true, QString());
    }
    if (withAlbum)
        w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(w.clickRun());

    QCOMPARE(w.boxes.size(), 1);
    QCOMPARE(w.boxes.first().title, QStringLiteral("提示"));
    QCOMPARE(w.boxes.first().text, message);
    QVERIFY(w.requests(checkRunPath).isEmpty());
    QVERIFY(!w.probe().running());
    QVERIFY(w.uploadStarts.isEmpty() && w.downloadStarts.isEmpty());
    // Without an album the picker opens as the album button opens it.
    QCOMPARE(w.probe().picker()->isVisible(), !withAlbum);
    QCOMPARE(w.requests(QStringLiteral("/kvs/GtAbm/SearchAlbum")).size(), withAlbum ? 0 : 1);
}

void TestRunControl::startCheckRefused_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("no usable answer") << QJsonObject { { "status", 502 }, { "body", "" },
        { "contentType", "text/plain" } }
                                      << QStringList { "无法确认启动条件，请检查网络后重试。" };
    QTest::newRow("refused") << QJsonObject { { "code", 5 }, { "msg", "<b>已在其他电脑上运行</b>" } }
                             << QStringList { "<b>已在其他电脑上运行</b>" };
    QTest::newRow("refused silently") << QJsonObject { { "code", 1000 }, { "msg", "不显示" } } << QStringList();
}

void TestRunControl::startCheckRefused()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QStringList, messages);

    w.addAlbums({ WorkWindow::album("100", "A100") });
    mSettings->setValue(codeListKey, QStringList { QStringLiteral("OLD") });
    QVERIFY(w.script(checkRunPath, { reply }));
    QVERIFY(w.clickRun());

    QStringList shown;
    for (const WorkWindow::Box &box : w.boxes)
        shown << box.text;
    QCOMPARE(shown, messages);
    QCOMPARE(w.requests(checkRunPath).size(), 1);
    QVERIFY(!w.probe().running());
    QCOMPARE(mSettings->value(codeListKey).toStringList(), QStringList { QStringLiteral("OLD") });
    QVERIFY(w.uploadStarts.isEmpty() && w.downloadStarts.isEmpty());
    QVERIFY(w.requests(searchPath).isEmpty());
    QCOMPARE(w.runButton()->text(), QStringLiteral("启动"));
    QCOMPARE(w.probe().stateMovie()->fileName(), QStringLiteral(":/Images/stop.png"));
}

void TestRunControl::startSequence()
{
    // Folder names that would be markup in a label: the service must get the folders as they are.
    const QString root = w.home.path() + QStringLiteral("/下载 <b>&\"x\"");
    const QString retouched = w.home.path() + QStringLiteral("/修图 <i>&amp;");
    mSettings->setValue(QStringLiteral("/user/downloadSavaPath/") + WorkWindow::userId(), root);
    mSettings->setValue(QStringLiteral("/user/retouchSavaPath/") + WorkWindow::userId(), retouched);
    QVERIFY(QDir().mkpath(retouched));
    w.window->init(WorkWindow::userId(), QStringLiteral("测试修图师"), QString(), true, QStringLiteral("138"));
    w.addAlbums(
        { WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101"), WorkWindow::album("100", "A100") });

    // Each start signal must find the code list already written.
    w.endUploadsAtOnce = false;
    QStringList order;
    connect(w.window.get(), &MainWidget::sig_startedUpload, this,
        [&order]() { order << QStringLiteral("upload ") + mSettings->value(codeListKey).toStringList().join(','); });
    connect(
        w.window.get(), &MainWidget::sig_startedDownload, this, [&order]() { order << QStringLiteral("download"); });
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QVERIFY(startWork());

    const QList<QJsonObject> checks = w.requests(checkRunPath);
    QCOMPARE(checks.size(), 1);
    const QJsonObject check = checks.first();
    QCOMPARE(check.value("ct").toString(), QStringLiteral("8"));
    QCOMPARE(check.value("cv").toString(), appVersionId);
    QCOMPARE(check.value("tt").toString(), WorkWindow::token());
    QCOMPARE(check.value("UploadPath").toString(), retouched);
    QCOMPARE(check.value("DownloadPath").toString(), root);
    const QDateTime localTime
        = QDateTime::fromString(check.value("LocalTime").toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    QVERIFY2(localTime >= before && localTime <= QDateTime::currentDateTime(),
        qPrintable(check.value("LocalTime").toString()));

    QCOMPARE(order, (QStringList { QStringLiteral("upload A100,A101,A100"), QStringLiteral("download") }));
    QCOMPARE(w.requests(searchPath).size(), 3);
    QCOMPARE(w.uploadStarts.size(), 1);
    QCOMPARE(w.uploadStarts.first().path, retouched);
    QCOMPARE(w.uploadStarts.first().account, WorkWindow::userId());
    QCOMPARE(w.uploadStarts.first().token, WorkWindow::token());
    // The window touches neither folder: a drive or share that hangs must not hang it. The archive folder is the
    // upload batch's to make, and the folders themselves are the user's.
    QVERIFY(!QFileInfo::exists(retouched + QStringLiteral("/已上传")));
    QVERIFY(!QFileInfo::exists(root));
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                .match(w.downloadStarts.first().runId)
                .hasMatch());

    QCOMPARE(w.runButton()->text(), QStringLiteral("停止"));
    QMovie *movie = w.probe().stateMovie();
    QCOMPARE(movie->fileName(), QStringLiteral(":/Images/start.gif"));
    QCOMPARE(movie->scaledSize(), QSize(79, 50));
    QCOMPARE(movie->cacheMode(), QMovie::CacheAll);
    QCOMPARE(movie->state(), QMovie::Running);
    QCOMPARE(w.child<QLabel>("stateImgLabel")->geometry(), QRect(785, 19, 79, 50));
    QVERIFY(w.boxes.isEmpty());
}

void TestRunControl::everyStartRewritesTheCodeList()
{
    w.addAlbums({ WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101") });
    QVERIFY(startWork());
    const QString firstRun = w.downloadStarts.first().runId;
    // Stopped between two rounds, before the poll starts the next one.
    QVERIFY(w.waitUntilClickable());
    w.endDownloadBatch(true);
    QVERIFY(w.clickRun());
    QVERIFY(!w.probe().running());

    w.answers << QMessageBox::Yes;
    w.window->removeAlbum(QStringLiteral("100"));
    QVERIFY(startWork());
    QCOMPARE(mSettings->value(codeListKey).toStringList(), QStringList { QStringLiteral("A101") });
    QVERIFY(w.downloadStarts.last().runId != firstRun);
    // The round number goes on across starts.
    QCOMPARE(w.downloadStarts.last().round, w.downloadStarts.first().round + 1);
}

void TestRunControl::secondClickWhileTheCheckWaitsIsIgnored()
{
    // An upload batch that ended at once would start the next one after the shortened pause, while the search of
    // the round may still be under way on a busy machine: that start would be counted here as a second one.
    w.endUploadsAtOnce = false;
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(w.script(checkRunPath, { QJsonObject { { "delayMs", 1500 } } }));
    bool clickedAgain = false;
    // The button takes clicks again after 500 ms, long before the service answers.
    QTimer::singleShot(800, w.window.get(), [this, &clickedAgain]() {
        clickedAgain = w.runButton()->isEnabled();
        w.runButton()->click();
    });
    QVERIFY(startWork());

    QVERIFY(clickedAgain);
    QCOMPARE(w.requests(checkRunPath).size(), 1);
    QCOMPARE(w.uploadStarts.size(), 1);
    QCOMPARE(w.downloadStarts.size(), 1);
    QCOMPARE(w.events(QStringLiteral("download.round.start")).size(), 1);
    QVERIFY(w.boxes.isEmpty());
}

void TestRunControl::clicksWithin500msReachNothing()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QElapsedTimer clock;
    clock.start();
    QVERIFY(w.clickRun());
    // The click's own work (the run check with the service) may outlast the guard on a loaded machine; a second click
    // then comes after it, and this test cannot judge.
    if (clock.elapsed() >= 490)
        QSKIP(qPrintable(QStringLiteral("the first click took %1 ms").arg(clock.elapsed())));
    QVERIFY(!w.runButton()->isEnabled());
    w.runButton()->click();
    QVERIFY(w.probe().running());
    QCOMPARE(w.requests(checkRunPath).size(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(w.runButton()->isEnabled(), 2000);
    QVERIFY(clock.elapsed() >= 490);
}

void TestRunControl::logoutWhileTheCheckWaitsStartsNothing()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(w.script(checkRunPath, { QJsonObject { { "delayMs", 1000 } } }));
    mSettings->setValue(codeListKey, QStringList { QStringLiteral("OLD") });
    w.answers << QMessageBox::Yes;
    QTimer::singleShot(300, w.window.get(), [this]() { w.child<QPushButton>("exitButton")->released(); });
    QVERIFY(w.clickRun());

    QVERIFY(!w.window->isVisible());
    QVERIFY(!w.probe().running());
    QVERIFY(w.uploadStarts.isEmpty() && w.downloadStarts.isEmpty());
    QCOMPARE(mSettings->value(codeListKey).toStringList(), QStringList { QStringLiteral("OLD") });
    QCOMPARE(w.runButton()->text(), QStringLiteral("启动"));
}

void TestRunControl::stopBetweenBatches()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(startWork());
    QVERIFY(w.waitUntilClickable());
    w.endDownloadBatch(true);
    QVERIFY(w.probe().uploadTimer()->isActive());
    QVERIFY(w.probe().pollTimer()->isActive());

    const int uploadBatches = w.uploadStarts.size();
    QVERIFY(w.clickRun());
    QVERIFY(w.boxes.isEmpty());
    QVERIFY(!w.probe().running());
    QVERIFY(!w.probe().pollTimer()->isActive());
    QVERIFY(!w.probe().uploadTimer()->isActive());
    QVERIFY(w.probe().downloadWorker()->getStopState());
    QVERIFY(w.probe().uploadWorker()->getStopState());
    QCOMPARE(w.runButton()->text(), QStringLiteral("启动"));
    QMovie *movie = w.probe().stateMovie();
    QCOMPARE(movie->fileName(), QStringLiteral(":/Images/stop.png"));
    QCOMPARE(movie->scaledSize(), QSize(48, 48));
    QCOMPARE(movie->state(), QMovie::Running);
    QCOMPARE(w.child<QLabel>("stateImgLabel")->geometry(), QRect(800, 20, 48, 48));
    QCOMPARE(panel().downloadStatus(), QStringLiteral("暂无下载任务"));

    // Nothing starts on its own any more.
    QTest::qWait(Timing::ms(30000) * 2);
    QCOMPARE(w.downloadStarts.size(), 1);
    QCOMPARE(w.uploadStarts.size(), uploadBatches);
}

void TestRunControl::stopWhileAWorkerIsBusy()
{
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(w.script(searchPath, { WorkWindow::dataReply(WorkWindow::page("A100", 3)) }));
    QVERIFY(startWork());
    QVERIFY(!w.probe().downloadWorker()->getStopState());

    QVERIFY(w.clickRun());
    QCOMPARE(w.boxes.size(), 1);
    QCOMPARE(w.boxes.first().text, busyText);
    QVERIFY(!w.probe().running());
    QVERIFY(w.probe().downloadWorker()->getStopState());
    QCOMPARE(w.runButton()->text(), QStringLiteral("启动"));
    // The round still waits for its batch, and so does its queue in the panel.
    QCOMPARE(panel().queue()->topLevelItemCount(), 3);

    // Until the batch has ended, a click does nothing at all.
    QVERIFY(w.clickRun());
    QCOMPARE(w.boxes.size(), 1);
    QCOMPARE(w.requests(checkRunPath).size(), 1);

    w.endDownloadBatch(false);
    QCOMPARE(w.roundEnds(), QStringList { QStringLiteral("stopped") });
    QCOMPARE(w.downloadStarts.size(), 1);
    QVERIFY(!w.probe().pollTimer()->isActive());
    QCOMPARE(panel().downloadStatus(), QStringLiteral("暂无下载任务"));
    QCOMPARE(panel().queue()->topLevelItemCount(), 0);

    QVERIFY(startWork());
    QCOMPARE(w.requests(checkRunPath).size(), 2);
}

void TestRunControl::uploadCycleRestartsAfterThePause()
{
    w.endUploadsAtOnce = false;
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(startWork());
    QCOMPARE(w.uploadStarts.size(), 1);
    QVERIFY(!w.probe().uploadWorker()->getStopState());
    QVERIFY(!w.probe().uploadTimer()->isActive());

    // A batch that runs longer than the pause is not overlapped by the next one.
    QTest::qWait(Timing::ms(20000) * 2);
    QCOMPARE(w.uploadStarts.size(), 1);

    QElapsedTimer sinceEnd;
    sinceEnd.start();
    w.endUploadBatch();
    QVERIFY(w.probe().uploadTimer()->isActive());
    QCOMPARE(w.probe().uploadTimer()->interval(), Timing::ms(20000));
    QTRY_COMPARE_WITH_TIMEOUT(w.uploadStarts.size(), 2, 3000);
    QVERIFY(sinceEnd.elapsed() >= Timing::ms(20000));
    QVERIFY(!w.probe().uploadTimer()->isActive());
    QVERIFY(!w.probe().uploadWorker()->getStopState());
    QCOMPARE(w.uploadStarts.last().path, w.retouched);
}

void TestRunControl::uploadEndAfterStopStartsNoTimer()
{
    w.endUploadsAtOnce = false;
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(startWork());
    QVERIFY(w.waitUntilClickable());
    w.endDownloadBatch(true);
    emit w.probe().uploadWorker()->uploadTransferStarted(QStringLiteral("x_A100_1.jpg"));
    QVERIFY(panel().uploadStatus() != QStringLiteral("暂无上传任务"));

    QVERIFY(w.clickRun());
    QCOMPARE(w.boxes.size(), 1);
    QCOMPARE(w.boxes.first().text, busyText);
    w.endUploadBatch();
    QVERIFY(!w.probe().uploadTimer()->isActive());
    QCOMPARE(panel().uploadStatus(), QStringLiteral("暂无上传任务"));
    QTest::qWait(Timing::ms(20000) * 2);
    QCOMPARE(w.uploadStarts.size(), 1);
}

// The folder watcher starts the next batch once a saved file settled, instead of the pause; never while a batch
// runs, and not after a stop.
void TestRunControl::savedFileStartsTheNextBatchSoon()
{
    // The pause becomes 4 s, the settle interval 400 ms.
    Timing::setDivisorForTesting(5);
    const auto restoreTiming = qScopeGuard([]() { Timing::setDivisorForTesting(100); });
    const int pauseMs = Timing::ms(20000);
    w.endUploadsAtOnce = false;
    w.addAlbums({ WorkWindow::album("100", "A100") });
    QVERIFY(startWork());
    const auto save = [this](const QString &name) {
        QFile file(w.retouched + QLatin1Char('/') + name);
        return file.open(QIODevice::WriteOnly) && file.write("retouched") == 9;
    };
    // The pause's timer logs each batch it starts; a batch started otherwise was the folder watcher's.
    const auto pauseStarts = []() { return LogReader::wholeLog().count("checkUploadInfo"); };
    // Waits for the next batch, which the pause would start at the latest, and tells whether the watcher started it.
    const auto nextBatchWasTheWatchers = [&]() {
        const int starts = w.uploadStarts.size();
        const int byPause = pauseStarts();
        QElapsedTimer waited;
        waited.start();
        while (w.uploadStarts.size() == starts && waited.elapsed() < pauseMs * 3)
            QTest::qWait(10);
        return w.uploadStarts.size() == starts + 1 && pauseStarts() == byPause;
    };
    // The batch's start has the watcher take its first look at the folder, on the watcher's own thread; what that look
    // finds is the batch's own. The save is to come after it, however long a loaded machine keeps that thread waiting.
    QMetaObject::invokeMethod(
        w.probe().uploadWatcher(), []() {}, Qt::BlockingQueuedConnection);

    // Saved while the first batch runs: no second batch beside it.
    QVERIFY(save(QStringLiteral("a_A100_1.jpg")));
    QTest::qWait(SettleJudgment::intervalMs() * 3);
    QCOMPARE(w.uploadStarts.size(), 1);
    w.endUploadBatch();
    QVERIFY(w.probe().uploadTimer()->isActive());
    QVERIFY(nextBatchWasTheWatchers());

    // Left in the folder by that batch (which, on a share, may have had only its first look at it): one batch more, a
    // settle interval after it, and no other.
    // Each clock starts before the act it times: the watcher cannot see an act before it began.
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    w.endUploadBatch();
    QVERIFY(nextBatchWasTheWatchers());
    QVERIFY(sinceEnd.elapsed() >= SettleJudgment::intervalMs());

    // Saved during the pause: the next batch a settle interval later, well before the pause ends.
    sinceEnd.restart();
    w.endUploadBatch();
    QTest::qWait(SettleJudgment::intervalMs() * 2);
    // A machine that held this thread for the whole pause let the pause start a batch meanwhile, as it should.
    if (sinceEnd.elapsed() >= pauseMs)
        QSKIP(qPrintable(QStringLiteral("this thread was held %1 ms in the pause").arg(sinceEnd.elapsed())));
    QCOMPARE(w.uploadStarts.size(), 3);
    QElapsedTimer sinceSave;
    sinceSave.start();
    QVERIFY(save(QStringLiteral("b_A100_2.jpg")));
    QVERIFY(nextBatchWasTheWatchers());
    QVERIFY(sinceSave.elapsed() >= SettleJudgment::intervalMs());
    QVERIFY(!w.probe().uploadTimer()->isActive());

    // Stopped: a save starts nothing.
    w.endUploadBatch();
    QVERIFY(w.clickRun());
    QVERIFY(!w.probe().running());
    QVERIFY(save(QStringLiteral("c_A100_3.jpg")));
    QTest::qWait(SettleJudgment::intervalMs() * 3);
    QCOMPARE(w.uploadStarts.size(), 4);
}

void TestRunControl::uploadedCounterCountsEveryRowOfTheCode()
{
    w.addAlbums(
        { WorkWindow::album("100", "A100"), WorkWindow::album("101", "A101"), WorkWindow::album("102", "A100") });
    w.setCell(2, uploadedColumn, QStringLiteral("not a number"));
    MThread *worker = w.probe().uploadWorker();
    emit worker->finishUpload(QStringLiteral("A100"));
    emit worker->finishUpload(QStringLiteral("A100"));
    emit worker->finishUpload(QStringLiteral("A999"));
    emit worker->finishUpload(QString());

    QCOMPARE(w.cell(0, uploadedColumn), QStringLiteral("2"));
    QCOMPARE(w.cell(1, uploadedColumn), QStringLiteral("0"));
    QCOMPARE(w.cell(2, uploadedColumn), QStringLiteral("2"));
    // While stopped, the end of a batch starts no pause.
    QVERIFY(!w.probe().uploadTimer()->isActive());
}

QTEST_MAIN(TestRunControl)
#include "tst_RunControl.moc"
