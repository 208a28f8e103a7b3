#include "CompletionJournal.h"
#include "FileSizeLimit.h"
#include "Globals.h"
#include "JournalRecords.h"
#include "JournalText.h"
#include "OrdinaryUser.h"
#include "OssCompletion.h"
#include "SettingsStore.h"
#include "VolumeMoves.h"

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
#include <sqlite3.h>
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

// The bytes of a journal of the records 0 to records - 1, closed (everything in the database file itself).
QByteArray realJournal(int records)
{
    QTemporaryDir dir;
    {
        CompletionJournal journal(dir.filePath("journal.db"));
        if (!journal.open())
            return QByteArray();
        for (int i = 0; i < records; ++i) {
            if (!OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)))
                return QByteArray();
        }
    }
    return readAll(dir.filePath("journal.db"));
}

using JournalRecords::earlierJournal;

// The size of the log the database keeps beside it, where its writes go first.
qint64 logSize(const QString &path)
{
    return QFileInfo(path + "-wal").size();
}

// The SQLite types of a closed journal's columns in the row of key, "|"-separated.
QString columnTypes(const QString &path, const QString &key)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    QString types;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db,
               "SELECT typeof(digest), typeof(upload_id), typeof(object_key), typeof(transferred), typeof(confirmed)"
               " FROM records WHERE key = ?1",
               -1, &select, nullptr)
            == SQLITE_OK
        && sqlite3_bind_text(select, 1, key.toUtf8().constData(), -1, SQLITE_TRANSIENT) == SQLITE_OK
        && sqlite3_step(select) == SQLITE_ROW) {
        QStringList list;
        for (int column = 0; column < 5; ++column)
            list << QString::fromLatin1(reinterpret_cast<const char *>(sqlite3_column_text(select, column)));
        types = list.join('|');
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return types;
}

// Runs one statement on a closed journal's database with SQLite itself, as a damage from outside would.
bool alterDatabase(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    const bool done = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return done;
}

// A copy of the journal at path as a power cut would leave it: the database and its log.
bool copyJournal(const QString &path, const QString &copy)
{
    return QFile::copy(path, copy) && (!QFile::exists(path + "-wal") || QFile::copy(path + "-wal", copy + "-wal"));
}

// The records 0 to count - 1 that a later run finds in the journal at path, each checked against what was
// written; read from a copy (the database and its log, as a power cut leaves them) in a folder of its own, so that
// nothing comes from this process's records of the file.
QList<int> recordsAfterRestart(const QString &path, int count, bool *keptCopy = nullptr)
{
    QTemporaryDir restart;
    const QString copy = restart.filePath("journal.db");
    if (!copyJournal(path, copy))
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

// Bytes this process has handed to the system to write so far.
qint64 bytesWritten()
{
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// The writer program in the given mode, once it printed the line (it has the journal open); null when it never got
// there.
std::unique_ptr<QProcess> startWriter(const QString &path, const char *mode, const QByteArray &line = "open")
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
    return writer->readLine().trimmed() == line ? std::move(writer) : nullptr;
}

QStringList importedCopies(const QString &folder)
{
    return folderEntries(folder).filter(QStringLiteral(".transfers.ini.imported-"));
}

// The bytes of a journal of the records 0 to records - 1 as a power cut leaves it while the journal is open: the
// records are in its log, which the database file does not hold yet.
QByteArray openJournal(int records, QByteArray &log)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    if (!journal.open())
        return QByteArray();
    for (int i = 0; i < records; ++i) {
        if (!OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)))
            return QByteArray();
    }
    log = readAll(path + "-wal");
    return readAll(path);
}

// The log with one byte of the last copy of a page it holds changed, its checksums made anew so that SQLite reads the
// change: a log another program made.
QByteArray withLogByte(QByteArray log, quint32 page, int offset, char value)
{
    constexpr int HeaderBytes = 32;
    constexpr int FrameHeaderBytes = 24;
    if (log.size() < HeaderBytes)
        return QByteArray();
    const auto field = [&log](int at) { return qFromBigEndian<quint32>(log.constData() + at); };
    const bool bigEndianSums = (field(0) & 1) != 0;
    const auto word = [&](int at) {
        return bigEndianSums ? qFromBigEndian<quint32>(log.constData() + at)
                             : qFromLittleEndian<quint32>(log.constData() + at);
    };
    const int pageSize = int(field(8));
    const int frameBytes = FrameHeaderBytes + pageSize;
    // Frames of this log's generation, which SQLite reads while their checksums hold.
    const auto current = [&](int at) {
        return at + frameBytes <= log.size() && field(at + 8) == field(16) && field(at + 12) == field(20);
    };
    int last = -1;
    for (int at = HeaderBytes; current(at); at += frameBytes) {
        if (field(at) == page)
            last = at;
    }
    if (last < 0)
        return QByteArray();
    log[last + FrameHeaderBytes + offset] = value;
    quint32 first = field(24);
    quint32 second = field(28);
    const auto add = [&](int from, int bytes) {
        for (int at = from; at < from + bytes; at += 8) {
            first += word(at) + second;
            second += word(at + 4) + first;
        }
    };
    for (int at = HeaderBytes; current(at); at += frameBytes) {
        add(at, 8);
        add(at + FrameHeaderBytes, pageSize);
        qToBigEndian(first, log.data() + at + 16);
        qToBigEndian(second, log.data() + at + 20);
    }
    return log;
}

bool execute(sqlite3 *db, const QString &sql)
{
    return sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The same tables and rows in a database that keeps its text in UTF-16.
QByteArray inUtf16(const QByteArray &database)
{
    QTemporaryDir dir;
    const QString own = dir.filePath("own.db");
    const QString other = dir.filePath("utf16.db");
    sqlite3 *from = nullptr;
    sqlite3 *to = nullptr;
    bool done = writeFile(own, database) && sqlite3_open(QFile::encodeName(own).constData(), &from) == SQLITE_OK
        && sqlite3_open(QFile::encodeName(other).constData(), &to) == SQLITE_OK
        && execute(to, "PRAGMA encoding = 'UTF-16le'");
    QStringList tables;
    sqlite3_stmt *select = nullptr;
    if (done && sqlite3_prepare_v2(from, "SELECT name, sql FROM sqlite_master", -1, &select, nullptr) == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW) {
            tables << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, 0)));
            done = done
                && execute(to, QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, 1))));
        }
    }
    sqlite3_finalize(select);
    for (const QString &table : qAsConst(tables)) {
        sqlite3_stmt *rows = nullptr;
        sqlite3_stmt *insert = nullptr;
        done = done && sqlite3_prepare_v2(from, qPrintable("SELECT * FROM " + table), -1, &rows, nullptr) == SQLITE_OK;
        const int columns = rows ? sqlite3_column_count(rows) : 0;
        const QString places = QStringList(QVector<QString>(columns, "?").toList()).join(',');
        done = done
            && sqlite3_prepare_v2(
                   to, qPrintable("INSERT INTO " + table + " VALUES (" + places + ")"), -1, &insert, nullptr)
                == SQLITE_OK;
        while (done && sqlite3_step(rows) == SQLITE_ROW) {
            sqlite3_reset(insert);
            for (int column = 0; column < columns; ++column)
                sqlite3_bind_value(insert, column + 1, sqlite3_column_value(rows, column));
            done = sqlite3_step(insert) == SQLITE_DONE;
        }
        sqlite3_finalize(rows);
        sqlite3_finalize(insert);
    }
    sqlite3_close(from);
    sqlite3_close(to);
    return done && !tables.isEmpty() ? readAll(other) : QByteArray();
}

// A rollback journal as SQLite leaves it when a write to another database is cut off: one it plays back into whatever
// database it finds beside it under its name.
QByteArray hotRollbackJournal()
{
    QTemporaryDir dir;
    const QString other = dir.filePath("other.db");
    sqlite3 *db = nullptr;
    QByteArray journal;
    // A cache too small for the change makes SQLite write the journal out whole before the change is done.
    if (sqlite3_open(QFile::encodeName(other).constData(), &db) == SQLITE_OK
        && execute(db,
            "PRAGMA cache_size = 2; CREATE TABLE t (x);"
            " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
            " INSERT INTO t SELECT randomblob(500) FROM n;"
            " BEGIN; UPDATE t SET x = zeroblob(10);"))
        journal = readAll(other + "-journal");
    sqlite3_close(db);
    return journal;
}

// A journal as the program leaves it when it ends while a new one is first switched to its log mode: the database's
// first page without a table, and the rollback journal of that switch.
QByteArray switchedOnly(QByteArray &rollback)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    sqlite3 *db = nullptr;
    const bool done = writeFile(path, QByteArray())
        && sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
        && execute(db, "PRAGMA journal_mode = WAL");
    sqlite3_close(db);
    // Magic, no page yet, its nonce, a database of no page before, sectors of 512 and pages of 4,096 bytes.
    rollback = QByteArray::fromHex("d9d505f920a163d7000000002ac3ccc1000000000000020000001000").leftJustified(512, '\0');
    return done ? readAll(path) : QByteArray();
}

// The journal with the first two rows of its records' page in each other's place: a page SQLite reads without a word,
// in which a write finds neither key again.
QByteArray withRowsSwapped(const QByteArray &database)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    int root = 0;
    if (writeFile(path, database)
        && sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'records'", -1, &select, nullptr)
            == SQLITE_OK
        && sqlite3_step(select) == SQLITE_ROW)
        root = sqlite3_column_int(select, 0);
    sqlite3_finalize(select);
    sqlite3_close(db);
    const int pageSize = qFromBigEndian<quint16>(database.constData() + 16);
    const int page = (root - 1) * pageSize + (root == 1 ? 100 : 0);
    // A leaf of an index tree, the form a table without row ids takes, holding its rows' places from byte 8 on.
    if (root < 1 || page + 12 > database.size() || database.at(page) != 0x0a)
        return QByteArray();
    QByteArray swapped = database;
    swapped.replace(page + 8, 2, database.mid(page + 10, 2)).replace(page + 10, 2, database.mid(page + 8, 2));
    return swapped;
}

QStringList tableNames(const QString &path)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    QStringList names;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master ORDER BY name", -1, &select, nullptr) == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW)
            names << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, 0)));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return names;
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
    void writeCostsWhatItChanges();
    void readOnlyJournalReportsFailure();
    void writeSucceedsAgainAfterFailure();
    void writeTheDiskCutShortIsNotSaved();
    void openFailsWhenFileCannotBeCreated();
    void twoJournalsOnTwoThreads();
    void openProvesJournalCanBeWritten_data();
    void openProvesJournalCanBeWritten();
    void damagedJournalIsKeptAside_data();
    void damagedJournalIsKeptAside();
    void journalOfAnotherMakingIsKeptAsFound_data();
    void journalOfAnotherMakingIsKeptAsFound();
    void ownJournalIsTakenAsFound_data();
    void ownJournalIsTakenAsFound();
    void logThatCannotBeReadIsNoDamage();
    void keptCopiesNeverReplaceEachOther();
    void damagedJournalThatCannotBeKeptStays();
    void ownJournalIsNeverSetAside();
    void sameDamageIsKeptOnce();
    void cutWriteLeavesEarlierJournal_data();
    void cutWriteLeavesEarlierJournal();
    void failedWriteIsMadeGoodByNextOpen();
    void otherBatchCarriesFailedChange();
    void earlierJournalIsCarriedOverOnce_data();
    void earlierJournalIsCarriedOverOnce();
    void earlierJournalWaitsForAWriteThatHoldsIt();
    void earlierJournalIsNeverCarriedOverAgain_data();
    void earlierJournalIsNeverCarriedOverAgain();
    void earlierJournalKilledBeforeItsMove_data();
    void earlierJournalKilledBeforeItsMove();
    void durableRecordLeavesOutFailedChanges();
    void oldRecordsAreDropped();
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
    QCOMPARE(CompletionJournal::fileNameFor("/home/u/config.plist"), QString("/home/u/config.plist.transfers.db"));
    QCOMPARE(CompletionJournal::earlierFileNameFor("/home/u/config.plist.transfers.db"),
        QString("/home/u/config.plist.transfers.ini"));
    QCOMPARE(CompletionJournal::earlierFileNameFor("/home/u/journal"), QString());

    QVERIFY(!mSettings);
    QCOMPARE(CompletionJournal::defaultFileName(), QString());
    QTemporaryDir dir;
    SettingsStore store(dir.filePath("config.plist"), QSettings::IniFormat);
    mSettings = &store;
    QCOMPARE(CompletionJournal::defaultFileName(), dir.filePath("config.plist") + ".transfers.db");
    mSettings = nullptr;
}

void tst_CompletionJournal::newJournalIsReadableByUserOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/config.plist.transfers.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QCOMPARE(journal.status(), QSettings::NoError);
    QCOMPARE(identity(path).mode, mode_t(0600));

    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    QCOMPARE(identity(path).mode, mode_t(0600));
    QCOMPARE(identity(path + "-wal").mode, mode_t(0600));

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
    const QString path = dir.filePath("journal.db");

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

    // Each field in a column of its own type, readable by any SQLite tool; none is a serialised blob.
    QCOMPARE(columnTypes(path, uploadKey), QString("blob|text|text|integer|integer"));
    QCOMPARE(columnTypes(path, downloadKey), QString("blob|null|null|null|null"));

    // Read back from a copy, so nothing comes from what this process still holds of the original file: the
    // same keys find the records after a restart.
    const QString copy = dir.filePath("copy.db");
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
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    const qint64 before = logSize(path);

    // No account or id means no key: nothing is written and the caller learns that the record was not saved.
    QVERIFY(!OssDownload::saveCompletion(journal, QString(), CompletionRecord::download(digestOf('b'))));
    QCOMPARE(logSize(path), before);
    QCOMPARE(journal.keys(), QStringList { "download/aa" });

    // A record replaces the earlier one under the same key.
    CompletionRecord upload = CompletionRecord::upload(digestOf('u'), "id1", "k1");
    QVERIFY(OssDownload::saveCompletion(journal, "upload/cc", upload));
    upload.markTransferred();
    QVERIFY(OssDownload::saveCompletion(journal, "upload/cc", upload));
    QVERIFY(journal.record("upload/cc").transferred());

    QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord()));
    QVERIFY(journal.record("download/aa").isEmpty());
    QVERIFY(OssDownload::saveCompletion(journal, "download/never-written", CompletionRecord()));
    QCOMPARE(journal.status(), QSettings::NoError);

    // What a restart finds: the upload record as last saved, the removed one gone.
    const QString copy = dir.filePath("copy.db");
    QVERIFY(copyJournal(path, copy));
    CompletionJournal reread(copy);
    QVERIFY(reread.open());
    QCOMPARE(reread.keys(), QStringList { "upload/cc" });
    QCOMPARE(reread.record("upload/cc").toMap(), upload.toMap());
}

void tst_CompletionJournal::writeCostsWhatItChanges()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    // Thousands of pending files, each record well over a hundred bytes: a journal written whole would take
    // hundreds of kilobytes for every change.
    for (int i = 0; i < 3000; i += 500) {
        for (int j = i; j < i + 500; ++j)
            journal.setRecord(JournalRecords::key(j), JournalRecords::record(j));
        QVERIFY(journal.sync());
    }
    const qint64 before = bytesWritten();
    QVERIFY(before >= 0);
    for (int i = 3000; i < 3100; ++i) {
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i - 3000), CompletionRecord()));
    }
    const qint64 perChange = (bytesWritten() - before) / 200;
    qInfo("%lld bytes written per change of a journal of 3000 records", perChange);
    QVERIFY2(perChange <= 16 * 1024, qPrintable(QString::number(perChange)));
    QCOMPARE(recordsAfterRestart(path, 3100), range(100, 3099));
}

void tst_CompletionJournal::readOnlyJournalReportsFailure()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    }
    const QByteArray before = readAll(path);
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));

    // A journal the program may read but not write is no journal: nothing it transfers could be recorded.
    CompletionJournal journal(path);
    QVERIFY(!journal.open());
    QCOMPARE(journal.status(), QSettings::AccessError);
    QVERIFY(!OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    QCOMPARE(journal.status(), QSettings::AccessError);
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QCOMPARE(readAll(path), before);
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
}

void tst_CompletionJournal::writeSucceedsAgainAfterFailure()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    {
        FileSizeLimit disk(logSize(path));
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
        QCOMPARE(journal.status(), QSettings::AccessError);
    }
    QVERIFY(OssDownload::saveCompletion(journal, "download/bb", CompletionRecord::download(digestOf('b'))));
    QCOMPARE(journal.status(), QSettings::NoError);
    QVERIFY(OssDownload::saveCompletion(journal, "download/bb", CompletionRecord()));

    // The failed change went with the next write; the removed record is gone.
    const QString copy = dir.filePath("copy.db");
    QVERIFY(copyJournal(path, copy));
    CompletionJournal reread(copy);
    QVERIFY(reread.open());
    QCOMPARE(reread.keys(), QStringList { "download/aa" });
}

void tst_CompletionJournal::writeTheDiskCutShortIsNotSaved()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    for (int i = 0; i < 3; ++i)
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));

    // The disk takes only part of the change.
    {
        FileSizeLimit limit(logSize(path) + 40);
        QVERIFY(limit.ok());
        QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(3), JournalRecords::record(3)));
    }
    QCOMPARE(recordsAfterRestart(path, 10), range(0, 2));

    // With room again, the next write puts the change on the disk with its own.
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(4), JournalRecords::record(4)));
    bool kept = true;
    QCOMPARE(recordsAfterRestart(path, 10, &kept), range(0, 4));
    QVERIFY(!kept);
}

void tst_CompletionJournal::openFailsWhenFileCannotBeCreated()
{
    QTemporaryDir dir;
    OrdinaryUser user(dir.path());
    QVERIFY(user.ok());
    QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));

    CompletionJournal journal(dir.filePath("journal.db"));
    QVERIFY(!journal.open());
    QVERIFY(!OssDownload::saveCompletion(journal, "download/aa", CompletionRecord::download(digestOf('a'))));
    QVERIFY(QFile::setPermissions(dir.path(), Writable));
}

void tst_CompletionJournal::twoJournalsOnTwoThreads()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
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

    const QString copy = dir.filePath("copy.db");
    QVERIFY(copyJournal(path, copy));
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
    const QString path = dir.filePath("journal.db");
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        for (int i = 0; i < records; ++i)
            QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));
    }
    const QByteArray before = readAll(path);

    // Reading such a journal works: only a real write shows that the batch could never record what it transfers.
    // Permission bits do not hold root back, so the read-only folder is tried under an ordinary user id; the full
    // disk is a file-size limit, which holds for root too: the log, where every write goes first, takes nothing.
    {
        std::unique_ptr<OrdinaryUser> user;
        std::unique_ptr<FileSizeLimit> limit;
        if (readOnlyFolder) {
            user = std::make_unique<OrdinaryUser>(dir.path());
            QVERIFY(user->ok());
            QVERIFY(QFile::setPermissions(dir.path(), ReadOnly));
        } else {
            limit = std::make_unique<FileSizeLimit>(logSize(path));
            QVERIFY(limit->ok());
        }
        CompletionJournal journal(path);
        const bool opened = journal.open();
        QVERIFY(!readOnlyFolder || QFile::setPermissions(dir.path(), Writable));
        QVERIFY(!opened);
    }
    QCOMPARE(readAll(path), before);
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });

    // Once it can be written, the write that proves it leaves the records as they were.
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
    }
    QCOMPARE(recordsAfterRestart(path, 10), range(0, records - 1));
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
}

void tst_CompletionJournal::damagedJournalIsKeptAside_data()
{
    QTest::addColumn<QByteArray>("damaged");
    QTest::addColumn<QList<int>>("readable"); // the records of the 22-record journal a later run finds
    QTest::addColumn<bool>("exactly"); // else some of them, each whole

    QByteArray noise(4096, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (char &byte : noise)
        byte = char(random.bounded(256));
    const QByteArray real = realJournal(22);
    QVERIFY(real.size() >= 4 * 4096);

    QTest::newRow("binary garbage") << noise << QList<int>() << true;
    QTest::newRow("text garbage") << QByteArray("Lorem ipsum dolor sit amet,\nconsectetur adipiscing elit.\n")
                                  << QList<int>() << true;
    QTest::newRow("another program's settings")
        << QByteArray("[General]\ngeometry=@ByteArray(\\x1\\xd9\\xd0\\xcb)\nlastFolder=/home/u/Pictures\n")
        << QList<int>() << true;
    QTest::newRow("an INI journal of an earlier version in its place") << earlierJournal(3) << QList<int>() << true;
    QTest::newRow("22 records, the records' page overwritten")
        << QByteArray(real).replace(4096, 64, QByteArray(64, '\xff')) << QList<int>() << false;
    QTest::newRow("22 records, the schema overwritten")
        << QByteArray(real).replace(100, 400, QByteArray(400, 'x')) << QList<int>() << false;
    QTest::newRow("22 records, cut after the first page") << real.left(4096) << QList<int>() << false;

    // Damage SQLite itself cannot see: rows that hold no record of the group their key names, and tables of
    // another program.
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    const auto altered = [&](const char *sql) {
        return writeFile(path, real) && alterDatabase(path, sql) ? readAll(path) : QByteArray();
    };
    const QString third = JournalRecords::key(3);
    const QString fourth = JournalRecords::key(4);
    QList<int> allBut = range(0, 21);
    allBut.removeOne(3);
    QTest::newRow("22 records, a digest cut short")
        << altered(qPrintable("UPDATE records SET digest = x'0102' WHERE key = '" + third + "'")) << allBut << true;
    QTest::newRow("22 records, an upload record without its object key")
        << altered(qPrintable("UPDATE records SET object_key = NULL WHERE key = '" + third + "'")) << allBut << true;
    allBut.removeOne(4);
    QTest::newRow("22 records, a download record under an upload key")
        << altered(qPrintable("UPDATE records SET key = 'upload/' || substr(key, 10) WHERE key = '" + fourth
               + "'; DELETE FROM records WHERE key = '" + third + "'"))
        << allBut << true;
    QTest::newRow("22 records and another program's table")
        << altered("CREATE TABLE prefs (name TEXT, value TEXT)") << range(0, 21) << true;
}

void tst_CompletionJournal::damagedJournalIsKeptAside()
{
    QFETCH(QByteArray, damaged);
    QFETCH(QList<int>, readable);
    QFETCH(bool, exactly);
    QVERIFY(!damaged.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.db");
    QVERIFY(writeFile(path, damaged));

    QString kept;
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        kept = journal.keptCopy();
        QVERIFY(!kept.isEmpty());
        QCOMPARE(QFileInfo(kept).absolutePath(), QFileInfo(path).absolutePath());
        QVERIFY2(QFileInfo(kept).fileName().startsWith("config.plist.transfers.db.damaged-"), qPrintable(kept));
        QCOMPARE(readAll(kept), damaged);
        QCOMPARE(identity(kept).mode, mode_t(0600));
        QCOMPARE(identity(path).mode, mode_t(0600));
    }

    // The batch goes on with every record that could still be read, in a journal of records only.
    QCOMPARE(folderEntries(dir.path()), QStringList({ "config.plist.transfers.db", QFileInfo(kept).fileName() }));
    bool keptAgain = true;
    const QList<int> found = recordsAfterRestart(path, 22, &keptAgain);
    QVERIFY(!keptAgain);
    if (exactly) {
        QCOMPARE(found, readable);
    } else {
        QVERIFY(!found.contains(-1) && !found.contains(-2));
        qInfo("%d of 22 records still readable", int(found.size()));
    }
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.keptCopy().isEmpty());
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(30), JournalRecords::record(30)));
    }
    CompletionJournal later(path);
    QVERIFY(later.open());
    QVERIFY(later.keptCopy().isEmpty());
    QCOMPARE(later.record(JournalRecords::key(30)).toMap(), JournalRecords::record(30).toMap());
}

void tst_CompletionJournal::journalOfAnotherMakingIsKeptAsFound_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QList<int>>("carried"); // the records of the 22 that go on

    const QByteArray real = realJournal(22);
    QVERIFY(!real.isEmpty());
    const auto withByte = [&real](int at, char value) { return QByteArray(real).replace(at, 1, QByteArray(1, value)); };
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    const auto altered = [&](const QString &sql) {
        return writeFile(path, real) && alterDatabase(path, sql.toUtf8().constData()) ? readAll(path) : QByteArray();
    };
    const QList<int> all = range(0, 21);
    QList<int> allButThird = all;
    allButThird.removeOne(3);
    const QString third = JournalRecords::key(3);
    QByteArray log;
    const QByteArray open = openJournal(22, log);
    QVERIFY(!log.isEmpty());

    // Headers SQLite reads without a word: a schema it does not know, a file it may read but not write.
    QTest::newRow("schema format 5") << withByte(47, 5) << QByteArray() << QList<int>();
    QTest::newRow("write version 3") << withByte(18, 3) << QByteArray() << all;
    QTest::newRow("read version 3") << withByte(19, 3) << QByteArray() << QList<int>();
    QTest::newRow("write version 3 in the log's copy of the header") << open << withLogByte(log, 1, 18, 3) << all;
    QTest::newRow("text in UTF-16") << inUtf16(real) << QByteArray() << all;
    // Schemas of another making: what SQLite would read or run in place of the program's tables.
    QTest::newRow("a view named records") << altered("CREATE TABLE copied AS SELECT * FROM records; DROP TABLE records;"
                                                     " CREATE VIEW records AS SELECT * FROM copied")
                                          << QByteArray() << QList<int>();
    QTest::newRow("a view named records that never ends")
        << altered("DROP TABLE records; CREATE VIEW records AS"
                   " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n)"
                   " SELECT 'download/' || i AS key, zeroblob(32) AS digest, NULL AS upload_id, NULL AS object_key,"
                   " NULL AS transferred, NULL AS confirmed, NULL AS file, NULL AS sent_at FROM n")
        << QByteArray() << QList<int>();
    QTest::newRow("the reserve with a column of its own")
        << altered("DROP TABLE reserve; CREATE TABLE reserve (id INTEGER PRIMARY KEY, room BLOB, note TEXT)")
        << QByteArray() << all;
    QTest::newRow("a trigger that refuses every write")
        << altered("CREATE TRIGGER refuse BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT, 'refused'); END")
        << QByteArray() << all;
    QTest::newRow("a trigger that removes the other records at a write")
        << altered("CREATE TRIGGER wipe AFTER INSERT ON records BEGIN DELETE FROM records WHERE key <> NEW.key; END")
        << QByteArray() << all;
    QTest::newRow("an index on the records")
        << altered("CREATE INDEX by_digest ON records (digest)") << QByteArray() << all;
    QTest::newRow("records without a primary key, one key twice") << altered(
        "CREATE TABLE copied AS SELECT * FROM records; DROP TABLE records;"
        " CREATE TABLE records (key TEXT NOT NULL, digest BLOB NOT NULL, upload_id TEXT, object_key TEXT,"
        " transferred INTEGER, confirmed INTEGER, file TEXT, sent_at INTEGER);"
        " INSERT INTO records SELECT * FROM copied;"
        " INSERT INTO records SELECT * FROM copied WHERE key = '"
        + third + "'; DROP TABLE copied") << QByteArray() << QList<int>();
    // Keys out of order, and one the program would read as another one: keys a write could never find again.
    QTest::newRow("two records out of order") << withRowsSwapped(realJournal(6)) << QByteArray() << range(0, 5);
    QTest::newRow("a key that is not valid UTF-8") << altered(
        "UPDATE records SET key = CAST(substr(CAST(key AS BLOB), 1, length(key) - 1) || x'ff' AS TEXT)"
        " WHERE key = '"
        + third + "'") << QByteArray() << allButThird;
}

void tst_CompletionJournal::journalOfAnotherMakingIsKeptAsFound()
{
    QFETCH(QByteArray, database);
    QFETCH(QByteArray, log);
    QFETCH(QList<int>, carried);
    QVERIFY(!database.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    QVERIFY(writeFile(path, database));
    QVERIFY(log.isEmpty() || writeFile(path + "-wal", log));

    QList<int> expected = carried;
    QString kept;
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        kept = journal.keptCopy();
        QVERIFY(!kept.isEmpty());
        QCOMPARE(readAll(kept), database);
        QCOMPARE(QFile::exists(kept + "-wal"), !log.isEmpty());
        QCOMPARE(readAll(kept + "-wal"), log);
        QCOMPARE(journal.keys().size(), carried.size());
        for (int i : carried)
            QCOMPARE(journal.record(JournalRecords::key(i)).toMap(), JournalRecords::record(i).toMap());
        // The writes go to a journal of the program's own: nothing of the file found acts on them.
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(30), JournalRecords::record(30)));
        if (!carried.isEmpty())
            QVERIFY(
                OssDownload::saveCompletion(journal, JournalRecords::key(expected.takeFirst()), CompletionRecord()));
    }
    QStringList entries = { "journal.db", QFileInfo(kept).fileName() };
    if (!log.isEmpty())
        entries << QFileInfo(kept).fileName() + "-wal";
    entries.sort();
    QCOMPARE(folderEntries(dir.path()), entries);
    bool keptAgain = true;
    QCOMPARE(recordsAfterRestart(path, 31, &keptAgain), expected << 30);
    QVERIFY(!keptAgain);
}

void tst_CompletionJournal::ownJournalIsTakenAsFound_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("rollback"); // beside it under SQLite's name for a rollback journal
    QTest::addColumn<int>("records");

    const QByteArray real = realJournal(22);
    QVERIFY(!real.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    QVERIFY(writeFile(path, real) && alterDatabase(path, "DROP TABLE earlier_journals"));
    QByteArray log;
    const QByteArray open = openJournal(22, log);
    QByteArray switchRollback;
    const QByteArray switched = switchedOnly(switchRollback);
    const QByteArray hot = hotRollbackJournal();
    QVERIFY(hot.startsWith(QByteArray::fromHex("d9d505f920a163d7")));

    QTest::newRow("written before earlier journals were noted") << readAll(path) << QByteArray() << QByteArray() << 22;
    QTest::newRow("its records in the log alone") << open << log << QByteArray() << 22;
    QTest::newRow("ended while first switched to its log mode") << switched << QByteArray() << switchRollback << 0;
    QTest::newRow("a rollback journal of another database beside it") << real << QByteArray() << hot << 22;
}

void tst_CompletionJournal::ownJournalIsTakenAsFound()
{
    QFETCH(QByteArray, database);
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, rollback);
    QFETCH(int, records);
    QVERIFY(!database.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    QVERIFY(writeFile(path, database));
    QVERIFY(log.isEmpty() || writeFile(path + "-wal", log));
    QVERIFY(rollback.isEmpty() || writeFile(path + "-journal", rollback));
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.keptCopy().isEmpty());
        QCOMPARE(journal.keys().size(), records);
        for (int i = 0; i < records; ++i)
            QCOMPARE(journal.record(JournalRecords::key(i)).toMap(), JournalRecords::record(i).toMap());
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(30), JournalRecords::record(30)));
    }
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
    QCOMPARE(tableNames(path), QStringList({ "earlier_journals", "records", "reserve" }));
    bool keptAgain = true;
    QCOMPARE(recordsAfterRestart(path, 31, &keptAgain), range(0, records - 1) << 30);
    QVERIFY(!keptAgain);
}

void tst_CompletionJournal::logThatCannotBeReadIsNoDamage()
{
    QByteArray log;
    const QByteArray database = openJournal(22, log);
    QVERIFY(!database.isEmpty() && !log.isEmpty());
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    QVERIFY(writeFile(path, database) && writeFile(path + "-wal", log));
    {
        OrdinaryUser user(dir.path());
        QVERIFY(user.ok());
        QVERIFY(QFile::setPermissions(path + "-wal", QFileDevice::Permissions()));
        CompletionJournal journal(path);
        const bool opened = journal.open();
        QVERIFY(QFile::setPermissions(path + "-wal", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        QVERIFY(!opened);
        QVERIFY(journal.keptCopy().isEmpty());
    }
    QCOMPARE(folderEntries(dir.path()), QStringList({ "journal.db", "journal.db-wal" }));
    QCOMPARE(readAll(path), database);
    QCOMPARE(readAll(path + "-wal"), log);

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(journal.keptCopy().isEmpty());
    for (int i = 0; i < 22; ++i)
        QCOMPARE(journal.record(JournalRecords::key(i)).toMap(), JournalRecords::record(i).toMap());
}

void tst_CompletionJournal::keptCopiesNeverReplaceEachOther()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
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
    const QString path = dir.filePath("journal.db");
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
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
}

void tst_CompletionJournal::ownJournalIsNeverSetAside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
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

    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.keptCopy().isEmpty());
        for (const QString kind : { "download", "upload" }) {
            for (int i = 0; i < count; ++i) {
                const CompletionRecord expected = i % 4 == 0 ? CompletionRecord() : JournalRecords::record(i, kind);
                QCOMPARE(journal.record(JournalRecords::key(i, kind)).toMap(), expected.toMap());
            }
        }
    }
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
}

void tst_CompletionJournal::sameDamageIsKeptOnce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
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
        CompletionJournal after(path);
        QVERIFY(after.open());
        QVERIFY(after.keptCopy().isEmpty());
        QCOMPARE(after.keys(), QStringList());
    }
}

void tst_CompletionJournal::cutWriteLeavesEarlierJournal_data()
{
    QTest::addColumn<int>("changed"); // the record written, or removed
    QTest::addColumn<bool>("removal");
    QTest::addColumn<int>("taken"); // bytes the disk takes of the change

    QTest::newRow("record added, cut inside its page") << 9 << false << 2000;
    QTest::newRow("record added, cut in the page's header") << 9 << false << 10;
    QTest::newRow("record removed, cut inside its page") << 4 << true << 2000;
    QTest::newRow("record removed, nothing taken") << 4 << true << 0;
}

void tst_CompletionJournal::cutWriteLeavesEarlierJournal()
{
    QFETCH(int, changed);
    QFETCH(bool, removal);
    QFETCH(int, taken);
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    for (int i = 0; i < 8; ++i)
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(i), JournalRecords::record(i)));

    const QString key = JournalRecords::key(changed);
    const CompletionRecord record = removal ? CompletionRecord() : JournalRecords::record(changed);
    {
        FileSizeLimit disk(logSize(path) + taken);
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(journal, key, record));
        QCOMPARE(journal.status(), QSettings::AccessError);
    }
    // The earlier journal as it was: a later run finds its records and judges nothing damaged.
    bool kept = true;
    QCOMPARE(recordsAfterRestart(path, 20, &kept), range(0, 7));
    QVERIFY(!kept);
    QVERIFY(keptCopies(dir.path()).isEmpty());

    // The change waits in memory, and the next write puts it on the disk with its own.
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(12), JournalRecords::record(12)));
    QList<int> expected = range(0, 7) << 12;
    if (removal)
        expected.removeOne(changed);
    else
        expected.insert(changed, changed);
    std::sort(expected.begin(), expected.end());
    QCOMPARE(recordsAfterRestart(path, 20), expected);
}

void tst_CompletionJournal::failedWriteIsMadeGoodByNextOpen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    {
        CompletionJournal batch(path);
        QVERIFY(batch.open());
        for (int i = 0; i < 3; ++i)
            QVERIFY(OssDownload::saveCompletion(batch, JournalRecords::key(i), JournalRecords::record(i)));
        FileSizeLimit disk(logSize(path) + 40);
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(batch, JournalRecords::key(3), JournalRecords::record(3)));
    }
    // The batch has ended; the file still lacks its last record.
    QCOMPARE(recordsAfterRestart(path, 10), range(0, 2));

    // The next batch's open writes what this process holds.
    CompletionJournal next(path);
    QVERIFY(next.open());
    QVERIFY(next.keptCopy().isEmpty());
    QCOMPARE(next.record(JournalRecords::key(3)).toMap(), JournalRecords::record(3).toMap());
    QCOMPARE(recordsAfterRestart(path, 10), range(0, 3));
}

void tst_CompletionJournal::otherBatchCarriesFailedChange()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal downloads(path);
    CompletionJournal uploads(path);
    QVERIFY(downloads.open());
    QVERIFY(uploads.open());
    QVERIFY(OssDownload::saveCompletion(downloads, JournalRecords::key(0), JournalRecords::record(0)));
    QVERIFY(OssDownload::saveCompletion(uploads, JournalRecords::key(1), JournalRecords::record(1)));
    {
        FileSizeLimit disk(logSize(path));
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

void tst_CompletionJournal::earlierJournalIsCarriedOverOnce_data()
{
    QTest::addColumn<QByteArray>("earlier");
    QTest::addColumn<QList<int>>("carried");
    QTest::addColumn<bool>("damaged");

    // As the settings class wrote it (new keys last, not in order), and as the program wrote it itself.
    QTemporaryDir dir;
    const QString qtPath = dir.filePath("qt.ini");
    {
        QSettings settings(qtPath, QSettings::IniFormat);
        for (int i = 0; i < 12; ++i)
            settings.setValue(JournalRecords::key(i), JournalRecords::record(i).toMap());
        settings.sync();
        settings.remove(JournalRecords::key(2));
        settings.setValue(JournalRecords::key(12), JournalRecords::record(12).toMap());
    }
    QList<int> withoutTwo = range(0, 12);
    withoutTwo.removeOne(2);
    const QByteArray own = earlierJournal(22);
    QTest::newRow("written by the settings class") << readAll(qtPath) << withoutTwo << false;
    QTest::newRow("written by the program") << own << range(0, 21) << false;
    QTest::newRow("empty") << QByteArray() << QList<int>() << false;
    // What can still be read goes on, and the user learns where the whole file is.
    const int upload = own.indexOf("[upload]");
    QTest::newRow("cut in the upload header")
        << own.left(upload + 4) << QList<int>({ 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20 }) << true;
    QTest::newRow("text garbage") << QByteArray("Lorem ipsum\n") << QList<int>() << true;

    // A record with one more field whose value the stream reader would build, or size, as the bytes say; the line
    // goes last, into the upload group. The records around it are carried over, the file is kept and told of.
    const auto withField = [&own](const QByteArray &field) {
        QByteArray map;
        QDataStream stream(&map, QIODevice::WriteOnly);
        stream.setVersion(QDataStream::Qt_4_0);
        stream << quint32(QMetaType::QVariantMap) << quint32(4) << QStringLiteral("digest")
               << QVariant(QByteArray(32, 'd')) << QStringLiteral("objectKey")
               << QVariant(QStringLiteral("r/AB12_1.jpg")) << QStringLiteral("uploadId")
               << QVariant(QString(32, QLatin1Char('0'))) << QStringLiteral("x");
        QByteArray line = QByteArray(64, 'f') + '=';
        for (const char byte : QByteArray("@Variant(") + map + field + ')')
            line += "\\x" + QByteArray::number(uchar(byte), 16).rightJustified(2, '0');
        return own + line + '\n';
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
        << withField(bigEndian(QMetaType::QStringList) + bigEndian(0x7fffffff)) << range(0, 21) << true;
    QTest::newRow("22 records and one holding a list nested 200,000 deep")
        << withField(nested + bigEndian(QMetaType::Bool) + '\1') << range(0, 21) << true;
    QTest::newRow("22 records and one holding a URL")
        << withField(bigEndian(17) + bigEndian(8) + QByteArray("\0f\0i\0l\0e", 8)) << range(0, 21) << true;
}

// The INI journal of an earlier version beside the journal: its records are carried over in the open's write, and the
// file is kept under a name of its own, never read again.
void tst_CompletionJournal::earlierJournalIsCarriedOverOnce()
{
    QFETCH(QByteArray, earlier);
    QFETCH(QList<int>, carried);
    QFETCH(bool, damaged);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.db");
    const QString earlierPath = dir.filePath("config.plist.transfers.ini");
    QVERIFY(writeFile(earlierPath, earlier));
    const QStringList leftovers = { "config.plist.transfers.ini.check.Ab12Cd",
        "config.plist.transfers.ini.probe.x9Y8z7", "config.plist.transfers.ini.probe.x9Y8z7.lock",
        "config.plist.transfers.ini.lock", "config.plist.transfers.ini.new" };
    const QStringList others
        = { "config.plist", "config.plist.transfers.ini.damaged-20261201-101010", "other.ini.check.Ab12Cd" };
    for (const QString &name : leftovers + others)
        QVERIFY(writeFile(dir.filePath(name), "x\n"));

    QString imported;
    {
        const qint64 beforeOpen = QDateTime::currentMSecsSinceEpoch();
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        // Carried over, a download record counts as acknowledged now: the first sweep of old records keeps it.
        QVERIFY(journal.dropDownloadRecordsSentBefore(beforeOpen).isEmpty());
        const QStringList moved = folderEntries(dir.path()).filter(".transfers.ini.imported-");
        QCOMPARE(moved.size(), 1);
        imported = dir.filePath(moved.first());
        QCOMPARE(readAll(imported), earlier);
        QCOMPARE(journal.keptCopy(), damaged ? imported : QString());
        QVERIFY(!QFile::exists(earlierPath));
        // Removed here, a record never comes back from the earlier file.
        if (!carried.isEmpty())
            QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(carried.first()), CompletionRecord()));
    }
    QStringList expected = others;
    expected << "config.plist.transfers.db" << QFileInfo(imported).fileName();
    expected.sort();
    QCOMPARE(folderEntries(dir.path()), expected);
    const QList<int> remaining = carried.mid(1);
    CompletionJournal later(path);
    QVERIFY(later.open());
    QVERIFY(later.keptCopy().isEmpty());
    QCOMPARE(recordsAfterRestart(path, 30), remaining);
}

void tst_CompletionJournal::earlierJournalWaitsForAWriteThatHoldsIt()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    const QString earlierPath = dir.filePath("journal.ini");
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(1), JournalRecords::record(1)));
    }
    // The journal holds its own record under a key the earlier one holds as well: the newer one stays.
    JournalText text;
    text.setRecord(JournalRecords::key(1), JournalRecords::record(3));
    text.setRecord(JournalRecords::key(2), JournalRecords::record(2));
    QVERIFY(writeFile(earlierPath, text.text()));
    {
        FileSizeLimit disk(QFileInfo(path).size());
        QVERIFY(disk.ok());
        CompletionJournal journal(path);
        QVERIFY(!journal.open());
    }
    QCOMPARE(readAll(earlierPath), text.text());

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(!QFile::exists(earlierPath));
    QCOMPARE(journal.record(JournalRecords::key(1)).toMap(), JournalRecords::record(1).toMap());
    QCOMPARE(recordsAfterRestart(path, 5), QList<int>({ 1, 2 }));
}

void tst_CompletionJournal::earlierJournalIsNeverCarriedOverAgain_data()
{
    QTest::addColumn<VolumeMoves::Kind>("moves");
    QTest::addColumn<QByteArray>("foundAgain"); // what is under the earlier journal's name after the first open
    QTest::addColumn<bool>("damagedBetween"); // the journal holds a row of no record at the next open
    QTest::addColumn<QList<int>>("expected"); // the records in the end
    QTest::addColumn<bool>("stays"); // the earlier journal is still under its name in the end
    QTest::addColumn<int>("copies"); // earlier journals moved aside

    const QList<int> removedStayRemoved = { 1, 2, 4, 5 };
    QTest::newRow("volume without hard links")
        << VolumeMoves::WithoutLinks << QByteArray() << false << removedStayRemoved << false << 1;
    QTest::newRow("volume that refuses every move")
        << VolumeMoves::Refused << QByteArray() << false << removedStayRemoved << true << 0;
    QTest::newRow("the same file put back")
        << VolumeMoves::Offered << earlierJournal(6) << false << removedStayRemoved << false << 2;
    // The journal kept aside as damaged hands on what it knew of the earlier one with its records.
    QTest::newRow("volume that refuses every move, journal damaged meanwhile")
        << VolumeMoves::Refused << QByteArray() << true << removedStayRemoved << true << 0;
    // Another file is another journal, whatever its name: its records are carried over.
    QTest::newRow("another earlier journal under the name")
        << VolumeMoves::Offered << earlierJournal(8) << false << range(0, 7) << false << 2;
}

// Records removed after an earlier journal was carried over never come back from it, whether the file could not be
// moved aside or is found again under its name.
void tst_CompletionJournal::earlierJournalIsNeverCarriedOverAgain()
{
    QFETCH(VolumeMoves::Kind, moves);
    QFETCH(QByteArray, foundAgain);
    QFETCH(bool, damagedBetween);
    QFETCH(QList<int>, expected);
    QFETCH(bool, stays);
    QFETCH(int, copies);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.db");
    const QString earlierPath = dir.filePath("config.plist.transfers.ini");
    QVERIFY(writeFile(earlierPath, earlierJournal(6)));
    VolumeMoves volume(moves);
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QCOMPARE(recordsAfterRestart(path, 10), range(0, 5));
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(0), CompletionRecord()));
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(3), CompletionRecord()));
    }
    if (!foundAgain.isEmpty())
        QVERIFY(writeFile(earlierPath, foundAgain));
    if (damagedBetween)
        QVERIFY(alterDatabase(path, "INSERT INTO records (key, digest) VALUES ('download/x', x'00')"));

    for (int run = 0; run < 2; ++run) {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QCOMPARE(recordsAfterRestart(path, 10), expected);
    }
    QCOMPARE(QFile::exists(earlierPath), stays);
    QCOMPARE(importedCopies(dir.path()).size(), copies);
    QCOMPARE(keptCopies(dir.path()).size(), damagedBetween ? 1 : 0);
}

void tst_CompletionJournal::earlierJournalKilledBeforeItsMove_data()
{
    QTest::addColumn<VolumeMoves::Kind>("moves"); // at the opens after the kill

    QTest::newRow("moved aside by the next open") << VolumeMoves::Offered;
    QTest::newRow("volume without hard links") << VolumeMoves::WithoutLinks;
    QTest::newRow("volume that refuses every move") << VolumeMoves::Refused;
}

// A process killed once the records of an earlier journal are on the disk, before the file was moved aside: the next
// opens carry nothing over again, and a record removed in between stays removed.
void tst_CompletionJournal::earlierJournalKilledBeforeItsMove()
{
    QFETCH(VolumeMoves::Kind, moves);
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.db");
    const QString earlierPath = dir.filePath("config.plist.transfers.ini");
    const QByteArray earlier = earlierJournal(6);
    QVERIFY(writeFile(earlierPath, earlier));

    std::unique_ptr<QProcess> writer = startWriter(path, "import", "written");
    QVERIFY(writer);
    writer->kill();
    QVERIFY(writer->waitForFinished(10000));
    QCOMPARE(readAll(earlierPath), earlier);
    QCOMPARE(recordsAfterRestart(path, 10), range(0, 5));

    VolumeMoves volume(moves);
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(0), CompletionRecord()));
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(3), CompletionRecord()));
    }
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.record(JournalRecords::key(0)).isEmpty());
    }
    QCOMPARE(recordsAfterRestart(path, 10), QList<int>({ 1, 2, 4, 5 }));
    const bool refused = moves == VolumeMoves::Refused;
    QCOMPARE(QFile::exists(earlierPath), refused);
    QCOMPARE(importedCopies(dir.path()).size(), refused ? 0 : 1);
}

// What a batch may acknowledge: a record the disk holds, never one that only a failed write left in memory.
void tst_CompletionJournal::durableRecordLeavesOutFailedChanges()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(0), JournalRecords::record(0)));
    QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(2), JournalRecords::record(2)));
    {
        FileSizeLimit disk(logSize(path));
        QVERIFY(disk.ok());
        QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(4), JournalRecords::record(4)));
        QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(0), CompletionRecord()));
        QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(2), JournalRecords::record(6)));
    }
    QCOMPARE(journal.record(JournalRecords::key(4)).toMap(), JournalRecords::record(4).toMap());
    QVERIFY(journal.durableRecord(JournalRecords::key(4)).isEmpty());
    QVERIFY(journal.record(JournalRecords::key(0)).isEmpty());
    QCOMPARE(journal.durableRecord(JournalRecords::key(0)).toMap(), JournalRecords::record(0).toMap());
    QCOMPARE(journal.durableRecord(JournalRecords::key(2)).toMap(), JournalRecords::record(2).toMap());

    QVERIFY(journal.sync());
    QCOMPARE(journal.durableRecord(JournalRecords::key(4)).toMap(), JournalRecords::record(4).toMap());
    QVERIFY(journal.durableRecord(JournalRecords::key(0)).isEmpty());
    QCOMPARE(journal.durableRecord(JournalRecords::key(2)).toMap(), JournalRecords::record(6).toMap());
}

void tst_CompletionJournal::oldRecordsAreDropped()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    const QString archived = dir.filePath("A_ABC_1.jpg");
    const QString present = dir.filePath("A_ABC_3.jpg");
    QVERIFY(writeFile(present, "x"));
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        for (int i = 0; i < 4; ++i)
            journal.setRecord(JournalRecords::key(i), JournalRecords::record(i), i == 1 ? archived : present);
        journal.setRecord(JournalRecords::key(5), JournalRecords::record(5)); // no file named
        QVERIFY(journal.sync());
    }
    // The first download's acknowledgement was sent eight days ago.
    QVERIFY(alterDatabase(path,
        qPrintable(QStringLiteral("UPDATE records SET sent_at = %1 WHERE key = '%2'")
                       .arg(start - 8LL * 24 * 3600 * 1000)
                       .arg(JournalRecords::key(0)))));

    CompletionJournal journal(path);
    QVERIFY(journal.open());
    QCOMPARE(
        journal.dropDownloadRecordsSentBefore(start - 7LL * 24 * 3600 * 1000), QStringList { JournalRecords::key(0) });
    QStringList asked;
    const QStringList gone = journal.dropUploadRecords([&](const QString &file, const CompletionRecord &) {
        asked << file;
        return !QFile::exists(file);
    });
    QCOMPARE(gone, QStringList { JournalRecords::key(1) });
    asked.sort();
    QCOMPARE(asked, QStringList({ archived, present }));
    QVERIFY(journal.sync());
    QCOMPARE(recordsAfterRestart(path, 6), QList<int>({ 2, 3, 5 }));

    // A record whose acknowledgement went out again just now stays.
    QThread::msleep(2);
    const qint64 beforeAck = QDateTime::currentMSecsSinceEpoch();
    journal.noteAckSent(JournalRecords::key(2));
    QVERIFY(journal.dropDownloadRecordsSentBefore(QDateTime::currentMSecsSinceEpoch() - 1000).isEmpty());
    QVERIFY(journal.dropDownloadRecordsSentBefore(beforeAck).isEmpty());
}

void tst_CompletionJournal::killedWritersLeaveNothingBeside()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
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
        bool kept = true;
        const QList<int> found = recordsAfterRestart(path, 5000, &kept);
        QVERIFY(!found.contains(-1) && !found.contains(-2));
        QVERIFY(!kept);
        leftBehind += folderEntries(dir.path()).size() - 1;
    }
    qInfo("%d files beside the journal after 12 kills", leftBehind);

    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.keptCopy().isEmpty());
    }
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
    const QList<int> found = recordsAfterRestart(path, 5000);
    QVERIFY(!found.contains(-1) && !found.contains(-2));
}

void tst_CompletionJournal::secondProcessIsKeptOut()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    std::unique_ptr<QProcess> holder = startWriter(path, "hold");
    QVERIFY(holder);
    // As if the other program were replacing a damaged journal right now: its file is not this one's to remove.
    QVERIFY(writeFile(path + ".new", "x"));

    {
        CompletionJournal journal(path);
        QVERIFY(!journal.open());
        QVERIFY(!OssDownload::saveCompletion(journal, JournalRecords::key(0), JournalRecords::record(0)));
        QVERIFY(QFile::exists(path + ".new"));

        holder->kill();
        QVERIFY(holder->waitForFinished(10000));
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(0), JournalRecords::record(0)));
    }
    QCOMPARE(folderEntries(dir.path()), QStringList { "journal.db" });
}

// The other process holds the journal the whole time it writes it, so no open of this process ever gets in.
void tst_CompletionJournal::writingProcessKeepsItsLock()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    std::unique_ptr<QProcess> writer = startWriter(path, "write");
    QVERIFY(writer);
    const QByteArray first = readAll(path + "-wal");
    int opened = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        CompletionJournal journal(path);
        opened += journal.open() ? 1 : 0;
        QThread::usleep(500);
    }
    const bool wroteMeanwhile = writer->state() == QProcess::Running && readAll(path + "-wal") != first;
    writer->kill();
    QVERIFY(writer->waitForFinished(10000));
    QVERIFY(wroteMeanwhile);
    QCOMPARE(opened, 0);
}

void tst_CompletionJournal::leftoversOfEarlierVersionsGo()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("config.plist.transfers.db");
    QVERIFY(writeFile(dir.filePath("config.plist.transfers.ini"), earlierJournal(4)));
    const QStringList leftovers = { "config.plist.transfers.ini.check.Ab12Cd",
        "config.plist.transfers.ini.probe.x9Y8z7", "config.plist.transfers.ini.probe.x9Y8z7.lock",
        "config.plist.transfers.ini.lock", "config.plist.transfers.ini.new", "config.plist.transfers.db.new" };
    const QStringList others = { "config.plist", "config.plist.transfers.ini.damaged-20261201-101010",
        "other.ini.check.Ab12Cd", "config.plist.unreadable" };
    for (const QString &name : leftovers + others)
        QVERIFY(writeFile(dir.filePath(name), "x\n"));

    {
        CompletionJournal journal(path);
        QVERIFY(journal.open());
    }
    QStringList expected = others;
    expected << "config.plist.transfers.db";
    expected << folderEntries(dir.path()).filter("config.plist.transfers.ini.imported-");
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
// so nothing is written there. The next open takes the name again, with every record of this process and the records
// it finds there.
void tst_CompletionJournal::journalTakenAwayIsNotWritten()
{
    QFETCH(QString, change);
    QFETCH(bool, saveMeanwhile);
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
    const QString moved = dir.filePath("moved.db");
    QList<int> expected = range(0, 2);
    auto batch = std::make_unique<CompletionJournal>(path);
    QVERIFY(batch->open());
    for (const int i : expected)
        QVERIFY(OssDownload::saveCompletion(*batch, JournalRecords::key(i), JournalRecords::record(i)));

    QByteArray atName;
    if (change == "removed") {
        QVERIFY(QFile::remove(path));
    } else if (change == "moved") {
        QVERIFY(QFile::rename(path, moved));
    } else {
        QTemporaryDir other;
        {
            CompletionJournal journal(other.filePath("journal.db"));
            QVERIFY(journal.open());
            QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(10), JournalRecords::record(10)));
            QVERIFY(OssDownload::saveCompletion(journal, JournalRecords::key(11), JournalRecords::record(11)));
        }
        atName = readAll(other.filePath("journal.db"));
        QVERIFY(writeFile(path + ".other", atName));
        QVERIFY(::rename(QFile::encodeName(path + ".other").constData(), QFile::encodeName(path).constData()) == 0);
        expected << 10 << 11;
    }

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
    if (change == "moved")
        QVERIFY(QFile::exists(moved));

    {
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
    }
    batch.reset();
    CompletionJournal last(path);
    QVERIFY(last.open());
    QVERIFY(last.keptCopy().isEmpty());
    QCOMPARE(recordsAfterRestart(path, 20), expected);
}

// Another process opened a new journal under the name after the one this process held was removed: its records stay
// while it writes them and after it ended, and this process's records join them once it can take the journal again.
void tst_CompletionJournal::journalOfOtherProcessKeepsItsRecords()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("journal.db");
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
    QTRY_VERIFY_WITH_TIMEOUT(logSize(path) > 40000, 10000);
    QVERIFY(writer->state() == QProcess::Running);
    writer->kill();
    QVERIFY(writer->waitForFinished(10000));

    bool kept = true;
    const QList<int> theirs = recordsAfterRestart(path, 9000, &kept);
    QVERIFY(!kept);
    QVERIFY(!theirs.isEmpty() && !theirs.contains(-1) && !theirs.contains(-2));
    QVERIFY(!OssDownload::saveCompletion(batch, JournalRecords::key(9003), JournalRecords::record(9003)));
    QCOMPARE(recordsAfterRestart(path, 9000), theirs);

    {
        CompletionJournal next(path);
        QVERIFY(next.open());
        QCOMPARE(recordsAfterRestart(path, 9004), theirs + ours);
    }
}

QTEST_GUILESS_MAIN(tst_CompletionJournal)
#include "tst_CompletionJournal.moc"
