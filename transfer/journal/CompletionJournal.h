#pragma once

#include "CompletionRecord.h"

#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// The completion journal: a database beside the settings file that remembers every file which is stored but not yet
// acknowledged (downloads) or not yet archived (uploads), so that a later batch finishes it without transferring it
// again. Each batch opens its own object and uses it on its own thread only; the download and the upload batch may
// have one open on the same file at the same time.
//
// The records in memory are the truth and the file is their durable copy: a write puts the records changed since the
// last write on the disk for good in one transaction, or none of them, and costs what it changes, not what the
// journal holds. The objects of one process on one file share those records, so a write of either batch carries the
// other's changes as well, also one whose own write failed. While any object of the process has the journal open, or a
// change of its own is not yet on the disk, the process holds the file's lock and no other process can open it. A file
// removed, replaced or moved from outside is no longer the journal, and another process may open a new one under its
// name: every write fails until an open takes the name again and carries this process's records on beside those it
// finds there. The INI journal of earlier versions is read once, its records carried over, and kept aside renamed; the
// journal notes which file it carried over, so that one a kill or the volume kept from being renamed is never read
// again.
class CompletionJournal
{
public:
    explicit CompletionJournal(const QString &fileName);
    ~CompletionJournal();

    CompletionJournal(const CompletionJournal &) = delete;
    CompletionJournal &operator=(const CompletionJournal &) = delete;

    // The journal that belongs to a settings file, and the one of the program's settings store.
    static QString fileNameFor(const QString &settingsFileName);
    // The INI journal earlier versions kept in place of the journal at path; empty when path has no such name.
    static QString earlierFileNameFor(const QString &path);
    static QString defaultFileName();

    // Creates the file (readable by the user only) when it is missing, reads it, and writes what it lacks together
    // with a reserve, proving that the disk takes more; false when the journal cannot be used, which only a disk
    // that refuses it (no room, no access, an I/O error) makes so. The file is judged before anything writes to it:
    // a journal that is not of the program's own making, or holds anything but records, is first kept aside whole
    // with its log, as it was found (keptCopy()), and the records that can still be read from its own tables go on
    // in a new one. An INI journal of an earlier version beside it is carried over in the same write, noted as
    // carried over, and then renamed; it is told like a damaged one when it held anything but records. One noted
    // before (the same content) gives no record again, however often it is found. Once the file held was taken away
    // from outside, the records found under the name go on beside this process's own.
    bool open();

    // The file in which open() kept a damaged journal; empty when it found none.
    QString keptCopy() const { return m_keptCopy; }

    // Logs the event, with the kept copy's name added to the fields, and tells the user where the copy is; does
    // nothing when open() kept no copy.
    void reportKeptCopy(const char *event, QJsonObject fields) const;

    QString fileName() const { return m_fileName; }
    // NoError, or AccessError after an open or a write that failed.
    QSettings::Status status() const { return m_status; }

    // The record under key; an empty record when there is none or the journal is not open.
    CompletionRecord record(const QString &key) const;
    // The record under key as the file holds it for good: without the changes a failed write left in memory.
    CompletionRecord durableRecord(const QString &key) const;
    // Every key that holds a record.
    QStringList keys() const;

    // Stores the record under key in memory, or removes key for an empty record; file names the file an upload
    // record is about. A download record counts as acknowledged now. Nothing reaches the file before sync().
    void setRecord(const QString &key, const CompletionRecord &record, const QString &file = QString());

    // The acknowledgement of the download record under key was sent again now.
    void noteAckSent(const QString &key);

    // Removes, in memory, the download records whose acknowledgement was last sent before the time (ms since the
    // epoch), and the upload records whose file gone() tells is neither in its folder nor archived; an upload record
    // that names no file stays. Returns the keys removed.
    QStringList dropDownloadRecordsSentBefore(qint64 msSinceEpoch);
    QStringList dropUploadRecords(const std::function<bool(const QString &file, const CompletionRecord &)> &gone);

    // Writes the changes the file lacks; true when the file holds every record for good, or at least every one it
    // lacked when the call began. Other threads may go on changing records meanwhile; one write runs at a time.
    bool sync();

    // Told on the writing thread when a write of a journal file begins (false) and ends (true), so that a benchmark
    // can tell the time that goes into the journal and how many changes each write carries.
    static void setWriteObserverForTesting(std::function<void(bool ended)> observer);

private:
    struct Shared;
    struct Registry;
    static Registry &registry();
    void release();

    const QString m_fileName;
    QString m_keptCopy;
    std::shared_ptr<Shared> m_shared;
    // Set by the thread that writes, read by the batch's.
    std::atomic<QSettings::Status> m_status { QSettings::NoError };
};
