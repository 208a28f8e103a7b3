/*
 * Reads a journal database and its write-ahead log into memory and writes the same bytes out
 * again: take() into a temporary folder, keepAs() under a lasting name. Both later calls rely on a
 * take() that succeeded, and each take() first drops what the previous one held.
 */
#include "FoundJournal.h"

#include "LockedFile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Where SQLite keeps a database's write-ahead log: beside it, under its name with this added.
const QString LogSuffix = QStringLiteral("-wal");
const QString CopyName = QStringLiteral("journal.db");

// The whole content of the file open as fd, from its start whatever the descriptor's position.
bool readAll(int fd, QByteArray &content)
{
    QFile file;
    // The descriptor stays open when the QFile goes: whoever opened it closes it.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle) || !file.seek(0))
        return false;
    content = file.readAll();
    return file.error() == QFileDevice::NoError;
}

bool writeAll(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // The flush brings out a write error that buffering would hide until the file closes.
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(content) == content.size()
        && file.flush();
}

} // namespace

bool FoundJournal::take(int fd, const QString &path)
{
    m_database.clear();
    m_log.clear();
    m_folder.reset();
    if (!readAll(fd, m_database))
        return false;
    const int log = ::open(QFile::encodeName(path + LogSuffix).constData(), O_RDONLY | O_CLOEXEC);
    // Only a missing log is normal; one that cannot be read may hold changes the database lacks.
    if (log < 0 && errno != ENOENT)
        return false;
    if (log >= 0) {
        const bool read = readAll(log, m_log);
        ::close(log);
        if (!read)
            return false;
    }
    m_folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/journal-XXXXXX"));
    return m_folder->isValid() && writeAll(copyPath(), m_database)
        && (log < 0 || writeAll(copyPath() + LogSuffix, m_log));
}

QString FoundJournal::copyPath() const
{
    return m_folder ? m_folder->filePath(CopyName) : QString();
}

bool FoundJournal::keepAs(const QString &name, bool &taken) const
{
    LockedFile::Created created = LockedFile::createNew(name, m_database);
    taken = created == LockedFile::Created::NameTaken;
    if (created != LockedFile::Created::Written)
        return false;
    if (m_log.isEmpty())
        return true;
    // The database's copy alone could lack changes, so it goes again when the log's fails. With
    // name free but its "-wal" name in use, taken ends up true and no copy stays.
    created = LockedFile::createNew(name + LogSuffix, m_log);
    if (created == LockedFile::Created::Written)
        return true;
    ::unlink(QFile::encodeName(name).constData());
    taken = created == LockedFile::Created::NameTaken;
    return false;
}
