// Benchmark of the folder watcher's cost: the processor time its thread spends while a retoucher's export writes N
// files into the watched retouched-photo folder, and while a batch then archives them all, one after the other.
//
//     glimtide_folder_watcher_bench [--files N[,N...]] [--pace-ms MS] [--bytes B]
//
// For each N (500, 2,000 and 10,000): a quiet batch makes the watcher watch the empty folder; N files of B bytes
// (64 KiB) are written, each in four writes, one file every MS milliseconds (2), while the cycle answers each wake with
// a batch that leaves the files where they are (their album is not listed yet), until the watcher is quiet; then one
// batch moves them all into "已上传/<album>" at the same pace and ends. The settle interval and the batch gap are the
// program's own. Prints one line per phase and N:
//     <phase> files <N> watcher_cpu_ms <ms> inotify_watches <n> wakes <n> seconds <s>
// where the watches are those the process holds at the phase's end and the wakes those the phase brought: during the
// export at least one, and a few more as files settle while it goes on; after the archiving batch none.
#include "SettleJudgment.h"
#include "Timing.h"
#include "UploadFolderWatcher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace {

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The processor time the watcher's thread has used so far, read on that thread.
double watcherCpuMs(UploadFolderWatcher &watcher)
{
    double ms = 0;
    QMetaObject::invokeMethod(
        &watcher, [&ms]() { ms = threadCpuMs(); }, Qt::BlockingQueuedConnection);
    return ms;
}

// The inotify watches of every inotify descriptor of this process.
int inotifyWatches()
{
    int watches = 0;
    const QDir fdinfo(QStringLiteral("/proc/self/fdinfo"));
    for (const QString &fd : fdinfo.entryList(QDir::Files)) {
        QFile info(fdinfo.filePath(fd));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            if (line.startsWith("inotify wd:"))
                ++watches;
        }
    }
    return watches;
}

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void report(const char *phase, int files, double cpuMs, int wakes, const QElapsedTimer &clock)
{
    std::printf("%s files %d watcher_cpu_ms %.1f inotify_watches %d wakes %d seconds %.1f\n", phase, files, cpuMs,
        inotifyWatches(), wakes, double(clock.elapsed()) / 1000.0);
    std::fflush(stdout);
}

// One export and one archiving batch of the given number of files; false when the folder could not be written.
bool run(const QString &root, int files, int paceMs, int bytes)
{
    const QString folder = root + QStringLiteral("/retouched-%1").arg(files);
    const QString archive = folder + QStringLiteral("/已上传/Album");
    if (!QDir().mkpath(archive))
        return false;
    UploadFolderWatcher watcher;
    std::atomic<int> wakes { 0 };
    std::atomic<qint64> lastWakeMs { 0 };
    std::atomic<bool> answering { true };
    QObject::connect(
        &watcher, &UploadFolderWatcher::wake, &watcher,
        [&]() {
            ++wakes;
            lastWakeMs = Timing::monotonicMs();
            if (answering) {
                watcher.batchStarted(folder);
                watcher.batchEnded();
            }
        },
        Qt::DirectConnection);
    watcher.batchStarted(folder);
    watcher.batchEnded();

    const QByteArray part(bytes / 4, 'r');
    QElapsedTimer clock;
    clock.start();
    double cpuStart = watcherCpuMs(watcher);
    for (int i = 0; i < files; ++i) {
        QFile file(folder + QStringLiteral("/IMG_BEN_%1.jpg").arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        for (int write = 0; write < 4; ++write) {
            if (file.write(part) != part.size() || !file.flush())
                return false;
        }
        file.close();
        pause(paceMs);
    }
    // Quiet: no wake is due any more (each file's wake and its one more after the batch that left it have come).
    const qint64 lastWriteMs = Timing::monotonicMs();
    const qint64 quietMs = SettleJudgment::intervalMs() + 2500;
    while (wakes.load() == 0 || Timing::monotonicMs() - std::max(lastWriteMs, lastWakeMs.load()) < quietMs)
        pause(50);
    report("export", files, watcherCpuMs(watcher) - cpuStart, wakes.load(), clock);
    answering = false;

    const int exportWakes = wakes.load();
    clock.restart();
    cpuStart = watcherCpuMs(watcher);
    watcher.batchStarted(folder);
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("/IMG_BEN_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        if (!QFile::rename(folder + name, archive + name))
            return false;
        pause(paceMs);
    }
    watcher.batchEnded();
    // Room for a wake the moves would wrongly bring: the least gap after a batch and a settle interval.
    pause(SettleJudgment::intervalMs() + 1500);
    report("archive", files, watcherCpuMs(watcher) - cpuStart, wakes.load() - exportWakes, clock);
    watcher.stop();
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption filesOption(QStringLiteral("files"), QStringLiteral("files per run, comma-separated"),
        QStringLiteral("n"), "500,2000,10000");
    const QCommandLineOption paceOption(
        QStringLiteral("pace-ms"), QStringLiteral("ms between two files"), QStringLiteral("ms"), QStringLiteral("2"));
    const QCommandLineOption bytesOption(
        QStringLiteral("bytes"), QStringLiteral("bytes per file"), QStringLiteral("b"), QStringLiteral("65536"));
    parser.addOptions({ filesOption, paceOption, bytesOption });
    parser.process(app);

    QTemporaryDir temp;
    if (!temp.isValid())
        return 1;
    for (const QString &count : parser.value(filesOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!run(temp.path(), std::max(1, count.toInt()), std::max(0, parser.value(paceOption).toInt()),
                std::max(4, parser.value(bytesOption).toInt()))) {
            std::fprintf(stderr, "glimtide_folder_watcher_bench: cannot write into %s\n", qPrintable(temp.path()));
            return 1;
        }
    }
    return 0;
}
