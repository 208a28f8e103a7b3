// The completion journal's database file as a batch finds it at its start, whatever it holds: the journal always
// opens, keeps a file it does not take exactly as it was found, reports no record the file does not hold, tells when
// it leaves out a row, and the next open finds what the program wrote.
//
// Input: the length of the database file (4 bytes, little-endian), its bytes, then the bytes of its log.
#include "CompletionJournal.h"
#include "FuzzSupport.h"
#include "OssCompletion.h"

#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QtEndian>

#include <sqlite3.h>

namespace {

// Steps of SQLite's machine the plain reading of a file may take: a file of the input's size holds far fewer rows.
constexpr int ReadingSteps = 2000000;

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The file's rows, as SQLite reads them on a copy of their own without any of the journal's rules.
struct FileRows
{
    QList<QPair<QByteArray, QVariantMap>> rows; // under each key as stored, the fields a record of it would hold
    bool whole = false; // every row was read, or the file has no table named records
};

QVariantMap fieldsOf(sqlite3_stmt *row)
{
    QVariantMap fields;
    fields.insert(QStringLiteral("digest"),
        QByteArray(static_cast<const char *>(sqlite3_column_blob(row, 1)), sqlite3_column_bytes(row, 1)));
    const char *const texts[] = { "uploadId", "objectKey" };
    for (int i = 0; i < 2; ++i) {
        if (sqlite3_column_type(row, 2 + i) != SQLITE_NULL)
            fields.insert(QString::fromLatin1(texts[i]),
                QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(row, 2 + i)), sqlite3_column_bytes(row, 2 + i)));
    }
    const char *const flags[] = { "transferred", "confirmed" };
    for (int i = 0; i < 2; ++i) {
        if (sqlite3_column_type(row, 4 + i) != SQLITE_NULL)
            fields.insert(QString::fromLatin1(flags[i]), sqlite3_column_int(row, 4 + i) != 0);
    }
    return fields;
}

FileRows readRows(const QByteArray &database, const QByteArray &log)
{
    FileRows found;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plain.db"));
    if (!writeAll(path, database) || (!log.isEmpty() && !writeAll(path + QStringLiteral("-wal"), log)))
        return found;
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    int steps = 0;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_progress_handler(
            db, 1000, [](void *count) { return ++*static_cast<int *>(count) > ReadingSteps / 1000 ? 1 : 0; }, &steps);
        if (sqlite3_prepare_v2(db, "SELECT key, digest, upload_id, object_key, transferred, confirmed FROM records", -1,
                &select, nullptr)
            == SQLITE_OK) {
            int code;
            while ((code = sqlite3_step(select)) == SQLITE_ROW) {
                const char *key = reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
                found.rows.append({ QByteArray(key, key ? sqlite3_column_bytes(select, 0) : 0), fieldsOf(select) });
            }
            found.whole = code == SQLITE_DONE;
        } else {
            found.whole = qstrncmp(sqlite3_errmsg(db), "no such table", 13) == 0;
        }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return found;
}

QHash<QString, QVariantMap> recordsOf(const CompletionJournal &journal)
{
    QHash<QString, QVariantMap> records;
    for (const QString &key : journal.keys())
        records.insert(key, journal.record(key).toMap());
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSupport::prepare();
    const QByteArray input = FuzzSupport::bytes(data, size);
    const quint32 length = input.size() >= 4 ? qFromLittleEndian<quint32>(input.constData()) : 0;
    const QByteArray database = input.mid(4, int(qMin<quint32>(length, quint32(qMax(0, input.size() - 4)))));
    const QByteArray log = input.mid(4 + database.size());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("journal.db"));
    FUZZ_EXPECT(writeAll(path, database));
    FUZZ_EXPECT(log.isEmpty() || writeAll(path + QStringLiteral("-wal"), log));
    const FileRows file = readRows(database, log);

    const QString added = OssDownload::completionKey(QStringLiteral("download"), QStringLiteral("10001"),
        QStringLiteral("ABC/1/original"), QStringLiteral("/home/u/ABC/1.jpg"));
    const CompletionRecord addedRecord = CompletionRecord::download(QByteArray(32, '\x5a'));
    QHash<QString, QVariantMap> expected;
    {
        CompletionJournal journal(path);
        // Nothing refuses the disk here: a failure would be one for good, until the user removed a file.
        FUZZ_EXPECT(journal.open());
        const QString kept = journal.keptCopy();
        FUZZ_EXPECT(kept.isEmpty() || readAll(kept) == database);
        FUZZ_EXPECT(kept.isEmpty() || readAll(kept + QStringLiteral("-wal")) == log);

        expected = recordsOf(journal);
        for (auto record = expected.cbegin(); record != expected.cend(); ++record) {
            bool held = false;
            for (const auto &row : file.rows)
                held = held || (row.first == record.key().toUtf8() && row.second == record.value());
            FUZZ_EXPECT(held);
        }
        // A row left out, or one the plain reading could not reach, is told.
        FUZZ_EXPECT(!kept.isEmpty() || (file.whole && file.rows.size() == expected.size()));

        FUZZ_EXPECT(OssDownload::saveCompletion(journal, added, addedRecord));
        if (!expected.isEmpty()) {
            const QString removed = expected.cbegin().key();
            FUZZ_EXPECT(OssDownload::saveCompletion(journal, removed, CompletionRecord()));
            expected.remove(removed);
        }
        expected.insert(added, addedRecord.toMap());
    }
    CompletionJournal again(path);
    FUZZ_EXPECT(again.open());
    FUZZ_EXPECT(again.keptCopy().isEmpty());
    FUZZ_EXPECT(recordsOf(again) == expected);
    return 0;
}
