#pragma once

#include <QObject>
#include <QStringList>

// Tells of changes inside one folder, without a watch per file: entries made, removed or renamed into or out of it,
// and, where the system tells it, every write to a file of the folder and every close of a file written there. It
// says only that something happened; what the file is now is for the caller to look at.
//
// The changes are gathered until the caller takes them, so that a burst of changes costs the caller one look: the
// watch says once that changes wait, and says it again only after they were taken.
//
// The watch lives on the thread it was made on, where its signal is emitted.
class FolderWatch : public QObject
{
    Q_OBJECT
public:
    struct Changes
    {
        // The names of the folder made, written, closed after writing, with their times or rights changed, renamed
        // into or out of the folder, or removed since the last take; each once.
        QStringList names;
        // Something else changed, or the changes were more than the system could count: only a look at the whole
        // folder tells what.
        bool unnamed = false;
    };

    // The watch this system offers that tells the most.
    static FolderWatch *create(QObject *parent);
    // From now on create() gives the watch offered everywhere, which tells only of entries, and never names them.
    static void useEntriesOnlyForTesting(bool entriesOnly);

    using QObject::QObject;

    // Watches the folder (instead of the one watched so far, whose changes not taken yet are dropped); false when it
    // cannot be watched.
    virtual bool watch(const QString &folder) = 0;
    virtual void unwatch() = 0;
    // Whether the folder watched is still watched: false once it was removed, moved or unmounted (and before any
    // watch), even when a folder of the same name stands there again by now.
    virtual bool watching() = 0;
    virtual Changes takeChanges() = 0;

signals:
    // Changes wait to be taken.
    void changesWaiting();
};
