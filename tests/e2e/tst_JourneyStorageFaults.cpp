// The storage misbehaves in the middle of a round: a token it calls expired, a server error through every retry,
// a body that breaks off through every retry, a body that trickles in. The program, started as the executable
// starts it, in this process, delivers every photo all the same, the failed ones in later rounds.
#include "AppJourney.h"
#include "Diagnostics.h"
#include "JourneyFixture.h"

#include <QJsonObject>
#include <QTest>

class TestJourneyStorageFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void storageFaultsAreDeliveredInLaterRounds();
    void logHoldsTheJourneyWithStorageErrorsRedacted();

private:
    JourneyFixture fixture;
};

void TestJourneyStorageFaults::initTestCase()
{
    fixture.setUp();
}

void TestJourneyStorageFaults::storageFaultsAreDeliveredInLaterRounds()
{
    fixture.prepare(QStringLiteral("F"), 2, 5);
    QVERIFY(!QTest::currentTestFailed());
    StandIns &peers = fixture.peers();
    const StandIns::Album first = peers.albums().at(0);
    const StandIns::Album second = peers.albums().at(1);
    const StandIns::Photo &expired = first.photos.at(0);
    const StandIns::Photo &unavailable = first.photos.at(1);
    const StandIns::Photo &cut = second.photos.at(0);
    const StandIns::Photo &slow = second.photos.at(1);
    QVERIFY(peers.fault(expired,
        { { QStringLiteral("mode"), QStringLiteral("error") }, { QStringLiteral("status"), 403 },
            { QStringLiteral("code"), QStringLiteral("SecurityTokenExpired") },
            { QStringLiteral("message"), StandIns::storageErrorMessages().at(0) }, { QStringLiteral("count"), 1 } }));
    QVERIFY(peers.fault(unavailable,
        { { QStringLiteral("mode"), QStringLiteral("error") }, { QStringLiteral("status"), 503 },
            { QStringLiteral("code"), QStringLiteral("ServiceUnavailable") },
            { QStringLiteral("message"), StandIns::storageErrorMessages().at(1) }, { QStringLiteral("count"), 4 } }));
    QVERIFY(peers.fault(cut, { { QStringLiteral("mode"), QStringLiteral("cut") }, { QStringLiteral("count"), 4 } }));
    // Slow enough that the transfer panel measures it for more than ten seconds, fast enough for the low-speed
    // abort to leave it alone.
    QVERIFY(peers.fault(slow,
        { { QStringLiteral("mode"), QStringLiteral("drip") }, { QStringLiteral("rate"), slow.bytes.size() / 11 },
            { QStringLiteral("count"), 1 } }));

    const int code = fixture.runProgram([&](AppJourney &journey) {
        QCOMPARE(journey.logIn(StandIns::phone, StandIns::password), QString());
        QCOMPARE(journey.addAlbums({ first.code, second.code }), QString());
        QCOMPARE(journey.chooseFolders(), QString());
        QCOMPARE(journey.start(), QString());
        fixture.waitForDelivery();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(journey.stop(), QString());
        QCOMPARE(journey.logOut(), QString());
        journey.closeLoginWindow();
    });
    QCOMPARE(code, 0);

    const QMap<QString, int> fetched = peers.storageRequests();
    // The expired token was replaced and the file fetched again within its round.
    QCOMPARE(fetched.value(QStringLiteral("glimtide/") + expired.objectKey), 2);
    // The first round gave up on these after the retries; a later round fetched them.
    QVERIFY(fetched.value(QStringLiteral("glimtide/") + unavailable.objectKey) >= 5);
    QVERIFY(fetched.value(QStringLiteral("glimtide/") + cut.objectKey) >= 5);
    QCOMPARE(fetched.value(QStringLiteral("glimtide/") + slow.objectKey), 1);
    QCOMPARE(fixture.journalKeys(), QStringList());
    QCOMPARE(fixture.stagedFiles(), QStringList());
}

void TestJourneyStorageFaults::logHoldsTheJourneyWithStorageErrorsRedacted()
{
    fixture.auditLog(
        JourneyFixture::journeyEvents() << QStringLiteral("transfer.speed"), Diagnostics::privateId(StandIns::userId));
    QVERIFY(fixture.log().contains("[redacted]"));
    int rounds = 0;
    for (const QByteArray &line : fixture.log().split('\n'))
        rounds += line.contains("\"event\":\"download.round.end\"") ? 1 : 0;
    QVERIFY(rounds >= 2);
}

QTEST_MAIN(TestJourneyStorageFaults)
#include "tst_JourneyStorageFaults.moc"
