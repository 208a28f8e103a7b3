#include "PanelBenchProducer.h"

#include "Timing.h"

#include <QElapsedTimer>
#include <QThread>

PanelBenchProducer::PanelBenchProducer(int albumIndex, int photoCount, double signalsPerSecond, qint64 durationMs)
    : albumIndex(albumIndex)
    , photoCount(photoCount)
    , signalsPerSecond(signalsPerSecond)
    , durationMs(durationMs)
{ }

void PanelBenchProducer::run()
{
    QElapsedTimer clock;
    clock.start();
    qint64 emitted = 0;
    for (;;) {
        const qint64 elapsedNs = clock.nsecsElapsed();
        if (elapsedNs >= durationMs * 1000000)
            break;
        // Catch up to the schedule, then sleep briefly: bursts of well under a millisecond, as pool threads that
        // read sockets in small pieces produce them.
        const auto due = qint64(double(elapsedNs) * signalsPerSecond / 1e9);
        for (; emitted < due; ++emitted)
            emitNext();
        QThread::usleep(200);
    }
    emit done(Timing::monotonicMs(), emitted);
}

void PanelBenchProducer::emitNext()
{
    // A photo: its start, then per file the transfer start, chunksPerFile pairs of progress and bytes, the end.
    const QPoint position(albumIndex, photo % photoCount);
    if (step == 0) {
        emit downloadPhotoStarted(position.x(), position.y());
    } else {
        const bool original = (step - 1) / reportsPerFile == 1;
        const int fileStep = (step - 1) % reportsPerFile;
        if (fileStep == 0) {
            emit downloadTransferStarted(original, position);
        } else if (fileStep == reportsPerFile - 1) {
            emit downloadTransferEnded(
                true, original, 4 * 1024 * 1024, QDateTime::currentDateTime(), position, original, QString(), false);
        } else if ((fileStep - 1) % 2 == 0) {
            const qint64 received = ((fileStep - 1) / 2 + 1) * chunkBytes;
            emit downloadTransferProgress(received, chunksPerFile * chunkBytes, 4 * 1024 * 1024, position);
        } else {
            emit downloadBytesReceived(chunkBytes, Timing::monotonicMs());
        }
    }
    if (++step == reportsPerPhoto) {
        step = 0;
        ++photo;
    }
}
