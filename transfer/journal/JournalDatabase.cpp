#include "JournalDatabase.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QtEndian>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// A batch never waits for another connection: the journal's own lock keeps every other process out.
const char *const SetUp = "PRAGMA locking_mode=EXCLUSIVE;"
                          "PRAGMA journal_mode=WAL;"
                          "PRAGMA synchronous=FULL;"
                          // Ignored where fsync reaches stable storage; on macOS only F_FULLFSYNC does.
                          "PRAGMA fullfsync=ON;"
                          "PRAGMA checkpoint_fullfsync=ON;";

const char *const Schema = "CREATE TABLE IF NOT EXISTS records ("
                           " key TEXT PRIMARY KEY NOT NULL,"
                           " digest BLOB NOT NULL,"
                           " upload_id TEXT,"
                           " object_key TEXT,"
                           " transferred INTEGER,"
                           " confirmed INTEGER,"
                           " file TEXT,"
                           " sent_at INTEGER"
                           ") WITHOUT ROWID;"
                           "CREATE TABLE IF NOT EXISTS reserve (id INTEGER PRIMARY KEY, room BLOB);"
                           // Noted in the transaction that carries an earlier journal's records over, so that a
                           // file a kill or the volume kept from being moved aside is never carried over again.
                           "CREATE TABLE IF NOT EXISTS earlier_journals ("
                           " digest BLOB NOT NULL,"
                           " size INTEGER NOT NULL,"
                           " PRIMARY KEY (digest, size)"
                           ") WITHOUT ROWID;";

const QString RecordsTable = QStringLiteral("records");
const QString EarlierJournalsTable = QStringLiteral("earlier_journals");
constexpr int DigestBytes = 32;
constexpr int ReserveBytes = 4096;

// A judgment's progress handler is called every StepsPerCall steps of SQLite's machine, and may be called once more
// for every BytesPerCall bytes of the files judged: far more than reading a journal of the program's own takes, and
// an end for a file that would have a query run without one.
constexpr int StepsPerCall = 1000;
constexpr qint64 BytesPerCall = 64;
constexpr qint64 MinimumCalls = 100;

// The database header's fields (the file format's first 100 bytes) that SQLite reads without refusing, and that the
// program never writes otherwise: a write version above 2 leaves the file read-only, a schema format above 4 unread.
const char HeaderMagic[] = "SQLite format 3";
constexpr int HeaderBytes = 100;
constexpr int WriteVersionAt = 18;
constexpr int ReadVersionAt = 19;
constexpr int SchemaFormatAt = 44;
constexpr int TextEncodingAt = 56;
constexpr quint32 Utf8Encoding = 1;
constexpr quint32 LatestSchemaFormat = 4;

struct StatementDeleter
{
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

Statement prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

// What the disk, not what the file holds, makes fail: no room, no access, an I/O error, no memory. Anything else is a
// file SQLite refuses.
bool isDiskFailure(int code)
{
    switch (code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOLFS:
        return true;
    default:
        return false;
    }
}

QString text(sqlite3_stmt *statement, int column)
{
    const void *data = sqlite3_column_text16(statement, column);
    const int bytes = sqlite3_column_bytes16(statement, column);
    return data ? QString(static_cast<const QChar *>(data), bytes / 2) : QString();
}

QByteArray bytes(sqlite3_stmt *statement, int column)
{
    const char *data = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return data ? QByteArray(data, sqlite3_column_bytes(statement, column)) : QByteArray();
}

// The text of a column when it is one and reads as it is stored: a text that is not valid UTF-8 would be written back
// as another one, and a key so read could never be removed from the file.
bool readText(sqlite3_stmt *statement, int column, QString &value)
{
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return false;
    const QByteArray stored = bytes(statement, column);
    value = QString::fromUtf8(stored.constData(), stored.size());
    return value.toUtf8() == stored;
}

// The definitions of the journal's tables by name, as SQLite keeps them in a file's schema: what Schema makes.
QHash<QString, QByteArray> ownDefinitions()
{
    static const QHash<QString, QByteArray> definitions = [] {
        QHash<QString, QByteArray> made;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK
            && sqlite3_exec(db, Schema, nullptr, nullptr, nullptr) == SQLITE_OK) {
            Statement tables = prepare(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
            while (tables && sqlite3_step(tables.get()) == SQLITE_ROW)
                made.insert(text(tables.get(), 0), bytes(tables.get(), 1));
        }
        sqlite3_close(db);
        return made;
    }();
    return definitions;
}

void bindText(sqlite3_stmt *statement, int index, const QString &value)
{
    sqlite3_bind_text16(statement, index, value.utf16(), value.size() * 2, SQLITE_TRANSIENT);
}

// The record of a row, or an empty one when the row holds none that fits the group of its key.
CompletionRecord recordOf(sqlite3_stmt *row, const QString &key)
{
    const QString kind = key.section(QLatin1Char('/'), 0, 0);
    if (key.section(QLatin1Char('/'), 1).isEmpty() || sqlite3_column_type(row, 1) != SQLITE_BLOB
        || sqlite3_column_bytes(row, 1) != DigestBytes)
        return CompletionRecord();
    QVariantMap fields;
    fields.insert(QStringLiteral("digest"),
        QByteArray(static_cast<const char *>(sqlite3_column_blob(row, 1)), sqlite3_column_bytes(row, 1)));
    const struct
    {
        int column;
        const char *name;
        int type;
    } optional[] = { { 2, "uploadId", SQLITE_TEXT }, { 3, "objectKey", SQLITE_TEXT },
        { 4, "transferred", SQLITE_INTEGER }, { 5, "confirmed", SQLITE_INTEGER } };
    for (const auto &field : optional) {
        const int type = sqlite3_column_type(row, field.column);
        if (type == SQLITE_NULL)
            continue;
        if (type != field.type)
            return CompletionRecord();
        const QString name = QString::fromLatin1(field.name);
        QString stored;
        if (type == SQLITE_TEXT && !readText(row, field.column, stored))
            return CompletionRecord();
        if (type == SQLITE_TEXT)
            fields.insert(name, stored);
        else
            fields.insert(name, sqlite3_column_int(row, field.column) != 0);
    }
    CompletionRecord record(fields);
    return record.fitsKind(kind) ? record : CompletionRecord();
}

// The row the statement stands on, read into row; false when it holds anything but a record, the file it is about and
// when it was sent, each of the type the program writes.
bool readRow(sqlite3_stmt *statement, JournalDatabase::Row &row)
{
    if (!readText(statement, 0, row.key))
        return false;
    row.record = recordOf(statement, row.key);
    const int fileType = sqlite3_column_type(statement, 6);
    const int sentType = sqlite3_column_type(statement, 7);
    if (row.record.isEmpty() || (fileType != SQLITE_NULL && !readText(statement, 6, row.file))
        || (sentType != SQLITE_NULL && sentType != SQLITE_INTEGER))
        return false;
    row.sentAt = sqlite3_column_int64(statement, 7);
    return true;
}

} // namespace

JournalDatabase::~JournalDatabase()
{
    close();
}

bool JournalDatabase::execute(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

JournalDatabase::Opened JournalDatabase::open(const QString &path)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int code = sqlite3_open_v2(name.constData(), &m_db, flags, nullptr);
    if (code == SQLITE_OK) {
        sqlite3_extended_result_codes(m_db, 1);
        code = sqlite3_exec(m_db, SetUp, nullptr, nullptr, nullptr);
    }
    if (code == SQLITE_OK)
        code = sqlite3_exec(m_db, Schema, nullptr, nullptr, nullptr);
    // The log must really be in use: a file system that cannot offer it would leave every change in place.
    if (code == SQLITE_OK) {
        Statement mode = prepare(m_db, "PRAGMA journal_mode");
        if (!mode || sqlite3_step(mode.get()) != SQLITE_ROW
            || qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(mode.get(), 0)), "wal") != 0)
            code = SQLITE_CANTOPEN;
    }
    if (code == SQLITE_OK)
        return Opened::Usable;
    close();
    return isDiskFailure(code) ? Opened::Failed : Opened::Damaged;
}

JournalDatabase::Judgment JournalDatabase::judge(const QString &path)
{
    Judgment judgment;
    const qint64 bytes = QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
    JournalDatabase database;
    if (ownDefinitions().isEmpty() || !database.openToJudge(path, bytes))
        return judgment;
    bool nothingElse = false;
    const QSet<QString> tables = database.ownTablesFound(nothingElse);
    const bool headerOwn = database.headerIsOwn(nothingElse && tables.isEmpty());
    const bool whole = database.isWhole();
    const bool rowsWhole = !tables.contains(RecordsTable) || database.readRows(judgment.rows);
    const bool notesWhole
        = !tables.contains(EarlierJournalsTable) || database.readEarlierJournals(judgment.earlierJournals);
    judgment.verdict = nothingElse && headerOwn && whole && rowsWhole && notesWhole ? Opened::Usable : Opened::Damaged;
    return judgment;
}

bool JournalDatabase::openToJudge(const QString &path, qint64 bytes)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(name.constData(), &m_db, flags, nullptr) != SQLITE_OK) {
        close();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // A file from outside, read as SQLite advises for one: nothing in its schema may call a function of the
    // program's, and each cell's size is checked before the cell is read.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    execute("PRAGMA cell_size_check=ON");
    m_stepsLeft = MinimumCalls + bytes / BytesPerCall;
    sqlite3_progress_handler(m_db, StepsPerCall, &JournalDatabase::countStep, this);
    return true;
}

int JournalDatabase::countStep(void *database)
{
    auto *judged = static_cast<JournalDatabase *>(database);
    return --judged->m_stepsLeft < 0 ? 1 : 0;
}

QSet<QString> JournalDatabase::ownTablesFound(bool &nothingElse)
{
    const QHash<QString, QByteArray> own = ownDefinitions();
    QSet<QString> found;
    Statement schema = prepare(m_db, "SELECT type, name, tbl_name, sql FROM sqlite_master");
    nothingElse = schema != nullptr;
    int code = SQLITE_DONE;
    while (schema && (code = sqlite3_step(schema.get())) == SQLITE_ROW) {
        const QString name = text(schema.get(), 1);
        const bool ownTable = bytes(schema.get(), 0) == "table" && text(schema.get(), 2) == name && own.contains(name)
            && bytes(schema.get(), 3) == own.value(name) && !found.contains(name);
        if (ownTable)
            found.insert(name);
        else
            nothingElse = false;
    }
    nothingElse = nothingElse && code == SQLITE_DONE;
    return found;
}

bool JournalDatabase::headerIsOwn(bool emptySchema)
{
    // Page 1 as SQLite reads it, which may be the log's: the database as the connection sees it.
    sqlite3_int64 size = 0;
    const std::unique_ptr<unsigned char, decltype(&sqlite3_free)> pages(
        sqlite3_serialize(m_db, "main", &size, 0), &sqlite3_free);
    // A file SQLite never wrote to: the journal was made, and the program ended before it was set up.
    if (size == 0)
        return emptySchema;
    if (!pages || size < HeaderBytes)
        return false;
    const unsigned char *header = pages.get();
    const auto version = [header](int at) { return header[at] == 1 || header[at] == 2; };
    const quint32 format = qFromBigEndian<quint32>(header + SchemaFormatAt);
    const quint32 encoding = qFromBigEndian<quint32>(header + TextEncodingAt);
    // A database given no table yet tells neither.
    const bool unset = emptySchema && format == 0 && encoding == 0;
    return std::memcmp(header, HeaderMagic, sizeof HeaderMagic) == 0 && version(WriteVersionAt)
        && version(ReadVersionAt)
        && (unset || (format >= 1 && format <= LatestSchemaFormat && encoding == Utf8Encoding));
}

bool JournalDatabase::isWhole()
{
    // The full check, not the quick one: only the full one finds keys out of order, which a write could neither
    // find nor remove, and its cost beyond the quick one's is that of reading the rows once.
    Statement check = prepare(m_db, "PRAGMA integrity_check(1)");
    return check && sqlite3_step(check.get()) == SQLITE_ROW && bytes(check.get(), 0) == "ok"
        && sqlite3_step(check.get()) == SQLITE_DONE;
}

bool JournalDatabase::readRows(QList<Row> &rows)
{
    Statement select = prepare(
        m_db, "SELECT key, digest, upload_id, object_key, transferred, confirmed, file, sent_at FROM records");
    if (!select)
        return false;
    bool whole = true;
    QSet<QString> keys;
    QSet<QString> repeated;
    int code;
    while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
        Row row;
        if (!readRow(select.get(), row)) {
            whole = false;
            continue;
        }
        if (keys.contains(row.key))
            repeated.insert(row.key);
        keys.insert(row.key);
        rows.append(row);
    }
    // The file does not tell which of two rows under one key holds: neither goes on.
    if (!repeated.isEmpty()) {
        whole = false;
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row &row) { return repeated.contains(row.key); }),
            rows.end());
    }
    return whole && code == SQLITE_DONE;
}

bool JournalDatabase::readEarlierJournals(QList<EarlierJournal> &journals)
{
    Statement select = prepare(m_db, "SELECT digest, size FROM earlier_journals");
    if (!select)
        return false;
    bool whole = true;
    int code;
    while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
        if (sqlite3_column_type(select.get(), 0) != SQLITE_BLOB || sqlite3_column_bytes(select.get(), 0) != DigestBytes
            || sqlite3_column_type(select.get(), 1) != SQLITE_INTEGER || sqlite3_column_int64(select.get(), 1) < 0) {
            whole = false;
            continue;
        }
        journals.append(
            EarlierJournal { QByteArray(static_cast<const char *>(sqlite3_column_blob(select.get(), 0)), DigestBytes),
                sqlite3_column_int64(select.get(), 1) });
    }
    return whole && code == SQLITE_DONE;
}

bool JournalDatabase::write(const QList<Row> &changes, bool proveRoom, const QList<EarlierJournal> &imported)
{
    if (!m_db || !execute("BEGIN IMMEDIATE"))
        return false;
    bool written = true;
    Statement store = prepare(m_db,
        "INSERT OR REPLACE INTO records (key, digest, upload_id, object_key, transferred, confirmed, file, sent_at)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    Statement remove = prepare(m_db, "DELETE FROM records WHERE key = ?1");
    written = store && remove;
    for (const Row &row : changes) {
        if (!written)
            break;
        sqlite3_stmt *statement = row.record.isEmpty() ? remove.get() : store.get();
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        bindText(statement, 1, row.key);
        if (!row.record.isEmpty()) {
            const QVariantMap fields = row.record.toMap();
            const QByteArray digest = row.record.digest();
            sqlite3_bind_blob(statement, 2, digest.constData(), digest.size(), SQLITE_TRANSIENT);
            if (fields.contains(QStringLiteral("uploadId")))
                bindText(statement, 3, row.record.uploadId());
            if (fields.contains(QStringLiteral("objectKey")))
                bindText(statement, 4, row.record.objectKey());
            if (fields.contains(QStringLiteral("transferred")))
                sqlite3_bind_int(statement, 5, row.record.transferred() ? 1 : 0);
            if (fields.contains(QStringLiteral("confirmed")))
                sqlite3_bind_int(statement, 6, row.record.confirmed() ? 1 : 0);
            if (!row.file.isEmpty())
                bindText(statement, 7, row.file);
            if (row.sentAt != 0)
                sqlite3_bind_int64(statement, 8, row.sentAt);
        }
        written = sqlite3_step(statement) == SQLITE_DONE;
    }
    if (written && !imported.isEmpty()) {
        Statement note = prepare(m_db, "INSERT OR IGNORE INTO earlier_journals (digest, size) VALUES (?1, ?2)");
        written = note != nullptr;
        for (const EarlierJournal &journal : imported) {
            if (!written)
                break;
            sqlite3_reset(note.get());
            sqlite3_bind_blob(note.get(), 1, journal.digest.constData(), journal.digest.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(note.get(), 2, journal.size);
            written = sqlite3_step(note.get()) == SQLITE_DONE;
        }
    }
    if (written && proveRoom) {
        Statement reserve = prepare(m_db, "INSERT OR REPLACE INTO reserve (id, room) VALUES (1, randomblob(?1))");
        written = reserve && sqlite3_bind_int(reserve.get(), 1, ReserveBytes) == SQLITE_OK
            && sqlite3_step(reserve.get()) == SQLITE_DONE;
    }
    store.reset();
    remove.reset();
    if (written && execute("COMMIT"))
        return true;
    // A commit that failed may have ended the transaction already; then there is nothing left to take back.
    if (!sqlite3_get_autocommit(m_db))
        execute("ROLLBACK");
    return false;
}

void JournalDatabase::close(bool keepLog)
{
    if (!m_db)
        return;
    if (keepLog) {
        int persist = 1;
        sqlite3_file_control(m_db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}
