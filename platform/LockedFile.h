#pragma once

#include <QByteArray>
#include <QString>

// A small file that one process at a time may change, and that is only ever replaced as a whole.
//
// The holder keeps the file open under an exclusive advisory lock (flock) for as long as it holds it; another
// process asking for the lock is refused at once, and a killed holder's lock goes with its process. Nothing is
// written to take the lock. A replacement is new content in a temporary file beside it, every write checked, the
// data flushed, one rename over the file and the folder flushed: afterwards either the whole new content is on
// the disk for good or the earlier file is there untouched. The lock moves to the new file before it takes the
// name, so no other process can get in between.
class LockedFile
{
public:
    explicit LockedFile(const QString &path);
    ~LockedFile();

    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    // Opens the file for reading and writing (creating it, readable by the user only, when it is missing) and
    // takes the lock. False when the file cannot be opened so, or another process holds it. A temporary file
    // that an interrupted replacement left beside it is removed.
    bool lock();

    // Whether the name still leads to the file held. Once the file was removed, replaced or moved from outside,
    // another process may open a file under the name at any moment: replace() then refuses to write, and only a new
    // LockedFile can take the name again.
    bool holdsName() const;

    // The whole content as it is now; false when it cannot be read.
    bool read(QByteArray &content) const;

    // Replaces the content as described above. reserveBytes more than the content are written and taken back
    // before the flush, to prove that the disk has room for that much more; a disk that has not fails the call, and
    // so does a name that no longer leads to the file held, checked before the temporary file is made and again
    // right before the rename.
    bool replace(const QByteArray &content, qint64 reserveBytes = 0);

    const QString &path() const { return m_path; }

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
    QString temporaryPath() const;

    const QString m_path;
    int m_fd = -1;
    int m_folderFd = -1; // held open so that every replacement flushes it without opening it again
};
