#pragma once

#include "CompletionRecord.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

struct sqlite3;

// The completion journal's records in an SQLite database: one row per record, its fields in typed columns, written in
// write-ahead-log mode with every commit flushed to the disk (F_FULLFSYNC on macOS) before it counts. A write costs
// the rows it changes, whatever the database holds. One connection, used under its owner's lock.
class JournalDatabase
{
public:
    // One row: a record under its key, with what the journal keeps beside it: the file an upload record is about, and
    // when a download record's acknowledgement was last sent (ms since the epoch). An empty record removes the key.
    struct Row
    {
        QString key;
        CompletionRecord record;
        QString file;
        qint64 sentAt = 0;
    };

    // An INI journal of an earlier version whose records a write carried over, known by its content (SHA-256) and
    // size: a name and an inode tell nothing once the file was copied, or on a volume that numbers its files anew at
    // every mount.
    struct EarlierJournal
    {
        QByteArray digest;
        qint64 size = 0;

        bool operator==(const EarlierJournal &other) const { return digest == other.digest && size == other.size; }
    };

    enum class Opened
    {
        Usable,
        Damaged, // not a journal database, or one SQLite finds damaged
        Failed, // it cannot be opened or set up here (no room, no access)
    };

    JournalDatabase() = default;
    ~JournalDatabase();

    JournalDatabase(const JournalDatabase &) = delete;
    JournalDatabase &operator=(const JournalDatabase &) = delete;

    // Opens the file (which must exist) and makes it a journal when it is empty.
    Opened open(const QString &path);

    // Every row that can be read and holds a record that fits the group of its key; false when anything else was
    // found (a damaged page, a row of no record, tables of another program).
    bool readRows(QList<Row> &rows);
    // Every earlier journal whose records were carried over and that can be read; false when a row held anything else.
    bool readEarlierJournals(QList<EarlierJournal> &journals);

    // The changes in one transaction, together with the earlier journals whose records they carry over: on the disk
    // for good when this returns true; nothing of them otherwise. proveRoom also writes a reserve of a few kilobytes,
    // proving that the disk takes more.
    bool write(const QList<Row> &changes, bool proveRoom, const QList<EarlierJournal> &imported = {});

    // Closes the database. A database whose name was taken away keeps its log, which it cannot tell from one that
    // belongs to whatever file holds the name now.
    void close(bool keepLog = false);

private:
    bool execute(const char *sql);

    sqlite3 *m_db = nullptr;
};

inline uint qHash(const JournalDatabase::EarlierJournal &journal, uint seed = 0)
{
    return qHash(journal.digest, seed) ^ uint(journal.size);
}
