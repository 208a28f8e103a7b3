#include "MThread.h"

#include "ComSig.h"
#include "CompletionJournal.h"
#include "CredentialState.h"
#include "Diagnostics.h"
#include "DownloadPlanning.h"
#include "FolderFault.h"
#include "OssAdaptation.h"
#include "OssCompletion.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

namespace {

// album code + "/" + photo id; the object key stands for both when the photo has no id.
QString photoKey(const QString &albumCode, const QString &photoId, const std::string &objectKey)
{
    if (photoId.isEmpty())
        return QString::fromStdString(objectKey);
    return albumCode + QLatin1Char('/') + photoId;
}

QString taskKeyOf(const QString &photoKey, bool original)
{
    return photoKey + (original ? QStringLiteral("/original") : QStringLiteral("/live"));
}

// Why one photo could not be saved, in the user's words: the system's reason when a system call failed, else what
// the local error word stands for.
QString localFailureReason(const MThread::DownloadTransfer &transfer)
{
    if (transfer.localErrno != 0)
        return FolderFault::reason(transfer.localErrno);
    if (transfer.localError == QLatin1String("open_failed"))
        return QStringLiteral("文件名或保存位置不可用"); // refused before anything was written
    if (transfer.localError == QLatin1String("size_mismatch"))
        return QStringLiteral("下载的数据不完整");
    if (transfer.localError == QLatin1String("replace_failed"))
        return QStringLiteral("无法替换已有的文件");
    return QStringLiteral("数据未能写入磁盘");
}

} // namespace

bool MThread::DownloadTransfer::folderFault() const
{
    return !ok && !localError.isEmpty() && FolderFault::concernsFolder(localErrno);
}

QString MThread::downloadJournalKey(const QString &albumCode, const QString &photoId, const std::string &objectKey,
    bool original, const QString &localPath) const
{
    // Records of earlier batches and runs are found only while this key stays the same.
    return OssDownload::completionKey(
        QStringLiteral("download"), account, taskKeyOf(photoKey(albumCode, photoId, objectKey), original), localPath);
}

QJsonObject MThread::downloadEventFields(const QString &albumCode, const QString &photoId, bool original) const
{
    return QJsonObject { { text("runId"), runId }, { text("round"), round }, { text("albumCode"), albumCode },
        { text("photoId"), photoId }, { text("downloadType"), original ? text("original") : text("live") } };
}

QJsonObject MThread::beginDownload(const std::string &objectKey, const QString &localPath, const QString &pathKey,
    const QString &albumCode, const QString &photoId, bool original, bool pathAccepted)
{
    // A target refused by the planning is never written either; the log must not present it as an ordinary one.
    const bool insideRoot = pathAccepted && liesInsideRoot(downloadRoot, localPath);
    const QString relativePath = insideRoot ? QDir(downloadRoot).relativeFilePath(localPath) : QString();
    const QString taskKey = taskKeyOf(photoKey(albumCode, photoId, objectKey), original);

    int attempt = 0;
    if (attemptsByTaskKey.size() < historyLimit || attemptsByTaskKey.contains(taskKey))
        attempt = ++attemptsByTaskKey[taskKey];

    const QString previousTask = taskKeyByPathKey.value(pathKey);
    QString existingTarget = text("no");
    if (QFileInfo::exists(localPath)) {
        if (previousTask.isEmpty())
            existingTarget = text("unattributed");
        else
            existingTarget = previousTask == taskKey ? text("same_task") : text("different_task");
    }

    QJsonObject fields = downloadEventFields(albumCode, photoId, original);
    fields.insert(text("attempt"), attempt > 0 ? QJsonValue(attempt) : QJsonValue());
    fields.insert(text("relativePath"), relativePath);
    fields.insert(text("pathId"), Diagnostics::privateId(pathKey));
    fields.insert(text("pathOutsideRoot"), !insideRoot);
    fields.insert(text("existingTarget"), existingTarget);
    if (existingTarget == QLatin1String("different_task"))
        fields.insert(text("previousTask"), previousTask);

    ++attemptedFiles;
    Diagnostics::event(
        "download.transfer.start", fields, existingTarget == QLatin1String("different_task") || !insideRoot);
    return fields;
}

int MThread::finishDownload(const std::string &objectKey, const QString &localPath, const QString &pathKey,
    QJsonObject &fields, const DownloadTransfer &transfer, CompletionJournal &journal, const QString &shownName,
    QString &journalKey)
{
    const QString albumCode = fields.value(text("albumCode")).toString();
    const QString photoId = fields.value(text("photoId")).toString();
    const bool original = fields.value(text("downloadType")).toString() == QLatin1String("original");
    const QString photo = photoKey(albumCode, photoId, objectKey);
    const QString taskKey = taskKeyOf(photo, original);

    fields.insert(text("ossElapsedMs"), transfer.elapsedMs);
    fields.insert(text("ossStatus"), transfer.ossOk ? text("ok") : text("failed"));
    fields.insert(text("ossRequestId"), transfer.ossRequestId);
    fields.insert(text("receivedBytes"), transfer.bytes);
    fields.insert(text("outputOpened"), transfer.outputOpened);
    if (transfer.averageBytesPerSecond >= 0)
        fields.insert(text("averageBytesPerSecond"), transfer.averageBytesPerSecond);

    if (transfer.ossOk) {
        ++ossSucceededFiles;
        ossSuccessPhotoIds.insert(photo);
        ossSuccessPathKeys.insert(pathKey);
    }

    if (!transfer.ok) {
        if (!transfer.ossOk) {
            fields.insert(text("ossCode"), transfer.ossCode);
            fields.insert(text("ossMessage"), OssDownload::messageForLog(transfer.ossCode, transfer.ossMessage));
        }
        fields.insert(text("ackStatus"), text("not_sent"));
        if (transfer.ossCode == QLatin1String(OssDownload::credentialsExpiredCode)) {
            fields.insert(text("status"), text("credentials_expired"));
            Diagnostics::event("download.file.result", fields, true);
            return 1;
        }
        if (!transfer.localError.isEmpty()) {
            ++localFileAnomalies;
            fields.insert(text("localStatus"), transfer.localError);
            if (transfer.localErrno != 0)
                fields.insert(text("localErrno"), transfer.localErrno);
            // A folder fault fails every photo meant for that folder: the batch names the folder once instead.
            if (transfer.folderFault())
                ++folderFaultFiles;
            else
                emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("无法保存照片：%1（相册 %2：%3）")
                                                            .arg(shownName, albumCode, localFailureReason(transfer)));
        } else if (original) {
            // The error list is not written to the log, so the storage's own text may be shown there.
            emit ComSig::getInstance()->sigErrorMsg(
                QStringLiteral("相册 %1 原图下载失败：%2 (%3 %4)")
                    .arg(albumCode, QString::fromStdString(objectKey), transfer.ossCode, transfer.ossMessage));
        }
        Diagnostics::event("download.file.result", fields, true);
        return 0;
    }

    if (taskKeyByPathKey.size() < historyLimit || taskKeyByPathKey.contains(pathKey))
        taskKeyByPathKey.insert(pathKey, taskKey);
    const QString existingTarget = fields.value(text("existingTarget")).toString();
    if (existingTarget == QLatin1String("same_task"))
        ++samePhotoRewrites;
    else if (existingTarget == QLatin1String("different_task"))
        ++differentTaskPathCollisions;
    else if (existingTarget == QLatin1String("unattributed"))
        ++unattributedExistingPaths;

    // Someone may have replaced or removed the file since the commit; such a file is not acknowledged.
    const QFileInfo saved(localPath);
    const bool regular = saved.isFile();
    const qint64 localBytes = regular ? saved.size() : -1;
    QString localStatus = text("observed");
    if (!regular)
        localStatus = text("missing");
    else if (!transfer.outputOpened)
        localStatus = text("not_opened");
    else if (transfer.bytes >= 0 && transfer.bytes != localBytes)
        localStatus = text("size_mismatch");
    const bool checkFailed = localStatus != QLatin1String("observed");
    fields.insert(text("fileName"), saved.fileName());
    fields.insert(text("saveDirectory"), saved.absolutePath());
    fields.insert(text("localBytes"), localBytes);
    fields.insert(text("localStatus"), localStatus);
    if (checkFailed)
        ++localFileAnomalies;
    Diagnostics::event("download.transfer.result", fields, checkFailed);
    if (checkFailed) {
        fields.insert(text("ackStatus"), text("not_sent"));
        Diagnostics::event("download.file.result", fields, true);
        return 0;
    }

    // The record goes first: if the program ends between the acknowledgement and its answer, a later batch still
    // knows the file is on disk and acknowledges it without fetching it again.
    journalKey = downloadJournalKey(albumCode, photoId, objectKey, original, localPath);
    // Taken on the pool thread as the file was written: the worker does not read the file again.
    const QByteArray &digest = transfer.contentDigest;
    if (digest.isEmpty() || journalKey.isEmpty()) {
        reportUnrecordedDownload(fields, digest.isEmpty() ? "digest_read_failed" : "journal_write_failed", journal);
        return 2;
    }
    journal.setRecord(journalKey, CompletionRecord::download(digest));
    return recordStaged;
}

void MThread::reportUnrecordedDownload(QJsonObject fields, const char *reason, const CompletionJournal &journal)
{
    ++ackJournalFailedFiles;
    fields.insert(text("ackStatus"), text("journal_error"));
    fields.insert(text("reason"), text(reason));
    fields.insert(text("settingsStatus"), int(journal.status()));
    Diagnostics::event("download.file.result", fields, true);
    emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("无法保存下载待确认记录"));
}
