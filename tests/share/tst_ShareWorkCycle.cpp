#include "Sdk.h"
#include "SettleJudgment.h"
#include "ShareVolume.h"
#include "UploadFolderWatcher.h"
#include "UploadSelection.h"
#include "WorkWindow.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

const QString uploadAckPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
const QString archivePath = QStringLiteral("/已上传/FolderA100/");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.flush();
}

QByteArray content(int size, char fill)
{
    QByteArray data(size, fill);
    for (int i = 0; i < size; i += 97)
        data[i] = char(i / 97);
    return data;
}

} // namespace

// The whole upload cycle, with the real workers against the stand-in peers, on a retouched-photo folder kept on a
// network share. A file another machine saves onto the share reaches this one without any change event: the folder
// watcher is told nothing, and the pause between batches is what brings the file in.
class TestShareWorkCycle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void fileSavedOnTheServerIsTakenByThePause();
    void fileSavedThroughTheMountIsTakenSoon();

private:
    QList<QJsonObject> acks(const QString &name);

    WorkWindow w;
    QTemporaryDir objects;
    std::unique_ptr<PeerProcess> storage;
    std::unique_ptr<QTemporaryDir> shareDir;
    std::unique_ptr<ShareVolume> share;
    int wakes = 0;
    bool countingWakes = false;
};

void TestShareWorkCycle::initTestCase()
{
    const QString unavailable = ShareVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ShareVolume::skipAllowed())
            QFAIL(qPrintable(ShareVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ShareVolume::unavailablePrefix() + unavailable));
    }
    QVERIFY(w.setUp());
    oss::InitializeSdk();
    QVERIFY(objects.isValid());
    storage = w.startStorage(objects.path());
    QVERIFY(storage);
}

void TestShareWorkCycle::init()
{
    QVERIFY(w.open(false));
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(storage->port());
    // The upload credentials come with the rules of the files to take.
    const QJsonObject uploadSts { { "Endpoint", endpoint }, { "FileExts", ".jpg" }, { "MinFileSize", 0 },
        { "MaxFileSize", 1024 } };
    QVERIFY(
        w.service
            ->control(QStringLiteral("config"),
                QJsonObject { { "downloadSts", QJsonObject { { "Endpoint", endpoint } } }, { "uploadSts", uploadSts } })
            .isObject());
    w.addAlbums({ WorkWindow::album("100", "A100") });
    // The worker keeps the credentials it fetched in an earlier test; their rules went with that test's settings.
    UploadSelection::storeCredentialSettings(uploadSts);

    // The retouched-photo folder moves onto the share.
    shareDir = std::make_unique<QTemporaryDir>(w.home.filePath(QStringLiteral("share-XXXXXX")));
    QVERIFY(shareDir->isValid());
    share = std::make_unique<ShareVolume>(shareDir->path());
    QString error;
    QVERIFY2(share->create(&error), qPrintable(ShareVolume::setUpFailedPrefix() + error));
    w.retouched = share->mountPoint() + QStringLiteral("/修图后");
    QVERIFY(QDir().mkpath(w.retouched));
    mSettings->setValue(QStringLiteral("/user/retouchSavaPath/") + WorkWindow::userId(), w.retouched);

    wakes = 0;
    if (!countingWakes)
        connect(w.probe().uploadWatcher(), &UploadFolderWatcher::wake, this, [this]() { ++wakes; });
    countingWakes = true;
}

void TestShareWorkCycle::cleanup()
{
    // The work lets go of the share before it is taken down.
    QVERIFY(w.settle());
    share.reset();
    shareDir.reset();
    Timing::setDivisorForTesting(100);
}

void TestShareWorkCycle::cleanupTestCase()
{
    if (w.window)
        w.close();
    if (storage)
        oss::ShutdownSdk();
}

QList<QJsonObject> TestShareWorkCycle::acks(const QString &name)
{
    QList<QJsonObject> found;
    for (const QJsonObject &body : w.requests(uploadAckPath)) {
        if (body.value(QStringLiteral("FileName")).toString() == name)
            found.append(body);
    }
    return found;
}

void TestShareWorkCycle::fileSavedOnTheServerIsTakenByThePause()
{
    // The pause becomes 2 s, the settle interval 200 ms.
    Timing::setDivisorForTesting(10);
    QVERIFY(w.clickRun());
    QTRY_VERIFY_WITH_TIMEOUT(w.probe().uploadTimer()->isActive(), 20000);

    // Saved by another machine straight into the served folder: nothing on this one is told.
    const QString name = QStringLiteral("x_A100_1.jpg");
    const QByteArray bytes = content(30000, 's');
    const QString served = share->servedFolder() + QStringLiteral("/修图后/");
    const int startsBefore = w.uploadStarts.size();
    wakes = 0;
    QVERIFY(writeFile(served + name, bytes));

    // The share may list the folder from its cache for a while; the pause keeps coming back until it shows the file.
    const QString archived = served + archivePath + name;
    QVERIFY2(QTest::qWaitFor([&]() { return QFileInfo::exists(archived); }, 60000),
        qPrintable(QStringLiteral("%1 batches; rows: %2")
                       .arg(w.uploadStarts.size() - startsBefore)
                       .arg(w.errors().join(QLatin1Char('|')))));
    QCOMPARE(wakes, 0);
    // A file on a share is judged by two looks a settle interval apart: two batches at least, each after a pause.
    QVERIFY2(w.uploadStarts.size() - startsBefore >= 2, qPrintable(QString::number(w.uploadStarts.size())));

    // Whole, archived, and acknowledged once, also after further batches.
    // The share may move it by a second link, then the old name's removal.
    QVERIFY(QTest::qWaitFor([&]() { return !QFileInfo::exists(served + name); }, 10000));
    const int startsAtArchive = w.uploadStarts.size();
    QVERIFY(QTest::qWaitFor([&]() { return w.uploadStarts.size() >= startsAtArchive + 2; }, 20000));
    QCOMPARE(readFile(archived), bytes);
    const QList<QJsonObject> sent = acks(name);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(
        readFile(objects.path() + QStringLiteral("/glimtide/") + sent.first().value("FilePath").toString()), bytes);
    QVERIFY2(w.errors().isEmpty(), qPrintable(w.errors().join(QLatin1Char('|'))));

    // The watcher itself is alive: a file saved through the mount is told at once.
    QVERIFY(writeFile(w.retouched + QStringLiteral("/x_A100_2.jpg"), content(20000, 't')));
    QVERIFY(QTest::qWaitFor([&]() { return wakes > 0; }, 10000));
    QVERIFY(QTest::qWaitFor([&]() { return QFileInfo::exists(served + archivePath + "x_A100_2.jpg"); }, 60000));
}

// A file saved through the mount is told to the watcher; the share keeps no change time of its own, so the batch its
// change wakes takes the first look, and the one more wake after that batch the second: the file is in the album
// about two settle intervals after its save, long before the pause would have brought it.
void TestShareWorkCycle::fileSavedThroughTheMountIsTakenSoon()
{
    // The pause becomes 10 s, the settle interval 1 s.
    Timing::setDivisorForTesting(2);
    QVERIFY(w.clickRun());
    QTRY_VERIFY_WITH_TIMEOUT(w.probe().uploadTimer()->isActive(), 20000);

    const QString name = QStringLiteral("x_A100_3.jpg");
    const QByteArray bytes = content(40000, 'm');
    QVERIFY(writeFile(w.retouched + QLatin1Char('/') + name, bytes));
    QElapsedTimer sinceSave;
    sinceSave.start();
    const QString archived = share->servedFolder() + QStringLiteral("/修图后") + archivePath + name;
    QVERIFY(QTest::qWaitFor([&]() { return QFileInfo::exists(archived); }, 30000));
    const qint64 elapsed = sinceSave.elapsed();
    QVERIFY2(elapsed <= 2 * SettleJudgment::intervalMs() + 2000, qPrintable(QString::number(elapsed)));
    QVERIFY(wakes >= 2);
    QCOMPARE(readFile(archived), bytes);
    const QList<QJsonObject> sent = acks(name);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(
        readFile(objects.path() + QStringLiteral("/glimtide/") + sent.first().value("FilePath").toString()), bytes);
}

QTEST_MAIN(TestShareWorkCycle)
#include "tst_ShareWorkCycle.moc"
