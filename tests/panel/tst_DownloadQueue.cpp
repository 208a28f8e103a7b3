#include "DownloadQueueWidget.h"
#include "DownloadQueueWidgetProbe.h"
#include "FakeTransferWorker.h"
#include "MessageBoxReader.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest>
#include <memory>

namespace {

QJsonArray photoPage(int count, const QString &prefix)
{
    QJsonArray page;
    for (int i = 0; i < count; ++i)
        page.append(QJsonObject { { QStringLiteral("FileName"), QStringLiteral("%1%2.jpg").arg(prefix).arg(i) } });
    return page;
}

QStringList visibleNames(QTreeWidget *tree)
{
    QStringList names;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (!tree->topLevelItem(i)->isHidden())
            names << tree->topLevelItem(i)->text(0);
    }
    return names;
}

// Rows of the round that are not shown, whether they wait outside the tree or are hidden in it.
int hiddenCount(const DownloadQueueWidgetProbe &probe)
{
    QTreeWidget *tree = probe.queue();
    return probe.hiddenRowCount() + tree->topLevelItemCount() - visibleNames(tree).size();
}

const QDateTime finishedAt(QDate(2025, 3, 4), QTime(13, 5, 9));

} // namespace

class tst_DownloadQueue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hiddenRowsAreRevealedAsVisibleOnesFinish();
    void albumAfterHundredRowsIsHidden();
    void pictureName_data();
    void pictureName();
    void rowGoesThroughItsStates();
    void workerStatusReachesTheStatusLine_data();
    void workerStatusReachesTheStatusLine();
    void titleAndStatusFollowTheActivePhotos();
    void percentOfATransfer_data();
    void percentOfATransfer();
    void reportsThatCannotBePlacedChangeNothing();
    void finishBatchEmptiesTheQueue_data();
    void finishBatchEmptiesTheQueue();
    void staleRowSpeedFallsToZero();
    void wheelOverAListScrollsThePanel();
    void switchingTabsShowsOneListAndScrollsUp();
    void longStatusIsElidedWithTheFullTextAsTooltip();
    void infoButtonExplainsTheLimits();

private:
    std::unique_ptr<DownloadQueueWidget> panel;
    std::unique_ptr<DownloadQueueWidgetProbe> probe;
    std::unique_ptr<WorkerThread> worker;
    qint64 now = 100000;
};

void tst_DownloadQueue::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void tst_DownloadQueue::init()
{
    panel = std::make_unique<DownloadQueueWidget>();
    probe = std::make_unique<DownloadQueueWidgetProbe>(*panel);
    now = 100000;
    probe->setClock([this] { return now; });
    worker = std::make_unique<WorkerThread>(*panel);
}

void tst_DownloadQueue::cleanup()
{
    worker.reset();
    probe.reset();
    panel.reset();
}

void tst_DownloadQueue::hiddenRowsAreRevealedAsVisibleOnesFinish()
{
    panel->beginScan();
    panel->addAlbum(QStringLiteral("A"), photoPage(150, QStringLiteral("a")));
    panel->addAlbum(QStringLiteral("B"), photoPage(100, QStringLiteral("b")));
    QTreeWidget *queue = probe->queue();
    QCOMPARE(probe->queuedRowCount(), 250);
    QCOMPARE(hiddenCount(*probe), 150);
    QStringList visible = visibleNames(queue);
    QCOMPARE(visible.size(), 100);
    QCOMPARE(visible.first(), QStringLiteral("a0.jpg"));
    QCOMPARE(visible.last(), QStringLiteral("a99.jpg"));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("正在读取下载列表"));
    QCOMPARE(probe->row(1, 0)->text(1), QStringLiteral("B"));

    // A visible photo finishes: the oldest hidden row takes its place.
    worker->run([](FakeTransferWorker &w) {
        w.downloadPhotoStarted(0, 0);
        w.downloadTransferStarted(false, QPoint(0, 0));
        w.downloadTransferEnded(true, false, 1000, finishedAt, QPoint(0, 0), true, QString(), false);
    });
    visible = visibleNames(queue);
    QCOMPARE(visible.size(), 100);
    QVERIFY(!visible.contains(QStringLiteral("a0.jpg")));
    QCOMPARE(visible.last(), QStringLiteral("a100.jpg"));
    QCOMPARE(hiddenCount(*probe), 149);

    // A hidden photo finishes first: nothing is revealed, the hidden rows shrink by that one.
    worker->run([](FakeTransferWorker &w) { w.downloadPhotoFinished(QPoint(1, 50), QStringLiteral("已跳过")); });
    QCOMPARE(visibleNames(queue), visible);
    QCOMPARE(hiddenCount(*probe), 148);
    QVERIFY(!probe->row(1, 50));

    // A hidden row may run and finish without ever being shown.
    worker->run([](FakeTransferWorker &w) {
        w.downloadPhotoStarted(1, 60);
        w.downloadTransferStarted(true, QPoint(1, 60));
        w.downloadTransferEnded(true, true, 1000, finishedAt, QPoint(1, 60), true, QString(), false);
        w.downloadPhotoFinished(QPoint(0, 1), QStringLiteral("已处理"));
    });
    visible = visibleNames(queue);
    QCOMPARE(visible.size(), 100);
    QCOMPARE(visible.last(), QStringLiteral("a101.jpg"));
    QCOMPARE(hiddenCount(*probe), 146);

    // Once no hidden row is left the queue shrinks.
    worker->run([](FakeTransferWorker &w) {
        for (int i = 2; i < 150; ++i)
            w.downloadPhotoFinished(QPoint(0, i), QStringLiteral("已处理"));
    });
    QCOMPARE(queue->topLevelItemCount(), 98);
    QCOMPARE(hiddenCount(*probe), 0);
}

void tst_DownloadQueue::albumAfterHundredRowsIsHidden()
{
    panel->beginScan();
    panel->addAlbum(QStringLiteral("A"), photoPage(100, QStringLiteral("a")));
    const int heightAtHundred = probe->queue()->height();
    panel->addAlbum(QStringLiteral("Empty"), QJsonArray());
    panel->addAlbum(QStringLiteral("B"), photoPage(3, QStringLiteral("b")));
    QCOMPARE(probe->queuedRowCount(), 103);
    QCOMPARE(hiddenCount(*probe), 3);
    // The empty page still holds its place, so the third album's reports find their rows.
    QVERIFY(!probe->row(1, 0));
    QCOMPARE(probe->row(2, 2)->text(0), QStringLiteral("b2.jpg"));
    QCOMPARE(probe->queue()->height(), heightAtHundred);
}

void tst_DownloadQueue::pictureName_data()
{
    QTest::addColumn<QJsonObject>("photo");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("toolTip");

    QTest::newRow("folders in the file name")
        << QJsonObject { { "FileName", "2025/cam 1/IMG_1.jpg" }, { "ImageUrl", "https://x/y.jpg" } } << "IMG_1.jpg"
        << "<qt>IMG_1.jpg</qt>";
    QTest::newRow("address when the file name is empty")
        << QJsonObject { { "FileName", "" }, { "ImageUrl", "https://cdn.example/a/b/IMG_2.jpg?x-oss-process=1" } }
        << "IMG_2.jpg"
        << "<qt>IMG_2.jpg</qt>";
    QTest::newRow("neither") << QJsonObject { { "Id", 7 } } << "未命名图片" << QString();
    QTest::newRow("markup stays text") << QJsonObject { { "FileName", "a&b<i>x.jpg" } } << "a&b<i>x.jpg"
                                       << "<qt>a&amp;b&lt;i&gt;x.jpg</qt>";
}

void tst_DownloadQueue::pictureName()
{
    QFETCH(QJsonObject, photo);
    QFETCH(QString, shown);
    QFETCH(QString, toolTip);
    panel->addAlbum(QStringLiteral("<b>Album</b>"), QJsonArray { photo });
    QTreeWidgetItem *row = probe->row(0, 0);
    QCOMPARE(row->text(0), shown);
    QCOMPARE(row->toolTip(0), toolTip);
    QCOMPARE(row->text(1), QStringLiteral("<b>Album</b>"));
    QCOMPARE(row->toolTip(1), QStringLiteral("<qt>&lt;b&gt;Album&lt;/b&gt;</qt>"));
    QCOMPARE(row->text(2), QStringLiteral("排队中"));
    QCOMPARE(row->text(3), QString());
}

void tst_DownloadQueue::rowGoesThroughItsStates()
{
    panel->beginScan();
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1, QStringLiteral("p")));
    QTreeWidgetItem *row = probe->row(0, 0);
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 0%"));

    worker->run([](FakeTransferWorker &w) { w.downloadPhotoStarted(0, 0); });
    QCOMPARE(row->text(2), QStringLiteral("准备下载"));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("准备下载：p0.jpg"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载"));

    worker->run([](FakeTransferWorker &w) { w.downloadTransferStarted(true, QPoint(0, 0)); });
    QCOMPARE(row->text(2), QStringLiteral("下载原图"));
    QCOMPARE(row->text(3), QStringLiteral("0 B/s"));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("下载原图：p0.jpg"));
    QCOMPARE(probe->activeTransfers(), 1);

    worker->run([](FakeTransferWorker &w) { w.downloadTransferProgress(512, 1024, 2048, QPoint(0, 0)); });
    probe->staleSpeedTick();
    QCOMPARE(row->text(3), QStringLiteral("2.0 kB/s"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 50%"));

    // The original is stored; the live picture of the same photo comes next.
    worker->run([](FakeTransferWorker &w) {
        w.downloadTransferEnded(true, true, 4096, finishedAt, QPoint(0, 0), false, QStringLiteral("/dl/p0.jpg"), false);
    });
    QCOMPARE(row->text(2), QStringLiteral("排队中"));
    QCOMPARE(row->text(3), QString());
    QCOMPARE(probe->downloadStatus(), QStringLiteral("等待下载"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 0%"));
    QCOMPARE(probe->activeTransfers(), 0);
    QCOMPARE(probe->downloadHistory()->topLevelItem(0)->text(3), QStringLiteral("下载完成"));

    // The credentials expire: the row waits in the queue and no history row is added.
    worker->run([](FakeTransferWorker &w) {
        w.downloadTransferStarted(false, QPoint(0, 0));
        w.downloadTransferEnded(false, false, -1, finishedAt, QPoint(0, 0), false, QString(), true);
    });
    QCOMPARE(row->text(2), QStringLiteral("等待凭证刷新"));
    QCOMPARE(row->text(3), QString());
    QCOMPARE(probe->downloadStatus(), QStringLiteral("等待凭证刷新"));
    QCOMPARE(probe->downloadHistory()->topLevelItemCount(), 1);

    // The retry fails and was the photo's last file: the row is gone.
    worker->run([](FakeTransferWorker &w) {
        w.downloadTransferStarted(false, QPoint(0, 0));
        w.downloadTransferEnded(false, false, 100, finishedAt, QPoint(0, 0), true, QString(), false);
    });
    QCOMPARE(probe->queue()->topLevelItemCount(), 0);
    QVERIFY(!probe->row(0, 0));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("下载失败：p0.jpg"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 0%"));
    QCOMPARE(probe->downloadHistory()->topLevelItemCount(), 2);
    QCOMPARE(probe->downloadHistory()->topLevelItem(0)->text(3), QStringLiteral("下载失败"));

    // The worker's own end of the photo comes after the panel has already let it go.
    worker->run([](FakeTransferWorker &w) {
        w.downloadPhotoFinished(QPoint(0, 0), QStringLiteral("下载失败"));
        w.downloadTransferProgress(1, 2, 3, QPoint(0, 0));
    });
    QCOMPARE(probe->downloadStatus(), QStringLiteral("下载失败：p0.jpg"));
    QCOMPARE(probe->downloadHistory()->topLevelItemCount(), 2);
}

void tst_DownloadQueue::workerStatusReachesTheStatusLine_data()
{
    QTest::addColumn<QString>("status");
    for (const char *status : { "已跳过", "上报未完成", "已停止", "等待下载凭证", "已处理", "下载失败" })
        QTest::newRow(status) << QString::fromUtf8(status);
}

void tst_DownloadQueue::workerStatusReachesTheStatusLine()
{
    QFETCH(QString, status);
    panel->addAlbum(QStringLiteral("Alb"), photoPage(2, QStringLiteral("p")));
    worker->run([status](FakeTransferWorker &w) {
        w.downloadPhotoStarted(0, 1);
        w.downloadPhotoFinished(QPoint(0, 1), status);
    });
    QCOMPARE(probe->downloadStatus(), status + QStringLiteral("：p1.jpg"));
    QCOMPARE(probe->queue()->topLevelItemCount(), 1);
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 0%"));
}

void tst_DownloadQueue::titleAndStatusFollowTheActivePhotos()
{
    panel->addAlbum(QStringLiteral("Alb"), photoPage(3, QStringLiteral("p")));
    worker->run([](FakeTransferWorker &w) {
        for (int i = 0; i < 3; ++i) {
            w.downloadPhotoStarted(0, i);
            w.downloadTransferStarted(true, QPoint(0, i));
        }
        w.downloadTransferProgress(10, 100, 1, QPoint(0, 0));
        w.downloadTransferProgress(20, 100, 1, QPoint(0, 1));
    });
    probe->staleSpeedTick();
    QCOMPARE(probe->downloadStatus(), QStringLiteral("3 张照片处理中"));
    // One photo has not reported a percent yet.
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载"));

    worker->run([](FakeTransferWorker &w) { w.downloadTransferProgress(31, 100, 1, QPoint(0, 2)); });
    probe->staleSpeedTick();
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 20%"));

    worker->run([](FakeTransferWorker &w) {
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 0), true, QString(), false);
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 2), true, QString(), false);
    });
    QCOMPARE(probe->downloadStatus(), QStringLiteral("下载原图：p1.jpg"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 20%"));
}

void tst_DownloadQueue::percentOfATransfer_data()
{
    QTest::addColumn<qlonglong>("received");
    QTest::addColumn<qlonglong>("total");
    QTest::addColumn<QString>("title");

    QTest::newRow("a third") << 1LL << 3LL << "下载 33%";
    QTest::newRow("more than the total") << 5LL << 3LL << "下载 100%";
    QTest::newRow("nothing yet") << 0LL << 3LL << "下载 0%";
    QTest::newRow("no total keeps the percent") << 7LL << 0LL << "下载 40%";
    QTest::newRow("huge counts") << std::numeric_limits<qlonglong>::max() << std::numeric_limits<qlonglong>::max()
                                 << "下载 100%";
}

void tst_DownloadQueue::percentOfATransfer()
{
    QFETCH(qlonglong, received);
    QFETCH(qlonglong, total);
    QFETCH(QString, title);
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1, QStringLiteral("p")));
    worker->run([received, total](FakeTransferWorker &w) {
        w.downloadTransferStarted(true, QPoint(0, 0));
        w.downloadTransferProgress(40, 100, 1, QPoint(0, 0));
        w.downloadTransferProgress(received, total, 5000, QPoint(0, 0));
    });
    probe->staleSpeedTick();
    QCOMPARE(probe->downloadTitle(), title);
    QCOMPARE(probe->row(0, 0)->text(3), QStringLiteral("4.9 kB/s"));
}

void tst_DownloadQueue::reportsThatCannotBePlacedChangeNothing()
{
    panel->addAlbum(QStringLiteral("Alb"), photoPage(2, QStringLiteral("p")));
    worker->run([](FakeTransferWorker &w) {
        w.downloadPhotoStarted(-1, 0);
        w.downloadPhotoStarted(0, 2);
        w.downloadPhotoStarted(1, 0);
        w.downloadTransferStarted(true, QPoint(3, 0));
        w.downloadTransferProgress(1, 2, 100, QPoint(0, 0));
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 1), true, QString(), false);
    });
    QCOMPARE(probe->row(0, 0)->text(2), QStringLiteral("排队中"));
    QCOMPARE(probe->row(0, 1)->text(2), QStringLiteral("排队中"));
    QCOMPARE(probe->queue()->topLevelItemCount(), 2);
    // The unplaced start still counted as a transfer in flight, and its end took it back.
    QCOMPARE(probe->activeTransfers(), 0);
    QCOMPARE(probe->downloadHistory()->topLevelItem(0)->text(0), QStringLiteral("暂无下载记录"));

    // After the round has ended, late reports of its transfers leave the empty queue alone.
    worker->run([](FakeTransferWorker &w) { w.downloadTransferStarted(true, QPoint(0, 0)); });
    panel->finishBatch(true);
    worker->run([](FakeTransferWorker &w) {
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 0), true, QString(), false);
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 0), true, QString(), false);
        w.downloadPhotoFinished(QPoint(0, 0), QStringLiteral("已处理"));
    });
    QCOMPARE(probe->activeTransfers(), 0);
    QCOMPARE(probe->downloadStatus(), QStringLiteral("等待下一轮扫描"));
}

void tst_DownloadQueue::finishBatchEmptiesTheQueue_data()
{
    QTest::addColumn<bool>("waitForNextRound");
    QTest::addColumn<QString>("status");
    QTest::newRow("work goes on") << true << "等待下一轮扫描";
    QTest::newRow("stopped") << false << "暂无下载任务";
}

void tst_DownloadQueue::finishBatchEmptiesTheQueue()
{
    QFETCH(bool, waitForNextRound);
    QFETCH(QString, status);
    const int emptyHeight = probe->queue()->height();
    panel->addAlbum(QStringLiteral("Alb"), photoPage(120, QStringLiteral("p")));
    worker->run([](FakeTransferWorker &w) {
        w.downloadPhotoStarted(0, 0);
        w.downloadTransferStarted(true, QPoint(0, 0));
        w.downloadTransferProgress(1, 2, 100, QPoint(0, 0));
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 1), true, QString(), false);
        w.downloadPhotoStarted(0, 2);
        w.downloadTransferStarted(true, QPoint(0, 2));
        w.downloadTransferEnded(true, true, 1, finishedAt, QPoint(0, 2), true, QString(), false);
    });
    QVERIFY(probe->staleSpeedTimer().isActive());

    panel->finishBatch(waitForNextRound);
    QCOMPARE(probe->queue()->topLevelItemCount(), 0);
    QCOMPARE(probe->queue()->height(), emptyHeight);
    QCOMPARE(probe->downloadStatus(), status);
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 0%"));
    QCOMPARE(probe->activeTransfers(), 0);
    QVERIFY(!probe->staleSpeedTimer().isActive());
    QVERIFY(!probe->row(0, 0));
    // The histories outlive the round.
    QCOMPARE(probe->downloadHistory()->topLevelItemCount(), 1);
}

void tst_DownloadQueue::staleRowSpeedFallsToZero()
{
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1, QStringLiteral("p")));
    worker->run([](FakeTransferWorker &w) {
        w.downloadTransferStarted(false, QPoint(0, 0));
        w.downloadTransferProgress(1, 10, 5000, QPoint(0, 0));
    });
    QTreeWidgetItem *row = probe->row(0, 0);
    now += 250;
    probe->staleSpeedTick();
    QCOMPARE(row->text(3), QStringLiteral("4.9 kB/s"));
    now += 1249;
    probe->staleSpeedTick();
    QCOMPARE(row->text(3), QStringLiteral("4.9 kB/s"));
    QVERIFY(probe->staleSpeedTimer().isActive());
    now += 1;
    probe->staleSpeedTick();
    QCOMPARE(row->text(3), QStringLiteral("0 B/s"));
    QVERIFY(!probe->staleSpeedTimer().isActive());

    // Reports of zero or negative speeds also read "0 B/s".
    worker->run([](FakeTransferWorker &w) { w.downloadTransferProgress(2, 10, -7, QPoint(0, 0)); });
    probe->staleSpeedTick();
    QCOMPARE(row->text(3), QStringLiteral("0 B/s"));
}

void tst_DownloadQueue::wheelOverAListScrollsThePanel()
{
    panel->resize(640, 300);
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    panel->addAlbum(QStringLiteral("Alb"), photoPage(100, QStringLiteral("p")));
    QTRY_VERIFY(panel->verticalScrollBar()->maximum() > 0);

    QWidget *targets[] = { probe->queue()->viewport(), probe->queue()->header()->viewport() };
    for (QWidget *target : targets) {
        panel->verticalScrollBar()->setValue(0);
        const QPoint at = target->rect().center();
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
        QVERIFY(panel->verticalScrollBar()->value() > 0);
        QCOMPARE(probe->queue()->verticalScrollBar()->value(), 0);
    }
}

void tst_DownloadQueue::switchingTabsShowsOneListAndScrollsUp()
{
    panel->resize(640, 300);
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    QVERIFY(probe->queue()->isVisible());
    QVERIFY(!probe->downloadHistory()->isVisible());
    QVERIFY(!probe->uploadHistory()->isVisible());
    panel->addAlbum(QStringLiteral("Alb"), photoPage(100, QStringLiteral("p")));
    QTRY_VERIFY(panel->verticalScrollBar()->maximum() > 0);
    panel->verticalScrollBar()->setValue(panel->verticalScrollBar()->maximum());

    auto *tabs = panel->findChild<QTabBar *>();
    QCOMPARE(tabs->accessibleName(), QStringLiteral("传输明细"));
    tabs->setCurrentIndex(2);
    QVERIFY(!probe->queue()->isVisible());
    QVERIFY(!probe->downloadHistory()->isVisible());
    QVERIFY(probe->uploadHistory()->isVisible());
    QCOMPARE(panel->verticalScrollBar()->value(), 0);
    tabs->setCurrentIndex(1);
    QVERIFY(probe->downloadHistory()->isVisible());
    QVERIFY(!probe->uploadHistory()->isVisible());
}

void tst_DownloadQueue::longStatusIsElidedWithTheFullTextAsTooltip()
{
    panel->resize(420, 400);
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel.get()));
    const QString name = QStringLiteral("a-very-long-picture-name-") + QString(80, QLatin1Char('x')) + ".jpg";
    panel->addAlbum(QStringLiteral("Alb"), QJsonArray { QJsonObject { { "FileName", name } } });
    worker->run([](FakeTransferWorker &w) { w.downloadPhotoFinished(QPoint(0, 0), QStringLiteral("已处理")); });
    const QString full = QStringLiteral("已处理：") + name;
    QLabel *label = probe->downloadStatusLabel();
    QCOMPARE(probe->downloadStatus(), full);
    QVERIFY(label->text() != full);
    QVERIFY(label->text().contains(QChar(0x2026)));
    QCOMPARE(label->toolTip(), QStringLiteral("<qt>%1</qt>").arg(full));
    QCOMPARE(panel->widget()->width(), panel->viewport()->width());

    panel->resize(3000, 400);
    QTRY_COMPARE(label->text(), full);
    QCOMPARE(label->toolTip(), QString());
}

void tst_DownloadQueue::infoButtonExplainsTheLimits()
{
    QToolButton *button = nullptr;
    for (QToolButton *candidate : panel->findChildren<QToolButton *>()) {
        if (candidate->accessibleName() == QStringLiteral("传输列表显示说明"))
            button = candidate;
    }
    QVERIFY(button);
    QVERIFY(!button->icon().isNull());
    MessageBoxReader reader;
    button->click();
    QVERIFY(reader.seen);
    QCOMPARE(reader.icon, QMessageBox::Information);
    QCOMPARE(reader.title, QStringLiteral("传输列表显示说明"));
    QCOMPARE(reader.text,
        QStringLiteral("下载队列：最多显示 100 张照片。\n下载和上传记录：各显示最近 100 条。\n\n"
                       "仅限制显示，不影响实际传输。"));
}

QTEST_MAIN(tst_DownloadQueue)
#include "tst_DownloadQueue.moc"
