#pragma once

#include "DownloadQueueWidget.h"

#include <QLabel>
#include <QTreeWidget>

// Lets the tests drive the panel's clock and timer ticks directly, so nothing depends on real time passing.
class DownloadQueueWidgetProbe
{
public:
    explicit DownloadQueueWidgetProbe(DownloadQueueWidget &panel)
        : panel(panel)
    { }

    void setClock(std::function<qint64()> clock) { panel.clock = std::move(clock); }
    void staleSpeedTick() { panel.staleSpeedTick(); }
    void speedTick() { panel.updateGlobalSpeed(); }
    QTimer &staleSpeedTimer() { return panel.staleSpeedTimer; }
    QTimer &speedTimer() { return panel.speedTimer; }
    static QString formatSpeed(qint64 bytesPerSecond) { return DownloadQueueWidget::formatSpeed(bytesPerSecond); }

    QTreeWidget *queue() const { return panel.queueTree; }
    int hiddenRowCount() const { return panel.hiddenRows.size(); }
    int queuedRowCount() const { return panel.queuedRowCount(); }
    QTreeWidget *downloadHistory() const { return panel.downloadHistoryTree; }
    QTreeWidget *uploadHistory() const { return panel.uploadHistoryTree; }
    QTreeWidgetItem *row(int albumIndex, int photoIndex) const
    {
        return panel.photoItem(QPoint(albumIndex, photoIndex));
    }

    QString downloadTitle() const { return panel.downloadTitle->text(); }
    QString downloadStatus() const { return panel.downloadStatusText; }
    QLabel *downloadStatusLabel() const { return panel.downloadStatusLabel; }
    QString downloadSpeed() const { return panel.downloadSpeedLabel->text(); }
    QString uploadTitle() const { return panel.uploadTitle->text(); }
    QString uploadStatus() const { return panel.uploadStatusText; }
    QString uploadSpeed() const { return panel.uploadSpeedLabel->text(); }
    int activeTransfers() const { return panel.activeTransfers; }

private:
    DownloadQueueWidget &panel;
};
