#pragma once

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QString>

// One download pool thread of the panel benchmark: emits the download worker's own report signals, paced to a
// fixed rate, for the photos of one album of the round. Lives on a thread of its own, so that every report reaches
// the panel queued, as the real worker's do.
class PanelBenchProducer : public QObject
{
    Q_OBJECT

public:
    static constexpr int chunksPerFile = 10;
    static constexpr qint64 chunkBytes = 256 * 1024;
    static constexpr int reportsPerFile = 2 + 2 * chunksPerFile;
    // The photo's start, then a live file and its original.
    static constexpr int reportsPerPhoto = 1 + 2 * reportsPerFile;

    PanelBenchProducer(int albumIndex, int photoCount, double signalsPerSecond, qint64 durationMs);

    // Emits until the duration has passed, then reports done. Runs on the producer's thread.
    void run();

signals:
    void downloadPhotoStarted(int albumIndex, int photoIndex);
    void downloadBytesReceived(qlonglong bytes, qlonglong receivedAtMs);
    void downloadTransferStarted(bool original, const QPoint &position);
    void downloadTransferProgress(
        qlonglong received, qlonglong total, qlonglong bytesPerSecond, const QPoint &position);
    void downloadTransferEnded(bool success, bool original, qlonglong averageSpeed, const QDateTime &finishedAt,
        const QPoint &position, bool lastFile, const QString &savedPath, bool credentialsExpired);

    // Queued behind every report of this producer: once it is handled, the panel has seen all of them.
    void done(qlonglong stoppedAtMs, qlonglong emitted);

private:
    // Emits the next report of the photo being downloaded; a photo is a live file then its original, each
    // started, reported in chunks and ended, the original as the photo's last file.
    void emitNext();

    const int albumIndex;
    const int photoCount;
    const double signalsPerSecond;
    const qint64 durationMs;
    int photo = 0;
    int step = 0;
};
