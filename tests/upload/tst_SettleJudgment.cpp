#include "FileLook.h"
#include "SettleJudgment.h"
#include "Timing.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 msNs = 1000000;

// A look at a file of 5000 bytes whose last change (and modification) lies ageMs in the past.
FileLook lookAt(qint64 ageMs, bool changeTimeKept, qint64 size = 5000, int cacheLifetimeMs = 0)
{
    FileLook look;
    look.cacheLifetimeMs = cacheLifetimeMs;
    look.device = 1;
    look.inode = 42;
    look.size = size;
    look.changedNs = FileLook::nowNs() - ageMs * msNs;
    look.modifiedNs = look.changedNs;
    look.changeTimeKept = changeTimeKept;
    return look;
}

} // namespace

class TestSettleJudgment : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void looks_data();
    void looks();
    void copyKeepingItsTimesOnThisDisk();
};

void TestSettleJudgment::initTestCase()
{
    // The settle interval becomes 200 ms.
    Timing::setDivisorForTesting(10);
}

// A first look, then a second one a settle interval later.
void TestSettleJudgment::looks_data()
{
    QTest::addColumn<bool>("changeTimeKept");
    // How long ago the file was last changed, by its times, at the first look.
    QTest::addColumn<int>("ageMs");
    QTest::addColumn<qint64>("size");
    // How long the volume's caches may hide a write from a look.
    QTest::addColumn<int>("cacheLifetimeMs");
    // The file was written to between the two looks.
    QTest::addColumn<bool>("writtenBetween");
    QTest::addColumn<bool>("settledFirst");
    QTest::addColumn<bool>("settledSecond");

    QTest::newRow("change time kept, old") << true << 60000 << qint64(5000) << 0 << false << true << true;
    QTest::newRow("change time kept, just written") << true << 0 << qint64(5000) << 0 << false << false << true;
    QTest::newRow("change time kept, still written") << true << 0 << qint64(5000) << 0 << true << false << false;
    QTest::newRow("change time kept, in the future") << true << -60000 << qint64(5000) << 0 << false << false << true;
    // A share, or a copy that kept the original's old times: its times alone prove nothing.
    QTest::newRow("times only, old") << false << 60000 << qint64(5000) << 0 << false << false << true;
    QTest::newRow("times only, still written") << false << 60000 << qint64(5000) << 0 << true << false << false;
    // Looks that its caches may answer: two of them a settle interval apart may both show the file as it was.
    QTest::newRow("times only, caches outlive the interval")
        << false << 60000 << qint64(5000) << 60000 << false << false << false;
    QTest::newRow("times only, caches within the interval")
        << false << 60000 << qint64(5000) << 100 << false << false << true;
    QTest::newRow("empty file") << true << 60000 << qint64(0) << 0 << false << false << false;
}

void TestSettleJudgment::looks()
{
    QFETCH(bool, changeTimeKept);
    QFETCH(int, ageMs);
    QFETCH(qint64, size);
    QFETCH(int, cacheLifetimeMs);
    QFETCH(bool, writtenBetween);
    QFETCH(bool, settledFirst);
    QFETCH(bool, settledSecond);
    SettleJudgment judgment;
    const QString path = QStringLiteral("/retouched/A_ABC_1.jpg");
    FileLook look = lookAt(ageMs, changeTimeKept, size, cacheLifetimeMs);

    QCOMPARE(judgment.settled(path, look), settledFirst);
    QTest::qWait(SettleJudgment::intervalMs() + 20);
    if (writtenBetween) {
        look.size += 4096;
        look.changedNs = FileLook::nowNs();
        if (!changeTimeKept)
            look.changedNs = look.modifiedNs;
    }
    QCOMPARE(judgment.settled(path, look), settledSecond);
}

// cp -p: the content is new, the modification time a day old. Only the change time tells.
void TestSettleJudgment::copyKeepingItsTimesOnThisDisk()
{
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    const QString path = temp.filePath(QStringLiteral("A_ABC_1.jpg"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(QByteArray(5000, 'x')) == 5000);
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
    file.close();

    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    QVERIFY(fd >= 0);
    const FileLook look = FileLook::ofDescriptor(fd);
    ::close(fd);
    if (!look.changeTimeKept)
        QSKIP("the temporary folder's file system does not keep change times");
    SettleJudgment judgment;
    QVERIFY(!judgment.settled(path, look));
    QTest::qWait(SettleJudgment::intervalMs() + 20);
    QVERIFY(judgment.settled(path, look));
}

QTEST_GUILESS_MAIN(TestSettleJudgment)
#include "tst_SettleJudgment.moc"
