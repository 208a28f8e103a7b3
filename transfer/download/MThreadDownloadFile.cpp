#include "MThread.h"

#include "DownloadPlanning.h"
#include "DownloadRetry.h"
#include "DownloadRoot.h"
#include "Error.h"
#include "FolderFault.h"
#include "OssClient.h"
#include "StagedFile.h"
#include "Timing.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <curl/curl.h>

#include <cerrno>
#include <limits>
#include <memory>

namespace {

// At most one progress report per download in this interval, plus one when a known total is reached.
constexpr qint64 progressIntervalMs = 250;
constexpr qint64 nanosecondsPerSecond = 1000000000;
constexpr qint64 millisecondsPerSecond = 1000;
// The transport could not write into the output stream (libcurl 23).
const QString outputWriteFailedCode
    = QString::fromStdString(oss::Error::clientErrorCode(oss::Error::ClientErrorBase + CURLE_WRITE_ERROR));

__extension__ typedef __int128 WideInt;

// value × factor / divisor, rounded half up, without overflowing on large files or long transfers.
qint64 scaledRoundHalfUp(qint64 value, qint64 factor, qint64 divisor)
{
    const WideInt result = (WideInt(value) * factor + divisor / 2) / divisor;
    return result > std::numeric_limits<qint64>::max() ? std::numeric_limits<qint64>::max() : qint64(result);
}

// The per-call state of one download, fed by the storage client's callbacks on the calling pool thread.
class DownloadProgress
{
public:
    DownloadProgress(
        MThread &worker, OssDownload::StagedFile &staged, MThread::DownloadTransfer &transfer, const QPoint &position)
        : worker(worker)
        , staged(staged)
        , transfer(transfer)
        , position(position)
    {
        transferClock.start();
        throttleClock = transferClock;
    }

    // The response-stream factory: every attempt starts counting, and writing, from zero.
    std::shared_ptr<std::iostream> openResponseStream()
    {
        lastTransferred = 0;
        lastReported = 0;
        std::shared_ptr<std::iostream> stream = staged.open();
        if (stream)
            transfer.outputOpened = true;
        return stream;
    }

    void emitDownloadProgress(qint64 increment, qint64 transferred, qint64 total)
    {
        if (increment > 0)
            countBytes(increment);
        if (transferred < lastTransferred)
            lastReported = 0; // the client restarted the body
        lastTransferred = transferred;

        const qint64 elapsed = throttleClock.elapsed();
        if (elapsed < progressIntervalMs && (total <= 0 || transferred < total))
            return;
        const qint64 interval = qMax<qint64>(elapsed, 1);
        const qint64 delta = transferred - lastReported;
        // Split so that the multiplication cannot overflow however many bytes moved.
        const qint64 rate
            = delta / interval * millisecondsPerSecond + delta % interval * millisecondsPerSecond / interval;
        lastReported = transferred;
        throttleClock.restart();
        emit worker.downloadTransferProgress(transferred, total, rate, position);
        flushBytes();
    }

    void countBytes(qint64 bytes)
    {
        pendingBytes += bytes;
        pendingAtMs = Timing::monotonicMs();
        bytesCounted = true;
    }

    // Every byte that arrived is reported once, whether the download succeeds or not.
    void flushBytes()
    {
        if (pendingBytes <= 0)
            return;
        emit worker.downloadBytesReceived(pendingBytes, pendingAtMs);
        pendingBytes = 0;
    }

    qint64 elapsedNs() const { return transferClock.nsecsElapsed(); }

    qint64 lastTransferred = 0;
    bool bytesCounted = false;

private:
    MThread &worker;
    OssDownload::StagedFile &staged;
    MThread::DownloadTransfer &transfer;
    const QPoint position;
    QElapsedTimer transferClock;
    QElapsedTimer throttleClock;
    qint64 lastReported = 0;
    qint64 pendingBytes = 0;
    qint64 pendingAtMs = 0;
};

} // namespace

// Whether the drive refused the file's name: an error that says so, or "no such file" while the folder is there (as
// exfat-fuse answers a name with a character exFAT does not take). A folder that is gone, or a root whose drive
// went away, is the folder's fault.
bool MThread::refusesName(int error, const QString &localPath, const DownloadRoot &root)
{
    if (FolderFault::refusesName(error))
        return true;
    if (error != ENOENT || !QFileInfo(QFileInfo(localPath).path()).isDir())
        return false;
    return root.reached() == 0;
}

void MThread::downloadFile(const oss::OssClient &client, const std::string &bucket, const std::string &key,
    const QString &localPath, const DownloadRoot &root, DownloadTransfer &transfer, const QPoint &position,
    const QStringList &sameBytesPaths, const FileIdentity &judgedTarget, const QString &firstPath)
{
    if (!liesInsideRoot(downloadRoot, localPath)) {
        transfer.localError = QStringLiteral("open_failed");
        return;
    }
    // The root's path leads elsewhere since the batch took the root (its drive went away, or was swapped): the file
    // could not be acknowledged, so it is not fetched.
    if (const int away = root.reached()) {
        transfer.localError = QStringLiteral("open_failed");
        transfer.localErrno = away;
        return;
    }

    OssDownload::StagedFile staged(localPath, root);
    staged.setSameBytesPaths(sameBytesPaths);
    staged.setJudgedTarget(judgedTarget, firstPath);
    const OssDownload::DownloadRetry::LocalFile localFile([&staged]() { return staged.errorNumber(); });
    oss::GetObjectRequest request(bucket, key);
    DownloadProgress progress(*this, staged, transfer, position);
    request.setResponseStreamFactory([&progress]() { return progress.openResponseStream(); });
    request.setTransferProgress([&progress](std::int64_t increment, std::int64_t transferred, std::int64_t total) {
        progress.emitDownloadProgress(increment, transferred, total);
    });

    auto outcome = std::make_unique<oss::GetObjectOutcome>(client.GetObject(request));
    const qint64 elapsedNs = progress.elapsedNs();
    transfer.ossOk = outcome->isSuccess();

    qint64 length = progress.lastTransferred;
    if (transfer.ossOk && outcome->result().contentLength() >= 0)
        length = outcome->result().contentLength();
    if (transfer.ossOk && !progress.bytesCounted && length > 0)
        progress.countBytes(length);
    progress.flushBytes();
    transfer.bytes = length;

    if (transfer.ossOk) {
        transfer.ossRequestId = QString::fromStdString(outcome->result().requestId());
        transfer.ok = staged.finish(outcome->result().content(), length);
        transfer.contentDigest = staged.digest();
        transfer.committedPath = staged.committedPath();
        transfer.committedFile = staged.committedFile();
        transfer.targetChanged = staged.targetChanged();
    } else {
        const oss::Error &error = outcome->error();
        transfer.ossCode = QString::fromStdString(error.code());
        transfer.ossRequestId = QString::fromStdString(error.requestId());
        transfer.ossMessage = QString::fromStdString(error.message());
        if (transfer.outputOpened && transfer.ossCode == outputWriteFailedCode)
            transfer.localError = QStringLiteral("write_failed");
    }
    if (staged.error())
        transfer.localError = QLatin1String(staged.error());
    // Also when the storage client reported the failed write as its own: the stream knows why it failed.
    if (!transfer.localError.isEmpty()) {
        transfer.localErrno = staged.errorNumber();
        transfer.nameRefused = refusesName(transfer.localErrno, localPath, root);
    }
    if (transfer.ok && elapsedNs > 0)
        transfer.averageBytesPerSecond = scaledRoundHalfUp(length, nanosecondsPerSecond, elapsedNs);

    // The answer holds the stream of the staged file; it goes before the staged file removes what is left.
    outcome.reset();
}
