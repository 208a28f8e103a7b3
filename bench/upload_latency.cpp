// The upload cycle as the main window runs it (a batch, then the 20 s pause, and, unless --no-watcher, the folder
// watcher that starts the next batch once a written file has settled) against the service and storage server it is
// pointed at, while a writer saves retouched files into the folder at random moments. Prints, per file, the time
// from its last write to its confirmed acknowledgement, then the median and the 95th percentile.
//
//     glimtide_upload_latency --service ORIGIN --ca CA_FILE --settings SETTINGS_FILE --folder FOLDER
//                             --account ACCOUNT --token TOKEN [--no-watcher] [--files N] [--seconds S]
//                             [--rate-mb R] [--seed N]
//
// The settings file must hold the album code list, album id and folder name of the album code BEN.
#include "MThread.h"
#include "Timing.h"
#include "UploadFolderWatcher.h"
#include "UploadWorkerHarness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr int uploadPauseMs = 20000;

struct Saved
{
    QString name;
    qint64 bytes = 0;
    qint64 startMs = 0;
    qint64 lastWriteMs = -1;
};

QMutex acksLock;
QHash<QString, qint64> confirmedAt;
QtMessageHandler logHandler = nullptr;

// The acknowledgement's result, logged by the batch on the worker's thread as it is handled.
void noteAcknowledgement(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("\"upload.ack.result\""))) {
        const qint64 now = Timing::monotonicMs();
        const QJsonObject fields = QJsonDocument::fromJson(message.toUtf8()).object();
        if (fields.value(QStringLiteral("ackStatus")).toString() == QLatin1String("confirmed")) {
            QMutexLocker locker(&acksLock);
            confirmedAt.insert(fields.value(QStringLiteral("fileName")).toString(), now);
        }
    }
    logHandler(type, context, message);
}

// An editor exporting the files one after the other, each at the given rate, each begun at its moment (or once the
// one before is done).
void writeFiles(const QString &folder, std::vector<Saved> &files, double rateMbPerSecond, qint64 startMs)
{
    constexpr qint64 chunk = 256 * 1024;
    const QByteArray bytes(int(chunk), 'r');
    for (Saved &file : files) {
        while (Timing::monotonicMs() < startMs + file.startMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QFile out(folder + QLatin1Char('/') + file.name);
        if (!out.open(QIODevice::WriteOnly))
            continue;
        const qint64 begun = Timing::monotonicMs();
        for (qint64 written = 0; written < file.bytes;) {
            const qint64 part = std::min(chunk, file.bytes - written);
            // A little different each time, so no two files share a content.
            QByteArray data = bytes.left(int(part));
            data.replace(0, file.name.size(), file.name.toUtf8());
            data[int(part - 1)] = char(written / chunk);
            out.write(data);
            out.flush();
            written += part;
            const qint64 due = begun + qint64(written / (rateMbPerSecond * 1e6) * 1000);
            while (Timing::monotonicMs() < due)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out.close();
        file.lastWriteMs = Timing::monotonicMs();
    }
}

qint64 percentile(std::vector<qint64> sorted, double p)
{
    if (sorted.empty())
        return -1;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t rank = std::size_t(std::max(1.0, std::ceil(p * double(sorted.size()))));
    return sorted.at(std::min(rank, sorted.size()) - 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    UploadWorkerHarness harness;
    harness.addOptions(parser);
    const QCommandLineOption noWatcher(QStringLiteral("no-watcher"), QStringLiteral("the pause alone"));
    const QCommandLineOption filesOption(QStringLiteral("files"), QStringLiteral("files"), QStringLiteral("n"), "50");
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"), QStringLiteral("over how long"), QStringLiteral("s"), "60");
    const QCommandLineOption rateOption(QStringLiteral("rate-mb"), QStringLiteral("MB/s"), QStringLiteral("r"), "20");
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("seed"), QStringLiteral("n"), "1");
    parser.addOptions({ noWatcher, filesOption, secondsOption, rateOption, seedOption });
    parser.process(app);
    const QString wrong = harness.setUp(parser);
    if (!wrong.isEmpty()) {
        std::fprintf(stderr, "glimtide_upload_latency: %s\n", qPrintable(wrong));
        return 2;
    }
    logHandler = qInstallMessageHandler(noteAcknowledgement);
    const QString folder = harness.folder();

    // The files: sizes of 2-10 MB, begun at random moments over the given time.
    QRandomGenerator random(parser.value(seedOption).toUInt());
    std::vector<Saved> files(std::size_t(parser.value(filesOption).toInt()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        files[i].name = QStringLiteral("IMG_BEN_%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
        files[i].bytes = 2000000 + qint64(random.bounded(8000001));
        files[i].startMs = qint64(random.bounded(parser.value(secondsOption).toInt() * 1000));
    }
    std::sort(files.begin(), files.end(), [](const Saved &a, const Saved &b) { return a.startMs < b.startMs; });

    // The cycle, as the main window runs it.
    MThread *worker = harness.worker();
    QTimer pause;
    pause.setSingleShot(true);
    std::unique_ptr<UploadFolderWatcher> watcher;
    if (!parser.isSet(noWatcher))
        watcher = std::make_unique<UploadFolderWatcher>();
    bool batchRunning = false;
    const auto startUpload = [&]() {
        pause.stop();
        harness.startBatch();
        batchRunning = true;
        if (watcher)
            watcher->batchStarted(folder);
    };
    QObject::connect(&pause, &QTimer::timeout, &app, startUpload);
    if (watcher) {
        QObject::connect(watcher.get(), &UploadFolderWatcher::wake, &app, [&]() {
            if (!batchRunning)
                startUpload();
        });
    }
    std::atomic<bool> writerDone { false };
    QObject::connect(worker, &MThread::finishUpload, &app, [&](const QString &albumCode) {
        if (!albumCode.isEmpty())
            return;
        batchRunning = false;
        if (watcher)
            watcher->batchEnded();
        QMutexLocker locker(&acksLock);
        if (writerDone.load() && confirmedAt.size() >= int(files.size()))
            app.exit(0);
        else
            pause.start(uploadPauseMs);
    });

    const qint64 startMs = Timing::monotonicMs();
    std::thread writer([&]() {
        writeFiles(folder, files, parser.value(rateOption).toDouble(), startMs);
        writerDone = true;
    });
    startUpload();
    // Files still unacknowledged this long after the last one was begun count as lost.
    QTimer::singleShot(parser.value(secondsOption).toInt() * 1000 + 120000, &app, [&app]() { app.exit(1); });
    const int status = app.exec();
    writer.join();

    std::vector<qint64> latencies;
    int early = 0;
    for (const Saved &file : files) {
        const qint64 acked = confirmedAt.value(file.name, -1);
        const qint64 latency = acked < 0 ? -1 : acked - file.lastWriteMs;
        if (acked >= 0 && latency < 0)
            ++early;
        if (acked >= 0)
            latencies.push_back(latency);
        std::printf("file %s %lld bytes: last write to acknowledgement %lld ms\n", qPrintable(file.name),
            static_cast<long long>(file.bytes), static_cast<long long>(latency));
    }
    std::printf("%s: %zu of %zu acknowledged, p50 %.2f s, p95 %.2f s, acknowledged before their last write: %d\n",
        watcher ? "watcher" : "pause only", latencies.size(), files.size(), double(percentile(latencies, 0.5)) / 1000,
        double(percentile(latencies, 0.95)) / 1000, early);
    std::fflush(stdout);

    harness.finish();
    watcher.reset();
    return status;
}
