#include "CompletionJournal.h"
#include "FileSizeLimit.h"
#include "Globals.h"
#include "JournalRecords.h"
#include "JournalText.h"
#include "OrdinaryUser.h"
#include "OssCompletion.h"
#include "SettingsStore.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <memory>
#include <sys/stat.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct FileIdentity
{
    ino_t inode = 0;
    mode_t mode = 0;
};

FileIdentity identity(const QString &path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return { st.st_ino, mode_t(st.st_mode & 07777) };
}

QByteArray digestOf(char fill)
{
    return QByteArray(32, fill);
}

const QFileDevice::Permissions ReadOnly = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
const QFileDevice::Permissions Writable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size()
        && file.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

QStringList folderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QStringList keptCopies(const QString &folder)
{
    return folderEntries(folder).filter(QStringLiteral(".damaged-"));
}

QByteArray realJournal(int records)
{
    QTemporaryDir dir;
    CompletionJournal journal(dir.filePath("journal.ini"));
    if (!journal.open())
        return QByteArray();
    for (int i = 0; i < records; ++i) {
        if (!OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)))
            return QByteArray();
    }
    return readAll(journal.fileName());
}

// The records 0 to count - 1 that a later run finds in the journal at path, each checked against what was
// written; read from a copy in a folder of its own, so that nothing comes from this process's records of the file.
QList<int> recordsAfterRestart(const QString &path, int count, bool *keptCopy = nullptr)
{
    QTemporaryDir restart;
    const QString copy = restart.filePath("journal.ini");
    if (!QFile::copy(path, copy))
        return { -1 };
    CompletionJournal journal(copy);
    if (!journal.open())
        return { -1 };
    if (keptCopy)
        *keptCopy = !journal.keptCopy().isEmpty();
    QList<int> found;
    for (int i = 0; i < count; ++i) {
        const CompletionRecord record = journal.record(JournalRecords::key(i));
        if (record.isEmpty())
            continue;
        if (record.toMap() != JournalRecords::record(i).toMap())
            return { -2 };
        found << i;
    }
    return found;
}

QList<int> range(int first, int last)
{
    QList<int> numbers;
    for (int i = first; i <= last; ++i)
        numbers << i;
    return numbers;
}

// Where the line of key ends in a journal's text, its line break included; -1 when it is not there.
int lineEnd(const QByteArray &text, const QString &key)
{
    const int start = text.indexOf('\n' + key.section('/', 1).toLatin1() + '=');
    return start < 0 ? -1 : text.indexOf('\n', start + 1) + 1;
}

// The writer program in the given mode, once it has the journal open; null when it never got there.
std::unique_ptr<QProcess> startWriter(const QString &path, const char *mode)
{
    auto writer = std::make_unique<QProcess>();
    writer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer->start(QStringLiteral(GLIMTIDE_JOURNAL_WRITER), { path, QString::fromLatin1(mode) });
    if (!writer->waitForStarted(10000))
        return nullptr;
    while (!writer->canReadLine()) {
        if (!writer->waitForReadyRead(10000))
            return nullptr;
    }
    return writer->readLine().trimmed() == "open" ? std::move(writer) : nullptr;
}

} // namespace

class tst_CompletionJournal : public QObject
{
    Q_OBJECT

private slots:
    void fileNameFollowsSettings();
    void newJournalIsReadableByUserOnly();
    void recordsRoundTrip();
    void saveCompletionEdgeCases();
    void writeReplacesFileInOneRename();
    void folderWithoutWriteAccessKeepsFileIntact();
    void readOnlyJournalReportsFailure();
    void writeSucceedsAgainAfterFailure();
    void writeTheDiskCutShortIsNotSaved();
    void openFailsWhenFileCannotBeCreated();
    void twoJournalsOnTwoThreads();
    void openProvesJournalCanBeWritten_data();
    void openProvesJournalCanBeWritten();
    void damagedJournalIsKeptAside_data();
    void damagedJournalIsKeptAside();
    void keptCopiesNeverReplaceEachOther();
    void damagedJournalThatCannotBeKeptStays();
    void ownJournalIsNeverSetAside();
    void sameDamageIsKeptOnce();
    void cutWriteLeavesEarlierJournal_data();
    void cutWriteLeavesEarlierJournal();
    void failedWriteIsMadeGoodByNextOpen();
    void otherBatchCarriesFailedChange();
    void textIsWhatTheSettingsClassWrites();
    void killedWritersLeaveNothingBeside();
    void secondProcessIsKeptOut();
    void writingProcessKeepsItsLock();
    void leftoversOfEarlierVersionsGo();
    void journalTakenAwayIsNotWritten_data();
    void journalTakenAwayIsNotWritten();
    void journalOfOtherProcessKeepsItsRecords();
};

void tst_CompletionJournal::fileNameFollowsSettings()
{
    QCOMPARE(CompletionJournal::fileNameFor("/home/u/config.plist"), QString("/home/u/config.plist.transfers.ini"));

    QVERIFY(!mSettings);
    QCOMPARE(CompletionJournal::defaultFileName(), QString());
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("config.plist"), QSettings::IniFormat);
    mSettings = &store;
    QCOMPARE(CompletionJournal::defaultFileName(), dir.filePath("config.plist") + ".transfers.ini");
    mSettings = nullptr;
}

void tst_CompletionJournal::newJournalIsReadableByUserOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/config.plist.transfers.ini");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QCOMPARE(journal.status(), QSettings::NoError);
    QCOMPARE(identity(path).mode, mode_t(0600));

    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    QCOMPARE(identity(path).mode, mode_t(0600));

    // A journal deleted while in use is not written by a batch that had it open, but created privately again by the
    // next open.
    QVERIFY(QFile::remove(path));
    QVERIFY(!OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    QVERIFY(!QFile::exists(path));
    CompletionJournal next(path);
    QVERIFY(next.open());
    QCOMPARE(identity(path).mode, mode_t(0600));
}

void tst_CompletionJournal::recordsRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");

    QByteArray digest;
    for (int i = 0; i < 32; ++i)
        digest.append(char(i * 37 % 256)); // holds NUL, line feed, "=" and bytes above 0x7f
    const QString objectKey = QString::fromUtf8("retouch/2025 十一月/0f3c;a=b\\c.jpg");
    const QString uploadKey = OssDownload::completionKey("upload", "u1", "7781", "/r/ABC_001.jpg");
    const QString downloadKey = OssDownload::completionKey("download", "u1", "ABC/42/original", "/d/ABC/42.jpg");

    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        CompletionRecord upload = CompletionRecord::upload(digest, "0123456789abcdef0123456789abcdef", objectKey);
        upload.markTransferred();
        upload.markConfirmed();
        QVERIFY(OssDownload::saveCompletion(journal, uploadKey, upload));
        QVERIFY(OssDownload::saveCompletion(journal, downloadKey, CompletionRecord::download(digest)));
    }

    const QByteArray text = readAll(path);
    QVERIFY(text.contains("[download]"));
    QVERIFY(text.contains("[upload]"));

    // Read back from a copy, so nothing comes from what this process still holds of the original file: the
    // same keys find the records after a restart.
    const QString copy = dir.filePath("copy.ini");
    QVERIFY(QFile::copy(path, copy));
    CompletionJournal journal(copy);
    QVERIFY(journal.open());

    const CompletionRecord upload = journal.record(uploadKey);
    QCOMPARE(upload.digest(), digest);
    QCOMPARE(upload.uploadId(), QString("0123456789abcdef0123456789abcdef"));
    QCOMPARE(upload.objectKey(), objectKey);
    QVERIFY(upload.transferred());
    QVERIFY(upload.confirmed());
    const QVariantMap fields = upload.toMap();
    QCOMPARE(fields.size(), 5);
    QCOMPARE(fields.value("digest").type(), QVariant::ByteArray);
    QCOMPARE(fields.value("uploadId").type(), QVariant::String);
    QCOMPARE(fields.value("objectKey").type(), QVariant::String);
    QCOMPARE(fields.value("transferred").type(), QVariant::Bool);
    QCOMPARE(fields.value("confirmed").type(), QVariant::Bool);

    const CompletionRecord download = journal.record(downloadKey);
    QCOMPARE(download.toMap(), QVariantMap({ { "digest", digest } }));
    QVERIFY(!download.transferred());

    QVERIFY(journal.record("download/" + QString(64, '0')).isEmpty());
}

void tst_CompletionJournal::saveCompletionEdgeCases()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    const QByteArray before = readAll(path);

    // No account or id means no key: nothing is written and the caller learns that the record was not saved.
    QVERIFY(!OssDownload::saveCompletion(journal, QString(), CompletionRecord::download(digestOf('b'))));
    QCOMPARE(readAll(path), before);

    // A record replaces the earlier one under the same key.
    CompletionRecord upload = CompletionRecord::upload(digestOf('u'), "id1", "k1");
    QVERIFY(OssDownload::saveCompletion(journal, "upload/cc", upload));
    upload.markTransferred();
    QVERIFY(OssDownload::saveCompletion(journal, "upload/cc", upload));
    QVERIFY(journal.record("upload/cc").transferred());

    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord()));
    QVERIFY(journal.record("download/aa").isEmpty());
    QVERIFY(!readAll(path).contains("aa="));
    QVERIFY(OssDownload::saveCompletion(journal, "download/never-written", CompletionRecord()));
    QCOMPARE(journal.status(), QSettings::NoError);
}

void tst_CompletionJournal::writeReplacesFileInOneRename()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    const ino_t before = identity(path).inode;

    QVERIFY(OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    // A new file took the old one's place, so a reader never sees a half-written journal; nothing is left over.
    QVERIFY(identity(path).inode != before);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { "journal.ini" });
}

void tst_CompletionJournal::folderWithoutWriteAccessKeepsFileIntact()
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("settings");
    const QString path = folder + "/journal.ini";
    QVERIFY(QDir().mkpath(folder));
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    const QByteArray before = readAll(path);

    // The file itself is writable, but no replacement can be made beside it: the journal is not rewritten in
    // place, where an interruption could leave it cut short.
    QVERIFY(QFile::setPermissions(folder, ReadOnly));
    QVERIFY(!OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    QCOMPARE(readAll(path), before);
    QVERIFY(QFile::setPermissions(folder, Writable));
}

void tst_CompletionJournal::readOnlyJournalReportsFailure()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));

    QVERIFY(!OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    QCOMPARE(journal.status(), QSettings::AccessError);
    QVERIFY(!OssDownload::saveCompletion(journal, "download/aa", CompletionRecord()));
    QCOMPARE(journal.status(), QSettings::AccessError);
    QVERIFY(readAll(path).contains("aa="));
    QVERIFY(!readAll(path).contains("bb="));
    QVERIFY(QFile::setPermissions(dir.path(), Writable));
}

void tst_CompletionJournal::writeSucceedsAgainAfterFailure()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));
    QVERIFY(!OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));

    QVERIFY(QFile::setPermissions(dir.path(), Writable));
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    QCOMPARE(journal.status(), QSettings::NoError);
    QVERIFY(readAll(path).contains("bb="));
    QVERIFY(OssDownload::saveCompletion(journal, "download/bb", CompletionRecord()));
    QVERIFY(!readAll(path).contains("bb="));
}

void tst_CompletionJournal::writeTheDiskCutShortIsNotSaved()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    for (int i = 0; i < 3; ++i)
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));
    const int before = readAll(path).size();

    // The disk takes only part of the new journal; the settings class reports the write as done all the same.
    {
        FileSizeLimit limit(before + 40);
        QVERIFY(limit.ok());
        QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(3), JournalRecords::record(3)));
    }

    // With room again, the next write puts back every record the journal holds.
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(4), JournalRecords::record(4)));
    const QString copy = dir.filePath("copy.ini");
    QVERIFY(QFile::copy(path, copy));
    CompletionJournal reread(copy);
    QVERIFY(reread.open());
    QVERIFY(reread.keptCopy().isEmpty());
    for (int i = 0; i < 5; ++i)
        QCOMPARE(reread.record(JournalRecords::key(i)).toMap(), JournalRecords::record(i).toMap());
}

void tst_CompletionJournal::openFailsWhenFileCannotBeCreated()
{
    QTemporaryDir dir;
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());
    QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));

    CompletionJournal journal(dir.filePath("journal.ini"));
    QVERIFY(!journal.open());
    QVERIFY(!OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    QVERIFY(QFile::setPermissions(dir.path(), Writable));
}

void tst_CompletionJournal::twoJournalsOnTwoThreads()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    const int count = 150;

    // The download and the upload batch each write their own group through their own object, at the same time.
    auto writer = [&path](const QString &kind, QAtomicInt *failures) {
        return QThread::create([&path, kind, failures] {
            CompletionJournal journal(path);
            if (!journal.open())
                failures->ref();
            for (int i = 0; i < count; ++i) {
                const QString key = kind + "/" + QString::number(i);
                const QByteArray digest = digestOf(char(i));
                const CompletionRecord record = kind == "upload"
                    ? CompletionRecord::upload(digest, QString::number(i), "k" + QString::number(i))
                    : CompletionRecord::download(digest);
                if (!OssDownload::saveCompletion(journal, key, record))
                    failures->ref();
                if (i % 3 == 0 && !OssDownload::saveCompletion(journal, key, CompletionRecord()))
                    failures->ref();
            }
        });
    };
    QAtomicInt failures;
    std::unique_ptr<QThread> downloads(writer("download", &failures));
    std::unique_ptr<QThread> uploads(writer("upload", &failures));
    downloads->start();
    uploads->start();
    QVERIFY(downloads->wait(60000));
    QVERIFY(uploads->wait(60000));
    QCOMPARE(failures.loadRelaxed(), 0);

    const QString copy = dir.filePath("copy.ini");
    QVERIFY(QFile::copy(path, copy));
    CompletionJournal journal(copy);
    QVERIFY(journal.open());
    for (const QString kind : { "download", "upload" }) {
        for (int i = 0; i < count; ++i) {
            const CompletionRecord record = journal.record(kind + "/" + QString::number(i));
            QCOMPARE(record.digest(), i % 3 == 0 ? QByteArray() : digestOf(char(i)));
        }
    }
}

void tst_CompletionJournal::openProvesJournalCanBeWritten_data()
{
    QTest::addColumn<bool>("readOnlyFolder"); // else a disk that takes no more bytes
    QTest::addColumn<int>("records");
    QTest::newRow("read-only folder") << true << 0;
    QTest::newRow("read-only folder, pending records") << true << 6;
    QTest::newRow("full disk") << false << 0;
    QTest::newRow("full disk, pending records") << false << 6;
}

void tst_CompletionJournal::openProvesJournalCanBeWritten()
{
    QFETCH(bool, readOnlyFolder);
    QFETCH(int, records);
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        for (int i = 0; i < records; ++i)
            QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));
    }
    const QByteArray before = readAll(path);

    // Reading such a journal works, and a sync with nothing to write writes nothing: only a real write shows that
    // the batch could never record what it transfers. Permission bits do not hold root back, so the read-only
    // folder is tried under an ordinary user id; the full disk is a file-size limit, which holds for root too.
    {
        std::unique_ptr<OrdinaryUser> user;
        std::unique_ptr<FileSizeLimit> limit;
        if (readOnlyFolder) {
            user = std::make_unique<OrdinaryUser>(dir.path());
            QVERIFY(user->ok());
            QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));
        } else {
            limit = std::make_unique<FileSizeLimit>(before.size());
            QVERIFY(limit->ok());
        }
        CompletionJournal journal(path);
        const bool opened = journal.open();
        QVERIFY(!readOnlyFolder || QFile::setPermissions(dir.path(), Writable));
        QVERIFY(!opened);
    }
    QCOMPARE(readAll(path), before);

    // Once it can be written, the write that proves it leaves the journal as it was.
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QCOMPARE(readAll(path), before);
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
}

void tst_CompletionJournal::damagedJournalIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("damaged");
    QTest::addColumn<QList<int>>("readable"); // the records of the 22-record journal still whole in it

    QByteArray noise(4096, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (char &byte : noise)
        byte = char(random.bounded(256));
    const QByteArray real = realJournal(22);
    QVERIFY(!real.isEmpty());
    // Records in key order, download records first: which ones a cut leaves whole depends on their keys.
    QList<int> inFileOrder = range(0, 21);
    std::sort(inFileOrder.begin(), inFileOrder.end(),
        [](int a, int b) { return JournalRecords::key(a) < JournalRecords::key(b); });
    const int middle = inFileOrder.at(5);
    const int end = lineEnd(real, JournalRecords::key(middle));
    const int start = real.lastIndexOf('\n', end - 2) + 1;
    QVERIFY(end > start + 100);
    QList<int> before = inFileOrder.mid(0, 5);
    std::sort(before.begin(), before.end());
    QList<int> allBut = range(0, 21);
    allBut.removeOne(middle);
    QList<int> downloads;
    for (int i = 0; i < 22; i += 2)
        downloads << i;

    QTest::newRow("binary garbage") << noise << QList<int>();
    QTest::newRow("text garbage") << QByteArray("Lorem ipsum dolor sit amet,\nconsectetur adipiscing elit.\n")
                                  << QList<int>();
    QTest::newRow("another program's settings")
        << QByteArray("[General]\ngeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\nlastFolder=/home/u/Pictures\n")
        << QList<int>();
    QTest::newRow("22 records, cut in the middle of one") << real.left((start + end) / 2) << before;
    QTest::newRow("22 records, cut in a group name") << real.left(real.indexOf("[upload]") + 4) << downloads;
    QTest::newRow("22 records, the end of one lost") << real.left(end - 2) + real.mid(end - 1) << allBut;
    QTest::newRow("22 records and a line of text") << real + "pending: 22\n" << range(0, 21);
    QTest::newRow("22 records, one given twice")
        << real.left(end) + real.mid(start, end - start) + real.mid(end) << range(0, 21);
    QTest::newRow("a record that is not a map") << "[download]\n" + QByteArray(64, 'a') + "=pending\n" << QList<int>();

    // An upload record with one more field whose value the stream reader would build, or size, as the bytes say; the
    // line goes last, into the upload group.
    const auto withField = [&real](const QByteArray &field) {
        QByteArray map;
        QDataStream stream(&map, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_0);
        stream << quint32(QMetaType::QVariantMap) << quint32(4) << QStringLiteral("digest")
               << QVariant(QByteArray(32, 'd')) << QStringLiteral("objectKey") << QVariant(QStringLiteral("r/AB12_1.jpg"))
               << QStringLiteral("uploadId") << QVariant(QString(32, QLatin1Char('0'))) << QStringLiteral("x");
        QByteArray line = QByteArray(64, 'f') + '=';
        for (const char byte : QByteArray("@Variant(") + map + field + ')')
            line += "\\x" + QByteArray::number(uchar(byte), 16).rightJustified(2, '0');
        return real + line + '\n';
    };
    const auto bigEndian = [](quint32 value) {
        QByteArray bytes(4, Qt::Uninitialized);
        qToBigEndian(value, bytes.data());
        return bytes;
    };
    QByteArray nested;
    for (int i = 0; i < 200000; ++i)
        nested += bigEndian(QMetaType::QVariantList) + bigEndian(1);
    QTest::newRow("22 records and one announcing a list of two thousand million texts")
        << withField(bigEndian(QMetaType::QStringList) + bigEndian(0x7fffffff)) << range(0, 21);
    QTest::newRow("22 records and one holding a list nested 200,000 deep")
        << withField(nested + bigEndian(QMetaType::Bool) + '\1') << range(0, 21);
    QTest::newRow("22 records and one holding a URL")
        << withField(bigEndian(17) + bigEndian(8) + QByteArray("\0f\0i\0l\0e", 8)) << range(0, 21);

    // Headers as the settings class reads them: a byte-order mark before the first is skipped, a name without its
    // bracket runs to the end of its line, and what follows the bracket is ignored.
    QList<int> uploads;
    for (int i = 1; i < 22; i += 2)
        uploads << i;
    const auto withHeader = [&real](const char *header, const QByteArray &replacement) {
        QByteArray text = real;
        return text.replace(header, replacement);
    };
    QTest::newRow("22 records behind a byte-order mark") << "\xEF\xBB\xBF" + real << range(0, 21);
    QTest::newRow("22 records, the upload header without its bracket")
        << withHeader("[upload]\n", "[upload\n") << range(0, 21);
    QTest::newRow("22 records, text after the upload header")
        << withHeader("[upload]\n", "[upload] pending\n") << range(0, 21);
    // A record never goes on under a group it did not stand in, although the settings class would read the records
    // after a lost header as part of the group before it, or as general settings before the first header.
    QTest::newRow("22 records, the upload header overwritten")
        << withHeader("[upload]", QByteArray("\0\0\0upload]", 10)) << downloads;
    QTest::newRow("22 records, the download header overwritten")
        << withHeader("[download]", QByteArray("\0\0\0ownload]", 11)) << uploads;
    QTest::newRow("22 records, the download header names uploads") << withHeader("[download]", "[upload]") << uploads;
}

void tst_CompletionJournal::damagedJournalIsKeptAside()
{
    QFETCH(QByteArray, damaged);
    QFETCH(QList<int>, readable);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.ini");
    QVERIFY(writeFile(path, damaged));

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    const QString kept = journal.keptCopy();
    QVERIFY(!kept.isEmpty());
    QCOMPARE(QFileInfo(kept).absolutePath(), QFileInfo(path).absolutePath());
    QVERIFY2(QFileInfo(kept).fileName().startsWith("config.plist.transfers.ini.damaged-"), qPrintable(kept));
    QCOMPARE(readAll(kept), damaged);
    QCOMPARE(identity(kept).mode, mode_t(0600));

    // The batch goes on with every record that could still be read, in a journal of records only.
    QCOMPARE(identity(path).mode, mode_t(0600));
    QCOMPARE(folderEntries(dir.path()), QStringList({ "config.plist.transfers.ini", QFileInfo(kept).fileName() }));
    bool keptAgain = true;
    QCOMPARE(recordsAfterRestart(path, 22, &keptAgain), readable);
    QVERIFY(!keptAgain);
    // The settings class reads the new journal with these records, each under its own key, and nothing else.
    {
        QSettings settings(path, QSettings::IniFormat);
        QStringList keys;
        for (const int i : readable)
            keys << JournalRecords::key(i);
        keys.sort();
        QCOMPARE(settings.allKeys(), keys);
        for (const int i : readable)
            QCOMPARE(settings.value(JournalRecords::key(i)).toMap(), JournalRecords::record(i).toMap());
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(30), JournalRecords::record(30)));
    CompletionJournal later(path);
    QVERIFY(later.open());
    QVERIFY(later.keptCopy().isEmpty());
    QCOMPARE(later.record(JournalRecords::key(30)).toMap(), JournalRecords::record(30).toMap());
}

void tst_CompletionJournal::keptCopiesNeverReplaceEachOther()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    QStringList kept;
    for (const QByteArray &damaged : { QByteArray("first damage\n"), QByteArray("second damage\n") }) {
        QVERIFY(writeFile(path, damaged));
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        kept << journal.keptCopy();
    }
    QCOMPARE(keptCopies(dir.path()).size(), 2);
    QCOMPARE(readAll(kept.at(0)), QByteArray("first damage\n"));
    QCOMPARE(readAll(kept.at(1)), QByteArray("second damage\n"));
}

void tst_CompletionJournal::damagedJournalThatCannotBeKeptStays()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    const QByteArray damaged("Lorem ipsum dolor sit amet\n");
    QVERIFY(writeFile(path, damaged));
    {
        OrdinaryUser user(dir.path());
        QVERIFY(user.ok());
        QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));
        CompletionJournal journal(path);
        const bool opened = journal.open();
        QVERIFY(QFile::setPermissions(dir.path(), Writable));
        QVERIFY(!opened);
        QVERIFY(journal.keptCopy().isEmpty());
    }
    QCOMPARE(readAll(path), damaged);
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
}

void tst_CompletionJournal::ownJournalIsNeverSetAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    const int count = 90;

    // Both batches write their records at the same time while further batches open the journal again and again.
    QAtomicInt failures;
    auto writer = [&](const QString &kind) {
        return QThread::create([&, kind] {
            CompletionJournal journal(path);
            if (!journal.open() || !journal.keptCopy().isEmpty())
                failures.ref();
            for (int i = 0; i < count; ++i) {
                if (!OssDownload::saveCompletion(
                        journal, JournalRecords::key(i, kind), JournalRecords::record(i, kind)))
                    failures.ref();
                if (i % 4 == 0
                    && !OssDownload::saveCompletion(journal, JournalRecords::key(i, kind), CompletionRecord()))
                    failures.ref();
            }
        });
    };
    std::atomic<bool> writing { true };
    QAtomicInt opens;
    std::unique_ptr<QThread> opener(QThread::create([&] {
        while (writing.load()) {
            CompletionJournal journal(path);
            if (!journal.open() || !journal.keptCopy().isEmpty())
                failures.ref();
            opens.ref();
        }
    }));
    std::unique_ptr<QThread> downloads(writer("download"));
    std::unique_ptr<QThread> uploads(writer("upload"));
    opener->start();
    downloads->start();
    uploads->start();
    QVERIFY(downloads->wait(120000));
    QVERIFY(uploads->wait(120000));
    writing = false;
    QVERIFY(opener->wait(60000));
    QCOMPARE(failures.loadRelaxed(), 0);
    QVERIFY(opens.loadRelaxed() > 0);

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(journal.keptCopy().isEmpty());
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
    for (const QString kind : { "download", "upload" }) {
        for (int i = 0; i < count; ++i) {
            const CompletionRecord expected = i % 4 == 0 ? CompletionRecord() : JournalRecords::record(i, kind);
            QCOMPARE(journal.record(JournalRecords::key(i, kind)).toMap(), expected.toMap());
        }
    }
}

void tst_CompletionJournal::sameDamageIsKeptOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    // The download and the upload batch start together and both find the damage.
    for (int round = 1; round <= 10; ++round) {
        const QByteArray damaged = QByteArray("damaged journal ") + QByteArray::number(round) + '\n';
        QVERIFY(writeFile(path, damaged));
        QSemaphore ready;
        QSemaphore go;
        bool opened[2] = { false, false };
        QString kept[2];
        std::unique_ptr<QThread> batches[2];
        for (int b = 0; b < 2; ++b) {
            batches[b].reset(QThread::create([&, b] {
                CompletionJournal journal(path);
                ready.release();
                go.acquire();
                opened[b] = journal.open();
                kept[b] = journal.keptCopy();
            }));
            batches[b]->start();
        }
        ready.acquire(2);
        go.release(2);
        QVERIFY(batches[0]->wait(60000));
        QVERIFY(batches[1]->wait(60000));

        QVERIFY(opened[0] && opened[1]);
        QCOMPARE(int(!kept[0].isEmpty()) + int(!kept[1].isEmpty()), 1);
        QCOMPARE(keptCopies(dir.path()).size(), round);
        QCOMPARE(readAll(kept[0].isEmpty() ? kept[1] : kept[0]), damaged);
        QCOMPARE(readAll(path), QByteArray());
    }
}

void tst_CompletionJournal::cutWriteLeavesEarlierJournal_data()
{
    QTest::addColumn<int>("changed"); // the record written, or removed
    QTest::addColumn<bool>("removal");
    QTest::addColumn<QString>("cut"); // where the disk stops taking the new journal

    // The changed record's line lies inside the file, so a cut right after it leaves a file that ends with a line
    // break and holds the new record (or no longer the removed one), but not the records after it.
    QTest::newRow("record added, cut inside it") << 9 << false << "inside";
    QTest::newRow("record added, cut at the line break after it") << 9 << false << "after";
    QTest::newRow("record removed, cut at a line break") << 4 << true << "after";
    QTest::newRow("record removed, nothing taken") << 4 << true << "nothing";
}

void tst_CompletionJournal::cutWriteLeavesEarlierJournal()
{
    QFETCH(int, changed);
    QFETCH(bool, removal);
    QFETCH(QString, cut);
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    for (int i = 0; i < 8; ++i)
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));
    const QByteArray before = readAll(path);

    const QString key = JournalRecords::key(changed);
    const CompletionRecord record = removal ? CompletionRecord() : JournalRecords::record(changed);
    JournalText expected = JournalText::parse(before, nullptr);
    QVERIFY(expected.setRecord(key, record));
    const QByteArray after = expected.text();
    const int line = lineEnd(removal ? before : after, key);
    QVERIFY(line > 0);
    int limit = 0;
    if (cut == "inside")
        limit = line - 20;
    else if (cut == "after")
        limit = removal ? before.lastIndexOf('\n', line - 2) + 1 : line;
    QVERIFY(limit < after.size());

    {
        FileSizeLimit disk(limit);
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(journal, key, record));
        QCOMPARE(journal.status(), QSettings::AccessError);
    }
    // The earlier journal as it was, whole: a later run finds its records and judges nothing damaged.
    QCOMPARE(readAll(path), before);
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
    bool kept = true;
    QCOMPARE(recordsAfterRestart(path, 20, &kept), range(0, 7));
    QVERIFY(!kept);

    // The change waits in memory, and the next write puts it on the disk with everything else.
    QVERIFY(expected.setRecord(JournalRecords::key(12), JournalRecords::record(12)));
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(12), JournalRecords::record(12)));
    QCOMPARE(readAll(path), expected.text());
}

void tst_CompletionJournal::failedWriteIsMadeGoodByNextOpen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    QByteArray before;
    {
        CompletionJournal batch(path);
        QVERIFY(batch.open());
        for (int i = 0; i < 3; ++i)
            QVERIFY(OssDownload::saveCompletion(batch, JournalRecords::key(i), JournalRecords::record(i)));
        before = readAll(path);
        FileSizeLimit disk(before.size() + 40);
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(batch, JournalRecords::key(3), JournalRecords::record(3)));
    }
    // The batch has ended; the file still lacks its last record.
    QCOMPARE(readAll(path), before);

    // The next batch's open writes what this process holds, before anything judges the file.
    CompletionJournal next(path);
    QVERIFY(next.open());
    QVERIFY(next.keptCopy().isEmpty());
    QCOMPARE(next.record(JournalRecords::key(3)).toMap(), JournalRecords::record(3).toMap());
    QCOMPARE(recordsAfterRestart(path, 10), range(0, 3));
}

void tst_CompletionJournal::otherBatchCarriesFailedChange()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    CompletionJournal downloads(path);
    CompletionJournal uploads(path);
    QVERIFY(downloads.open());
    QVERIFY(uploads.open());
    QVERIFY(OssDownload::saveCompletion(downloads, JournalRecords::key(0), JournalRecords::record(0)));
    QVERIFY(OssDownload::saveCompletion(uploads, JournalRecords::key(1), JournalRecords::record(1)));
    {
        FileSizeLimit disk(readAll(path).size());
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(uploads, JournalRecords::key(3), JournalRecords::record(3)));
        QVERIFY(!OssDownload::saveCompletion(downloads, JournalRecords::key(2), JournalRecords::record(2)));
    }
    QCOMPARE(recordsAfterRestart(path, 10), QList<int>({ 0, 1 }));

    // Either batch's next write carries both batches' changes; neither loses a record to the other.
    QVERIFY(OssDownload::saveCompletion(downloads, JournalRecords::key(4), JournalRecords::record(4)));
    QCOMPARE(recordsAfterRestart(path, 10), QList<int>({ 0, 1, 2, 3, 4 }));
    QVERIFY(OssDownload::saveCompletion(uploads, JournalRecords::key(1), CompletionRecord()));
    QCOMPARE(uploads.record(JournalRecords::key(2)).toMap(), JournalRecords::record(2).toMap());
    QCOMPARE(recordsAfterRestart(path, 10), QList<int>({ 0, 2, 3, 4 }));
}

void tst_CompletionJournal::textIsWhatTheSettingsClassWrites()
{
    QTemporaryDir dir;
    const int count = 12;

    // The same records written by the settings class into a new file and by the journal: the same bytes.
    const QString qtPath = dir.filePath("qt.ini");
    {
        QSettings settings(qtPath, QSettings::IniFormat);
        for (int i = 0; i < count; ++i)
            settings.setValue(JournalRecords::key(i), JournalRecords::record(i).toMap());
        settings.sync();
        QCOMPARE(settings.status(), QSettings::NoError);
    }
    const QString ownPath = dir.filePath("own.ini");
    {
        CompletionJournal journal(ownPath);
        QVERIFY(journal.open());
        for (int i = count - 1; i >= 0; --i)
            QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));
    }
    QCOMPARE(readAll(ownPath), readAll(qtPath));

    // The settings class reads every record the journal wrote, with its types.
    {
        QSettings settings(ownPath, QSettings::IniFormat);
        QCOMPARE(settings.allKeys().size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(settings.value(JournalRecords::key(i)).toMap(), JournalRecords::record(i).toMap());
        QCOMPARE(settings.status(), QSettings::NoError);
    }

    // And the journal reads a file the settings class changed in its own way (new keys go last, not in order).
    {
        QSettings settings(qtPath, QSettings::IniFormat);
        settings.remove(JournalRecords::key(2));
        for (int i = count; i < count + 4; ++i)
            settings.setValue(JournalRecords::key(i), JournalRecords::record(i).toMap());
        settings.sync();
    }
    QList<int> expected = range(0, count + 3);
    expected.removeOne(2);
    bool kept = true;
    QCOMPARE(recordsAfterRestart(qtPath, count + 4, &kept), expected);
    QVERIFY(!kept);
}

void tst_CompletionJournal::killedWritersLeaveNothingBeside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("kill seed: %u", seed);
    QRandomGenerator random(seed);
    int leftBehind = 0;
    for (int kill = 0; kill < 12; ++kill) {
        std::unique_ptr<QProcess> writer = startWriter(path, "churn");
        QVERIFY(writer);
        QThread::msleep(random.bounded(30));
        writer->kill();
        QVERIFY(writer->waitForFinished(10000));
        // Whatever the moment of the kill, the journal is a whole one.
        bool damaged = true;
        JournalText::parse(readAll(path), &damaged);
        QVERIFY(!damaged);
        leftBehind += folderEntries(dir.path()).size() - 1;
    }
    qInfo("%d files beside the journal after 12 kills", leftBehind);

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(journal.keptCopy().isEmpty());
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
    const QList<int> found = recordsAfterRestart(path, 5000);
    QVERIFY(!found.contains(-1) && !found.contains(-2));
}

void tst_CompletionJournal::secondProcessIsKeptOut()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    std::unique_ptr<QProcess> holder = startWriter(path, "hold");
    QVERIFY(holder);
    // As if the other program were writing the journal right now: its file is not this one's to remove.
    QVERIFY(writeFile(path + ".new", "[download]\n"));

    CompletionJournal journal(path);
    QVERIFY(!journal.open());
    QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(0), JournalRecords::record(0)));
    QVERIFY(QFile::exists(path + ".new"));

    holder->kill();
    QVERIFY(holder->waitForFinished(10000));
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(0), JournalRecords::record(0)));
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
}

// Every write of the other process replaces the file it locked; the lock goes with the new file before that takes
// the name, so no open of this process ever finds the journal free meanwhile.
void tst_CompletionJournal::writingProcessKeepsItsLock()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    std::unique_ptr<QProcess> writer = startWriter(path, "write");
    QVERIFY(writer);
    const QByteArray first = readAll(path);
    int opened = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        CompletionJournal journal(path);
        opened += journal.open() ? 1 : 0;
        QThread::usleep(500);
    }
    const bool wroteMeanwhile = writer->state() == QProcess::Running && readAll(path) != first;
    writer->kill();
    QVERIFY(writer->waitForFinished(10000));
    QVERIFY(wroteMeanwhile);
    QCOMPARE(opened, 0);
}

void tst_CompletionJournal::leftoversOfEarlierVersionsGo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.ini");
    QVERIFY(writeFile(path, realJournal(4)));
    const QStringList leftovers = { "config.plist.transfers.ini.check.Ab12Cd",
        "config.plist.transfers.ini.probe.x9Y8z7", "config.plist.transfers.ini.probe.x9Y8z7.lock",
        "config.plist.transfers.ini.lock", "config.plist.transfers.ini.new" };
    const QStringList others = { "config.plist", "config.plist.transfers.ini.damaged-20261201-101010",
        "other.ini.check.Ab12Cd", "config.plist.unreadable" };
    for (const QString &name : leftovers + others)
        QVERIFY(writeFile(dir.filePath(name), "x\n"));

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QStringList expected = others;
    expected << "config.plist.transfers.ini";
    expected.sort();
    QCOMPARE(folderEntries(dir.path()), expected);
    QCOMPARE(recordsAfterRestart(path, 4), range(0, 3));
}

void tst_CompletionJournal::journalTakenAwayIsNotWritten_data()
{
    QTest::addColumn<QString>("change"); // what happens to the journal's name from outside
    QTest::addColumn<bool>("saveMeanwhile"); // else the batch ends with every change of its own written
    for (const char *change : { "removed", "replaced", "moved" }) {
        QTest::addRow("%s, then a save", change) << QString(change) << true;
        QTest::addRow("%s, then the batch ends", change) << QString(change) << false;
    }
}

// The name no longer leads to the file this process holds: another process may open a journal under it at any moment,
// so nothing is written there, nor under the temporary name beside it. The next open takes the name again, with
// every record of this process and the records it finds there.
void tst_CompletionJournal::journalTakenAwayIsNotWritten()
{
    QFETCH(QString, change);
    QFETCH(bool, saveMeanwhile);
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    const QString moved = dir.filePath("moved.ini");
    QList<int> expected = range(0, 2);
    auto batch = std::make_unique<CompletionJournal>(path);
    QVERIFY(batch->open());
    for (const int i : expected)
        QVERIFY(OssDownload::saveCompletion(*batch, JournalRecords::key(i), JournalRecords::record(i)));
    const QByteArray held = readAll(path);

    QByteArray atName;
    if (change == "removed") {
        QVERIFY(QFile::remove(path));
    } else if (change == "moved") {
        QVERIFY(QFile::rename(path, moved));
    } else {
        JournalText other;
        other.setRecord(JournalRecords::key(10), JournalRecords::record(10));
        other.setRecord(JournalRecords::key(11), JournalRecords::record(11));
        atName = other.text();
        QVERIFY(writeFile(path + ".other", atName));
        QVERIFY(::rename(QFile::encodeName(path + ".other").constData(), QFile::encodeName(path).constData()) == 0);
        expected << 10 << 11;
    }
    // As if another process had the journal open now and were writing it.
    QVERIFY(writeFile(path + ".new", "[download]\n"));

    if (saveMeanwhile) {
        QVERIFY(!OssDownload::saveCompletion(*batch, JournalRecords::key(3), JournalRecords::record(3)));
        QCOMPARE(batch->status(), QSettings::AccessError);
        QCOMPARE(batch->record(JournalRecords::key(3)).toMap(), JournalRecords::record(3).toMap());
        expected << 3;
    } else {
        batch.reset();
    }
    QCOMPARE(readAll(path), atName);
    QCOMPARE(QFile::exists(path), !atName.isEmpty());
    QCOMPARE(readAll(path + ".new"), QByteArray("[download]\n"));
    if (change == "moved")
        QCOMPARE(readAll(moved), held);

    CompletionJournal next(path);
    QVERIFY(next.open());
    QVERIFY(next.keptCopy().isEmpty());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(recordsAfterRestart(path, 20), expected);
    QCOMPARE(identity(path).mode, mode_t(0600));
    if (batch) {
        // The batch that had it open writes the journal under its name again.
        QVERIFY(OssDownload::saveCompletion(*batch, JournalRecords::key(4), JournalRecords::record(4)));
        expected << 4;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(recordsAfterRestart(path, 20), expected);
    }
    if (change == "moved")
        QCOMPARE(readAll(moved), held);
}

// Another process opened a new journal under the name after the one this process held was removed: its records stay
// while it writes them and after it ended, and this process's records join them once it can take the journal again.
void tst_CompletionJournal::journalOfOtherProcessKeepsItsRecords()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.ini");
    const QList<int> ours = range(9000, 9003); // far beyond the numbers the other process writes
    CompletionJournal batch(path);
    QVERIFY(batch.open());
    QVERIFY(OssDownload::saveCompletion(batch, JournalRecords::key(9000), JournalRecords::record(9000)));
    QVERIFY(OssDownload::saveCompletion(batch, JournalRecords::key(9001), JournalRecords::record(9001)));

    QVERIFY(QFile::remove(path));
    std::unique_ptr<QProcess> writer = startWriter(path, "write");
    QVERIFY(writer);
    QVERIFY(!OssDownload::saveCompletion(batch, JournalRecords::key(9002), JournalRecords::record(9002)));
    CompletionJournal meanwhile(path);
    QVERIFY(!meanwhile.open());
    QTRY_VERIFY_WITH_TIMEOUT(!JournalText::parse(readAll(path), nullptr).isEmpty(), 10000);
    QVERIFY(writer->state() == QProcess::Running);
    writer->kill();
    QVERIFY(writer->waitForFinished(10000));

    const QList<int> theirs = recordsAfterRestart(path, 9000);
    QVERIFY(!theirs.isEmpty() && !theirs.contains(-1) && !theirs.contains(-2));
    QVERIFY(!OssDownload::saveCompletion(batch, JournalRecords::key(9003), JournalRecords::record(9003)));
    QCOMPARE(recordsAfterRestart(path, 9000), theirs);

    CompletionJournal next(path);
    QVERIFY(next.open());
    QCOMPARE(recordsAfterRestart(path, 9004), theirs + ours);
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.ini" });
}

QTEST_GUILESS_MAIN(tst_CompletionJournal)
#include "tst_CompletionJournal.moc"
