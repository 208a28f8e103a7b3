// The download folder is a drive's mount point. The retoucher chooses it while the drive is there, then finds the
// drive gone and chooses the same folder again, as one does who reads that the folder is missing. The program runs
// as the executable starts it, in this process: the second choice tells once that the drive is not connected, the
// work started then saves nothing in the empty folder the drive left, and once the drive is back every photo ends on
// it, acknowledged once.
#include "AppJourney.h"
#include "ExfatVolume.h"
#include "JourneyFixture.h"
#include "MountedRoots.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString logoutQuestion = QStringLiteral("确认提示|确定要退出Glimtide？");
// The stop may come while a batch is still under way.
const QString busyNotice = QStringLiteral("提示|Glimtide正在处理中，处理完成后自动停止！");

QString driveAwayNotice(const QString &folder)
{
    return QStringLiteral("提示|文件夹 %1 所在的磁盘未连接，磁盘接回后在此继续工作；如需改用其他文件夹，请重新选择。")
        .arg(QDir::toNativeSeparators(folder));
}

} // namespace

class TestJourneyDriveChosenAgain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void folderChosenAgainWhileItsDriveIsAway();

private:
    QTemporaryDir volumeFolder;
    std::unique_ptr<ExfatVolume> volume;
    JourneyFixture fixture;
};

void TestJourneyDriveChosenAgain::initTestCase()
{
    const QString unavailable = ExfatVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ExfatVolume::skipAllowed())
            QFAIL(qPrintable(ExfatVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ExfatVolume::unavailablePrefix() + unavailable));
    }
    QVERIFY(volumeFolder.isValid());
    fixture.setUp();
}

// The drive is mounted inside the fixture's folder: unmounted before that folder goes, or its removal would reach the
// drive and leave the busy mount point behind.
void TestJourneyDriveChosenAgain::cleanupTestCase()
{
    volume.reset();
}

void TestJourneyDriveChosenAgain::folderChosenAgainWhileItsDriveIsAway()
{
    fixture.prepare(QStringLiteral("C"), 1, 6);
    QVERIFY(!QTest::currentTestFailed());
    const QString root = fixture.downloadRoot();
    volume = std::make_unique<ExfatVolume>(volumeFolder.path(), root);
    QString error;
    if (!volume->create(32 * 1024 * 1024, &error))
        QFAIL(qPrintable(ExfatVolume::setUpFailedPrefix() + error));
    StandIns &peers = fixture.peers();
    const StandIns::Album album = peers.albums().at(0);

    const QString rootMissing
        = QStringLiteral("下载目录暂时无法写入：%1（文件夹不存在），稍后自动重试").arg(QDir::toNativeSeparators(root));
    QStringList leftInEmptyFolder;
    int toldAfterTheFirstChoice = -1;
    const int code = fixture.runProgram(
        [&](AppJourney &journey) {
            QCOMPARE(journey.logIn(StandIns::phone, StandIns::password), QString());
            QCOMPARE(journey.addAlbums({ album.code }), QString());
            QCOMPARE(journey.chooseFolders(), QString());
            // The choice is looked at on the download worker's thread.
            QVERIFY2(AppJourney::waitFor([&] { return MountedRoots::noted(root); }, 10000), "the drive was not noted");
            toldAfterTheFirstChoice = fixture.boxes.count(driveAwayNotice(root));

            QVERIFY2(volume->unplug(&error), qPrintable(error));
            QVERIFY2(volume->clearMountPoint(&error), qPrintable(error));
            QCOMPARE(journey.chooseFolders(), QString());
            QVERIFY2(AppJourney::waitFor([&] { return fixture.boxes.contains(driveAwayNotice(root)); }, 10000),
                qPrintable(fixture.boxes.join(QLatin1Char('\n'))));
            QCOMPARE(journey.start(), QString());

            // Rounds go on while the drive is away; each tells that the folder is missing and saves nothing.
            QVERIFY2(AppJourney::waitFor([&] { return journey.errorRows().contains(rootMissing); }, 30000),
                qPrintable(journey.errorRows().join(QLatin1Char('|')) + QStringLiteral("; in the empty folder: ")
                    + QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(QLatin1Char('|'))));
            QTest::qWait(2000);
            leftInEmptyFolder
                = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

            QVERIFY2(volume->plugIn(&error), qPrintable(error));
            fixture.waitForDelivery();
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(journey.stop(), QString());
            QCOMPARE(journey.logOut(), QString());
            journey.closeLoginWindow();
        },
        180000);
    QCOMPARE(code, 0);
    QCOMPARE(toldAfterTheFirstChoice, 0);
    QCOMPARE(leftInEmptyFolder, QStringList());
    QCOMPARE(fixture.boxes.count(driveAwayNotice(root)), 1);
    for (const QString &box : qAsConst(fixture.boxes))
        QVERIFY2(box == logoutQuestion || box == busyNotice || box == driveAwayNotice(root), qPrintable(box));
    const QStringList acknowledged = peers.acknowledgedFiles();
    QCOMPARE(acknowledged.size(), QSet<QString>(acknowledged.begin(), acknowledged.end()).size());
    QCOMPARE(QSet<QString>(acknowledged.begin(), acknowledged.end()).size(),
        peers.expectedDownloads(fixture.downloadRoot()).size());
}

QTEST_MAIN(TestJourneyDriveChosenAgain)
#include "tst_JourneyDriveChosenAgain.moc"
