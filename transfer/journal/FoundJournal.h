#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A journal file and its log as found under the journal's lock, copied byte for byte into a private folder, so that
// they are judged without SQLite writing to the files themselves (it would as soon as it opened them for writing),
// and kept aside from the same bytes when they are no journal of the program's own.
class FoundJournal
{
public:
    // Reads the file open as fd and the log beside path, and copies them; false when either cannot be read or the
    // copies cannot be written: a failure of a disk, not of what the file holds.
    bool take(int fd, const QString &path);

    // The copy of the database; its log's copy lies beside it under SQLite's name for it.
    QString copyPath() const;

    // A new file at name with the database's bytes, and one at name + "-wal" with the log's when it had any, each
    // readable by the user only, flushed, never replacing a file. taken tells that a name was taken; false leaves
    // nothing behind.
    bool keepAs(const QString &name, bool &taken) const;

private:
    QByteArray m_database;
    QByteArray m_log;
    std::unique_ptr<QTemporaryDir> m_folder;
};
