/*
 * Runs download or upload batches for an object that lives on its own thread, the kind being fixed
 * at construction. A start claims busy, stores its inputs, drops cached credentials when the
 * account or token changed, and calls processWork, which checks stop and the storage SDK before
 * handing over to the batch. Stop begins raised, and both startWork and finishDownloadBatch raise
 * it again, so it has to be lowered with setIsStop(false) before the next start. The starts emit
 * downloadFinished or finishUpload only after releasing busy.
 */
#include "MThread.h"

#include "ComSig.h"
#include "Diagnostics.h"
#include "Sdk.h"

#include <QJsonObject>
#include <QThread>

#include <curl/curl.h>

MThread::MThread(bool uploadType, QObject *parent)
    : QObject(parent)
    , uploadType(uploadType)
{
    stop.store(true);
    workerThread = new QThread(this);
    // Queued calls to this object run on the worker thread from here on. Qt refuses to move an
    // object that has a parent, so parent must be null for this to take effect.
    moveToThread(workerThread);
    workerThread->start(QThread::InheritPriority);
}

MThread::~MThread()
{
    if (workerThread && workerThread->isRunning()) {
        workerThread->quit();
        // quit only ends the event loop, so this blocks until the slot under way has returned.
        workerThread->wait();
    }
}

void MThread::setIsStop(bool value)
{
    stop.store(value);
}

void MThread::closeThread()
{
    // Only raises flags: the thread itself keeps running until the destructor.
    stop.store(true);
    uploadRunEnded.store(true);
}

bool MThread::getStopState() const
{
    return stop.load();
}

void MThread::setCredentialClockForTesting(std::function<qint64()> clock)
{
    credentialClockForTesting = std::move(clock);
}

qint64 MThread::downloadCredentialNow() const
{
    if (credentialClockForTesting)
        return credentialClockForTesting();
    // Elapsed time rather than the time of day, so setting the system clock does not shift expiry;
    // 0 until the first start.
    return downloadCredentialClock.isValid() ? downloadCredentialClock.elapsed() : 0;
}

qint64 MThread::uploadCredentialNow() const
{
    if (credentialClockForTesting)
        return credentialClockForTesting();
    return uploadCredentialClock.isValid() ? uploadCredentialClock.elapsed() : 0;
}

void MThread::startDownloadWork(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
    int concurrency, const QString &token, const QString &account)
{
    // A start can be delivered inside a running batch's service request; that batch owns every member.
    if (busy.exchange(true)) {
        Diagnostics::event("download.work.rejected",
            QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), roundId },
                { QStringLiteral("reason"), QStringLiteral("busy") } },
            true);
        emit downloadStartRejected(runId, roundId);
        return;
    }

    this->albums = albums;
    downloadRoot = path;
    // Credentials were handed out for one session and account; they must not serve another.
    if (token != this->token || account != this->account) {
        this->token = token;
        this->account = account;
        downloadCredentials = {};
    }
    // A clock already running is left alone, because the expiry times in the cached credentials
    // are counted from its start.
    if (!downloadCredentialClock.isValid())
        downloadCredentialClock.start();
    // The attempt and path history spans all rounds of one run and is cleared only when the run id
    // changes, whereas the counters below restart with every accepted start.
    if (runId != this->runId) {
        attemptsByTaskKey.clear();
        taskKeyByPathKey.clear();
        refusedNamesTold.clear();
    }
    this->runId = runId;
    round = roundId;
    this->concurrency = qBound(minConcurrency, concurrency, maxConcurrency);

    attemptedFiles = 0;
    ossSucceededFiles = 0;
    ackConfirmedFiles = 0;
    ackUnconfirmedFiles = 0;
    ackRejectedFiles = 0;
    ackJournalFailedFiles = 0;
    uiCountRequests = 0;
    samePhotoRewrites = 0;
    differentTaskPathCollisions = 0;
    unattributedExistingPaths = 0;
    localFileAnomalies = 0;
    folderFaultFiles = 0;
    folderLookupFailures = 0;
    ossSuccessPhotoIds.clear();
    ossSuccessPathKeys.clear();
    batchClock.start();

    const bool allFinished = processWork();

    // Released before the signals, so a directly connected receiver that starts the next round is
    // not rejected as busy.
    busy.store(false);
    emit downloadFinished(allFinished, runId, roundId);
    emit workFinished();
}

void MThread::startWork(const QString &path, const QString &account, const QString &token)
{
    bool idle = false;
    // Unlike a refused download start, a refused upload start emits no signal and is only logged.
    if (!busy.compare_exchange_strong(idle, true)) {
        qWarning("MThread::startWork ignored: work is already running, uploadType: %s", uploadType ? "true" : "false");
        return;
    }

    if (account != uploadAccount || token != uploadToken)
        uploadCredentials = {};
    uploadDir = path;
    uploadAccount = account;
    uploadToken = token;
    if (!uploadCredentialClock.isValid())
        uploadCredentialClock.start();

    processWork();

    // The result of processWork is not used: finishUpload goes out whether the batch completed,
    // was stopped or never began.
    stop.store(true);
    busy.store(false);
    emit finishUpload(QString());
}

bool MThread::processWork()
{
    // Makes the transport library finish its own start-up here rather than inside the first transfer.
    if (CURL *probe = curl_easy_init())
        curl_easy_cleanup(probe);

    // A stopped download still goes through finishDownloadBatch, so its summary is logged; its
    // workFinished comes from startDownloadWork, whereas the upload branch has to emit it here.
    if (stop.load()) {
        if (uploadType) {
            emit workFinished();
            return false;
        }
        return finishDownloadBatch(false, "stopped");
    }

    if (oss::IsSdkInitialized())
        return uploadType ? processUploadBatch() : processDownloadBatch();

    qDebug("OSS SDK未初始化，停止工作");
    emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("OSS未初始化，请重新登录"));
    if (!uploadType)
        return finishDownloadBatch(true, "sdk_unavailable");
    emit workFinished();
    stop.store(true);
    return false;
}

bool MThread::finishDownloadBatch(bool result, const char *status)
{
    // Either map reaching the limit is enough to set the flag in the summary.
    const bool historyLimitReached
        = attemptsByTaskKey.size() >= historyLimit || taskKeyByPathKey.size() >= historyLimit;
    Diagnostics::event("download.work.summary",
        QJsonObject {
            { QStringLiteral("runId"), runId },
            { QStringLiteral("round"), round },
            { QStringLiteral("status"), QLatin1String(status) },
            { QStringLiteral("elapsedMs"), batchClock.isValid() ? batchClock.elapsed() : qint64(0) },
            { QStringLiteral("concurrency"), concurrency },
            { QStringLiteral("attemptedFiles"), qint64(attemptedFiles) },
            { QStringLiteral("ossSucceededFiles"), qint64(ossSucceededFiles) },
            { QStringLiteral("uniquePhotoIdsWithOssSuccess"), ossSuccessPhotoIds.size() },
            { QStringLiteral("uniquePathsWithOssSuccess"), ossSuccessPathKeys.size() },
            { QStringLiteral("ackConfirmedFiles"), qint64(ackConfirmedFiles) },
            { QStringLiteral("ackUnconfirmedFiles"), qint64(ackUnconfirmedFiles) },
            { QStringLiteral("ackRejectedFiles"), qint64(ackRejectedFiles) },
            { QStringLiteral("ackJournalFailedFiles"), qint64(ackJournalFailedFiles) },
            { QStringLiteral("localFileAnomalies"), qint64(localFileAnomalies) },
            { QStringLiteral("folderFaultFiles"), qint64(folderFaultFiles) },
            { QStringLiteral("folderLookupFailures"), qint64(folderLookupFailures) },
            { QStringLiteral("samePhotoRewrites"), qint64(samePhotoRewrites) },
            { QStringLiteral("differentTaskPathCollisions"), qint64(differentTaskPathCollisions) },
            { QStringLiteral("unattributedExistingPaths"), qint64(unattributedExistingPaths) },
            { QStringLiteral("uiCountRequests"), qint64(uiCountRequests) },
            { QStringLiteral("historyLimitReached"), historyLimitReached },
        });
    // Cleared only after the summary is logged; the next start supplies its own album list.
    albums.clear();
    stop.store(true);
    return result;
}
