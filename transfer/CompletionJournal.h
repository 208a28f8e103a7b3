#pragma once

#include "CompletionRecord.h"

#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <memory>

// The completion journal: an INI file beside the settings file that remembers every file which is stored but
// not yet acknowledged (downloads) or not yet archived (uploads), so that a later batch finishes it without
// transferring it again. Each batch opens its own object and uses it on its own thread only; the download and
// the upload batch may have one open on the same file at the same time.
class CompletionJournal
{
public:
    explicit CompletionJournal(const QString &fileName);
    ~CompletionJournal();

    CompletionJournal(const CompletionJournal &) = delete;
    CompletionJournal &operator=(const CompletionJournal &) = delete;

    // The journal that belongs to a settings file, and the one of the program's settings store.
    static QString fileNameFor(const QString &settingsFileName);
    static QString defaultFileName();

    // Creates the file (readable by the user only) when it is missing, reads it and makes sure a record can be
    // written beside it; false when the journal cannot be used. A journal that cannot be read back as records is
    // first kept aside (keptCopy()) and an empty one takes its place.
    bool open();

    // The file in which open() kept a damaged journal; empty when it found none.
    QString keptCopy() const { return m_keptCopy; }

    // Logs the event, with the kept copy's name added to the fields, and tells the user where the copy is; does
    // nothing when open() kept no copy.
    void reportKeptCopy(const char *event, QJsonObject fields) const;

    QString fileName() const { return m_fileName; }
    QSettings::Status status() const;

    // The record under key; an empty record when there is none or the stored value is not a record.
    CompletionRecord record(const QString &key) const;

    // Stores the record under key in memory, or removes key for an empty record. Nothing reaches the file
    // before sync().
    void setRecord(const QString &key, const CompletionRecord &record);

    // Writes pending changes to the file; true when the journal reports no error afterwards and the file holds
    // what was written.
    bool sync();

private:
    void createSettings();
    bool ensureFile() const;
    bool keepAsideIfDamaged();
    bool proveWritable() const;
    bool fileHoldsWhatWasWritten() const;
    bool holdsChangedKey(const QByteArray &bytes) const;

    QString m_fileName;
    QString m_keptCopy;
    std::unique_ptr<QSettings> m_settings;
    // The change made since the last sync, for the check of what reached the file.
    QString m_changedKey;
    bool m_changeRemoves = false;
};
