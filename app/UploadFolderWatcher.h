#pragma once

#include "FileIdentity.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class FolderWatch;
class QThread;
class QTimer;

// Wakes the upload cycle soon after a file of the retouched-photo folder was written, instead of leaving it to the
// rest of the 20 s pause: once a changed file has seen no change for the settle interval, and at least a second after
// the previous batch ended (a file rewritten every second must not keep the batches spinning). It never wakes the cycle
// while a batch runs, nor after a stop; the pause stays as the fallback for a drive or share whose changes it is not
// told. A folder that went away and came back is watched again at the end of the next batch.
//
// Where the file system keeps no change time of its own (FUSE, shares), a batch can tell a file is whole only by two
// looks a settle interval apart, so the batch a change woke may only have taken the first look. A changed file still
// in the folder after the batch that came for it therefore gets one more wake a settle interval after that batch.
//
// Its cost follows what changed, not what the folder holds: one watch on the folder, which names the files written,
// made, renamed or removed, and the changes of a short interval are looked at together, each file once. Only where
// the system does not name them (or lost count) is the whole folder listed, at most once per interval. Where the
// system tells of entries only, a file written in place is noticed at the next change of an entry, or left to the
// pause.
//
// It works on a thread of its own: a drive or share that hangs holds that thread, never the window's. The window calls
// it from its own thread; each call is queued to the watcher's thread.
class UploadFolderWatcher : public QObject
{
    Q_OBJECT
public:
    // No parent: an object with a parent cannot be moved onto its thread.
    UploadFolderWatcher();
    ~UploadFolderWatcher() override;

    // A batch of the folder begins: the files settled by now are its own; the folder is watched from now on.
    void batchStarted(const QString &folder);
    void batchEnded();
    // The work stopped: nothing wakes the cycle until the next batch begins.
    void stop();

signals:
    // Time for the next batch. Emitted on the watcher's thread.
    void wake();

private:
    void startBatch(const QString &folder);
    void endBatch();
    void stopWatching();
    // Watches the folder again when it is not watched, or is another folder by now (gone and made anew).
    void ensureWatched();
    // Looks at the files told changed since the last look, or at the whole folder when it is not known which.
    void lookAtChanges();
    // Notes the files that appeared, changed or were replaced since the last listing, and forgets those gone.
    void listFolder(bool changesArePending);
    void forget(const QString &path);
    // When the changed file that has been quiet longest has been quiet for the settle interval (and the gap after the
    // previous batch has passed); -1 when no file waits.
    qint64 dueMs() const;
    void schedule();
    void timeUp();

    QThread *m_thread = nullptr;
    FolderWatch *m_watch = nullptr;
    QTimer *m_timer = nullptr;
    QTimer *m_lookTimer = nullptr;
    QString m_folder;
    // The folder as the prefix of its files' paths.
    QString m_prefix;
    FileIdentity m_folderIdentity;
    bool m_active = false;
    bool m_batchRunning = false;
    qint64 m_lastBatchEndMs = 0;
    // The files of the folder as last seen, and the monotonic time of the last change of each changed one that no
    // batch has taken yet.
    QHash<QString, FileIdentity> m_known;
    QHash<QString, qint64> m_pending;
    // The changed files the running batch came for, each with whether its wake was already the one more.
    QHash<QString, bool> m_taken;
    // The files whose pending wake is that one more: it is not given again until the file changes anew.
    QSet<QString> m_lookAgain;
};
