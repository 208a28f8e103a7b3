#pragma once

#include "CompletionJournal.h"
#include "CredentialSource.h"
#include "DownloadPlanning.h"
#include "MThread.h"

#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QPoint>
#include <QSemaphore>
#include <QSet>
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

// The state of one download batch. Only the worker thread touches it, except results, which pool tasks append
// to under mutex before they release one count of semaphore.
struct DownloadBatch
{
    QVector<PhotoEntry> entries;
    int nextEntry = 0;
    // Photos with items still to dispatch; the head goes first.
    QList<DownloadTask> queue;
    QSet<QString> inFlightPathKeys;
    // Folders already cleared of what killed runs left in them.
    QSet<QString> sweptFolders;
    std::unique_ptr<CompletionJournal> journal;
    bool noMorePages = true;
    bool credentialsDeferred = false;
    bool ackDeferred = false;
    // A transfer of the batch was committed to its target.
    bool anySaved = false;
    // The first folder fault of the batch (DownloadTransfer::folderFault): the folder as the user writes it, and why.
    QString faultFolder;
    QString faultReason;

    QMutex mutex;
    QList<DownloadResult> results;
    QSemaphore semaphore;
    // Declared last so that it is destroyed first: its destructor waits for every pool task, and those still
    // use the mutex, the result list and the semaphore above.
    QThreadPool pool;
};
