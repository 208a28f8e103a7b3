#include "SettingsStore.h"

#include "DiskSync.h"
#include "FileSizeLimit.h"
#include "PlistFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <vector>

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void threadsWritingAtOnceLoseNothing();
    void saveTheDiskCutShortLeavesEarlierFile_data();
    void saveTheDiskCutShortLeavesEarlierFile();
    void readThatWritesBackFlushesFolder_data();
    void readThatWritesBackFlushesFolder();
    void keySegmentsComeBackUnchanged_data();
    void keySegmentsComeBackUnchanged();
    void storableTextsComeBackUnchanged_data();
    void storableTextsComeBackUnchanged();
};

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A user's settings as the program keeps them: albums with their folders and conditions, the two folders.
void fillSettings(SettingsStore &store)
{
    store.setValue(QStringLiteral("/user/downloadpath"), QStringLiteral("/home/u/下载"));
    store.setValue(QStringLiteral("/user/uploadpath"), QStringLiteral("/home/u/修图"));
    QStringList codes;
    for (int i = 0; i < 12; ++i) {
        const QString code = QStringLiteral("ALB%1").arg(i);
        codes << code;
        store.setValue(SettingsStore::albumKey(code, "ID"), QString::number(7700 + i));
        store.setValue(SettingsStore::albumKey(code, "foldername"), QStringLiteral("婚礼 %1").arg(i));
        store.setValue(SettingsStore::albumKey(code, "saveseat"), i % 2);
    }
    store.setValue(QStringLiteral("/album/codelist"), codes);
}

// Such settings in the program's own file, in a folder of its own.
struct FilledStore
{
    FilledStore()
    {
        PlistFormat::prepareFile(file);
        fillSettings(store);
    }

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.plist"));
    SettingsStore store { file, PlistFormat::format() };
};

} // namespace

// The interface thread and both workers write the one store; every write must reach the file, also when the
// threads never run an event loop and nobody syncs before another store reads the file.
void TestSettingsStore::threadsWritingAtOnceLoseNothing()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.ini"));
    SettingsStore store(file, QSettings::IniFormat);

    constexpr int threads = 3;
    constexpr int keysPerThread = 60;
    std::vector<std::unique_ptr<QThread>> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back(QThread::create([&store, t]() {
            for (int i = 0; i < keysPerThread; ++i) {
                store.setValue(QStringLiteral("/album/t%1/k%2").arg(t).arg(i), i);
                QCOMPARE(store.value(QStringLiteral("/album/t%1/k%2").arg(t).arg(i)).toInt(), i);
            }
            store.remove(QStringLiteral("/album/t%1/k0").arg(t));
        }));
        workers.back()->start();
    }
    for (auto &worker : workers)
        QVERIFY(worker->wait(60000));

    QCOMPARE(store.status(), QSettings::NoError);
    const SettingsStore reader(file, QSettings::IniFormat);
    QCOMPARE(reader.allKeys().size(), threads * (keysPerThread - 1));
    QVERIFY(!reader.contains(QStringLiteral("/album/t1/k0")));
    QCOMPARE(reader.value(QStringLiteral("/album/t2/k59")).toInt(), 59);
}

void TestSettingsStore::saveTheDiskCutShortLeavesEarlierFile_data()
{
    QTest::addColumn<double>("taken"); // how much of the new file the disk takes
    QTest::newRow("nothing") << 0.0;
    QTest::newRow("half") << 0.5;
    QTest::newRow("all but the last byte") << 1.0;
}

// A nearly full disk takes part of the new settings file: the save fails, and the file keeps every setting it had.
void TestSettingsStore::saveTheDiskCutShortLeavesEarlierFile()
{
    QFETCH(double, taken);
    FilledStore filled;
    const QString &file = filled.file;
    SettingsStore &store = filled.store;
    QCOMPARE(store.status(), QSettings::NoError);
    const QByteArray before = readAll(file);

    // How long the file with the new album is, from the same save on a copy.
    QTemporaryDir twinDir;
    const QString twinFile = twinDir.filePath(QStringLiteral("config.plist"));
    QVERIFY(QFile::copy(file, twinFile));
    SettingsStore twin(twinFile, PlistFormat::format());
    twin.setValue(SettingsStore::albumKey(QStringLiteral("NEW"), "foldername"), QStringLiteral("新相册"));
    const qint64 newSize = QFileInfo(twinFile).size();
    QVERIFY(newSize > before.size());

    {
        FileSizeLimit disk(qMin(qint64(newSize * taken), newSize - 1));
        QVERIFY(disk.ok());
        store.setValue(SettingsStore::albumKey(QStringLiteral("NEW"), "foldername"), QStringLiteral("新相册"));
        QCOMPARE(store.status(), QSettings::AccessError);
    }
    QCOMPARE(readAll(file), before);
    QCOMPARE(
        QDir(filled.dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("config.plist") });

    // As after a restart: every earlier setting is there.
    QTemporaryDir restartDir;
    const QString restartFile = restartDir.filePath(QStringLiteral("config.plist"));
    QVERIFY(QFile::copy(file, restartFile));
    const SettingsStore restarted(restartFile, PlistFormat::format());
    QCOMPARE(restarted.value(QStringLiteral("/album/codelist")).toStringList().size(), 12);
    QCOMPARE(restarted.value(SettingsStore::albumKey(QStringLiteral("ALB11"), "foldername")).toString(),
        QStringLiteral("婚礼 11"));
    QVERIFY(!restarted.contains(SettingsStore::albumKey(QStringLiteral("NEW"), "foldername")));

    // With room again, saves succeed.
    store.setValue(SettingsStore::albumKey(QStringLiteral("NEW"), "foldername"), QStringLiteral("新相册"));
    QCOMPARE(store.status(), QSettings::NoError);
    QCOMPARE(readAll(file), readAll(twinFile));
}

void TestSettingsStore::readThatWritesBackFlushesFolder_data()
{
    QTest::addColumn<QString>("read");
    QTest::newRow("value") << QStringLiteral("value");
    QTest::newRow("contains") << QStringLiteral("contains");
    QTest::newRow("allKeys") << QStringLiteral("allKeys");
}

// The settings class keeps a change it failed to save and writes it at a later sync, a read's too: that write must
// be flushed into the folder like any other, while the many reads that write nothing flush nothing.
void TestSettingsStore::readThatWritesBackFlushesFolder()
{
    QFETCH(QString, read);
    FilledStore settings;
    SettingsStore &store = settings.store;
    const QString folder = QFileInfo(settings.file).absolutePath();
    QAtomicInt flushes;
    DiskSync::setFolderFlushHookForTesting([&](const QString &flushed) {
        if (flushed == folder)
            flushes.ref();
        return true;
    });
    const auto unhook = qScopeGuard([] { DiskSync::setFolderFlushHookForTesting(nullptr); });

    const QString key = SettingsStore::albumKey(QStringLiteral("NEW"), "foldername");
    const QByteArray newName = QStringLiteral("新相册").toUtf8();
    {
        FileSizeLimit disk(QFileInfo(settings.file).size());
        QVERIFY(disk.ok());
        store.setValue(key, QStringLiteral("新相册"));
        QCOMPARE(store.status(), QSettings::AccessError);
    }
    QVERIFY(!readAll(settings.file).contains(newName));

    // Each read finds what it looks for; the new album is there once the change is written back.
    const QString known = SettingsStore::albumKey(QStringLiteral("ALB3"), "ID");
    const auto readOnce = [&] {
        if (read == QLatin1String("value"))
            return store.value(known).toString() == QLatin1String("7703");
        if (read == QLatin1String("contains"))
            return store.contains(known);
        return store.allKeys().contains(key.mid(1)); // listed without the leading "/"
    };
    flushes.storeRelaxed(0);
    QVERIFY(readOnce());
    QCOMPARE(store.status(), QSettings::NoError);
    QVERIFY(readAll(settings.file).contains(newName));
    QCOMPARE(flushes.loadRelaxed(), 1);

    flushes.storeRelaxed(0);
    QVERIFY(readOnce());
    QCOMPARE(flushes.loadRelaxed(), 0);
}


// An album's id and code become a segment of its keys; what the rule lets through must come back from the file after
// a restart exactly as it went in, and what it refuses is what the file would change or lose.
void TestSettingsStore::keySegmentsComeBackUnchanged_data()
{
    QTest::addColumn<QString>("segment");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("code") << QStringLiteral("AB12") << true;
    QTest::newRow("Chinese") << QStringLiteral("婚礼2026") << true;
    QTest::newRow("dots and middle dot") << QStringLiteral("a.b\u00B7c") << true;
    QTest::newRow("blanks around") << QStringLiteral(" AB 12 ") << true;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << true;
    QTest::newRow("emoji") << QString::fromUtf8("a\xF0\x9F\x93\xB7") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("slash") << QStringLiteral("a/b") << false;
    QTest::newRow("carriage return") << QStringLiteral("a\rb") << false;
    QTest::newRow("line feed") << QStringLiteral("a\nb") << false;
    QTest::newRow("tab") << QStringLiteral("a\tb") << false;
    QTest::newRow("unit separator") << QStringLiteral("a\x1f") << false;
    QTest::newRow("NUL") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
    QTest::newRow("delete") << QStringLiteral("a\x7f") << false;
    QTest::newRow("C1 control") << (QStringLiteral("a") + QChar(0x85)) << false;
    QTest::newRow("noncharacter") << (QStringLiteral("a") + QChar(0xFFFE)) << false;
    QTest::newRow("lone high surrogate") << (QStringLiteral("a") + QChar(0xD83D)) << false;
    QTest::newRow("lone low surrogate") << (QChar(0xDCA1) + QStringLiteral("a")) << false;
}

void TestSettingsStore::keySegmentsComeBackUnchanged()
{
    QFETCH(QString, segment);
    QFETCH(bool, accepted);

    QCOMPARE(SettingsStore::isKeySegment(segment), accepted);
    if (!accepted)
        return;
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.plist"));
    PlistFormat::prepareFile(file);
    {
        SettingsStore store(file, PlistFormat::format());
        store.setValue(SettingsStore::albumKey(segment, "ID"), segment);
    }
    const SettingsStore restarted(file, PlistFormat::format());
    QCOMPARE(restarted.allKeys().size(), 1);
    QVERIFY(restarted.contains(SettingsStore::albumKey(segment, "ID")));
    QCOMPARE(restarted.value(SettingsStore::albumKey(segment, "ID")).toString(), segment);
}

// Texts from the service kept as values (an album's folder name, a photographer's folder, a summary): what the rule
// lets through comes back from the file exactly as it went in, and what it refuses comes back changed.
void TestSettingsStore::storableTextsComeBackUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("empty") << QString("") << true;
    QTest::newRow("Chinese") << QStringLiteral("婚礼 2026") << true;
    QTest::newRow("markup") << QStringLiteral("<a href=\"x\">&amp;</a>") << true;
    QTest::newRow("line breaks and tab") << QStringLiteral("a\r\nb\rc\td\n") << true;
    QTest::newRow("other control characters") << QStringLiteral("\x01a\x1f\x7f") << true;
    QTest::newRow("C1 control") << (QStringLiteral("a") + QChar(0x85) + QChar(0x9F)) << true;
    QTest::newRow("noncharacters") << (QStringLiteral("a") + QChar(0xFFFE) + QChar(0xFFFF) + QChar(0xFDD0)) << true;
    QTest::newRow("supplementary noncharacter") << QString::fromUcs4(U"a\U0001FFFE") << true;
    QTest::newRow("emoji") << QString::fromUtf8("a\xF0\x9F\x93\xB7") << true;
    QTest::newRow("format characters") << QStringLiteral("a\u200E\uFEFF\u202Eb") << true;
    QTest::newRow("NUL inside") << (QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << false;
    QTest::newRow("NUL at the end") << (QStringLiteral("ab") + QChar(0)) << false;
    QTest::newRow("lone high surrogate") << (QStringLiteral("a") + QChar(0xD83D)) << false;
    QTest::newRow("lone low surrogate") << (QChar(0xDCA1) + QStringLiteral("a")) << false;
    QTest::newRow("pair the wrong way round") << (QStringLiteral("a") + QChar(0xDCA1) + QChar(0xD83D)) << false;
}

void TestSettingsStore::storableTextsComeBackUnchanged()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);

    QCOMPARE(SettingsStore::isStorableText(text), accepted);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config.plist"));
    PlistFormat::prepareFile(path);
    {
        SettingsStore store(path, PlistFormat::format());
        store.setValue(QStringLiteral("/album/AB12/foldername"), text);
        store.setValue(QStringLiteral("/album/AB12/photographers"), QStringList { text, QStringLiteral("u7") });
    }
    // Read from the file itself, as the next start does: a store in this process would answer from Qt's cache.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QSettings::SettingsMap read;
    QVERIFY(PlistFormat::read(file, read));
    QCOMPARE(read.value(QStringLiteral("album/AB12/foldername")).toString() == text, accepted);
    QCOMPARE(read.value(QStringLiteral("album/AB12/photographers")).toStringList()
            == (QStringList { text, QStringLiteral("u7") }),
        accepted);
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_SettingsStore.moc"
