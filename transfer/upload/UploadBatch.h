#pragma once

#include "CompletionJournal.h"
#include "CompletionRecord.h"
#include "CredentialSource.h"
#include "FileIdentity.h"
#include "FileLook.h"
#include "PutObjectResult.h"
#include "UploadSelection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class MThread;
class UploadFile;

// One pass of the upload worker over the retouched-photo folder. Each file that passes the selection is
// uploaded as a new object, acknowledged to the service and moved into the archive. Each file's steps are journaled
// before its next one starts, so a file whose batch ended early resumes at the step it had reached: upload again
// under the same object key, acknowledge only, or archive only. One object goes up at a time, on a thread of the
// batch's own, while the worker's thread reads the next file's digests and handles the earlier files' answers:
// their confirmation and archive move, each only once its own acknowledgement is answered. Runs on the upload
// worker's thread and lives for one batch; it ends only when no acknowledgement is on its way.
class UploadBatch
{
public:
    explicit UploadBatch(MThread &worker);
    ~UploadBatch();

    UploadBatch(const UploadBatch &) = delete;
    UploadBatch &operator=(const UploadBatch &) = delete;

    // True when the walk reached the end of the folder, false when the batch ended early.
    bool run();

    // Called on the transfer thread at the start of every attempt, with the file's name; tests throw from it.
    static void setTransferHookForTesting(std::function<void(const QString &fileName)> hook);

private:
    // The file in hand and everything the batch has learnt of it so far.
    struct Item
    {
        QString name;
        QString albumCode;
        QString albumId;
        QString folderName;
        QString key;
        qint64 bytes = 0;
        QByteArray digest;
        // The file as it was at the read that gave the digests: no acknowledgement and no archive move for it once
        // it is another file, or has another size or modification time.
        FileIdentity readIdentity;
        // Content-MD5 for the upload, read together with the digest when the file is expected to be uploaded.
        QByteArray md5;
        CompletionRecord record;
        QString uploadId;
        QString objectKey;
        bool ackOnly = false;
        // Confirmed by an earlier batch: only the archive move is left.
        bool confirmed = false;
        qint64 averageSpeed = -1;
        // The credential the file's object goes up with, taken when the upload was prepared.
        std::shared_ptr<const OssDownload::Source> source;
        // uploadEventFields: what every event of this file logs, growing step by step.
        QJsonObject fields;
        std::unique_ptr<UploadFile> file;
    };
    enum class Step
    {
        NextFile,
        EndBatch
    };
    enum class Transfer
    {
        // Prepared: the record names its upload id and object key, and the credential it goes up with is at hand.
        Ready,
        Stored,
        Skipped,
        EndBatch
    };
    // An acknowledgement's answer, waiting for the worker to handle it.
    struct Answer
    {
        std::shared_ptr<Item> item;
        QJsonObject reply;
        quint64 httpId = 0;
    };

    bool begin();
    void readAlbumSettings();
    void dropVanishedRecords();
    // Walks the files; false when the batch ended early.
    bool work();
    // The next file of the walk that passes the selection; none at the end of the walk or once stopped.
    std::unique_ptr<Item> nextItem();
    bool select(Item &item, const QString &name);
    // Tells the user, once per file and run, why a file of the folder is not uploaded; false.
    bool refuse(const QString &name, const QString &text);
    // Leaves a file that is still being written for a later batch; false.
    bool unsettled(const QString &name, const FileLook &look);
    // Forgets what the batches remember of files no longer in the folder.
    void forgetFilesGone();
    QString pathOf(const QString &name) const;
    // Written to since the read that gave its digests, or held open for writing now: what went up may not be what the
    // file holds once its writer is done.
    bool changedSinceRead(const Item &item) const;
    void letGo(Item &item);
    void dropChanged(Item &item);
    bool unreadable(const UploadFile &file);
    void tellFolderFault(const QString &folder, int error);
    // What is needed before a file goes up: its credential, and its record with the upload id and object key. A
    // file that is only to be acknowledged needs nothing (Ready).
    Transfer prepare(Item *item);
    // Uploads a prepared file; meanwhile runs once on this thread while the first attempt's object goes up.
    Transfer upload(Item &item, const std::function<void()> &meanwhile);
    bool keyUnderRootPath(Item &item, const OssDownload::Source &source);
    Step acknowledge(std::unique_ptr<Item> item);
    void handleAnswers();
    void finishAcknowledgement(Item &item, const QJsonObject &reply, quint64 httpId);
    void archive(Item &item);
    // Runs this thread's event loop, handling the answers that come in, until done() holds.
    void waitFor(const std::function<bool()> &done);

    oss::PutObjectOutcome uploadObject(
        const Item &item, const OssDownload::Source &source, const std::string &contentMd5);
    void emitUploadProgress(std::int64_t increment, std::int64_t sent, std::int64_t total);
    void creditUnreportedUpload(qint64 bytes);
    void reportPendingBytes();
    bool saveUploadCompletion(Item &item);
    void emitUploadRecord(const Item &item, const QString &status);

    MThread &m_worker;
    std::unique_ptr<UploadSelection> m_selection;
    // The listed albums' ids and folder names by album code, read once at the batch start.
    struct AlbumSettings
    {
        QString id;
        QString folderName;
    };
    QHash<QString, AlbumSettings> m_albums;
    std::unique_ptr<CompletionJournal> m_journal;
    QStringList m_names;
    int m_nextName = 0;
    // A journal write failed: no further step is started, and the batch ends once nothing is on its way.
    bool m_ended = false;
    // The folders the user was told of in this batch, and whether a fault of their whole drive or share was told.
    QSet<QString> m_toldFolders;
    bool m_driveFaultTold = false;
    int m_acksInFlight = 0;
    QList<Answer> m_answers;
    // Set on the transfer thread when its object is done with; the outcome is read only after that.
    std::atomic<bool> m_transferDone { false };
    std::optional<oss::PutObjectOutcome> m_outcome;

    // pendingUploadBytes: bytes sent but not yet reported, the monotonic time of the last increment, and whether
    // any progress increment came in during the current attempt.
    qint64 m_pendingBytes = 0;
    qint64 m_pendingAtMs = 0;
    bool m_progressSeen = false;
    QElapsedTimer m_progressThrottle;
    // The size the progress reports fall back to when the client knows no total.
    qint64 m_transferBytes = 0;
    // The folders that failed an archive move (could not be opened or made, or their drive failed every file), with
    // the errno: no file is moved into them or below them for the rest of the batch.
    QHash<QString, int> m_faultedFolders;
    // Declared last so that it is destroyed first: the transfer under way uses the members above.
    QThreadPool m_transferThread;
};
