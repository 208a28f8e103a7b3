#include "JournalDatabase.h"

#include <QFile>
#include <QSet>

#include <sqlite3.h>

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

const QSet<QString> OwnTables
    = { QStringLiteral("records"), QStringLiteral("reserve"), QStringLiteral("earlier_journals") };
constexpr int DigestBytes = 32;
constexpr int ReserveBytes = 4096;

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

bool isDamage(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

QString text(sqlite3_stmt *statement, int column)
{
    const void *data = sqlite3_column_text16(statement, column);
    const int bytes = sqlite3_column_bytes16(statement, column);
    return data ? QString(static_cast<const QChar *>(data), bytes / 2) : QString();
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
        if (type == SQLITE_TEXT)
            fields.insert(name, text(row, field.column));
        else
            fields.insert(name, sqlite3_column_int(row, field.column) != 0);
    }
    CompletionRecord record(fields);
    return record.fitsKind(kind) ? record : CompletionRecord();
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
    return isDamage(code) ? Opened::Damaged : Opened::Failed;
}

bool JournalDatabase::readRows(QList<Row> &rows)
{
    bool whole = true;
    {
        Statement check = prepare(m_db, "PRAGMA quick_check");
        if (!check || sqlite3_step(check.get()) != SQLITE_ROW
            || qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(check.get(), 0)), "ok") != 0)
            whole = false;
    }
    {
        Statement tables = prepare(m_db, "SELECT name FROM sqlite_master WHERE type = 'table'");
        while (tables && sqlite3_step(tables.get()) == SQLITE_ROW) {
            const QString table = text(tables.get(), 0);
            if (!OwnTables.contains(table) && !table.startsWith(QLatin1String("sqlite_")))
                whole = false;
        }
        if (!tables)
            whole = false;
    }
    Statement select = prepare(
        m_db, "SELECT key, digest, upload_id, object_key, transferred, confirmed, file, sent_at FROM records");
    if (!select)
        return false;
    int code;
    while ((code = sqlite3_step(select.get())) == SQLITE_ROW) {
        const QString key = sqlite3_column_type(select.get(), 0) == SQLITE_TEXT ? text(select.get(), 0) : QString();
        const CompletionRecord record = recordOf(select.get(), key);
        if (record.isEmpty()) {
            whole = false;
            continue;
        }
        rows.append(Row { key, record, text(select.get(), 6), sqlite3_column_int64(select.get(), 7) });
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
