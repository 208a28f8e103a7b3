// A drive that stops answering in the middle of a round, as a network share or a drive gone to sleep does: both
// folders lie on an exFAT volume whose file-system process is stopped for a minute while photos are on their way
// into it. The program runs as the executable starts it, in this process. All through that minute the window
// answers: a timer on the interface thread is never held up for more than 200 ms, the run button stops the work at
// once, the transfer panel opens, a downloaded file can be asked to be shown. Once the volume answers again the batch
// under way ends by itself, a new start delivers every photo and every retouched file, and nothing is lost.
#include "AppJourney.h"
#include "DownloadQueueWidget.h"
#include "ExfatVolume.h"
#include "FileRevealer.h"
#include "JourneyFixture.h"
#include "MainWidget.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr int freezeMs = 60000;
// How long the interface thread may be kept from its timers: a window that answers within it feels alive.
constexpr qint64 longestGapMs = 200;
constexpr qint64 longestClickMs = 200;
constexpr int probeIntervalMs = 20;
// Seconds a slow photo takes to arrive: long enough for the freeze to find transfers under way.
constexpr int dripSeconds = 20;
// The first photos of every album come at once, so that the round has saved files before the slow ones begin.
constexpr int fastPhotos = 2;

const QString stopped = QStringLiteral("启动");
const QString logoutQuestion = QStringLiteral("确认提示|确定要退出Glimtide？");
const QString busyNotice = QStringLiteral("提示|Glimtide正在处理中，处理完成后自动停止！");

// A file of /proc about a thread: its first line, or its lines as a kernel stack ("request_wait_answer < ...").
std::string procText(const std::string &path, bool stack)
{
    std::ifstream file(path);
    std::string text;
    for (std::string line; std::getline(file, line);) {
        if (!stack)
            return line;
        // "[<0>] request_wait_answer+0x195/0x300"
        const std::size_t bracket = line.find("] ");
        const std::size_t name = bracket == std::string::npos ? 0 : bracket + 2;
        text += (text.empty() ? "" : " < ") + line.substr(name, line.find('+', name) - name);
    }
    return text;
}

// The path a file-system call waits on, read from this process's own memory while the call holds it: from the
// thread's system call as /proc shows it ("332 0xffffff9c 0x6110003d5a98 ..."), for the calls that take a path as
// first argument or as second after a folder's descriptor. Empty for any other call.
std::string pathOfCall(const std::string &call)
{
#if defined(__x86_64__)
    static const std::map<long, int> pathArgument { { 2, 0 }, { 4, 0 }, { 6, 0 }, { 21, 0 }, { 82, 0 }, { 83, 0 },
        { 84, 0 }, { 87, 0 }, { 89, 0 }, { 257, 1 }, { 258, 1 }, { 262, 1 }, { 263, 1 }, { 264, 1 }, { 269, 1 },
        { 316, 1 }, { 332, 1 }, { 439, 1 } };
    std::istringstream fields(call);
    long number = -1;
    std::string argument;
    fields >> number;
    const auto found = pathArgument.find(number);
    for (int i = 0; found != pathArgument.end() && i <= found->second; ++i)
        fields >> argument;
    std::uintptr_t address
        = found == pathArgument.end() ? 0 : std::uintptr_t(std::strtoull(argument.c_str(), nullptr, 16));
    // Page by page, so that a name ending just before an unmapped page is read all the same.
    std::string path;
    while (address && path.size() < 4096) {
        char chunk[4096];
        const std::size_t size = 4096 - address % 4096;
        iovec local { chunk, size };
        iovec remote { reinterpret_cast<void *>(address), size };
        if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != ssize_t(size))
            break;
        const std::size_t end = std::string(chunk, size).find('\0');
        path += std::string(chunk, std::min(end, size));
        address = end == std::string::npos ? address + size : 0;
    }
    return path;
#else
    (void)call;
    return std::string();
#endif
}

// Ticks on the interface thread and keeps the longest time between two ticks (the time from the last tick to the
// end included) and when, within the measurement, that gap ended. Time the thread spent ready to run while other
// work held every processor is not counted: on a loaded machine it says nothing about what the program waits on. A
// watcher on a thread of its own looks at the interface thread whenever it has not ticked for half the allowed time, so
// that a gap comes with where it was spent: the thread's state, its system call (number and arguments) and its kernel
// stack. A debugger cannot tell that during a freeze: it waits for every thread to stop, and one waiting on the stopped
// volume never does.
class Probe
{
public:
    Probe()
    {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(probeIntervalMs);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
    }

    ~Probe() { stop(); }

    void start()
    {
        clock.start();
        last = 0;
        gapSeen = -1;
        longest = 0;
        longestEnd = 0;
        longestWhere.clear();
        longestRaw = 0;
        lastRunQueueWait = runQueueWaitNs();
        interfaceThread = long(::syscall(SYS_gettid));
        watching = true;
        watcher = std::thread([this] { watch(); });
        timer.start();
    }

    void stop()
    {
        if (!watching)
            return;
        tick();
        timer.stop();
        watching = false;
        watcher.join();
    }

    qint64 longestMs() const { return longest / 1000000; }
    // The longest gap with the time spent ready to run included.
    qint64 longestRawMs() const { return longestRaw / 1000000; }
    qint64 longestEndMs() const { return longestEnd / 1000000; }
    // Empty when the longest gap was shorter than half the allowed time.
    QString whereLongest() const { return longestWhere; }

private:
    // How long the calling thread has waited, ready to run, for a processor (the scheduler's own count); 0 where the
    // system does not keep it.
    static qint64 runQueueWaitNs()
    {
        std::ifstream file("/proc/thread-self/schedstat");
        long long onCpu = 0;
        long long waiting = 0;
        return (file >> onCpu >> waiting) ? qint64(waiting) : 0;
    }

    void tick()
    {
        const qint64 now = clock.nsecsElapsed();
        const qint64 runQueueWait = runQueueWaitNs();
        const std::lock_guard<std::mutex> lock(mutex);
        const qint64 gap = now - last - std::max<qint64>(0, runQueueWait - lastRunQueueWait);
        if (gap > longest) {
            longest = gap;
            longestEnd = now;
            longestWhere = gapSeen == last ? QString::fromStdString(where) : QString();
        }
        longestRaw = std::max(longestRaw, now - last);
        last = now;
        lastRunQueueWait = runQueueWait;
    }

    void watch()
    {
        const std::string task = "/proc/self/task/" + std::to_string(interfaceThread) + "/";
        while (watching) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::lock_guard<std::mutex> lock(mutex);
            if (gapSeen == last || clock.nsecsElapsed() - last < longestGapMs * 1000000 / 2)
                continue;
            const std::string stat = procText(task + "stat", false);
            const std::size_t name = stat.rfind(')');
            const std::string call = procText(task + "syscall", false);
            const std::string path = pathOfCall(call);
            where = "state " + (name == std::string::npos ? std::string("?") : stat.substr(name + 2, 1))
                + ", system call " + call + (path.empty() ? "" : " on \"" + path + "\"") + ", in the kernel "
                + procText(task + "stack", true);
            gapSeen = last;
        }
    }

    QTimer timer;
    QElapsedTimer clock;
    std::thread watcher;
    std::atomic<bool> watching { false };
    long interfaceThread = 0;
    // Shared with the watcher: the last tick, the gap the watcher looked at (by the tick it began with) and what it
    // found.
    std::mutex mutex;
    qint64 last = 0;
    qint64 gapSeen = -1;
    std::string where;
    qint64 longest = 0;
    qint64 longestEnd = 0;
    QString longestWhere;
    // Touched only on the interface thread.
    qint64 longestRaw = 0;
    qint64 lastRunQueueWait = 0;
};

// Freezes a volume for a given time and thaws it again, both from a thread of its own: the freeze's own work stays off
// the interface thread, and the volume answers again on time even when the interface thread, which runs the
// journey, is what waits on it. end() thaws at once if it is still frozen.
class TimedFreeze
{
public:
    enum State
    {
        Starting,
        Frozen,
        Failed,
        Over
    };

    explicit TimedFreeze(ExfatVolume &volume)
        : volume(volume)
    { }

    ~TimedFreeze() { end(); }

    // Frozen for ms from the moment the file-system process stopped.
    void start(int ms)
    {
        thawer = std::thread([this, ms] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!volume.freeze(&error)) {
                state = Failed;
                return;
            }
            state = Frozen;
            ended.wait_for(lock, std::chrono::milliseconds(ms), [this] { return endNow; });
            if (!volume.thaw(&error) && error.isEmpty())
                error = QStringLiteral("the volume was not thawed");
            state = Over;
        });
    }

    State current() const { return state; }

    // Waits for the thaw; empty when the freeze and the thaw worked.
    QString end()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            endNow = true;
        }
        ended.notify_all();
        if (thawer.joinable())
            thawer.join();
        return error;
    }

private:
    ExfatVolume &volume;
    std::thread thawer;
    std::mutex mutex;
    std::condition_variable ended;
    bool endNow = false;
    std::atomic<State> state { Starting };
    QString error;
};

QTreeWidgetItem *savedDownload(QTreeWidget *history)
{
    for (int i = 0; history && i < history->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = history->topLevelItem(i);
        if (!row->data(0, Qt::UserRole).toString().isEmpty())
            return row;
    }
    return nullptr;
}

bool logHas(const QByteArray &log, const QByteArray &event, const QByteArray &status)
{
    for (const QByteArray &line : log.split('\n')) {
        if (line.contains("\"event\":\"" + event + "\"") && line.contains("\"status\":\"" + status + "\""))
            return true;
    }
    return false;
}

} // namespace

class TestJourneyHungDrive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowAnswersWhileTheDriveHangs();

private:
    QTemporaryDir volumeFolder;
    std::unique_ptr<ExfatVolume> volume;
    JourneyFixture fixture;
};

void TestJourneyHungDrive::initTestCase()
{
    const QString unavailable = ExfatVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ExfatVolume::skipAllowed())
            QFAIL(qPrintable(ExfatVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ExfatVolume::unavailablePrefix() + unavailable));
    }
    QVERIFY(volumeFolder.isValid());
    volume = std::make_unique<ExfatVolume>(volumeFolder.path());
    QString error;
    if (!volume->create(64 * 1024 * 1024, &error))
        QFAIL(qPrintable(ExfatVolume::setUpFailedPrefix() + error));
    fixture.setUp();
}

void TestJourneyHungDrive::windowAnswersWhileTheDriveHangs()
{
    fixture.prepare(QStringLiteral("H"), 2, 5, volume->mountPoint());
    QVERIFY(!QTest::currentTestFailed());
    StandIns &peers = fixture.peers();
    const StandIns::Album first = peers.albums().at(0);
    const StandIns::Album second = peers.albums().at(1);
    QList<StandIns::Photo> slowPhotos;
    for (const StandIns::Album &album : { first, second })
        slowPhotos += album.photos.mid(fastPhotos);
    for (const StandIns::Photo &photo : qAsConst(slowPhotos))
        QVERIFY(peers.fault(photo,
            { { QStringLiteral("mode"), QStringLiteral("drip") },
                { QStringLiteral("rate"), photo.bytes.size() / dripSeconds } }));

    QStringList revealed;
    FileRevealer::setRevealerForTesting([&revealed](const QString &path) {
        revealed << path;
        return true;
    });

    Probe probe;
    qint64 frozenGapMs = -1;
    qint64 frozenRawGapMs = -1;
    qint64 frozenGapEndMs = -1;
    QString frozenGapWhere;
    qint64 thawedGapMs = -1;
    qint64 clickMs = -1;
    bool clickedFrozen = false;
    QString buttonAfterClick;
    bool panelOpened = false;
    bool errorsOpened = false;
    bool menuShown = false;
    QString revealedPath;
    qint64 revealedAfterThawMs = -1;
    QStringList errorRows;

    // The program's start-up puts its log in the place of the test's output; the measurements go to the latter.
    const QtMessageHandler testOutput = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(testOutput);
    const int code = fixture.runProgram(
        [&](AppJourney &journey) {
            QCOMPARE(journey.logIn(StandIns::phone, StandIns::password), QString());
            QCOMPARE(journey.addAlbums({ first.code, second.code }), QString());
            QCOMPARE(journey.chooseFolders(), QString());
            QCOMPARE(journey.start(), QString());

            MainWidget *main = journey.mainWindow();
            auto *runButton = main->findChild<QPushButton *>(QStringLiteral("runningButton"));
            auto *tabs = main->findChild<QTabWidget *>(QStringLiteral("erroraTabWidget"));
            auto *panel = main->findChild<DownloadQueueWidget *>();
            QTreeWidget *history = nullptr;
            for (QTreeWidget *tree : panel ? panel->findChildren<QTreeWidget *>() : QList<QTreeWidget *>()) {
                if (tree->accessibleName() == QStringLiteral("最近下载"))
                    history = tree;
            }
            auto *errors = main->findChild<QTableWidget *>(QStringLiteral("errorTableWidget"));
            QWidget *errorPage = nullptr;
            for (int i = 0; tabs && errors && i < tabs->count(); ++i) {
                if (tabs->widget(i)->isAncestorOf(errors))
                    errorPage = tabs->widget(i);
            }
            QVERIFY(runButton && tabs && panel && history && errorPage);

            // A batch under way: some photos saved, slow ones being written into the volume.
            QVERIFY2(
                AppJourney::waitFor([&] { return savedDownload(history) && !fixture.stagedFiles().isEmpty(); }, 30000),
                "no round with photos on their way into the volume");

            // From here on nothing on this thread may touch the volume, the test included, until it is thawed.
            probe.start();
            TimedFreeze freeze(*volume);
            freeze.start(freezeMs);
            AppJourney::waitFor([&freeze] { return freeze.current() != TimedFreeze::Starting; }, 30000);
            if (freeze.current() != TimedFreeze::Frozen)
                QFAIL(qPrintable(QStringLiteral("no freeze: ") + freeze.end()));
            QElapsedTimer frozen;
            frozen.start();
            const auto waitUntil = [&frozen](qint64 ms) {
                while (frozen.elapsed() < ms)
                    QTest::qWait(int(qMin<qint64>(probeIntervalMs, ms - frozen.elapsed())));
            };
            const auto clickTab = [tabs](QWidget *page) {
                QTabBar *bar = tabs->tabBar();
                QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(tabs->indexOf(page)).center());
            };

            // Past the kernel's one-second cache of names and attributes, so that every look at the volume waits.
            waitUntil(2000);
            clickTab(panel);
            panelOpened = tabs->currentWidget() == panel && freeze.current() == TimedFreeze::Frozen;
            waitUntil(3000);
            // The retoucher asks to see a photo that arrived before the drive hung.
            if (QTreeWidgetItem *row = savedDownload(history)) {
                revealedPath = row->data(0, Qt::UserRole).toString();
                QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, history->visualItemRect(row).center());
                QApplication::sendEvent(history->viewport(), &menuEvent);
                auto *menu = history->findChild<QMenu *>();
                menuShown = menu && menu->isVisible() && !menu->actions().isEmpty();
                if (menuShown) {
                    menu->actions().constFirst()->trigger();
                    menu->hide();
                }
            }
            waitUntil(5000);
            QElapsedTimer click;
            click.start();
            QTest::mouseClick(runButton, Qt::LeftButton);
            AppJourney::waitFor([&] { return runButton->text() == stopped || click.elapsed() > 5000; }, 10000);
            clickMs = click.elapsed();
            clickedFrozen = freeze.current() == TimedFreeze::Frozen;
            buttonAfterClick = runButton->text();
            // Looking around while the drive hangs: the error list, then the panel again.
            waitUntil(freezeMs / 2);
            clickTab(errorPage);
            errorsOpened = tabs->currentWidget() == errorPage && freeze.current() == TimedFreeze::Frozen;
            waitUntil(freezeMs * 3 / 4);
            clickTab(panel);
            waitUntil(freezeMs);
            // The batch under way could not end while its photos waited on the volume: the freeze really held it.
            const bool roundHeld = !logHas(fixture.log(), "download.round.end", "stopped");

            const QString thawError = freeze.end();
            probe.stop();
            frozenGapMs = probe.longestMs();
            frozenRawGapMs = probe.longestRawMs();
            frozenGapEndMs = probe.longestEndMs();
            frozenGapWhere = probe.whereLongest();
            QVERIFY2(thawError.isEmpty(), qPrintable(thawError));
            probe.start();
            QElapsedTimer thawed;
            thawed.start();

            QVERIFY2(frozenGapMs <= longestGapMs,
                qPrintable(
                    QStringLiteral("the interface thread was held up for %1 ms, until %2 ms into the freeze (%3)")
                        .arg(frozenGapMs)
                        .arg(frozenGapEndMs)
                        .arg(frozenGapWhere)));
            QVERIFY2(clickedFrozen && clickMs <= longestClickMs && buttonAfterClick == stopped,
                qPrintable(QStringLiteral("the run button read %1 %2 ms after the click, %3 the freeze")
                               .arg(buttonAfterClick)
                               .arg(clickMs)
                               .arg(clickedFrozen ? QStringLiteral("during") : QStringLiteral("after"))));
            QVERIFY(panelOpened && errorsOpened);
            QVERIFY2(roundHeld, "the stopped round ended during the freeze: the volume did not hang it");

            // The batch under way ends by itself once the volume answers, and the photo asked for is shown.
            QVERIFY2(AppJourney::waitFor([&] { return logHas(fixture.log(), "download.round.end", "stopped"); }, 60000),
                "the stopped round did not end after the volume answered again");
            QVERIFY(menuShown);
            QVERIFY2(AppJourney::waitFor([&] { return !revealed.isEmpty(); }, 30000), "the photo was never shown");
            QCOMPARE(revealed, QStringList { revealedPath });
            revealedAfterThawMs = thawed.elapsed();
            probe.stop();
            thawedGapMs = probe.longestMs();

            for (const StandIns::Photo &photo : qAsConst(slowPhotos))
                QVERIFY(peers.fault(photo, { { QStringLiteral("mode"), QJsonValue() } }));
            QCOMPARE(journey.start(), QString());
            fixture.waitForDelivery();
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(journey.stop(), QString());
            errorRows = journey.errorRows();
            QCOMPARE(journey.logOut(), QString());
            journey.closeLoginWindow();
        },
        240000);
    qInstallMessageHandler(testOutput);
    qInfo("the interface thread's longest gap: %lld ms during the freeze (%lld ms with the time it waited for a "
          "processor), ending %lld ms into it%s; %lld ms after "
          "the thaw, until the stopped round ended and the photo was shown (%lld ms after the thaw); the stop click "
          "took %lld ms",
        frozenGapMs, frozenRawGapMs, frozenGapEndMs,
        frozenGapWhere.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + frozenGapWhere + ')'), thawedGapMs,
        revealedAfterThawMs, clickMs);
    if (!errorRows.isEmpty())
        qInfo("error list: %s", qPrintable(errorRows.join(QStringLiteral(" | "))));
    QCOMPARE(code, 0);
    for (const QString &box : qAsConst(fixture.boxes))
        QVERIFY2(box == logoutQuestion || box == busyNotice, qPrintable(box));

    // Every file was acknowledged, none unknown; nothing is left half done.
    const QStringList acknowledged = peers.acknowledgedFiles();
    QCOMPARE(QSet<QString>(acknowledged.begin(), acknowledged.end()).size(),
        peers.expectedDownloads(fixture.downloadRoot()).size());
    QCOMPARE(fixture.journalKeys(), QStringList());
    QCOMPARE(fixture.stagedFiles(), QStringList());
}

QTEST_MAIN(TestJourneyHungDrive)
#include "tst_JourneyHungDrive.moc"
