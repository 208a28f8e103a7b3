// The download folder chosen is a drive's mount point itself, as on a machine that mounts a drive at a fixed folder.
// The drive goes away during the work and the system leaves the folder in its place, empty and writable. The program
// runs as the executable starts it, in this process: the error list says the folder is missing, nothing is made or
// saved in the empty folder (where the photos would be hidden once the drive is back), and once the drive is back the
// work goes on by itself and every photo ends on the drive, acknowledged once.
#include "AppJourney.h"
#include "ExfatVolume.h"
#include "JourneyFixture.h"
#include "MainWidget.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonValue>
#include <QSet>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The first photos come at once; the rest slowly, so that the drive goes while photos are still to come.
constexpr int fastPhotos = 2;
constexpr int dripSeconds = 20;

const QString logoutQuestion = QStringLiteral("确认提示|确定要退出Glimtide？");
// The stop may come while a batch is still under way.
const QString busyNotice = QStringLiteral("提示|Glimtide正在处理中，处理完成后自动停止！");

// Photos saved under root: regular files other than the staged ones.
int savedFiles(const QString &root)
{
    int saved = 0;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        saved += !it.fileName().startsWith(QLatin1Char('.'));
    }
    return saved;
}

} // namespace

class TestJourneyDriveAway : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void downloadFolderIsTheDrivesMountPoint();

private:
    QTemporaryDir volumeFolder;
    std::unique_ptr<ExfatVolume> volume;
    JourneyFixture fixture;
};

void TestJourneyDriveAway::initTestCase()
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
void TestJourneyDriveAway::cleanupTestCase()
{
    volume.reset();
}

void TestJourneyDriveAway::downloadFolderIsTheDrivesMountPoint()
{
    fixture.prepare(QStringLiteral("M"), 1, 8);
    QVERIFY(!QTest::currentTestFailed());
    const QString root = fixture.downloadRoot();
    volume = std::make_unique<ExfatVolume>(volumeFolder.path(), root);
    QString error;
    if (!volume->create(32 * 1024 * 1024, &error))
        QFAIL(qPrintable(ExfatVolume::setUpFailedPrefix() + error));
    StandIns &peers = fixture.peers();
    const StandIns::Album album = peers.albums().at(0);
    const QList<StandIns::Photo> slowPhotos = album.photos.mid(fastPhotos);
    for (const StandIns::Photo &photo : slowPhotos)
        QVERIFY(peers.fault(photo,
            { { QStringLiteral("mode"), QStringLiteral("drip") },
                { QStringLiteral("rate"), photo.bytes.size() / dripSeconds } }));

    const QString rootMissing
        = QStringLiteral("下载目录暂时无法写入：%1（文件夹不存在），稍后自动重试").arg(QDir::toNativeSeparators(root));
    QStringList errorRows;
    QStringList leftInEmptyFolder;
    const int code = fixture.runProgram(
        [&](AppJourney &journey) {
            QCOMPARE(journey.logIn(StandIns::phone, StandIns::password), QString());
            QCOMPARE(journey.addAlbums({ album.code }), QString());
            QCOMPARE(journey.chooseFolders(), QString());
            QCOMPARE(journey.start(), QString());
            QVERIFY(journey.mainWindow()->findChild<QTableWidget *>(QStringLiteral("errorTableWidget")));

            QVERIFY2(AppJourney::waitFor([&] { return savedFiles(root) >= fastPhotos; }, 30000),
                "no photo reached the drive");
            QVERIFY2(volume->unplug(&error), qPrintable(error));
            QVERIFY2(volume->clearMountPoint(&error), qPrintable(error));
            for (const StandIns::Photo &photo : slowPhotos)
                QVERIFY(peers.fault(photo, { { QStringLiteral("mode"), QJsonValue() } }));

            // Rounds go on while the drive is away; each tells that the folder is missing and saves nothing.
            QVERIFY2(AppJourney::waitFor([&] { return journey.errorRows().contains(rootMissing); }, 30000),
                qPrintable(journey.errorRows().join(QLatin1Char('|'))));
            QTest::qWait(2000);
            leftInEmptyFolder
                = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);

            QVERIFY2(volume->plugIn(&error), qPrintable(error));
            fixture.waitForDelivery();
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(journey.stop(), QString());
            errorRows = journey.errorRows();
            QCOMPARE(journey.logOut(), QString());
            journey.closeLoginWindow();
        },
        180000);
    qInfo("error list: %s", qPrintable(errorRows.join(QStringLiteral(" | "))));
    QCOMPARE(code, 0);
    QCOMPARE(leftInEmptyFolder, QStringList());
    for (const QString &box : qAsConst(fixture.boxes))
        QVERIFY2(box == logoutQuestion || box == busyNotice, qPrintable(box));
    const QStringList acknowledged = peers.acknowledgedFiles();
    QCOMPARE(acknowledged.size(), QSet<QString>(acknowledged.begin(), acknowledged.end()).size());
    QCOMPARE(QSet<QString>(acknowledged.begin(), acknowledged.end()).size(),
        peers.expectedDownloads(fixture.downloadRoot()).size());
    // A staged file that a transfer was writing when the drive was pulled may stay on it (its removal failed with the
    // drive); it is never taken for a photo and goes once it is old.
}

QTEST_MAIN(TestJourneyDriveAway)
#include "tst_JourneyDriveAway.moc"
