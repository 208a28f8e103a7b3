#include "MThread.h"

#include "ComSig.h"
#include "CompletionJournal.h"
#include "CredentialState.h"
#include "Diagnostics.h"
#include "DownloadBatch.h"
#include "DownloadPlanning.h"
#include "FolderFault.h"
#include "OssAdaptation.h"
#include "OssCompletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

#include <cerrno>
#include <fcntl.h>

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
    if (transfer.nameRefused && !FolderFault::refusesName(transfer.localErrno))
        return FolderFault::reason(EINVAL); // a drive that says "no such file" for a name it does not take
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
    return !ok && !localError.isEmpty() && !nameRefused && FolderFault::concernsFolder(localErrno);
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
    const QString &albumCode, const QString &photoId, bool original, bool pathAccepted, const QString &takenPath,
    const QString &takenBy)
{
    // A target refused by the planning is never written either; the log must not present it as an ordinary one.
    const bool insideRoot = pathAccepted && liesInsideRoot(downloadRoot, localPath);
    const QString relativePath = insideRoot ? QDir(downloadRoot).relativeFilePath(localPath) : QString();
    const QString taskKey = taskKeyOf(photoKey(albumCode, photoId, objectKey), original);

    int attempt = 0;
    if (attemptsByTaskKey.size() < historyLimit || attemptsByTaskKey.contains(taskKey))
        attempt = ++attemptsByTaskKey[taskKey];

    // A photo saved beside a file that held its name: the collision is that file's, and is counted as before.
    const QString target = takenPath.isEmpty() ? localPath : takenPath;
    const QString previousTask
        = !takenBy.isEmpty() ? takenBy : taskKeyByPathKey.value(takenPath.isEmpty() ? pathKey : ::pathKey(takenPath));
    QString existingTarget = text("no");
    if (!takenBy.isEmpty()) {
        existingTarget = text("different_task"); // the other photo's file may not be there yet
    } else if (QFileInfo::exists(target)) {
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
    if (!takenPath.isEmpty())
        fields.insert(text("savedBesideName"), true);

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
            if (transfer.nameRefused)
                fields.insert(text("nameRefused"), true);
            // A folder fault fails every photo meant for that folder: the batch names the folder once instead. A
            // refused name fails its photo in every round: the batch tells it once per run (tellRefusedNames).
            if (transfer.folderFault())
                ++folderFaultFiles;
            else if (!transfer.nameRefused)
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

    // Someone may have replaced or removed the file since the commit; such a file is not acknowledged. A file whose
    // drive left after the commit cannot be looked at by its path (which leads beside the drive now): it keeps its
    // record and is not acknowledged, and a later batch finds it whole on the drive, or fetches it again.
    const QFileInfo saved(localPath);
    const bool reachable = transfer.rootAway == 0;
    const bool regular = reachable && saved.isFile();
    const qint64 localBytes = regular ? saved.size() : -1;
    QString localStatus = text("observed");
    if (!reachable)
        localStatus = text("unreachable");
    else if (!regular)
        localStatus = text("missing");
    else if (!transfer.outputOpened)
        localStatus = text("not_opened");
    else if (transfer.bytes >= 0 && transfer.bytes != localBytes)
        localStatus = text("size_mismatch");
    const bool checkFailed = reachable && localStatus != QLatin1String("observed");
    fields.insert(text("fileName"), saved.fileName());
    fields.insert(text("saveDirectory"), saved.absolutePath());
    fields.insert(text("localBytes"), localBytes);
    fields.insert(text("localStatus"), localStatus);
    if (checkFailed)
        ++localFileAnomalies;
    Diagnostics::event("download.transfer.result", fields, checkFailed || !reachable);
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

void MThread::chooseTargets(DownloadBatch &batch, DownloadTask &task)
{
    for (DownloadItem &item : task.items) {
        if (!item.pathAccepted || item.folderError != 0)
            continue;
        const QString taskKey = taskKeyOf(photoKey(task.albumCode, task.photoId, task.objectKey), item.original);
        // The photo's own file: one that still holds the bytes its journal record names, else one it wrote in this
        // run. A recorded file the retoucher has changed since (its acknowledgement was refused, say) is theirs now,
        // also when this run wrote it, and stays theirs once the record is gone: the photo goes beside it. Its bytes
        // are read only when a file holds the name.
        const auto isOwn = [&](const QString &path, const QString &key, bool held) {
            if (!task.photoId.isEmpty()) {
                const QString journalKey
                    = downloadJournalKey(task.albumCode, task.photoId, task.objectKey, item.original, path);
                const QByteArray recorded = batch.journal->record(journalKey).digest();
                if (!recorded.isEmpty()) {
                    const bool unchanged = held && OssDownload::fileDigest(path) == recorded;
                    if (!unchanged && taskKeyByPathKey.value(key) == taskKey)
                        taskKeyByPathKey.remove(key);
                    return unchanged;
                }
            }
            return taskKeyByPathKey.value(key) == taskKey;
        };
        QStringList taken;
        QStringList takenKeys;
        QString chosen;
        QString chosenKey;
        FileIdentity chosenFile;
        bool own = false;
        for (int number = 1; number <= maxNameNumber && chosen.isEmpty(); ++number) {
            const QString candidate = number == 1 ? item.localPath : numberedPath(item.localPath, number);
            const QString key = number == 1 ? item.pathKey : pathKey(candidate);
            const QString claimedBy = batch.claimedPathKeys.value(key);
            if (!claimedBy.isEmpty() && claimedBy != taskKey) {
                // Another photo of this batch goes there.
                if (number == 1)
                    item.takenBy = claimedBy;
                continue;
            }
            // Taken before the looks that judge the name, so that whatever is saved there after them shows at the
            // commit, which replaces only this file. A link is judged, and replaced, as the link itself.
            const FileIdentity found = FileIdentity::ofName(AT_FDCWD, QFile::encodeName(candidate).constData());
            // A folder in the way is no photo: the download fails on it, as it always did.
            const QFileInfo there(candidate);
            const bool held = there.isSymLink() || (there.exists() && !there.isDir());
            // Whose the name is matters only when it or a name before it is held: else the journal is not asked.
            own = claimedBy == taskKey || ((held || !taken.isEmpty()) && isOwn(candidate, key, held));
            if (own || !held) {
                chosen = candidate;
                chosenKey = key;
                chosenFile = held ? found : FileIdentity();
            } else {
                taken.append(candidate);
                takenKeys.append(key);
            }
        }
        if (chosen.isEmpty()) {
            item.pathAccepted = false;
            qWarning("Download target refused: every numbered name of a photo of album %s is taken",
                qPrintable(task.albumCode));
            continue;
        }
        if (chosen != item.localPath) {
            item.takenPath = item.localPath;
            item.localPath = chosen;
            item.pathKey = chosenKey;
            item.shownName = printableName(QFileInfo(chosen).fileName());
        }
        // The photo's own file is replaced in place; a free name is taken unless a file before it has the same bytes.
        item.sameBytesPaths = own ? QStringList() : taken;
        item.sameBytesKeys = own ? QStringList() : takenKeys;
        item.judgedTarget = chosenFile;
        batch.claimedPathKeys.insert(chosenKey, taskKey);
    }
}

void MThread::forgetOwnFile(const DownloadTask &task, const DownloadItem &item)
{
    const QString taskKey = taskKeyOf(photoKey(task.albumCode, task.photoId, task.objectKey), item.original);
    if (taskKeyByPathKey.value(item.pathKey) == taskKey)
        taskKeyByPathKey.remove(item.pathKey);
}

void MThread::noteNameOutcome(DownloadBatch &batch, const DownloadTask &task, const DownloadTransfer &transfer)
{
    if (!transfer.nameRefused) {
        batch.albumsWithOtherOutcomes.insert(task.albumCode);
        return;
    }
    QList<RefusedName> &album = batch.refusedNames[task.albumCode];
    if (album.isEmpty())
        batch.refusedNameAlbums.append(task.albumCode);
    const QString photo = photoKey(task.albumCode, task.photoId, task.objectKey);
    // A photo whose two files are both refused is one photo.
    for (const RefusedName &known : qAsConst(album)) {
        if (known.photoKey == photo)
            return;
    }
    album.append(RefusedName { photo, task.items.at(task.index).shownName, localFailureReason(transfer) });
}

// Every round fails the same names again: told once per photo and run, or, when the drive refused every photo of an
// album alike, in one row for the album (a page of such names would otherwise fill the error list within minutes).
void MThread::tellRefusedNames(DownloadBatch &batch)
{
    const auto markTold = [this](const QString &photo) {
        if (refusedNamesTold.size() < historyLimit)
            refusedNamesTold.insert(photo);
    };
    for (const QString &albumCode : qAsConst(batch.refusedNameAlbums)) {
        const QList<RefusedName> &refused = batch.refusedNames.value(albumCode);
        bool untold = false;
        bool oneReason = true;
        for (const RefusedName &name : refused) {
            untold = untold || !refusedNamesTold.contains(name.photoKey);
            oneReason = oneReason && name.reason == refused.constFirst().reason;
        }
        if (!untold)
            continue;
        if (refused.size() > 1 && oneReason && !batch.albumsWithOtherOutcomes.contains(albumCode)) {
            emit ComSig::getInstance()->sigErrorMsg(QStringLiteral("相册 %1 的 %2 张照片无法保存：%3")
                                                        .arg(albumCode, QString::number(refused.size()),
                                                            refused.constFirst().reason));
            for (const RefusedName &name : refused)
                markTold(name.photoKey);
            continue;
        }
        for (const RefusedName &name : refused) {
            if (refusedNamesTold.contains(name.photoKey))
                continue;
            emit ComSig::getInstance()->sigErrorMsg(
                QStringLiteral("无法保存照片：%1（相册 %2：%3）").arg(name.shownName, albumCode, name.reason));
            markTold(name.photoKey);
        }
    }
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
