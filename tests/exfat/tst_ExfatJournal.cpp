#include "CompletionJournal.h"
#include "ExfatVolume.h"
#include "JournalRecords.h"
#include "OssCompletion.h"
#include "VolumeMoves.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifndef GLIMTIDE_JOURNAL_WRITER
#error "GLIMTIDE_JOURNAL_WRITER must name the journal writer program"
#endif

namespace {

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

// The numbers of the records 0 to count - 1 the journal holds, each as it was written.
QList<int> recordsIn(const CompletionJournal &journal, int count)
{
    QList<int> found;
    for (int i = 0; i < count; ++i) {
        const CompletionRecord record = journal.record(JournalRecords::key(i));
        if (record.isEmpty())
            continue;
        found << (record.toMap() == JournalRecords::record(i).toMap() ? i : -1);
    }
    return found;
}

} // namespace

// The settings folder on a real exFAT volume, which offers no hard links and numbers its files anew at every mount:
// the INI journal of an earlier version beside the journal is carried over once, whatever happens between the write
// that carries it over and its move aside.
class TestExfatJournal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void earlierJournalIsCarriedOverOnce_data();
    void earlierJournalIsCarriedOverOnce();

private:
    QTemporaryDir temp;
    std::unique_ptr<ExfatVolume> volume;
};

void TestExfatJournal::initTestCase()
{
    QVERIFY(temp.isValid());
    const QString unavailable = ExfatVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ExfatVolume::skipAllowed())
            QFAIL(qPrintable(ExfatVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ExfatVolume::unavailablePrefix() + unavailable));
    }
    volume = std::make_unique<ExfatVolume>(temp.filePath(QStringLiteral("exfat")));
    QString error;
    if (!volume->create(32 * 1024 * 1024, &error))
        QFAIL(qPrintable(ExfatVolume::setUpFailedPrefix() + error));
}

void TestExfatJournal::cleanupTestCase()
{
    // Unmounted before the temporary folder that holds it goes.
    volume.reset();
}

void TestExfatJournal::earlierJournalIsCarriedOverOnce_data()
{
    QTest::addColumn<bool>("killBeforeMove"); // the first open is killed once its write is on the disk
    QTest::addColumn<bool>("moveRefused"); // nothing can move the earlier journal (the volume's answers are kept)
    QTest::addColumn<bool>("plugInAgain"); // the drive is pulled and plugged in again before the later opens

    QTest::newRow("carried over, moved aside") << false << false << false;
    QTest::newRow("killed between the write and the move") << true << false << false;
    QTest::newRow("kept in place, drive plugged in again") << false << true << true;
    QTest::newRow("killed between the write and the move, kept in place, drive plugged in again")
        << true << true << true;
}

void TestExfatJournal::earlierJournalIsCarriedOverOnce()
{
    QFETCH(bool, killBeforeMove);
    QFETCH(bool, moveRefused);
    QFETCH(bool, plugInAgain);
    const QString folder = volume->mountPoint() + QStringLiteral("/settings, %1").arg(QTest::currentDataTag());
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/config.plist.transfers.db");
    const QString earlierPath = folder + QStringLiteral("/config.plist.transfers.ini");
    const QByteArray earlier = JournalRecords::earlierJournal(6);
    QVERIFY(writeFile(earlierPath, earlier));

    std::unique_ptr<VolumeMoves> moves;
    if (moveRefused)
        moves = std::make_unique<VolumeMoves>(VolumeMoves::Refused);
    if (killBeforeMove) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(QStringLiteral(GLIMTIDE_JOURNAL_WRITER), { path, QStringLiteral("import") });
        QVERIFY(writer.waitForStarted(10000));
        while (!writer.canReadLine())
            QVERIFY(writer.waitForReadyRead(30000));
        QCOMPARE(writer.readLine().trimmed(), QByteArray("written"));
        writer.kill();
        QVERIFY(writer.waitForFinished(10000));
        QCOMPARE(readFile(earlierPath), earlier);
    }
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QCOMPARE(recordsIn(journal, 10), QList<int>({ 0, 1, 2, 3, 4, 5 }));
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(0), CompletionRecord()));
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(3), CompletionRecord()));
    }
    if (plugInAgain) {
        QString error;
        QVERIFY2(volume->unplug(&error), qPrintable(error));
        QVERIFY2(volume->plugIn(&error), qPrintable(error));
    }

    for (int run = 0; run < 2; ++run) {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.keptCopy().isEmpty());
        QCOMPARE(recordsIn(journal, 10), QList<int>({ 1, 2, 4, 5 }));
    }
    const QStringList copies = QDir(folder).entryList({ QStringLiteral("config.plist.transfers.ini.imported-*") });
    QCOMPARE(QFile::exists(earlierPath), moveRefused);
    QCOMPARE(copies.size(), moveRefused ? 0 : 1);
    if (!copies.isEmpty())
        QCOMPARE(readFile(folder + QLatin1Char('/') + copies.first()), earlier);
}

QTEST_GUILESS_MAIN(TestExfatJournal)
#include "tst_ExfatJournal.moc"
