// Benchmark of the transfer panel under the download worker's reports: five producer threads send the worker's own
// signals into a real DownloadQueueWidget at a fixed rate while a 16 ms probe timer measures how late the interface
// thread is; then the cost of one finished photo against the number of hidden rows of the round.
//
//   glimtide_panel_bench [--small]
//
// Prints one line per rate and per hidden-row count. Runs on the offscreen platform unless QT_QPA_PLATFORM is set.
#include "DownloadQueueWidget.h"
#include "PanelBenchProducer.h"
#include "Timing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int producerCount = 5;
constexpr int probeIntervalMs = 16;
const QString finishedStatus = QStringLiteral("下载完成");

QJsonArray photoPage(int count, int album)
{
    QJsonArray page;
    for (int i = 0; i < count; ++i) {
        page.append(QJsonObject { { QStringLiteral("FileName"),
            QStringLiteral("2025-03-04/机位%1/IMG_%2.JPG").arg(album).arg(i, 5, 10, QLatin1Char('0')) } });
    }
    return page;
}

// Value at fraction q of the sorted values (nearest rank).
double percentile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = std::min(values.size() - 1, size_t(q * double(values.size())));
    return values[rank];
}

void connectProducer(PanelBenchProducer *producer, DownloadQueueWidget &panel)
{
    QObject::connect(producer, &PanelBenchProducer::downloadPhotoStarted, &panel, &DownloadQueueWidget::photoStarted);
    QObject::connect(
        producer, &PanelBenchProducer::downloadBytesReceived, &panel, &DownloadQueueWidget::addReceivedBytes);
    QObject::connect(
        producer, &PanelBenchProducer::downloadTransferStarted, &panel, &DownloadQueueWidget::transferStarted);
    QObject::connect(
        producer, &PanelBenchProducer::downloadTransferProgress, &panel, &DownloadQueueWidget::transferProgress);
    QObject::connect(producer, &PanelBenchProducer::downloadTransferEnded, &panel, &DownloadQueueWidget::transferEnded);
}

// One rate: a round of at least roundPhotos photos and so large that no producer runs out of photos, the producers
// for durationMs, the probe until the last report has been handled.
void runLoad(DownloadQueueWidget &panel, int signalsPerSecond, qint64 durationMs, int roundPhotos)
{
    const int needed
        = int(qint64(signalsPerSecond) * durationMs / 1000 / producerCount / PanelBenchProducer::reportsPerPhoto) + 20;
    const int photosPerAlbum = std::max(needed, roundPhotos / producerCount);
    panel.beginScan();
    for (int album = 0; album < producerCount; ++album)
        panel.addAlbum(QStringLiteral("相册 %1").arg(album + 1), photoPage(photosPerAlbum, album));
    QCoreApplication::processEvents();

    std::vector<double> latenessMs;
    QElapsedTimer probeClock;
    qint64 armedAtNs = 0;
    QTimer probe;
    probe.setSingleShot(true);
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(probeIntervalMs);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = probeClock.nsecsElapsed();
        latenessMs.push_back(std::max(0.0, double(now - armedAtNs) / 1e6 - probeIntervalMs));
        armedAtNs = probeClock.nsecsElapsed();
        probe.start();
    });

    QEventLoop loop;
    int done = 0;
    qint64 lastStopMs = 0;
    qint64 emitted = 0;
    qint64 drainMs = 0;
    std::vector<std::unique_ptr<QThread>> threads;
    std::vector<PanelBenchProducer *> producers;
    for (int album = 0; album < producerCount; ++album) {
        auto *producer
            = new PanelBenchProducer(album, photosPerAlbum, double(signalsPerSecond) / producerCount, durationMs);
        connectProducer(producer, panel);
        QObject::connect(producer, &PanelBenchProducer::done, &panel, [&](qlonglong stoppedAtMs, qlonglong count) {
            lastStopMs = std::max<qint64>(lastStopMs, stoppedAtMs);
            emitted += count;
            if (++done == producerCount) {
                drainMs = Timing::monotonicMs() - lastStopMs;
                loop.quit();
            }
        });
        threads.push_back(std::make_unique<QThread>());
        producer->moveToThread(threads.back().get());
        producers.push_back(producer);
    }

    probeClock.start();
    armedAtNs = 0;
    probe.start();
    for (size_t i = 0; i < producers.size(); ++i) {
        threads[i]->start();
        QMetaObject::invokeMethod(producers[i], &PanelBenchProducer::run, Qt::QueuedConnection);
    }
    loop.exec();
    probe.stop();
    for (size_t i = 0; i < producers.size(); ++i) {
        threads[i]->quit();
        threads[i]->wait();
        delete producers[i];
    }
    panel.finishBatch(false);
    QCoreApplication::processEvents();

    std::printf("%6d signals/s (sent %7.0f/s), round of %5d photos: lateness p50 %6.2f ms  p99 %7.2f ms  max %7.2f ms  "
                "(%zu probes)  "
                "drain %6lld ms\n",
        signalsPerSecond, double(emitted) * 1000.0 / double(durationMs), photosPerAlbum * producerCount,
        percentile(latenessMs, 0.5), percentile(latenessMs, 0.99),
        latenessMs.empty() ? 0.0 : *std::max_element(latenessMs.begin(), latenessMs.end()), latenessMs.size(),
        static_cast<long long>(drainMs));
    std::fflush(stdout);
}

struct FinishCost
{
    std::vector<double> callUs; // photoFinished itself
    std::vector<double> eventsUs; // the layout and painting it leaves to the event loop
};

// Finishes `finishes` rows of a round that holds `hidden` hidden rows throughout (a few more at the start), either
// visible rows (each reveals a hidden one) or hidden rows from the middle of the hidden list.
FinishCost finishCost(DownloadQueueWidget &panel, int hidden, bool visibleRows, int finishes)
{
    constexpr int visibleCount = 100;
    panel.beginScan();
    panel.addAlbum(QStringLiteral("相册"), photoPage(visibleCount + hidden + finishes, 0));
    QCoreApplication::processEvents();

    FinishCost cost;
    QElapsedTimer timer;
    const int first = visibleRows ? 0 : visibleCount + hidden / 2;
    for (int i = 0; i < finishes; ++i) {
        timer.start();
        panel.photoFinished(QPoint(0, first + i), finishedStatus);
        cost.callUs.push_back(double(timer.nsecsElapsed()) / 1e3);
        timer.start();
        QCoreApplication::processEvents();
        cost.eventsUs.push_back(double(timer.nsecsElapsed()) / 1e3);
    }
    panel.finishBatch(false);
    QCoreApplication::processEvents();
    return cost;
}

void printFinishCost(DownloadQueueWidget &panel, int hidden)
{
    constexpr int finishes = 200;
    const FinishCost visible = finishCost(panel, hidden, true, finishes);
    const FinishCost hiddenRow = finishCost(panel, hidden, false, finishes);
    std::printf("finished photo, %5d hidden rows: visible row %8.1f us + %8.1f us events; hidden row %8.1f us + "
                "%8.1f us events (medians of %d)\n",
        hidden, percentile(visible.callUs, 0.5), percentile(visible.eventsUs, 0.5), percentile(hiddenRow.callUs, 0.5),
        percentile(hiddenRow.eventsUs, 0.5), finishes);
    std::fflush(stdout);
}

// The panel logs its speed events through the message handler; they would drown the figures.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtInfoMsg && type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    if (home.isValid())
        qputenv("HOME", QFile::encodeName(home.path()));
    QApplication application(argc, argv);
    qInstallMessageHandler(quietMessages);
    const bool small = application.arguments().contains(QStringLiteral("--small"));
    const qint64 durationMs = small ? 2000 : 10000;

    DownloadQueueWidget panel;
    panel.resize(960, 720);
    panel.show();
    QCoreApplication::processEvents();

    std::printf("panel under %d producer threads, %lld s per rate, probe every %d ms\n", producerCount,
        static_cast<long long>(durationMs / 1000), probeIntervalMs);
    // A round may hold thousands of photos; all but the first 100 are hidden rows of the queue.
    for (int rate : { 1000, 5000, 20000 })
        runLoad(panel, rate, durationMs, 2000);
    runLoad(panel, 5000, durationMs, 10000);
    for (int hidden : { 100, 1000, 10000 })
        printFinishCost(panel, hidden);
    return 0;
}
