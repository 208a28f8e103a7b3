#pragma once

#include "CompletionJournal.h"
#include "CredentialSource.h"
#include "DownloadPlanning.h"
#include "DownloadRoot.h"
#include "MThread.h"

#include <QJsonObject>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPoint>
#include <QSemaphore>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QVector>

#include <memory>

// One photo of the batch as the scan round listed it.
struct PhotoEntry
{
    QPoint position;
    QJsonObject photo;
};

// What a pool task hands back to the worker thread: the task as dispatched (its index names the transferred
// item), the credential source it used, the event fields of its start and the transfer's outcome.
struct DownloadResult
{
    DownloadTask task;
    std::shared_ptr<const OssDownload::Source> source;
    QJsonObject fields;
    MThread::DownloadTransfer transfer;
};

// A file on disk whose completion record is written: its acknowledgement waits for a slot, or for its answer.
struct DownloadAck
{
    // The photo's task; its index names the acknowledged item.
    DownloadTask task;
    QJsonObject fields;
    QString journalKey;
    // 3 once the service confirmed the file, 2 when it did not; set when the answer came.
    int code = 0;
    // The drive left with the file after it was committed (DownloadTransfer::rootAway): its record is kept, and it is
    // not acknowledged.
    int rootAway = 0;
};

// A photo whose file the drive refused by its name.
struct RefusedName
{
    QString photoKey;
    QString shownName;
    QString reason;
};

// The state of one download batch. Only the worker thread touches it, except results, which pool tasks append
// to under mutex before they release one count of semaphore and wake the worker.
struct DownloadBatch
{
    // The root, held from the batch's start until its transfers and acknowledgements are done; the pool's tasks write
    // through it.
    DownloadRoot root;
    QVector<PhotoEntry> entries;
    int nextEntry = 0;
    // Photos with items still to dispatch; the head goes first.
    QList<DownloadTask> queue;
    // The targets of every file the batch is busy with, from its dispatch until it is handled in full (its
    // acknowledgement answered): no second transfer or acknowledgement touches one of them meanwhile.
    QSet<QString> inFlightPathKeys;
    // The target chosen for every file planned in this batch, by path key, and the task key of its photo's file: no
    // other photo of the batch is given the same target.
    QHash<QString, QString> claimedPathKeys;
    // Object transfers dispatched whose results the worker has not taken yet.
    int transfersInFlight = 0;
    // Recorded files whose acknowledgement waits for a slot, oldest first.
    QList<DownloadAck> unsentAcks;
    int acksInFlight = 0;
    // Acknowledgements answered since the worker last looked, in the order of their answers.
    QList<DownloadAck> answeredAcks;
    // Folders already cleared of what killed runs left in them.
    QSet<QString> sweptFolders;
    std::unique_ptr<CompletionJournal> journal;
    // Saved files whose records, and confirmed files whose removals, wait for the next journal write; those of the
    // write on its way (a write starts only with some); whether it has ended (set on the worker thread).
    QList<DownloadAck> recordsWaiting;
    QList<DownloadAck> removalsWaiting;
    QList<DownloadAck> recordsWriting;
    QList<DownloadAck> removalsWriting;
    bool journalWritten = false;
    // A write is on its way, or has ended and waits for finishDownloadJournalWrite.
    bool journalWriting() const { return !recordsWriting.isEmpty() || !removalsWriting.isEmpty(); }
    bool noMorePages = true;
    bool credentialsDeferred = false;
    bool ackDeferred = false;
    // A transfer of the batch was committed to its target; the service confirmed a file (also one only acknowledged).
    bool anySaved = false;
    bool anyConfirmed = false;
    // A file failed at the storage (its own failure or a refused credential), as opposed to where it is saved.
    bool storageFailure = false;
    // The first folder fault of the batch (DownloadTransfer::folderFault): the folder as the user writes it, and why.
    QString faultFolder;
    QString faultReason;
    // Every folder that failed in this batch, with the errno: nothing more is fetched into it or below it.
    QHash<QString, int> faultedFolders;
    // The photos whose names the drive refused, by album code (albums in the order met), and the albums with a file
    // of another outcome: an album only of refused names is told in one row.
    QStringList refusedNameAlbums;
    QHash<QString, QList<RefusedName>> refusedNames;
    QSet<QString> albumsWithOtherOutcomes;

    // The journal's writes, one at a time, while the worker goes on; destroyed before the journal it writes.
    QThreadPool journalThread;

    QMutex mutex;
    QList<DownloadResult> results;
    QSemaphore semaphore;
    // Declared last so that it is destroyed first: its destructor waits for every pool task, and those still
    // use the mutex, the result list and the semaphore above.
    QThreadPool pool;
};
