#include "MThread.h"

#include "ComSig.h"
#include "CompletionJournal.h"
#include "CredentialState.h"
#include "Diagnostics.h"
#include "DownloadBatch.h"
#include "FolderFault.h"
#include "MountedRoots.h"
#include "PathComponent.h"
#include "OssCompletion.h"
#include "StagedFile.h"
#include "Timing.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>
#include <QMutexLocker>
#include <QThread>

#include <utility>

namespace {

// A page of this many photos means the service holds more of that album than one search returns.
constexpr int fullPageSize = 50;
constexpr int pauseAfterBatchMs = 2000;

const QString skippedStatus = QStringLiteral("已跳过");
const QString ackPendingStatus = QStringLiteral("上报未完成");
const QString stoppedStatus = QStringLiteral("已停止");
const QString awaitingCredentialsStatus = QStringLiteral("等待下载凭证");
const QString processedStatus = QStringLiteral("已处理");
const QString failedStatus = QStringLiteral("下载失败");

// The body of a pool task: one object transfer, handed back to the worker thread through the batch's result list.
void runDownloadTask(MThread *worker, DownloadBatch *batch, const DownloadTask &task, const DownloadItem &item,
    const QJsonObject &fields, const std::shared_ptr<const OssDownload::Source> &source)
{
    emit worker->downloadTransferStarted(item.original, task.position);
    MThread::DownloadTransfer transfer;
    QElapsedTimer clock;
    clock.start();
    try {
        if (item.pathAccepted)
            worker->downloadFile(*source->client, source->bucket, task.objectKey, item.localPath, batch->root, transfer,
                task.position, item.sameBytesPaths, item.judgedTarget,
                item.takenPath.isEmpty() ? item.localPath : item.takenPath);
        else
            transfer.localError = QStringLiteral("open_failed"); // refused like a target outside the root
    } catch (...) {
        transfer.ok = false;
        transfer.ossCode = QStringLiteral("TransferException");
    }
    transfer.elapsedMs = clock.elapsed();

    emit worker->downloadTransferEnded(transfer.ok, item.original, transfer.averageBytesPerSecond,
        QDateTime::currentDateTime(), task.position, task.index + 1 == task.items.size(),
        transfer.ok && transfer.outputOpened ? transfer.committedPath : QString(),
        transfer.ossCode == QLatin1String(OssDownload::credentialsExpiredCode));

    {
        QMutexLocker locker(&batch->mutex);
        batch->results.append(DownloadResult { task, source, fields, transfer });
    }
    batch->semaphore.release();
    // The worker may be waiting in its event loop for this result or for an acknowledgement's answer.
    QMetaObject::invokeMethod(worker, []() {}, Qt::QueuedConnection);
}

// Whether folder, or a folder above it, failed in this batch: its errno, and which folder; 0 when none did.
int knownFolderFault(const DownloadBatch &batch, const QString &folder, QString &failedFolder)
{
    for (auto it = batch.faultedFolders.cbegin(); it != batch.faultedFolders.cend(); ++it) {
        if (folder == it.key() || folder.startsWith(it.key() + QLatin1Char('/'))) {
            failedFolder = it.key();
            return it.value();
        }
    }
    return 0;
}

// A photo listed twice in one batch is planned to one name twice: the file its first listing committed there is the
// one its second may replace, whatever stood there when the second was planned.
void passOnCommittedFile(
    DownloadBatch &batch, const DownloadTask &task, const DownloadItem &item, const MThread::DownloadTransfer &transfer)
{
    for (DownloadTask &queued : batch.queue) {
        if (queued.albumCode != task.albumCode || queued.photoId != task.photoId || queued.objectKey != task.objectKey)
            continue;
        for (int index = queued.index; index < queued.items.size(); ++index) {
            DownloadItem &later = queued.items[index];
            if (later.original == item.original && later.localPath == transfer.committedPath)
                later.judgedTarget = transfer.committedFile;
        }
    }
}

} // namespace

void MThread::prepareAlbumFolders(const QString &root, const QStringList &folderNames)
{
    if (root.isEmpty())
        return;
    // Held only while the folders are made: between batches the drive may be ejected.
    const DownloadRoot heldRoot(root, MountedRoots::noteAtStart(root));
    for (const QString &name : folderNames) {
        if (!isSinglePathComponent(name))
            continue;
        const QString folder = QDir::cleanPath(root + QLatin1Char('/') + name);
        // Made for good: the photos saved into it are acknowledged to the service. A missing root (its drive away)
        // is the batch's to report.
        int error = 0;
        if (liesInsideRoot(root, folder) && !heldRoot.openFolder(folder, true, &error).isValid())
            qWarning().noquote() << "Cannot create album folder:" << folder;
    }
}

bool MThread::processDownloadBatch()
{
    if (account.isEmpty()) {
        emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("缺少传输账号信息，无法下载，请重新登录"));
        return finishDownloadBatch(true, "missing_account");
    }

    DownloadBatch batch;
    // Also the start of the work: a root that is its drive's mount point now is noted as one. Held from here on, so
    // that nothing of the batch lands beside a drive that leaves; one that is missing now fails every photo of the
    // batch with its fault.
    batch.root = DownloadRoot(downloadRoot, MountedRoots::noteAtStart(downloadRoot));
    for (int albumIndex = 0; albumIndex < albums.size(); ++albumIndex) {
        const QJsonArray page = QJsonValue::fromVariant(albums.at(albumIndex)).toArray();
        if (page.size() == fullPageSize)
            batch.noMorePages = false;
        for (int photoIndex = 0; photoIndex < page.size(); ++photoIndex)
            batch.entries.append(PhotoEntry { QPoint(albumIndex, photoIndex), page.at(photoIndex).toObject() });
    }

    batch.journal = std::make_unique<CompletionJournal>(CompletionJournal::defaultFileName());
    const bool journalOpened = batch.journal->open();
    batch.journal->reportKeptCopy("download.completion.journal_damaged",
        QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round } });
    if (!journalOpened) {
        Diagnostics::event("download.completion.journal_error",
            QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round } }, true);
        // Without the journal nothing can be downloaded; the user would otherwise never learn why.
        emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("无法保存下载待确认记录"));
        return finishDownloadBatch(true, "journal_unavailable");
    }
    batch.pool.setMaxThreadCount(concurrency);
    batch.journalThread.setMaxThreadCount(1);

    for (;;) {
        // The service replies of the batch's requests are released by deferred deletion, which runs only once this
        // thread is back in its event loop, at the end of the batch: without this, every photo would hold its
        // replies until then, and memory would grow with the size of the batch.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        batch.recordsWaiting += handleDownloadResults(batch);
        batch.removalsWaiting += handleAnsweredAcks(batch);
        finishDownloadJournalWrite(batch);
        // What is ready goes to the disk before dispatch, which may wait for seconds (a credential, a photographer
        // folder, the digest of a file to acknowledge, a folder on a slow share): a saved file is never fetched again
        // for the sake of a record that waited behind it. The write runs on a thread of its own meanwhile.
        startDownloadJournalWrite(batch);
        dispatchDownloads(batch);
        sendDownloadAcks(batch);
        const bool nothingLeft = batch.nextEntry >= batch.entries.size() && batch.queue.isEmpty();
        if ((stop.load() || nothingLeft) && batch.inFlightPathKeys.isEmpty())
            break;
        if (batch.inFlightPathKeys.isEmpty())
            continue;
        waitForDownloadWork(batch);
    }
    return endDownloadBatch(batch);
}

// Plans and dispatches until the pool is full, the head of the queue has to wait, or enough saved files wait for an
// acknowledgement slot: when the service answers more slowly than the storage delivers, the transfers wait for it
// rather than piling up records.
void MThread::dispatchDownloads(DownloadBatch &batch)
{
    for (;;) {
        if (stop.load() || batch.transfersInFlight >= concurrency || batch.unsentAcks.size() >= concurrency)
            return;
        // A new photo is planned only when the queue is empty, so a photo's remaining files go ahead of new photos.
        if (batch.queue.isEmpty() && batch.nextEntry < batch.entries.size()) {
            const PhotoEntry &entry = batch.entries.at(batch.nextEntry++);
            DownloadTask task = planDownloadTask(
                entry.position, entry.photo, downloadRoot,
                [this, &batch](const QString &albumCode, const QString &photoId, const QString &createUserId,
                    bool original, QString &folder) {
                    return resolvePhotographerFolder(albumCode, photoId, createUserId, original, folder,
                        [this, &batch]() { waitForAckSlot(batch); });
                },
                [&batch](const QString &folder, QString &failedFolder) {
                    return knownFolderFault(batch, folder, failedFolder);
                },
                &batch.root);
            if (task.items.isEmpty()) {
                emit downloadPhotoFinished(entry.position, skippedStatus);
                continue;
            }
            chooseTargets(batch, task);
            batch.queue.append(task);
        }
        if (batch.queue.isEmpty() || stop.load())
            return;
        if (!dispatchHead(batch))
            return;
    }
}

// Dispatches the head's current item, or acknowledges it from the journal; false when the head has to wait.
bool MThread::dispatchHead(DownloadBatch &batch)
{
    const DownloadTask head = batch.queue.first();
    const DownloadItem item = head.items.at(head.index);
    // One target is handled by one file at a time; the head waits, and nothing overtakes it.
    if (batch.inFlightPathKeys.contains(item.pathKey))
        return false;
    for (const QString &key : item.sameBytesKeys) {
        if (batch.inFlightPathKeys.contains(key))
            return false;
    }
    // Nothing is fetched into a folder that could not be found or made, nor into one that failed a transfer of this
    // batch: its photos would only fail alike, each costing a transfer.
    if (item.pathAccepted && item.folderError != 0) {
        failUndispatched(batch, item.folderError, item.faultFolder);
        return true;
    }
    const QString folder = QFileInfo(item.localPath).path();
    QString failedFolder;
    const int knownError = knownFolderFault(batch, folder, failedFolder);
    if (item.pathAccepted && knownError != 0) {
        failUndispatched(batch, knownError, failedFolder);
        return true;
    }

    if (!head.photoId.isEmpty()) {
        const QString key
            = downloadJournalKey(head.albumCode, head.photoId, head.objectKey, item.original, item.localPath);
        // Only a record on the disk for good may be acknowledged: a record whose write failed stays in memory.
        const QByteArray recorded = batch.journal->durableRecord(key).digest();
        if (!recorded.isEmpty() && OssDownload::fileDigest(item.localPath) == recorded) {
            acknowledgeOnly(batch, key);
            return true;
        }
    }

    std::shared_ptr<const OssDownload::Source> source
        = downloadSource(item.original, item.retried ? "token_expired" : "before_dispatch");
    if (stop.load())
        return false;
    DownloadTask task = batch.queue.takeFirst();
    if (!source) {
        // The photo's other file may still get credentials of its own kind.
        task.credentialFailed = true;
        batch.credentialsDeferred = true;
        advanceDownloadTask(batch, task);
        return true;
    }

    if (item.pathAccepted && !batch.sweptFolders.contains(folder)) {
        batch.sweptFolders.insert(folder);
        OssDownload::StagedFile::removeStale(folder);
    }
    batch.inFlightPathKeys.insert(item.pathKey);
    for (const QString &key : item.sameBytesKeys)
        batch.inFlightPathKeys.insert(key);
    ++batch.transfersInFlight;
    if (task.index == 0 && !item.retried)
        emit downloadPhotoStarted(task.position.x(), task.position.y());
    const QJsonObject fields = beginDownload(task.objectKey, item.localPath, item.pathKey, task.albumCode, task.photoId,
        item.original, item.pathAccepted, item.takenPath, item.takenBy);
    DownloadBatch *state = &batch;
    batch.pool.start(
        [this, state, task, item, fields, source]() { runDownloadTask(this, state, task, item, fields, source); });
    return true;
}

// The head's current file fails where it is to be saved before any transfer: error names why, folder where.
void MThread::failUndispatched(DownloadBatch &batch, int error, const QString &folder)
{
    DownloadTask task = batch.queue.takeFirst();
    const DownloadItem &item = task.items.at(task.index);
    DownloadTransfer transfer;
    transfer.localError = QStringLiteral("open_failed");
    transfer.localErrno = error;
    transfer.nameRefused = FolderFault::refusesName(error);
    QJsonObject fields = downloadEventFields(task.albumCode, task.photoId, item.original);
    QString journalKey;
    const int code = finishDownload(task.objectKey, item.localPath, item.pathKey, fields, transfer, *batch.journal,
        item.shownName, journalKey);
    noteNameOutcome(batch, task, transfer);
    if (transfer.folderFault())
        noteFolderFault(batch, folder, error);
    settleDownload(batch, task, code, nullptr);
}

// The batch names the first folder that failed it, once, at its end, and fetches nothing more into any of them.
void MThread::noteFolderFault(DownloadBatch &batch, const QString &folder, int error)
{
    const QString clean = QDir::cleanPath(folder);
    if (!batch.faultedFolders.contains(clean))
        batch.faultedFolders.insert(clean, error);
    if (!batch.faultFolder.isEmpty())
        return;
    batch.faultFolder = QDir::toNativeSeparators(clean);
    batch.faultReason = FolderFault::reason(error);
}

// The file is on disk unchanged from an earlier batch; only the service's confirmation is missing.
void MThread::acknowledgeOnly(DownloadBatch &batch, const QString &journalKey)
{
    DownloadTask task = batch.queue.takeFirst();
    const DownloadItem &item = task.items.at(task.index);
    QJsonObject fields = downloadEventFields(task.albumCode, task.photoId, item.original);
    fields.insert(QStringLiteral("ackOnly"), true);
    batch.albumsWithOtherOutcomes.insert(task.albumCode);
    batch.inFlightPathKeys.insert(item.pathKey);
    batch.unsentAcks.append(DownloadAck { task, fields, journalKey });
}

// Every result that waits: the record of each saved file is set in the journal, which the batch then writes once
// for all of them; their acknowledgements wait for that write.
QList<DownloadAck> MThread::handleDownloadResults(DownloadBatch &batch)
{
    QList<DownloadResult> results;
    {
        QMutexLocker locker(&batch.mutex);
        results.swap(batch.results);
    }
    QList<DownloadAck> recorded;
    if (results.isEmpty())
        return recorded;
    batch.semaphore.acquire(results.size());

    for (DownloadResult &result : results) {
        --batch.transfersInFlight;
        DownloadTask &task = result.task;
        const DownloadItem &item = task.items.at(task.index);
        QString journalKey;
        // Committed through the root held: the file is where its path leads only while the root's path still leads
        // to that root.
        if (result.transfer.ok) {
            result.transfer.rootAway = batch.root.reached();
            passOnCommittedFile(batch, task, item, result.transfer);
        }
        // The file at the name was the photo's own when it was planned, and was changed during the transfer: it stays,
        // and is the retoucher's from now on.
        if (result.transfer.targetChanged) {
            forgetOwnFile(task, item);
            result.fields.insert(QStringLiteral("targetChanged"), true);
        }
        // A file of the same bytes that held the photo's name was replaced in place: the records follow it.
        const bool elsewhere = result.transfer.ok && result.transfer.committedPath != item.localPath;
        const QString savedPath = elsewhere ? result.transfer.committedPath : item.localPath;
        const int code = finishDownload(task.objectKey, savedPath, elsewhere ? pathKey(savedPath) : item.pathKey,
            result.fields, result.transfer, *batch.journal, item.shownName, journalKey);
        noteNameOutcome(batch, task, result.transfer);
        if (result.transfer.ok)
            batch.anySaved = true;
        else if (result.transfer.localError.isEmpty())
            batch.storageFailure = true;
        if (result.transfer.folderFault())
            noteFolderFault(batch, QFileInfo(item.localPath).path(), result.transfer.localErrno);
        if (code == recordStaged)
            recorded.append(DownloadAck { task, result.fields, journalKey, 0, result.transfer.rootAway });
        else
            settleDownload(batch, task, code, result.source);
    }
    return recorded;
}

// Every answer that came in: a confirmed file's record leaves the journal with its next write, and each photo moves
// on. Returns the confirmed files.
QList<DownloadAck> MThread::handleAnsweredAcks(DownloadBatch &batch)
{
    QList<DownloadAck> confirmed;
    const QList<DownloadAck> answered = std::exchange(batch.answeredAcks, {});
    for (const DownloadAck &ack : answered) {
        if (ack.code == 3) {
            batch.journal->setRecord(ack.journalKey, CompletionRecord());
            batch.anyConfirmed = true;
            confirmed.append(ack);
        }
        settleDownload(batch, ack.task, ack.code, nullptr);
    }
    return confirmed;
}

// One durable write, on the journal's thread, for the new records and the removals that wait, unless a write is on
// its way; what comes meanwhile waits for the next one. The worker learns of its end in its event loop.
void MThread::startDownloadJournalWrite(DownloadBatch &batch)
{
    if (batch.journalWriting() || (batch.recordsWaiting.isEmpty() && batch.removalsWaiting.isEmpty()))
        return;
    batch.recordsWriting = std::exchange(batch.recordsWaiting, {});
    batch.removalsWriting = std::exchange(batch.removalsWaiting, {});
    DownloadBatch *state = &batch;
    // Its outcome stays in the journal's status: nothing else writes the journal until the worker has read it.
    batch.journalThread.start([this, state]() {
        state->journal->sync();
        QMetaObject::invokeMethod(
            this, [state]() { state->journalWritten = true; }, Qt::QueuedConnection);
    });
}

// Once the write has ended, the new records' acknowledgements go out; a record that did not reach the disk is never
// acknowledged.
void MThread::finishDownloadJournalWrite(DownloadBatch &batch)
{
    if (!batch.journalWritten)
        return;
    batch.journalWritten = false;
    const bool written = batch.journal->status() == QSettings::NoError;
    // A confirmed file whose record stays is acknowledged once more by a later batch that meets the record.
    for (const DownloadAck &ack : std::exchange(batch.removalsWriting, {})) {
        if (!written)
            Diagnostics::event("download.completion.journal_error", ack.fields, true);
    }
    for (const DownloadAck &ack : std::exchange(batch.recordsWriting, {})) {
        if (written) {
            batch.unsentAcks.append(ack);
        } else {
            reportUnrecordedDownload(ack.fields, "journal_write_failed", *batch.journal);
            settleDownload(batch, ack.task, 2, nullptr);
        }
    }
}

// Sends waiting acknowledgements while slots are free; each answer is queued for the worker, which handles it at the
// top of its loop rather than inside whatever request this thread happens to wait for.
void MThread::sendDownloadAcks(DownloadBatch &batch)
{
    while (!batch.unsentAcks.isEmpty() && batch.acksInFlight < maxAcksInFlight) {
        DownloadBatch *state = &batch;
        DownloadAck ack = batch.unsentAcks.takeFirst();
        // Looked at right before the service is told: a drive pulled or unmounted lazily since the file was saved
        // took the file with it, whatever the descriptors held still show.
        const int away = ack.rootAway != 0 ? ack.rootAway : batch.root.reached();
        if (away != 0) {
            withholdDownloadAck(batch, ack, away);
            continue;
        }
        ++batch.acksInFlight;
        const QJsonObject fields = ack.fields;
        if (fields.value(QStringLiteral("ackOnly")).toBool())
            batch.journal->noteAckSent(ack.journalKey);
        reportDownload(fields, [state, ack](int code) mutable {
            --state->acksInFlight;
            ack.code = code;
            state->answeredAcks.append(ack);
        });
    }
}

// The file's drive left: its record stays for the day the drive is back with it (a later batch acknowledges the file
// it finds whole, or fetches it again), and the batch names the root once.
void MThread::withholdDownloadAck(DownloadBatch &batch, DownloadAck &ack, int error)
{
    ++localFileAnomalies;
    ++folderFaultFiles;
    ack.fields.insert(text("ackStatus"), text("not_sent"));
    ack.fields.insert(text("localErrno"), error);
    Diagnostics::event("download.file.result", ack.fields, true);
    noteFolderFault(batch, batch.root.path(), error);
    settleDownload(batch, ack.task, 2, nullptr);
}

// What a file's outcome means for its photo, once the file is handled in full.
void MThread::settleDownload(DownloadBatch &batch, DownloadTask task, int code,
    const std::shared_ptr<const OssDownload::Source> &source)
{
    DownloadItem &item = task.items[task.index];
    batch.inFlightPathKeys.remove(item.pathKey);
    for (const QString &key : item.sameBytesKeys)
        batch.inFlightPathKeys.remove(key);

    if (code == 2) {
        // The photo's other file waits for a later batch, which finds this one in the journal.
        emit downloadPhotoFinished(task.position, ackPendingStatus);
        batch.ackDeferred = true;
        return;
    }
    if (code == 1) {
        OssDownload::CredentialState &state = downloadCredentials[item.original ? 1 : 0];
        const bool wasCurrent = state.invalidate(source);
        if (!stop.load() && !item.retried) {
            item.retried = true;
            batch.queue.prepend(task);
            return;
        }
        // Only the transfer that dropped the source backs off; others that failed with it add no second message.
        if (!stop.load() && wasCurrent) {
            state.backOff(downloadCredentialNow());
            emit ComSig::getInstance()->sigErrorMsg(
                QStringLiteral("%1下载凭证更新后仍不可用，稍后重试")
                    .arg(item.original ? QStringLiteral("原图") : QStringLiteral("直播图")));
        }
        task.credentialFailed = true;
        batch.credentialsDeferred = true;
    } else if (code == 3) {
        task.anyConfirmed = true;
    }
    advanceDownloadTask(batch, task);
}

// Waits in the thread's event loop until fewer acknowledgements than the service client's connections are on their
// way: a request sent beyond them would wait inside the client with its time-out already running. The answers that
// come in meanwhile are handled at the top of the batch's loop.
void MThread::waitForAckSlot(DownloadBatch &batch)
{
    while (batch.acksInFlight >= maxAcksInFlight)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Waits in the thread's event loop, where acknowledgements are answered, until a result or an answer is there.
void MThread::waitForDownloadWork(DownloadBatch &batch)
{
    while (batch.semaphore.available() == 0 && batch.answeredAcks.isEmpty() && !batch.journalWritten)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void MThread::advanceDownloadTask(DownloadBatch &batch, DownloadTask task)
{
    ++task.index;
    if (task.index < task.items.size()) {
        if (stop.load())
            emit downloadPhotoFinished(task.position, stoppedStatus);
        else
            batch.queue.prepend(task);
        return;
    }
    if (task.anyConfirmed) {
        ++uiCountRequests;
        emit updateFinishQty(task.albumCode, task.photoId, round, account);
    }
    const QString &status
        = task.credentialFailed ? awaitingCredentialsStatus : (task.anyConfirmed ? processedStatus : failedStatus);
    emit downloadPhotoFinished(task.position, status);
}

// A record whose photo the service no longer lists is never met again: it goes once its acknowledgement is a week
// old.
void MThread::dropExpiredDownloadRecords(DownloadBatch &batch)
{
    const qint64 limit = QDateTime::currentMSecsSinceEpoch() - downloadRecordLifetimeMs;
    const QStringList dropped = batch.journal->dropDownloadRecordsSentBefore(limit);
    if (dropped.isEmpty())
        return;
    const bool written = batch.journal->sync();
    for (const QString &key : dropped) {
        Diagnostics::event("download.completion.expired",
            QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
                { QStringLiteral("key"), key }, { QStringLiteral("written"), written } },
            !written);
    }
}

bool MThread::endDownloadBatch(DownloadBatch &batch)
{
    batch.pool.waitForDone();
    // The removals of the last confirmations may still wait for their write.
    for (;;) {
        finishDownloadJournalWrite(batch);
        startDownloadJournalWrite(batch);
        if (!batch.journalWriting())
            break;
        while (!batch.journalWritten)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // Nothing more is written under the root: its drive may be ejected until the next batch.
    batch.root.close();
    // A stopped batch has not met every photo it lists.
    if (!stop.load())
        dropExpiredDownloadRecords(batch);
    if (!batch.faultFolder.isEmpty())
        emit ComSig::getInstance()->sigErrorMsg(
            QStringLiteral("下载目录暂时无法写入：%1（%2），稍后自动重试").arg(batch.faultFolder, batch.faultReason));
    tellRefusedNames(batch);
    if (!stop.load())
        QThread::msleep(static_cast<unsigned long>(Timing::ms(pauseAfterBatchMs)));
    const bool stopped = stop.load();
    // Until the folder takes files again, every round would fail the same photos: the next one waits its interval.
    // So does a round whose every failure was local (a name the volume refuses that every photo shares, a name too
    // long): nothing is gained by asking again at once.
    const bool progress = batch.anySaved || batch.anyConfirmed;
    const bool folderUnavailable = !progress && !batch.faultFolder.isEmpty();
    const bool remoteFailure = batch.storageFailure || ackUnconfirmedFiles > 0 || ackRejectedFiles > 0
        || folderLookupFailures > 0 || batch.credentialsDeferred;
    const bool onlyLocalFailures = !progress && !remoteFailure && (localFileAnomalies > 0 || ackJournalFailedFiles > 0);
    const bool allFinished = !stopped
        && (batch.noMorePages || batch.credentialsDeferred || batch.ackDeferred || folderUnavailable
            || onlyLocalFailures);
    const char *status = "processed";
    if (stopped)
        status = "stopped";
    else if (batch.credentialsDeferred)
        status = "credentials_deferred";
    else if (batch.ackDeferred)
        status = "ack_deferred";
    return finishDownloadBatch(allFinished, status);
}
