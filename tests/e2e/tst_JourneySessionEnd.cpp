// The service ends the session in the middle of a round: the program shows it once, returns to the login window
// and starts itself anew once; the new instance (the journey driver, a process of its own with the same home)
// delivers everything, and no file is fetched twice.
#include "AppJourney.h"
#include "JourneyFixture.h"
#include "LoginWidget.h"
#include "MainWidget.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {

const QString sessionEndedNotice = QStringLiteral("提示|登录已失效，请重新登录");

} // namespace

class TestJourneySessionEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionEndedMidRoundRestartsOnceAndLosesNothing();
    void logHoldsBothInstancesWithoutSecrets();

private:
    JourneyFixture fixture;
};

void TestJourneySessionEnd::initTestCase()
{
    fixture.setUp();
}

void TestJourneySessionEnd::sessionEndedMidRoundRestartsOnceAndLosesNothing()
{
    fixture.prepare(QStringLiteral("S"), 2, 6);
    QVERIFY(!QTest::currentTestFailed());
    const QList<StandIns::Album> albums = fixture.peers().albums();
    // The first acknowledgement of a file is answered with the end of the session.
    QVERIFY(fixture.peers()
                .service()
                .control(QStringLiteral("script"),
                    { { QStringLiteral("path"), QStringLiteral("/kvs/GtPho/DownloadCompleted") },
                        { QStringLiteral("replies"),
                            QJsonArray { QJsonObject { { QStringLiteral("code"), 22 },
                                { QStringLiteral("msg"), QStringLiteral("登录已失效，请重新登录") } } } } })
                .isObject());

    const int code = fixture.runProgram([&](AppJourney &journey) {
        QCOMPARE(journey.logIn(StandIns::phone, StandIns::password), QString());
        QCOMPARE(journey.addAlbums({ albums.at(0).code, albums.at(1).code }), QString());
        QCOMPARE(journey.chooseFolders(), QString());
        QCOMPARE(journey.start(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(fixture.restarts, 1, 30000);
        QVERIFY(journey.loginWindow()->isVisible());
        QVERIFY(!journey.mainWindow()->isVisible());
        // The restart ends this instance's event loop once this scenario returns.
    });
    QCOMPARE(code, 0);
    QCOMPARE(fixture.restarts, 1);
    QCOMPARE(fixture.boxes, QStringList { sessionEndedNotice });
    const QStringList refused = fixture.peers().acknowledgedFiles();
    QVERIFY(!refused.isEmpty());
    QVERIFY(!fixture.deliveryProblem().isEmpty());

    // The new instance: the retoucher logs in again, adds the albums and starts.
    QProcess instance;
    fixture.startDriver(instance);
    if (QTest::currentTestFailed())
        return;
    fixture.waitForDelivery();
    fixture.stopDriver(instance);
    if (QTest::currentTestFailed())
        return;

    // No file was fetched twice: the one whose acknowledgement met the end of the session was only acknowledged
    // again, from the completion journal.
    const QMap<QString, int> fetched = fixture.peers().storageRequests();
    for (const StandIns::Album &album : albums) {
        for (const StandIns::Photo &photo : album.photos)
            QCOMPARE(fetched.value(QStringLiteral("glimtide/") + photo.objectKey), 1);
    }
    const QStringList acknowledged = fixture.peers().acknowledgedFiles();
    QCOMPARE(acknowledged.count(refused.first()), 2);
    QCOMPARE(fixture.journalKeys(), QStringList());
    QCOMPARE(fixture.stagedFiles(), QStringList());
}

void TestJourneySessionEnd::logHoldsBothInstancesWithoutSecrets()
{
    fixture.auditLog(JourneyFixture::journeyEvents(), QString());
}

QTEST_MAIN(TestJourneySessionEnd)
#include "tst_JourneySessionEnd.moc"
