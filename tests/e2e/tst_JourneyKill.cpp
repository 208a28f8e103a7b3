// The program is killed in the middle of a round and started again: everything arrives, and no file that was
// acknowledged before the kill is fetched again. The program runs as the journey driver, a process of its own.
#include "AppJourney.h"
#include "JourneyFixture.h"
#include "OssCompletion.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

class TestJourneyKill : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedMidRoundDeliversEverythingOnce();
    void logHoldsBothInstancesWithoutSecrets();

private:
    JourneyFixture fixture;
};

void TestJourneyKill::initTestCase()
{
    fixture.setUp();
}

void TestJourneyKill::killedMidRoundDeliversEverythingOnce()
{
    fixture.prepare(QStringLiteral("K"), 2, 6);
    QVERIFY(!QTest::currentTestFailed());
    StandIns &peers = fixture.peers();
    const QList<StandIns::Album> albums = peers.albums();
    // Two slow files keep the round going while the kill comes: slow enough that a loaded machine still finds them
    // in flight, fast enough (over 1 KiB/s) that the program's low-speed abort does not end them first.
    for (const StandIns::Photo &photo : { albums.at(0).photos.at(3), albums.at(0).photos.at(4) }) {
        QVERIFY(peers.fault(photo,
            { { QStringLiteral("mode"), QStringLiteral("drip") }, { QStringLiteral("rate"), qMax(2048, int(photo.bytes.size() / 30)) },
                { QStringLiteral("count"), 1 } }));
    }

    QProcess killed;
    fixture.startDriver(killed);
    if (QTest::currentTestFailed())
        return;
    // After some acknowledgements, and in the middle of a transfer: a slow file is being written.
    QVERIFY2(AppJourney::waitFor(
                 [&] {
                     return peers.requests(QStringLiteral("/kvs/GtPho/DownloadCompleted")).size() >= 3
                         && !fixture.stagedFiles().isEmpty();
                 },
                 90000),
        "no transfer in flight after three acknowledgements");
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);
    // The kill came in the middle of the round.
    QVERIFY(!peers.downloadProblem(fixture.downloadRoot()).isEmpty());
    const QStringList stagedAtKill = fixture.stagedFiles();
    // What the service had received before the kill, and the journal keys of those files.
    QStringList acknowledgedBefore;
    QSet<QString> finishedKeys;
    for (const QJsonValue &request : peers.requests(QStringLiteral("/kvs/GtPho/DownloadCompleted"))) {
        const QString id
            = request.toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("ID")).toString();
        acknowledgedBefore << id;
        for (const StandIns::Album &album : albums) {
            for (const StandIns::Photo &photo : album.photos) {
                if (photo.id == id)
                    finishedKeys << OssDownload::completionKey(QStringLiteral("download"), StandIns::userId,
                        album.code + QLatin1Char('/') + photo.id + QStringLiteral("/live"),
                        StandIns::downloadPath(fixture.downloadRoot(), album, photo, false));
            }
        }
    }
    for (const QJsonValue &request : peers.requests(QStringLiteral("/kvs/GtPho/UploadCompleted"))) {
        const QJsonObject body = request.toObject().value(QStringLiteral("body")).toObject();
        finishedKeys << OssDownload::completionKey(QStringLiteral("upload"), StandIns::userId,
            body.value(QStringLiteral("AlbumID")).toString(),
            fixture.retouchedFolder() + QLatin1Char('/') + body.value(QStringLiteral("FileName")).toString());
    }
    const QMap<QString, int> fetchedBefore = peers.storageRequests();

    QProcess restarted;
    fixture.startDriver(restarted);
    if (QTest::currentTestFailed())
        return;
    fixture.waitForDelivery();
    fixture.stopDriver(restarted);
    if (QTest::currentTestFailed())
        return;

    // Every file arrived once and whole (the delivery check), and a file acknowledged before the kill was not
    // fetched again; only a transfer the kill cut short was repeated.
    const QMap<QString, int> fetched = peers.storageRequests();
    for (const StandIns::Album &album : albums) {
        for (const StandIns::Photo &photo : album.photos) {
            const QString key = QStringLiteral("glimtide/") + photo.objectKey;
            if (acknowledgedBefore.contains(photo.id))
                QCOMPARE(fetched.value(key), fetchedBefore.value(key));
            QVERIFY(fetched.value(key) <= 2);
        }
    }
    // The staged file the kill cut short stays behind, hidden and never taken for a photo; the new instance
    // leaves none of its own.
    for (const QString &staged : fixture.stagedFiles())
        QVERIFY2(stagedAtKill.contains(staged), qPrintable(staged));
    // A kill between the service's answer and the journal's update leaves the record of a finished file: the
    // service no longer lists the photo, or the file has already left the retouched folder, so no batch visits it
    // again. A record of any other file would be work left undone.
    for (const QString &key : fixture.journalKeys())
        QVERIFY2(finishedKeys.contains(key), qPrintable(key));
}

void TestJourneyKill::logHoldsBothInstancesWithoutSecrets()
{
    fixture.auditLog(JourneyFixture::journeyEvents(), QString());
}

QTEST_MAIN(TestJourneyKill)
#include "tst_JourneyKill.moc"
