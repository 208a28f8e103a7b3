#pragma once

#include <QByteArray>
#include <QString>

// A file that one process at a time may hold.
//
// The holder keeps the file open under an exclusive advisory lock (flock) for as long as it holds it; another
// process asking for the lock is refused at once, and a killed holder's lock goes with its process. Nothing is
// written to take the lock.
class LockedFile
{
public:
    explicit LockedFile(const QString &path);
    ~LockedFile();

    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    // Opens the file for reading and writing (creating it, readable by the user only, when it is missing) and
    // takes the lock; extraFlags join the flags of the open (O_EXCL, O_NOFOLLOW). False when the file cannot be
    // opened so, or another process holds it. A temporary file that an interrupted replacement left beside it
    // (the name with ".new" added) is removed.
    bool lock(int extraFlags = 0);

    // Whether the name still leads to the file held. Once the file was removed, replaced or moved from outside,
    // another process may open a file under the name at any moment: only a new LockedFile can take the name again.
    bool holdsName() const;

    // The whole content as it is now; false when it cannot be read.
    bool read(QByteArray &content) const;

    const QString &path() const { return m_path; }
    // The file held open under the lock; -1 before lock() succeeded.
    int descriptor() const { return m_fd; }

    // Writes content into a new file at path, readable by the user only, flushed, its name flushed into its
    // folder; never replaces a file. NameTaken when path exists; Failed leaves nothing behind.
    enum class Created
    {
        Written,
        NameTaken,
        Failed,
    };
    static Created createNew(const QString &path, const QByteArray &content);

private:
    const QString m_path;
    int m_fd = -1;
};
