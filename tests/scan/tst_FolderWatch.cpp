#include "FolderWatch.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int eventWaitMs = 5000;
const QString fileName = QStringLiteral("A_ABC_1.jpg");

} // namespace

// The folder watch on the machine's own disk: real files changed in a real folder, the changes taken as they are told.
class TestFolderWatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void namesEachChangeOfAFile_data();
    void namesEachChangeOfAFile();
    void burstIsToldOnceUntilTaken();
    void entriesOnlyWatchTellsOfEntries_data();
    void entriesOnlyWatchTellsOfEntries();
    void folderGoneIsNoLongerWatched_data();
    void folderGoneIsNoLongerWatched();

private:
    // Makes the watch of the kind asked for and watches the folder.
    bool startWatching(bool entriesOnly);
    // The changes once the watch has said that some wait.
    FolderWatch::Changes changesTold(QSignalSpy &waiting);

    std::unique_ptr<QTemporaryDir> temp;
    QString folder;
    QString path;
    std::unique_ptr<FolderWatch> watch;
};

void TestFolderWatch::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    folder = temp->filePath(QStringLiteral("retouched"));
    path = folder + QLatin1Char('/') + fileName;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(temp->filePath(QStringLiteral("elsewhere"))));
}

void TestFolderWatch::cleanup()
{
    watch.reset();
    FolderWatch::useEntriesOnlyForTesting(false);
}

bool TestFolderWatch::startWatching(bool entriesOnly)
{
    FolderWatch::useEntriesOnlyForTesting(entriesOnly);
    watch.reset(FolderWatch::create(nullptr));
    return watch->watch(folder) && watch->watching();
}

FolderWatch::Changes TestFolderWatch::changesTold(QSignalSpy &waiting)
{
    if (waiting.isEmpty())
        waiting.wait(eventWaitMs);
    return watch->takeChanges();
}

// Each way a retouched file changes is told by its name, with nothing but the folder watched. A writer that keeps its
// file open is told of each write and of its close, so a file still being written is never taken for a quiet one.
void TestFolderWatch::namesEachChangeOfAFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("made") << "made";
    QTest::newRow("written while held open") << "written";
    QTest::newRow("closed by its writer") << "closed";
    QTest::newRow("times set back") << "times";
    QTest::newRow("renamed into the folder") << "renamed in";
    QTest::newRow("renamed out of the folder") << "renamed out";
    QTest::newRow("removed") << "removed";
}

void TestFolderWatch::namesEachChangeOfAFile()
{
    QFETCH(QString, change);
    const QString outside = temp->filePath(QStringLiteral("elsewhere/") + fileName);
    QFile file(path);
    if (change == QLatin1String("renamed in")) {
        QFile other(outside);
        QVERIFY(other.open(QIODevice::WriteOnly) && other.write("retouched") == 9);
    } else if (change != QLatin1String("made")) {
        // Opened and written before the watch begins: only the change of the row comes after.
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("retouched") == 9 && file.flush());
        if (change != QLatin1String("written") && change != QLatin1String("closed"))
            file.close();
    }
    QVERIFY(startWatching(false));
    QSignalSpy waiting(watch.get(), &FolderWatch::changesWaiting);

    if (change == QLatin1String("made")) {
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (change == QLatin1String("written")) {
        QVERIFY(file.write(" more") == 5 && file.flush());
    } else if (change == QLatin1String("closed")) {
        file.close();
    } else if (change == QLatin1String("times")) {
        QVERIFY(file.open(QIODevice::Append));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    } else if (change == QLatin1String("renamed in")) {
        QVERIFY(QFile::rename(outside, path));
    } else if (change == QLatin1String("renamed out")) {
        QVERIFY(QFile::rename(path, outside));
    } else {
        QVERIFY(QFile::remove(path));
    }

    const FolderWatch::Changes changes = changesTold(waiting);
    QCOMPARE(changes.names, QStringList { fileName });
    QVERIFY(!changes.unnamed);
}

// An export of many files costs its taker one look: the watch says once that changes wait, names each file once
// however often it was written, and says it again only for changes after the take.
void TestFolderWatch::burstIsToldOnceUntilTaken()
{
    QVERIFY(startWatching(false));
    QSignalSpy waiting(watch.get(), &FolderWatch::changesWaiting);
    QStringList written;
    for (int i = 0; i < 20; ++i) {
        written << QStringLiteral("A_ABC_%1.jpg").arg(i);
        QFile file(folder + QLatin1Char('/') + written.last());
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int part = 0; part < 3; ++part)
            QVERIFY(file.write("part") == 4 && file.flush());
    }
    QVERIFY(waiting.wait(eventWaitMs));
    // Room for any further telling, which must not come.
    QTest::qWait(100);
    QCOMPARE(waiting.count(), 1);

    QStringList names = watch->takeChanges().names;
    names.sort();
    written.sort();
    QCOMPARE(names, written);

    QVERIFY(QFile::remove(folder + QLatin1Char('/') + written.first()));
    QVERIFY(waiting.wait(eventWaitMs));
    QCOMPARE(watch->takeChanges().names, QStringList { written.first() });
}

// Where the system tells of the folder's entries only, a change of an entry is told, without a name: the taker looks
// at the whole folder.
void TestFolderWatch::entriesOnlyWatchTellsOfEntries_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("made") << "made";
    QTest::newRow("renamed out of the folder") << "renamed out";
    QTest::newRow("removed") << "removed";
}

void TestFolderWatch::entriesOnlyWatchTellsOfEntries()
{
    QFETCH(QString, change);
    if (change != QLatin1String("made")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("retouched") == 9);
    }
    QVERIFY(startWatching(true));
    QSignalSpy waiting(watch.get(), &FolderWatch::changesWaiting);

    if (change == QLatin1String("made")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (change == QLatin1String("renamed out")) {
        QVERIFY(QFile::rename(path, temp->filePath(QStringLiteral("elsewhere/") + fileName)));
    } else {
        QVERIFY(QFile::remove(path));
    }

    const FolderWatch::Changes changes = changesTold(waiting);
    QVERIFY(changes.unnamed);
    QVERIFY(changes.names.isEmpty());
    QVERIFY(!watch->takeChanges().unnamed);
}

// A drive pulled out or a folder removed or renamed: the watch says so, and a folder made again under the same name
// (which may even get the same inode number) is not the one watched.
void TestFolderWatch::folderGoneIsNoLongerWatched_data()
{
    QTest::addColumn<bool>("entriesOnly");
    QTest::addColumn<QString>("gone");
    for (const bool entriesOnly : { false, true }) {
        const char *kind = entriesOnly ? "entries only: " : "";
        QTest::addRow("%sremoved", kind) << entriesOnly << "removed";
        QTest::addRow("%sremoved and made again", kind) << entriesOnly << "made again";
        QTest::addRow("%srenamed", kind) << entriesOnly << "renamed";
    }
}

void TestFolderWatch::folderGoneIsNoLongerWatched()
{
    QFETCH(bool, entriesOnly);
    QFETCH(QString, gone);
    QVERIFY(startWatching(entriesOnly));

    if (gone == QLatin1String("renamed")) {
        QVERIFY(QDir().rename(folder, temp->filePath(QStringLiteral("renamed"))));
    } else {
        QVERIFY(QDir(folder).removeRecursively());
        if (gone == QLatin1String("made again"))
            QVERIFY(QDir().mkpath(folder));
    }
    // Qt's watch learns it from its own events.
    QTRY_VERIFY_WITH_TIMEOUT(!watch->watching(), eventWaitMs);
}

QTEST_GUILESS_MAIN(TestFolderWatch)
#include "tst_FolderWatch.moc"
