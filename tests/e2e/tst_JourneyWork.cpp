// A retoucher's whole day in the program, started as the executable starts it, in this process: log in, add two
// albums, set the conditions of one, choose the folders, start, receive every photo and deliver every retouched
// file, stop, log out.
#include "AppJourney.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "JourneyFixture.h"
#include "MainWidget.h"
#include "SettingsStore.h"

#include <QFileInfo>
#include <QSet>
#include <QTest>

namespace {

constexpr int pendingColumn = 4;
constexpr int downloadedColumn = 5;
constexpr int uploadedColumn = 6;
const QString logoutQuestion = QStringLiteral("确认提示|确定要退出Glimtide？");
const QString busyNotice = QStringLiteral("提示|Glimtide正在处理中，处理完成后自动停止！");

} // namespace

class TestJourneyWork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void workFromLoginToLogout();
    void logHoldsTheJourneyWithoutSecrets();

private:
    JourneyFixture fixture;
};

void TestJourneyWork::initTestCase()
{
    fixture.setUp();
}

void TestJourneyWork::workFromLoginToLogout()
{
    fixture.prepare(QStringLiteral("W"), 3, 5);
    QVERIFY(!QTest::currentTestFailed());
    StandIns::Album &first = fixture.peers().albums()[0];
    const StandIns::Album &second = fixture.peers().albums().at(1);
    // Both kinds of file, in a folder per photographer.
    first.photoStyle = QStringLiteral("2");
    first.byPhotographer = true;

    QStringList errorRows { QStringLiteral("none read") };
    const int code = fixture.runProgram([&](AppJourney &journey) {
        QCOMPARE(journey.logIn(StandIns::phone, StandIns::password), QString());
        QCOMPARE(journey.addAlbums({ first.code, second.code }), QString());
        QCOMPARE(journey.setConditions(first.code, QStringLiteral("2"), true), QString());
        QCOMPARE(journey.albumCell(first.code, 2), StandIns::filterSummary);
        QCOMPARE(journey.chooseFolders(), QString());
        QCOMPARE(journey.start(), QString());

        fixture.waitForDelivery();
        if (QTest::currentTestFailed())
            return;
        // Each photo counts once, however many of its files arrived; each uploaded file once.
        QTRY_COMPARE(journey.albumCell(first.code, downloadedColumn), QStringLiteral("5"));
        QTRY_COMPARE(journey.albumCell(second.code, downloadedColumn), QStringLiteral("5"));
        QTRY_COMPARE(journey.albumCell(first.code, uploadedColumn), QStringLiteral("2"));
        QTRY_COMPARE(journey.albumCell(second.code, uploadedColumn), QStringLiteral("2"));
        QTRY_COMPARE(journey.albumCell(first.code, pendingColumn), QStringLiteral("0"));

        QCOMPARE(journey.stop(), QString());
        errorRows = journey.errorRows();
        QCOMPARE(journey.logOut(), QString());
        journey.closeLoginWindow();
    });
    QCOMPARE(code, 0);
    // The one retouched photo of an album not being retouched is told of once, and left where it is.
    const StandIns::Album &notAdded = fixture.peers().albums().last();
    QCOMPARE(errorRows,
        QStringList { QStringLiteral("未上传：R9_%1_final.jpg 的相册编号 %1 不在修图中的相册里").arg(notAdded.code) });
    QVERIFY(fixture.boxes.contains(logoutQuestion));
    for (const QString &box : qAsConst(fixture.boxes))
        QVERIFY2(box == logoutQuestion || box == busyNotice, qPrintable(box));
    QVERIFY(fixture.sounds >= 1);

    // Each file was acknowledged once; the start recorded the listed albums for the uploads ("批量添加" hands the
    // ticked albums over bottom row first); the logout reached the service.
    const QStringList acknowledged = fixture.peers().acknowledgedFiles();
    QCOMPARE(QSet<QString>(acknowledged.begin(), acknowledged.end()).size(), acknowledged.size());
    QCOMPARE(acknowledged.size(), fixture.peers().expectedDownloads(fixture.downloadRoot()).size());
    QCOMPARE(
        mSettings->value(QStringLiteral("/album/codelist")).toStringList(), (QStringList { second.code, first.code }));
    QCOMPARE(fixture.peers().requests(QStringLiteral("/kvs/GtSys/Logout")).size(), 1);
    QCOMPARE(fixture.journalKeys(), QStringList());
    QCOMPARE(fixture.stagedFiles(), QStringList());
}

void TestJourneyWork::logHoldsTheJourneyWithoutSecrets()
{
    fixture.auditLog(JourneyFixture::journeyEvents(), Diagnostics::privateId(StandIns::userId));
    // This process drew the salt of the ids, so the root's id can be recomputed.
    const QString rootId = Diagnostics::privateId(QFileInfo(fixture.downloadRoot()).absoluteFilePath());
    bool rootSeen = false;
    for (const QByteArray &line : fixture.log().split('\n')) {
        if (line.contains("\"download.round.start\""))
            rootSeen = rootSeen || line.contains("\"rootId\":\"" + rootId.toUtf8() + "\"");
    }
    QVERIFY(rootSeen);
}

QTEST_MAIN(TestJourneyWork)
#include "tst_JourneyWork.moc"
