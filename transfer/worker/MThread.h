#pragma once

#include "CredentialState.h"
#include "FileIdentity.h"
#include "SettleJudgment.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QThread;
class QJsonObject;
class CompletionJournal;
class DownloadRoot;
struct DownloadAck;
struct DownloadBatch;
struct DownloadItem;
struct DownloadTask;

namespace oss {
class OssClient;
}

// A transfer worker: the download worker (uploadType false) or the upload worker (uploadType true). It owns a
// thread of its own and lives on it, so its slots run there, one batch per start; everything it learns leaves it
// as a signal. The interface thread steers it only through the stop flag.
class MThread : public QObject
{
    Q_OBJECT
public:
    // No parent: an object with a parent cannot be moved onto the worker's thread.
    explicit MThread(bool uploadType, QObject *parent = nullptr);
    // Quits the thread's event loop and waits for it; a running batch is finished first, so set the stop flag
    // before deleting a worker.
    ~MThread() override;

    // Any thread.
    void setIsStop(bool value);
    void closeThread();
    bool getStopState() const;

    // The worker's own thread only: the credential source for the next transfer, or none when no usable
    // credential is at hand (the caller defers the work).
    std::shared_ptr<const OssDownload::Source> downloadSource(bool original, const char *reason);
    std::shared_ptr<const OssDownload::Source> uploadSource(const char *reason);

    // Tests point the storage clients built from now on at their per-run CA; it stands in for the build's extra CA
    // file (ExtraCaFile), which the service client set up at start-up trusts as well.
    static void setStorageCaFileForTesting(const QString &caFile);

    // Replaces both credential clocks, so that expiry and back-off can be tested without waiting. Set it before
    // the first start signal; it is read on the worker's thread.
    void setCredentialClockForTesting(std::function<qint64()> clock);

    // The download batch's parallel transfers: a start that asks for more or fewer gets the nearest bound.
    static constexpr int minConcurrency = 1;
    static constexpr int maxConcurrency = 5;

    // Acknowledgements a download batch has on their way at once: the connections the service client opens to one
    // host. A request beyond them would wait inside the client with its time-out already running.
    static constexpr int maxAcksInFlight = 6;

    // How long a download record stays after its acknowledgement was last sent when its photo is not listed again.
    static constexpr qint64 downloadRecordLifetimeMs = 7LL * 24 * 60 * 60 * 1000;

    // Entries the two per-run histories take at most.
    static constexpr int historyLimit = 20000;

    // The outcome of one object download.
    struct DownloadTransfer
    {
        // Stored completely and committed to the target path.
        bool ok = false;
        bool ossOk = false;
        // The staged output was opened at least once.
        bool outputOpened = false;
        // The object's length, or the bytes last reported when the answer gave none or the download failed.
        qint64 bytes = 0;
        qint64 elapsedMs = 0;
        // Measured only for a committed download; -1 otherwise.
        qint64 averageBytesPerSecond = -1;
        QString ossCode;
        QString ossRequestId;
        // The storage's own text; it never reaches the log as such.
        QString ossMessage;
        // "open_failed", "write_failed", "size_mismatch" or "replace_failed".
        QString localError;
        // With localError: the errno of the local step that failed; 0 when no system call failed (a target refused
        // before anything was written, data that did not arrive whole).
        int localErrno = 0;
        // The raw SHA-256 of the committed content, taken as it was written; empty unless ok.
        QByteArray contentDigest;
        // With ok: where the file was committed, the planned target or a file of the same bytes it replaced, or the
        // free name it took beside the target when the file there had changed since it was judged (targetChanged).
        QString committedPath;
        FileIdentity committedFile;
        bool targetChanged = false;
        // With localError: the drive refused the file's or its folder's name (FolderFault::refusesName, or ENOENT
        // in a folder that is there). Such a photo fails alike in every round.
        bool nameRefused = false;
        // With ok: the root's path no longer led to the folder the batch holds when the result was handled
        // (DownloadRoot::reached): the drive left, taking the file with it. Its errno; 0 while the root is there.
        int rootAway = 0;

        // Failed where the file was to be saved rather than on its own: its folder is gone or cannot be made, the
        // disk is full, read-only or unplugged. Every other file meant for that folder fails alike for now.
        bool folderFault() const;
    };

    // A pool thread of the download batch: fetches one object through a staged file into localPath, its folder reached
    // through root, reporting progress and received bytes by signal. A target outside the download root is neither
    // requested nor written, nor is one whose root's path no longer leads to the root held. sameBytesPaths and
    // judgedTarget: see DownloadItem; the file replaces the first of them that holds the same bytes, or the file
    // judged to be the photo's own while it is still that file, and otherwise goes under the first free name numbered
    // after firstPath.
    void downloadFile(const oss::OssClient &client, const std::string &bucket, const std::string &key,
        const QString &localPath, const DownloadRoot &root, DownloadTransfer &transfer, const QPoint &position,
        const QStringList &sameBytesPaths, const FileIdentity &judgedTarget, const QString &firstPath);

    // A new upload id: 32 lower-case hex digits of a random UUID.
    static QString generateGuid32();

public slots:
    void startWork(const QString &path, const QString &account, const QString &token);
    void startDownloadWork(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
        int concurrency, const QString &token, const QString &account);
    // Makes each album's folder under the download root, so that the retoucher finds it before its first photo;
    // never the root itself. Names that are not one path component are passed over.
    void prepareAlbumFolders(const QString &root, const QStringList &folderNames);

signals:
    void updateFinishQty(const QString &albumCode, const QString &photoId, int roundId, const QString &account);
    void finishUpload(const QString &albumCode);
    void downloadFinished(bool allFinished, const QString &runId, int roundId);
    void downloadStartRejected(const QString &runId, int roundId);
    void workFinished();
    void downloadPhotoStarted(int albumIndex, int photoIndex);
    void downloadPhotoFinished(const QPoint &position, const QString &status);
    void downloadBytesReceived(qlonglong bytes, qlonglong receivedAtMs);
    void downloadTransferStarted(bool original, const QPoint &position);
    void downloadTransferProgress(
        qlonglong received, qlonglong total, qlonglong bytesPerSecond, const QPoint &position);
    void downloadTransferEnded(bool success, bool original, qlonglong averageSpeed, const QDateTime &finishedAt,
        const QPoint &position, bool lastFile, const QString &savedPath, bool credentialsExpired);
    void uploadTransferStarted(const QString &fileName);
    void uploadBytesSent(qlonglong bytes, qlonglong sentAtMs);
    void uploadTransferProgress(qlonglong sent, qlonglong total);
    void uploadAwaitingAck();
    void uploadRecord(const QString &fileName, const QString &album, const QString &status, qlonglong fileBytes,
        qlonglong averageSpeed, const QDateTime &finishedAt);

private:
    // Runs one batch of the worker's direction; the result is the download batch's allFinished.
    bool processWork();
    // The batch bodies (MThreadDownload.cpp, MThreadUpload.cpp). Every way out of processDownloadBatch goes
    // through finishDownloadBatch; processUploadBatch is true when the walk reached the end of the folder.
    bool processDownloadBatch();
    bool processUploadBatch();
    // Logs the batch summary, clears albums, sets the stop flag and returns result unchanged.
    bool finishDownloadBatch(bool result, const char *status);

    // The steps of a download batch (MThreadDownload.cpp), all on the worker's thread.
    void dispatchDownloads(DownloadBatch &batch);
    bool dispatchHead(DownloadBatch &batch);
    void acknowledgeOnly(DownloadBatch &batch, const QString &journalKey);
    void failUndispatched(DownloadBatch &batch, int error, const QString &folder);
    void noteFolderFault(DownloadBatch &batch, const QString &folder, int error);
    QList<DownloadAck> handleDownloadResults(DownloadBatch &batch);
    QList<DownloadAck> handleAnsweredAcks(DownloadBatch &batch);
    void startDownloadJournalWrite(DownloadBatch &batch);
    void finishDownloadJournalWrite(DownloadBatch &batch);
    void sendDownloadAcks(DownloadBatch &batch);
    void withholdDownloadAck(DownloadBatch &batch, DownloadAck &ack, int error);
    void settleDownload(DownloadBatch &batch, DownloadTask task, int code,
        const std::shared_ptr<const OssDownload::Source> &source);
    void waitForDownloadWork(DownloadBatch &batch);
    void waitForAckSlot(DownloadBatch &batch);
    void advanceDownloadTask(DownloadBatch &batch, DownloadTask task);
    void dropExpiredDownloadRecords(DownloadBatch &batch);
    bool endDownloadBatch(DownloadBatch &batch);
    // Whether error, in a failed download to localPath below root, means that the drive refused the name (any thread).
    static bool refusesName(int error, const QString &localPath, const DownloadRoot &root);

    // The records of one download file (MThreadDownloadRecords.cpp): the common event fields, the bookkeeping
    // before a transfer, and everything after it up to the acknowledgement. finishDownload answers 0 failed,
    // 1 credential expired, 2 stored but not to be acknowledged now (no record could be made), or recordStaged: the
    // file's record is set in the journal under journalKey and fields hold what its acknowledgement logs; the batch
    // writes the records of every result at hand at once and then sends their acknowledgements.
    static constexpr int recordStaged = 4;
    QJsonObject downloadEventFields(const QString &albumCode, const QString &photoId, bool original) const;
    // takenPath: the name the photo was saved beside, and takenBy the task key of the batch's other photo that goes
    // there (DownloadItem); both empty when the photo keeps its name.
    QJsonObject beginDownload(const std::string &objectKey, const QString &localPath, const QString &pathKey,
        const QString &albumCode, const QString &photoId, bool original, bool pathAccepted,
        const QString &takenPath = QString(), const QString &takenBy = QString());
    int finishDownload(const std::string &objectKey, const QString &localPath, const QString &pathKey,
        QJsonObject &fields, const DownloadTransfer &transfer, CompletionJournal &journal, const QString &shownName,
        QString &journalKey);
    // Chooses each file's target so that no photo replaces another's: a name held by a file that the same photo did
    // not write (no record of it in the run or the journal) and that another file of the batch has not taken is
    // kept for a file of the same bytes, and the photo goes beside it under the first free numbered name.
    void chooseTargets(DownloadBatch &batch, DownloadTask &task);
    // The file at item's target is no longer the photo's own (it changed during the transfer): no later batch of the
    // run takes it for the photo's on the strength of having written it.
    void forgetOwnFile(const DownloadTask &task, const DownloadItem &item);
    // Names the drive refused: each photo's outcome is noted for its album, and at the batch's end every photo not
    // told of in this run gets its row, or its album one row when the drive refused every photo of it alike.
    void noteNameOutcome(DownloadBatch &batch, const DownloadTask &task, const DownloadTransfer &transfer);
    void tellRefusedNames(DownloadBatch &batch);
    // A record that the journal could not write: the file is on disk but is not acknowledged in this batch.
    void reportUnrecordedDownload(QJsonObject fields, const char *reason, const CompletionJournal &journal);
    // The key of one file's completion record: finishDownload writes the record under it before the
    // acknowledgement, and a later batch looks the record up by it to acknowledge the file without fetching it again.
    QString downloadJournalKey(const QString &albumCode, const QString &photoId, const std::string &objectKey,
        bool original, const QString &localPath) const;

    // A field name or value of the download records and requests, short enough to keep their fields on a line.
    static QString text(const char *value) { return QLatin1String(value); }

    // The download worker's own service requests (MThreadAck.cpp): the acknowledgement of a saved file, sent
    // without waiting (answered runs on this thread from its event loop with 3 when the service confirmed it, else
    // 2), and the photographer folder of a photo, cached in the settings store. Both share one client, whose
    // connections the acknowledgements on their way may all hold: a look-up that must ask the service first runs
    // beforeRequest, which waits for a free one, so that its time-out runs only while the service has it.
    void reportDownload(QJsonObject fields, std::function<void(int code)> answered);
    bool resolvePhotographerFolder(const QString &albumCode, const QString &photoId, const QString &createUserId,
        bool original, QString &folder, const std::function<void()> &beforeRequest = {});

    // The credential clocks in milliseconds; credential times are only ever read through these.
    qint64 downloadCredentialNow() const;
    qint64 uploadCredentialNow() const;

    // Download batch counters, zeroed at every download batch start and reported by the batch summary.
    quint32 attemptedFiles = 0;
    quint32 ossSucceededFiles = 0;
    quint32 ackConfirmedFiles = 0;
    quint32 ackUnconfirmedFiles = 0;
    quint32 ackRejectedFiles = 0;
    quint32 ackJournalFailedFiles = 0;
    quint32 uiCountRequests = 0;
    quint32 samePhotoRewrites = 0;
    quint32 differentTaskPathCollisions = 0;
    quint32 unattributedExistingPaths = 0;
    quint32 localFileAnomalies = 0;
    // Files that failed for a folder fault (DownloadTransfer::folderFault), counted among localFileAnomalies too.
    quint32 folderFaultFiles = 0;
    quint32 folderLookupFailures = 0;
    // Photo keys and path keys with at least one successful object transfer in the current download batch.
    QSet<QString> ossSuccessPhotoIds;
    QSet<QString> ossSuccessPathKeys;
    QElapsedTimer batchClock;
    QString runId;
    qint32 round = 0;
    qint32 concurrency = 2;
    // Kept across the batches of one run id: dispatch attempts per task key, last writer per path key.
    QHash<QString, int> attemptsByTaskKey;
    QHash<QString, QString> taskKeyByPathKey;
    // Photo keys whose refused name the user was told of in this run.
    QSet<QString> refusedNamesTold;
    QString token;
    QString account;
    // Started at the first download batch and never restarted.
    QElapsedTimer downloadCredentialClock;
    // Index 1 for originals, 0 for live pictures.
    std::array<OssDownload::CredentialState, 2> downloadCredentials;
    std::atomic<bool> stop { true };
    const bool uploadType;
    std::atomic<bool> busy { false };
    QVariantList albums;
    QString downloadRoot;
    QString uploadDir;
    QString uploadAccount;
    QString uploadToken;
    QElapsedTimer uploadCredentialClock;
    OssDownload::CredentialState uploadCredentials;
    // Kept from batch to batch: the looks at the files that tell whether anyone still writes them, the files of
    // the folder whose refusal by a selection rule the user was told of in this run, and the empty files the log
    // noted in this run, as they were then.
    SettleJudgment uploadSettle;
    QSet<QString> uploadRefusalsTold;
    QHash<QString, FileIdentity> uploadEmptyFilesTold;
    // Set by closeThread, when the work stops: the next batch begins a new run.
    std::atomic<bool> uploadRunEnded { false };
    QThread *workerThread = nullptr;

    std::function<qint64()> credentialClockForTesting;

    // The steps of one upload batch (UploadBatch.cpp) read the upload members and emit the upload signals.
    friend class UploadBatch;
};
