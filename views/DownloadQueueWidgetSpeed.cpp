/*
 * Measures download and upload speed over a sliding window of three seconds. Byte counts become
 * time-stamped samples in one window per direction and start the timer if it is idle. Each pass of
 * updateGlobalSpeed drops expired samples, refreshes both labels, signals changed texts and stops
 * the timer once nothing is active and both windows are empty. Sample stamps must come from the
 * same time base as clock(), or they would expire at the wrong moment.
 */
#include "DownloadQueueWidget.h"

#include "Diagnostics.h"

#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QTreeWidgetItem>
#include <algorithm>
#include <limits>

namespace {

constexpr qint64 speedWindowSeconds = 3;
constexpr qint64 speedWindowMs = speedWindowSeconds * 1000;
constexpr qint64 speedEventIntervalMs = 10000;

// Byte counts come from other threads and may be anything; a sum that would pass the largest qint64 stays there
// instead of wrapping into a negative speed.
qint64 addBytes(qint64 sum, qint64 bytes)
{
    return bytes > std::numeric_limits<qint64>::max() - sum ? std::numeric_limits<qint64>::max() : sum + bytes;
}

} // namespace

QString DownloadQueueWidget::formatSpeed(qint64 bytesPerSecond)
{
    if (bytesPerSecond <= 0)
        return QStringLiteral("0 B/s");
    // Units step by 1024, so 1536 becomes 1.5 kB/s, with the decimal sign of the locale.
    return QLocale().formattedDataSize(bytesPerSecond, 1, QLocale::DataSizeTraditionalFormat) + QStringLiteral("/s");
}

void DownloadQueueWidget::addReceivedBytes(qint64 bytes, qint64 receivedAtMs)
{
    addTransferBytes(downloadWindow, bytes, receivedAtMs);
}

void DownloadQueueWidget::addUploadedBytes(qint64 bytes, qint64 sentAtMs)
{
    addTransferBytes(uploadWindow, bytes, sentAtMs);
}

void DownloadQueueWidget::addTransferBytes(SpeedWindow &window, qint64 bytes, qint64 atMs)
{
    if (bytes <= 0)
        return;
    // Senders count many small reads within one millisecond; one sample per stamp keeps the window short.
    if (!window.samples.isEmpty() && window.samples.last().time == atMs)
        window.samples.last().bytes = addBytes(window.samples.last().bytes, bytes);
    else
        window.samples.append(SpeedSample { atMs, bytes });
    // A running figure between passes; updateSpeedLabel replaces it with the sum of the samples
    // still in the window.
    window.total = addBytes(window.total, bytes);
    startGlobalSpeedTimer();
}

void DownloadQueueWidget::startGlobalSpeedTimer()
{
    if (speedTimer.isActive())
        return;
    // The event interval counts from the start of the timer, so the first speed event comes ten
    // seconds later at the earliest.
    speedEventClock = clock();
    speedTimer.start();
}

// Returns true only when the label's text changed, which is what the caller signals on.
bool DownloadQueueWidget::updateSpeedLabel(SpeedWindow &window, qint64 cutoffMs, QLabel *label)
{
    // Samples of different senders arrive out of order, so an old one may stand anywhere in the list.
    window.samples.erase(std::remove_if(window.samples.begin(), window.samples.end(),
                             [cutoffMs](const SpeedSample &sample) { return sample.time <= cutoffMs; }),
        window.samples.end());
    // Summed afresh rather than reduced by the expired samples, since a sum held at the maximum no
    // longer tells what went into it.
    qint64 total = 0;
    for (const SpeedSample &sample : qAsConst(window.samples))
        total = addBytes(total, sample.bytes);
    window.total = total;

    qint64 rate = total / speedWindowSeconds;
    // -1 stands for a trickle: 2 bytes in three seconds divide to 0, yet show "<1 B/s" and not a
    // standstill.
    if (rate == 0 && total > 0)
        rate = -1;
    if (rate == window.lastRate)
        return false;
    window.lastRate = rate;
    const QString text = rate < 0 ? tr("<1 B/s") : formatSpeed(rate);
    // Different rates can read the same: 2048 and 2049 both give 2.0 kB/s.
    if (label->text() == text)
        return false;
    label->setText(text);
    return true;
}

void DownloadQueueWidget::updateGlobalSpeed()
{
    const qint64 now = clock();
    const qint64 cutoff = now - speedWindowMs;
    if (updateSpeedLabel(downloadWindow, cutoff, downloadSpeedLabel))
        emit globalDownloadSpeedChanged(downloadSpeedLabel->text());
    if (updateSpeedLabel(uploadWindow, cutoff, uploadSpeedLabel))
        emit globalUploadSpeedChanged(uploadSpeedLabel->text());

    // Checked after the labels are updated, so the pass that stops the timer has already brought
    // both speeds down to zero.
    if (activeTransfers <= 0 && !uploadActive && downloadWindow.samples.isEmpty() && uploadWindow.samples.isEmpty()) {
        speedTimer.stop();
        return;
    }
    if (now - speedEventClock < speedEventIntervalMs)
        return;
    speedEventClock = now;
    // The byte counts cover the last three seconds, not the time since the previous event. Rates
    // are divided as doubles, so 2 bytes report about 0.67 instead of 0.
    Diagnostics::event("transfer.speed",
        QJsonObject {
            { QStringLiteral("windowMs"), speedWindowMs },
            { QStringLiteral("activeDownloads"), activeTransfers },
            { QStringLiteral("activeUploads"), uploadActive ? 1 : 0 },
            { QStringLiteral("receivedBytes"), downloadWindow.total },
            { QStringLiteral("sentBytes"), uploadWindow.total },
            { QStringLiteral("downloadBytesPerSecond"), double(downloadWindow.total) / speedWindowSeconds },
            { QStringLiteral("uploadBytesPerSecond"), double(uploadWindow.total) / speedWindowSeconds },
        });
}

void DownloadQueueWidget::setPhotoSpeed(QTreeWidgetItem *row, ActiveDownload &record, qint64 bytesPerSecond)
{
    bytesPerSecond = qMax<qint64>(bytesPerSecond, 0);
    if (bytesPerSecond == record.shownSpeed)
        return;
    record.shownSpeed = bytesPerSecond;
    const QString text = formatSpeed(bytesPerSecond);
    // The number may change while its text does not, so the cell is compared too and written only
    // when it differs.
    if (row->text(3) != text)
        row->setText(3, text);
}
