#include "DownloadQueueWidget.h"
#include "DownloadQueueWidgetProbe.h"
#include "FakeTransferWorker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QtTest>
#include <limits>
#include <memory>

namespace {

QList<QJsonObject> speedEvents;
QtMessageHandler previousHandler = nullptr;

void collectSpeedEvents(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QJsonObject object = QJsonDocument::fromJson(message.toUtf8()).object();
    if (type == QtInfoMsg && object.value(QStringLiteral("event")).toString() == QStringLiteral("transfer.speed"))
        speedEvents.append(object);
    else if (previousHandler)
        previousHandler(type, context, message);
}

QJsonArray photoPage(int count)
{
    QJsonArray page;
    for (int i = 0; i < count; ++i)
        page.append(QJsonObject { { QStringLiteral("FileName"), QStringLiteral("p%1.jpg").arg(i) } });
    return page;
}

constexpr qlonglong maxBytes = std::numeric_limits<qlonglong>::max();

} // namespace

class tst_TransferSpeed : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formatSpeed_data();
    void formatSpeed();
    void windowRate_data();
    void windowRate();
    void unchangedTextIsNeitherWrittenNorSignalled();
    void speedFallsToZeroAfterTheLastTransfer();
    void stalledDownloadStillLogsEveryTenSeconds();
    void uploadKeepsTheMeasurementAlive();
    void hugeByteCountsDoNotOverflow();
    void floodOfProgressIsWrittenOncePerTick();

private:
    std::unique_ptr<DownloadQueueWidget> panel;
    std::unique_ptr<DownloadQueueWidgetProbe> probe;
    std::unique_ptr<WorkerThread> worker;
    qint64 now = 0;
};

void tst_TransferSpeed::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void tst_TransferSpeed::init()
{
    speedEvents.clear();
    previousHandler = qInstallMessageHandler(collectSpeedEvents);
    panel = std::make_unique<DownloadQueueWidget>();
    probe = std::make_unique<DownloadQueueWidgetProbe>(*panel);
    now = 1000000;
    probe->setClock([this] { return now; });
    worker = std::make_unique<WorkerThread>(*panel);
}

void tst_TransferSpeed::cleanup()
{
    worker.reset();
    probe.reset();
    panel.reset();
    qInstallMessageHandler(previousHandler);
}

void tst_TransferSpeed::formatSpeed_data()
{
    QTest::addColumn<qlonglong>("bytesPerSecond");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0LL << "0 B/s";
    QTest::newRow("negative") << -5LL << "0 B/s";
    QTest::newRow("one byte") << 1LL << "1 bytes/s";
    QTest::newRow("below a kilobyte") << 1000LL << "1,000 bytes/s";
    QTest::newRow("one kilobyte") << 1024LL << "1.0 kB/s";
    QTest::newRow("one decimal") << 5000LL << "4.9 kB/s";
    QTest::newRow("megabytes") << 1572864LL << "1.5 MB/s";
    QTest::newRow("largest") << maxBytes << "8.0 EB/s";
}

void tst_TransferSpeed::formatSpeed()
{
    QFETCH(qlonglong, bytesPerSecond);
    QFETCH(QString, text);
    QCOMPARE(DownloadQueueWidgetProbe::formatSpeed(bytesPerSecond), text);
}

void tst_TransferSpeed::windowRate_data()
{
    QTest::addColumn<QList<qlonglong>>("ages");
    QTest::addColumn<QList<qlonglong>>("bytes");
    QTest::addColumn<QString>("label");

    QTest::newRow("3000 bytes in the window")
        << QList<qlonglong> { 2500, 1000, 10 } << QList<qlonglong> { 1000, 1500, 500 } << "1,000 bytes/s";
    QTest::newRow("two bytes") << QList<qlonglong> { 100 } << QList<qlonglong> { 2 } << "<1 B/s";
    QTest::newRow("none") << QList<qlonglong> {} << QList<qlonglong> {} << "0 B/s";
    QTest::newRow("exactly the window's age is dropped")
        << QList<qlonglong> { 3000, 10 } << QList<qlonglong> { 3000, 3 } << "1 bytes/s";
    QTest::newRow("just inside the window stays")
        << QList<qlonglong> { 2999 } << QList<qlonglong> { 3000 } << "1,000 bytes/s";
    QTest::newRow("an old sample behind newer ones")
        << QList<qlonglong> { 10, 5000, 20 } << QList<qlonglong> { 3, 9000, 3 } << "2 bytes/s";
    QTest::newRow("zero and negative counts are ignored")
        << QList<qlonglong> { 10, 10, 20 } << QList<qlonglong> { 0, -9, 6 } << "2 bytes/s";
}

void tst_TransferSpeed::windowRate()
{
    QFETCH(QList<qlonglong>, ages);
    QFETCH(QList<qlonglong>, bytes);
    QFETCH(QString, label);
    const qint64 tick = now;
    worker->run([&](FakeTransferWorker &w) {
        for (int i = 0; i < ages.size(); ++i)
            w.downloadBytesReceived(bytes.at(i), tick - ages.at(i));
    });
    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), label);
}

void tst_TransferSpeed::unchangedTextIsNeitherWrittenNorSignalled()
{
    QSignalSpy downloads(panel.get(), &DownloadQueueWidget::globalDownloadSpeedChanged);
    QSignalSpy uploads(panel.get(), &DownloadQueueWidget::globalUploadSpeedChanged);
    worker->run([this](FakeTransferWorker &w) { w.downloadBytesReceived(3300000, now - 100); });
    probe->speedTick();
    QCOMPARE(downloads.count(), 1);
    QCOMPARE(downloads.at(0).at(0).toString(), QStringLiteral("1.0 MB/s"));

    // 1,100,000 and 1,100,100 bytes per second read the same.
    worker->run([this](FakeTransferWorker &w) { w.downloadBytesReceived(300, now - 50); });
    probe->speedTick();
    QCOMPARE(downloads.count(), 1);
    QCOMPARE(uploads.count(), 0);
    QCOMPARE(probe->uploadSpeed(), QStringLiteral("0 B/s"));
}

void tst_TransferSpeed::speedFallsToZeroAfterTheLastTransfer()
{
    QSignalSpy downloads(panel.get(), &DownloadQueueWidget::globalDownloadSpeedChanged);
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1));
    QVERIFY(!probe->speedTimer().isActive());
    const qint64 start = now;
    worker->run([start](FakeTransferWorker &w) {
        w.downloadTransferStarted(true, QPoint(0, 0));
        w.downloadBytesReceived(30000, start);
        w.downloadBytesReceived(30000, start + 400);
        w.downloadTransferEnded(true, true, 60000, QDateTime::currentDateTime(), QPoint(0, 0), true, QString(), false);
    });
    QVERIFY(probe->speedTimer().isActive());
    QVERIFY(probe->speedTimer().isSingleShot() == false);
    QCOMPARE(probe->speedTimer().interval(), 500);
    QCOMPARE(probe->speedTimer().timerType(), Qt::PreciseTimer);

    now = start + 500;
    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("19.5 kB/s"));
    now = start + 3000;
    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("9.8 kB/s"));
    QVERIFY(probe->speedTimer().isActive());

    now = start + 3500;
    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("0 B/s"));
    QCOMPARE(downloads.last().at(0).toString(), QStringLiteral("0 B/s"));
    QVERIFY(!probe->speedTimer().isActive());
    QCOMPARE(downloads.count(), 3);
    QVERIFY(speedEvents.isEmpty());
}

void tst_TransferSpeed::stalledDownloadStillLogsEveryTenSeconds()
{
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1));
    const qint64 start = now;
    worker->run([](FakeTransferWorker &w) { w.downloadTransferStarted(false, QPoint(0, 0)); });
    for (qint64 at = start + 500; at <= start + 19500; at += 500) {
        now = at;
        if (at == start + 19000)
            worker->run([at](FakeTransferWorker &w) { w.downloadBytesReceived(3000, at); });
        probe->speedTick();
    }
    QCOMPARE(speedEvents.size(), 1);
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("1,000 bytes/s"));
    QVERIFY(probe->speedTimer().isActive());

    now = start + 20000;
    probe->speedTick();
    QCOMPARE(speedEvents.size(), 2);
    const QJsonObject stalled = speedEvents.at(0);
    QCOMPARE(stalled.value("windowMs").toInt(), 3000);
    QCOMPARE(stalled.value("activeDownloads").toInt(), 1);
    QCOMPARE(stalled.value("activeUploads").toInt(), 0);
    QCOMPARE(stalled.value("receivedBytes").toDouble(), 0.0);
    const QJsonObject moving = speedEvents.at(1);
    QCOMPARE(moving.value("receivedBytes").toDouble(), 3000.0);
    QCOMPARE(moving.value("sentBytes").toDouble(), 0.0);
    QCOMPARE(moving.value("downloadBytesPerSecond").toDouble(), 1000.0);
    QCOMPARE(moving.value("uploadBytesPerSecond").toDouble(), 0.0);

    // The next one waits for a full ten seconds again.
    now = start + 29500;
    probe->speedTick();
    QCOMPARE(speedEvents.size(), 2);
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("0 B/s"));
}

void tst_TransferSpeed::uploadKeepsTheMeasurementAlive()
{
    QSignalSpy uploads(panel.get(), &DownloadQueueWidget::globalUploadSpeedChanged);
    const qint64 start = now;
    worker->run([start](FakeTransferWorker &w) {
        w.uploadTransferStarted(QStringLiteral("x_A1_1.jpg"));
        w.uploadBytesSent(6144, start);
    });
    now = start + 500;
    probe->speedTick();
    QCOMPARE(probe->uploadSpeed(), QStringLiteral("2.0 kB/s"));
    QCOMPARE(uploads.last().at(0).toString(), QStringLiteral("2.0 kB/s"));

    now = start + 10000;
    probe->speedTick();
    QVERIFY(probe->speedTimer().isActive());
    QCOMPARE(speedEvents.size(), 1);
    QCOMPARE(speedEvents.at(0).value("activeUploads").toInt(), 1);
    QCOMPARE(probe->uploadSpeed(), QStringLiteral("0 B/s"));

    worker->run([](FakeTransferWorker &w) { w.uploadAwaitingAck(); });
    probe->speedTick();
    QVERIFY(!probe->speedTimer().isActive());
}

void tst_TransferSpeed::hugeByteCountsDoNotOverflow()
{
    panel->addAlbum(QStringLiteral("Alb"), photoPage(1));
    const qint64 start = now;
    worker->run([start](FakeTransferWorker &w) {
        w.downloadTransferStarted(true, QPoint(0, 0));
        w.downloadBytesReceived(maxBytes / 2 + 1, start - 2000);
        w.downloadBytesReceived(maxBytes / 2 + 1, start - 1000);
        w.downloadBytesReceived(maxBytes, start);
        w.downloadBytesReceived(maxBytes, start);
        w.downloadTransferProgress(maxBytes, maxBytes, maxBytes, QPoint(0, 0));
        w.uploadTransferStarted(QStringLiteral("big_A1_1.jpg"));
        w.uploadBytesSent(maxBytes, start);
        w.uploadBytesSent(maxBytes, start + 1);
        w.uploadTransferProgress(maxBytes, maxBytes - 1);
    });
    probe->speedTick();
    probe->staleSpeedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("2.7 EB/s"));
    QCOMPARE(probe->uploadSpeed(), QStringLiteral("2.7 EB/s"));
    QCOMPARE(probe->row(0, 0)->text(3), QStringLiteral("8.0 EB/s"));
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 100%"));
    QCOMPARE(probe->uploadTitle(), QStringLiteral("上传 100%"));

    // The oldest samples leave; what remains is still counted right.
    now = start + 1000;
    worker->run([start](FakeTransferWorker &w) { w.downloadBytesReceived(3, start + 1000); });
    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("2.7 EB/s"));
    now = start + 3500;
    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("1 bytes/s"));
    now = start + 10000;
    probe->speedTick();
    QCOMPARE(speedEvents.size(), 1);
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("0 B/s"));
}

void tst_TransferSpeed::floodOfProgressIsWrittenOncePerTick()
{
    constexpr int photos = 5;
    constexpr int reportsPerPhoto = 2000;
    panel->addAlbum(QStringLiteral("Alb"), photoPage(photos));
    worker->run([](FakeTransferWorker &w) {
        for (int i = 0; i < photos; ++i) {
            w.downloadPhotoStarted(0, i);
            w.downloadTransferStarted(i % 2 == 0, QPoint(0, i));
        }
    });

    int rowWrites = 0;
    QObject::connect(probe->queue()->model(), &QAbstractItemModel::dataChanged,
        [&rowWrites](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
            rowWrites += bottomRight.row() - topLeft.row() + 1;
        });
    int ticks = 0;
    QObject::connect(&probe->staleSpeedTimer(), &QTimer::timeout, [&ticks] { ++ticks; });

    const qint64 stamp = now;
    worker->run([stamp](FakeTransferWorker &w) {
        for (int report = 1; report <= reportsPerPhoto; ++report) {
            for (int i = 0; i < photos; ++i) {
                w.downloadTransferProgress(report, reportsPerPhoto * (i + 1), 1024 * (report + i), QPoint(0, i));
                w.downloadBytesReceived(3, stamp - report % 7);
            }
        }
    });
    // Until the timer ticks, the rows keep what they showed; each tick writes each row at most once.
    QVERIFY(rowWrites <= photos * ticks);

    probe->staleSpeedTick();
    ++ticks;
    QVERIFY(rowWrites <= photos * ticks);
    for (int i = 0; i < photos; ++i)
        QCOMPARE(probe->row(0, i)->text(3), DownloadQueueWidgetProbe::formatSpeed(1024 * (reportsPerPhoto + i)));
    // Percents 100, 50, 33, 25 and 20 of the last reports.
    QCOMPARE(probe->downloadTitle(), QStringLiteral("下载 45%"));
    QCOMPARE(probe->downloadStatus(), QStringLiteral("5 张照片处理中"));

    probe->speedTick();
    QCOMPARE(probe->downloadSpeed(), QStringLiteral("9.8 kB/s"));
}

QTEST_MAIN(tst_TransferSpeed)
#include "tst_TransferSpeed.moc"
