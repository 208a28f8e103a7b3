#include "FolderWatch.h"
#include "SettleJudgment.h"
#include "Timing.h"
#include "UploadFolderWatcher.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

// How long a wake may come after it is due, on a loaded machine (a quota of 20 % of a processor held a due wake back
// by more than a second). Whether a wake came too early is judged from the tests' own clocks.
constexpr qint64 lateMs = 10000;

bool writeFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

// The inotify watches this process holds, on every inotify descriptor it has.
int inotifyWatches()
{
    int watches = 0;
    const QDir fdinfo(QStringLiteral("/proc/self/fdinfo"));
    for (const QString &fd : fdinfo.entryList(QDir::Files)) {
        QFile info(fdinfo.filePath(fd));
        if (info.open(QIODevice::ReadOnly))
            watches += info.readAll().count("inotify wd:");
    }
    return watches;
}

} // namespace

// The watcher on the machine's own disk: real files written into a real folder, its wakes noted as they arrive.
class TestUploadFolderWatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void wakesOnceTheFileSettled_data();
    void wakesOnceTheFileSettled();
    void fileLeftByItsBatchWakesOnceMore_data();
    void fileLeftByItsBatchWakesOnceMore();
    void neverWakesDuringABatch();
    void filesMovedOutWakeNothing();
    void stopEndsTheWakes();
    void folderGoneAndBackIsWatchedAgain();
    void oneWatchWhateverTheFolderHolds();
    void entriesOnlyWatchWakesForNewFiles_data();
    void entriesOnlyWatchWakesForNewFiles();

private:
    void makeWatcher();
    // The watcher sees a batch that ends at once, and then nothing happen for a while.
    void quietBatch();
    int wakesWithin(int ms);

    std::unique_ptr<QTemporaryDir> temp;
    std::unique_ptr<UploadFolderWatcher> watcher;
    QString folder;
    QElapsedTimer clock;
    QVector<qint64> wakes;
};

void TestUploadFolderWatcher::initTestCase()
{
    // The settle interval becomes 200 ms, the least gap after a batch 100 ms.
    Timing::setDivisorForTesting(10);
    clock.start();
}

void TestUploadFolderWatcher::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    folder = temp->filePath(QStringLiteral("retouched"));
    QVERIFY(QDir().mkpath(folder));
    wakes.clear();
    makeWatcher();
}

void TestUploadFolderWatcher::cleanup()
{
    watcher.reset();
    FolderWatch::useEntriesOnlyForTesting(false);
}

void TestUploadFolderWatcher::makeWatcher()
{
    watcher = std::make_unique<UploadFolderWatcher>();
    connect(watcher.get(), &UploadFolderWatcher::wake, this, [this]() { wakes << clock.elapsed(); });
}

void TestUploadFolderWatcher::quietBatch()
{
    watcher->batchStarted(folder);
    watcher->batchEnded();
    QTest::qWait(SettleJudgment::intervalMs() * 2);
}

int TestUploadFolderWatcher::wakesWithin(int ms)
{
    QTest::qWait(ms);
    return wakes.size();
}

// Each way an editor or a copy writes a retouched file. The wake comes a settle interval after the last write, not
// before it, and once.
void TestUploadFolderWatcher::wakesOnceTheFileSettled_data()
{
    QTest::addColumn<QString>("save");
    QTest::newRow("new file") << "new";
    QTest::newRow("grows in place") << "grows";
    QTest::newRow("written in parts, held open between them") << "held open";
    QTest::newRow("held open after its last write, closed later") << "closed later";
    QTest::newRow("saved over (truncated, written again)") << "over";
    QTest::newRow("atomic save (renamed over)") << "atomic";
    QTest::newRow("copy keeping its old time") << "old time";
}

void TestUploadFolderWatcher::wakesOnceTheFileSettled()
{
    QFETCH(QString, save);
    const QString path = folder + QStringLiteral("/A_ABC_1.jpg");
    if (save == QLatin1String("over") || save == QLatin1String("atomic"))
        QVERIFY(writeFile(path, "an earlier save"));
    quietBatch();
    QCOMPARE(wakes.size(), 0);

    const QByteArray chunk(64 * 1024, 'x');
    // Taken just before each write: the watcher cannot see a change before it began.
    qint64 lastWrite = -1;
    qint64 longestGap = 0;
    const auto aboutToWrite = [&]() {
        const qint64 now = clock.elapsed();
        if (lastWrite >= 0)
            longestGap = std::max(longestGap, now - lastWrite);
        lastWrite = now;
    };
    if (save == QLatin1String("atomic")) {
        const QString temporary = folder + QStringLiteral("/.A_ABC_1.jpg.saving");
        QVERIFY(writeFile(temporary, chunk));
        aboutToWrite();
        QVERIFY(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0);
    } else if (save == QLatin1String("held open") || save == QLatin1String("closed later")) {
        // One writer that keeps the file open throughout: no file of its own is watched, yet each write counts. Its
        // close counts too: a file still open for writing is not taken, so the batch after the close must come.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int part = 0; part < 4; ++part) {
            aboutToWrite();
            QVERIFY(file.write(chunk) == chunk.size() && file.flush());
            QTest::qWait(SettleJudgment::intervalMs() / 4);
        }
        // The last wait above was the hold.
        if (save == QLatin1String("closed later"))
            aboutToWrite();
        file.close();
    } else {
        // Written in parts, each well within a settle interval after the one before.
        for (int part = 0; part < 4; ++part) {
            aboutToWrite();
            QVERIFY(writeFile(path, chunk, part == 0 ? QIODevice::WriteOnly : QIODevice::Append));
            QTest::qWait(SettleJudgment::intervalMs() / 4);
        }
        if (save == QLatin1String("old time")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::Append));
            aboutToWrite();
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
        }
    }
    // A machine loaded enough to hold this thread for a settle interval between two writes let the file settle in
    // between: the wake it then got is due, but this row can no longer tell an early wake from a due one.
    if (longestGap >= SettleJudgment::intervalMs())
        QSKIP(qPrintable(QStringLiteral("this thread was held %1 ms between two writes").arg(longestGap)));
    QCOMPARE(wakes.size(), 0);

    QTRY_VERIFY_WITH_TIMEOUT(!wakes.isEmpty(), SettleJudgment::intervalMs() + lateMs);
    QVERIFY2(wakes.first() - lastWrite >= SettleJudgment::intervalMs(),
        qPrintable(QStringLiteral("woken %1 ms after the last write").arg(wakes.first() - lastWrite)));
    // Until the batch it asked for starts, it does not ask again.
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 2), 1);
}

// A share tells a file is whole only by two looks a settle interval apart, the first of which may be the batch the
// file's change woke: a changed file still in the folder after that batch wakes the cycle once more, a settle
// interval after it, and only once per change.
void TestUploadFolderWatcher::fileLeftByItsBatchWakesOnceMore_data()
{
    QTest::addColumn<QString>("afterBatch");
    QTest::addColumn<int>("moreWakes");
    QTest::newRow("left in the folder") << "left" << 1;
    QTest::newRow("archived by its batch") << "archived" << 0;
    QTest::newRow("work stopped") << "stopped" << 0;
}

void TestUploadFolderWatcher::fileLeftByItsBatchWakesOnceMore()
{
    QFETCH(QString, afterBatch);
    QFETCH(int, moreWakes);
    const QString path = folder + QStringLiteral("/A_ABC_1.jpg");
    quietBatch();
    QVERIFY(writeFile(path, "retouched"));
    QTRY_COMPARE_WITH_TIMEOUT(wakes.size(), 1, SettleJudgment::intervalMs() + lateMs);

    watcher->batchStarted(folder);
    QTest::qWait(50);
    if (afterBatch == QLatin1String("archived"))
        QVERIFY(QFile::remove(path));
    const qint64 ended = clock.elapsed();
    watcher->batchEnded();
    if (afterBatch == QLatin1String("stopped"))
        watcher->stop();
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 3), 1 + moreWakes);
    if (moreWakes == 0)
        return;
    QVERIFY2(wakes.at(1) - ended >= SettleJudgment::intervalMs(), qPrintable(QString::number(wakes.at(1) - ended)));
    QVERIFY(wakes.at(1) - ended >= Timing::ms(1000));

    // The batch of that wake leaves it there too: no more wakes for this change, but a new change wakes again.
    quietBatch();
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 2), 2);
    QVERIFY(writeFile(path, "retouched again"));
    QTRY_COMPARE_WITH_TIMEOUT(wakes.size(), 3, SettleJudgment::intervalMs() + lateMs);
}

// A file written while a batch runs wakes the cycle only once the batch has ended, and at least the gap after.
void TestUploadFolderWatcher::neverWakesDuringABatch()
{
    watcher->batchStarted(folder);
    QTest::qWait(50);
    QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_1.jpg"), "retouched"));
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 3), 0);

    const qint64 ended = clock.elapsed();
    watcher->batchEnded();
    QTRY_VERIFY_WITH_TIMEOUT(!wakes.isEmpty(), Timing::ms(1000) + lateMs);
    QVERIFY(wakes.first() - ended >= Timing::ms(1000));
}

// The batch's own archive moves take files out of the folder: no batch follows for them.
void TestUploadFolderWatcher::filesMovedOutWakeNothing()
{
    QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_1.jpg"), "retouched"));
    QVERIFY(QDir(folder).mkpath(QStringLiteral("已上传/Album")));
    watcher->batchStarted(folder);
    QTest::qWait(50);
    QVERIFY(
        QFile::rename(folder + QStringLiteral("/A_ABC_1.jpg"), folder + QStringLiteral("/已上传/Album/A_ABC_1.jpg")));
    watcher->batchEnded();
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 3), 0);
}

void TestUploadFolderWatcher::stopEndsTheWakes()
{
    quietBatch();
    QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_1.jpg"), "retouched"));
    watcher->stop();
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 3), 0);
    // Nor does a change after the stop.
    QVERIFY(writeFile(folder + QStringLiteral("/B_ABC_2.jpg"), "retouched"));
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 3), 0);
}

// A drive pulled out and put back, a folder removed and made again: the next batch (the pause's) watches it again.
void TestUploadFolderWatcher::folderGoneAndBackIsWatchedAgain()
{
    quietBatch();
    QVERIFY(QDir(folder).removeRecursively());
    QTest::qWait(100);
    QVERIFY(QDir().mkpath(folder));
    quietBatch();
    QCOMPARE(wakes.size(), 0);

    QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_1.jpg"), "retouched"));
    QTRY_VERIFY_WITH_TIMEOUT(!wakes.isEmpty(), SettleJudgment::intervalMs() + lateMs);
}

// However many files the folder holds and gets, the watcher holds one watch, on the folder, and none after a stop.
void TestUploadFolderWatcher::oneWatchWhateverTheFolderHolds()
{
    for (int i = 0; i < 30; ++i)
        QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_%1.jpg").arg(i), "retouched"));
    quietBatch();
    for (int i = 30; i < 60; ++i)
        QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_%1.jpg").arg(i), "retouched"));
    // The wake tells that the watcher has looked at them.
    QTRY_VERIFY_WITH_TIMEOUT(!wakes.isEmpty(), 20000);
    watcher->batchStarted(folder);
    watcher->batchEnded();
    QCOMPARE(inotifyWatches(), 1);

    watcher->stop();
    QTRY_COMPARE_WITH_TIMEOUT(inotifyWatches(), 0, lateMs);
}

// Where the system tells only that the folder's entries changed, the watcher lists the folder: a file saved into it
// still wakes the cycle a settle interval after it was begun, and a file the batch moved out wakes nothing.
void TestUploadFolderWatcher::entriesOnlyWatchWakesForNewFiles_data()
{
    QTest::addColumn<QString>("save");
    QTest::addColumn<int>("expectedWakes");
    QTest::newRow("new file") << "new" << 1;
    QTest::newRow("atomic save (renamed over)") << "atomic" << 1;
    QTest::newRow("moved out by the batch") << "moved out" << 0;
}

void TestUploadFolderWatcher::entriesOnlyWatchWakesForNewFiles()
{
    QFETCH(QString, save);
    QFETCH(int, expectedWakes);
    FolderWatch::useEntriesOnlyForTesting(true);
    makeWatcher();
    const QString path = folder + QStringLiteral("/A_ABC_1.jpg");
    QVERIFY(writeFile(path, "an earlier save"));
    quietBatch();
    QCOMPARE(wakes.size(), 0);

    const qint64 begun = clock.elapsed();
    if (save == QLatin1String("new")) {
        QVERIFY(writeFile(folder + QStringLiteral("/B_ABC_2.jpg"), "retouched"));
    } else if (save == QLatin1String("atomic")) {
        const QString temporary = folder + QStringLiteral("/.A_ABC_1.jpg.saving");
        QVERIFY(writeFile(temporary, "retouched"));
        QVERIFY(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0);
    } else {
        QVERIFY(QDir(folder).mkpath(QStringLiteral("已上传/Album")));
        watcher->batchStarted(folder);
        QVERIFY(QFile::rename(path, folder + QStringLiteral("/已上传/Album/A_ABC_1.jpg")));
        watcher->batchEnded();
    }
    if (expectedWakes == 0) {
        QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 3), 0);
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(!wakes.isEmpty(), 20000);
    QVERIFY2(wakes.first() - begun >= SettleJudgment::intervalMs(), qPrintable(QString::number(wakes.first() - begun)));
    QCOMPARE(wakesWithin(SettleJudgment::intervalMs() * 2), 1);
}

QTEST_GUILESS_MAIN(TestUploadFolderWatcher)
#include "tst_UploadFolderWatcher.moc"
