#pragma once

#include "CompletionRecord.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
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
        Damaged, // the file holds what the journal may not use, or SQLite refuses it
        Failed, // the disk refuses it here (no room, no access, an I/O error)
    };

    // What a look at a journal file that writes nothing to it tells.
    struct Judgment
    {
        // Usable only for a journal of the program's own making, which SQLite reads as it is and finds whole, and
        // whose rows are all records and notes: in anything else SQLite may run a trigger of the file's, take a view
        // for a table, or refuse every write. Failed when no judgment could be made (no memory, no copy to read).
        Opened verdict = Opened::Failed;
        // The records that could be read and the earlier journals noted, from tables of the program's own definition
        // only; a key found twice gives none.
        QList<Row> rows;
        QList<EarlierJournal> earlierJournals;
    };

    JournalDatabase() = default;
    ~JournalDatabase();

    JournalDatabase(const JournalDatabase &) = delete;
    JournalDatabase &operator=(const JournalDatabase &) = delete;

    // Judges the database at path with the log beside it, read only: nothing of either is written, although SQLite
    // may make its shared memory file beside them, so path is best a private copy. No reading costs more than the
    // size of the two files allows, whatever they hold.
    static Judgment judge(const QString &path);

    // Opens a file that judge() found the program's own, or an empty one, for writing, and gives it the tables it
    // lacks (a journal of an earlier version has fewer).
    Opened open(const QString &path);

    // The changes in one transaction, together with the earlier journals whose records they carry over: on the disk
    // for good when this returns true; nothing of them otherwise. proveRoom also writes a reserve of a few kilobytes,
    // proving that the disk takes more.
    bool write(const QList<Row> &changes, bool proveRoom, const QList<EarlierJournal> &imported = {});

    // Closes the database. A database whose name was taken away keeps its log, which it cannot tell from one that
    // belongs to whatever file holds the name now.
    void close(bool keepLog = false);

private:
    bool execute(const char *sql);
    bool openToJudge(const QString &path, qint64 bytes);
    static int countStep(void *database);
    QSet<QString> ownTablesFound(bool &nothingElse);
    bool headerIsOwn(bool emptySchema);
    bool isWhole();
    bool readRows(QList<Row> &rows);
    bool readEarlierJournals(QList<EarlierJournal> &journals);

    sqlite3 *m_db = nullptr;
    // What is left of the steps a judgment may take.
    qint64 m_stepsLeft = 0;
};

inline uint qHash(const JournalDatabase::EarlierJournal &journal, uint seed = 0)
{
    return qHash(journal.digest, seed) ^ uint(journal.size);
}
