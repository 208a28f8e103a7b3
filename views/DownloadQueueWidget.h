#pragma once

#include <QHash>
#include <QList>
#include <QPoint>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>
#include <functional>

class QAction;
class QDateTime;
class QJsonArray;
class QLabel;
class QLayout;
class QMenu;
class QTabBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

// The transfer panel: the download queue of the current scan round, the recent downloads and uploads, and the
// global speeds. The workers report from their own threads; every report arrives queued on the interface thread,
// so nothing here needs a lock. Reports come far faster than anyone can read them, so progress is gathered and
// written to the rows once per tick of the stale-speed timer.
class DownloadQueueWidget : public QScrollArea
{
    Q_OBJECT

public:
    explicit DownloadQueueWidget(QWidget *parent = nullptr);
    ~DownloadQueueWidget() override;

    // The main window's scan round, run control and logout.
    void beginScan();
    void addAlbum(const QString &albumName, const QJsonArray &photos);
    void finishBatch(bool waitForNextRound);
    void finishUploadBatch();
    void clearHistory();

    // The download worker and its pool threads.
    void photoStarted(int albumIndex, int photoIndex);
    void photoFinished(const QPoint &position, const QString &status);
    void transferStarted(bool original, const QPoint &position);
    void transferProgress(qint64 received, qint64 total, qint64 bytesPerSecond, const QPoint &position);
    void transferEnded(bool success, bool original, qint64 averageSpeed, const QDateTime &finishedAt,
        const QPoint &position, bool lastFile, const QString &savedPath, bool credentialsExpired);
    void addReceivedBytes(qint64 bytes, qint64 receivedAtMs);

    // The upload worker.
    void addUploadedBytes(qint64 bytes, qint64 sentAtMs);
    void uploadStarted(const QString &fileName);
    void uploadProgress(qint64 sent, qint64 total);
    void uploadAwaitingAck();
    void addUploadRecord(const QString &fileName, const QString &album, const QString &status, qint64 fileBytes,
        qint64 averageSpeed, const QDateTime &finishedAt);

signals:
    void globalDownloadSpeedChanged(const QString &speed);
    void globalUploadSpeedChanged(const QString &speed);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class DownloadQueueWidgetProbe;

    static constexpr int maxVisibleQueueRows = 100;
    static constexpr int maxHistoryRows = 100;

    struct SpeedSample
    {
        qint64 time = 0; // milliseconds of the monotonic clock at which the sender counted the bytes
        qint64 bytes = 0;
    };

    struct SpeedWindow
    {
        QList<SpeedSample> samples;
        qint64 total = 0; // sum of the samples' bytes, held at the largest qint64 rather than wrapping
        qint64 lastRate = 0; // -1 while "<1 B/s" is shown
    };

    struct ActiveDownload
    {
        int percent = -1;
        qint64 shownSpeed = -1;
        // The newest speed a progress report brought, written to the row at the next tick.
        qint64 reportedSpeed = 0;
        bool speedReported = false;
    };

    // The queue and the download block.
    void setDownloadProgress(int percent);
    void setStatus(const QString &text);
    void updateDownloadStatus();
    void updateDownloadProgress();
    QTreeWidgetItem *photoItem(const QPoint &position) const;
    // Rows of the round still queued, shown and hidden.
    int queuedRowCount() const;
    void leaveActive(QTreeWidgetItem *row);
    void setElidedText(QLabel *label, const QString &fullText);
    static QString richToolTip(const QString &text);
    void fitTreeHeight(QTreeWidget *tree, int rows);
    QLayout *createSpeedBlock(QLabel *title, QLabel *speed, QLabel *status);
    void setupHistoryTree(QTreeWidget *tree, const QStringList &labels, const QVector<int> &fixedWidths,
        const QVector<int> &rightAlignedColumns);
    void ensureRowVisible(QTreeWidgetItem *current, QTreeWidgetItem *previous);
    void switchTransferTab(int index);
    void showTransferInfo();
    void staleSpeedTick();
    void applyReportedProgress();
    void resetStaleSpeeds();

    // Speed measurement.
    void addTransferBytes(SpeedWindow &window, qint64 bytes, qint64 atMs);
    void startGlobalSpeedTimer();
    void updateGlobalSpeed();
    bool updateSpeedLabel(SpeedWindow &window, qint64 cutoffMs, QLabel *label);
    void setPhotoSpeed(QTreeWidgetItem *row, ActiveDownload &record, qint64 bytesPerSecond);
    static QString formatSpeed(qint64 bytesPerSecond);

    // Histories and the upload block.
    void setUploadProgress(int percent);
    void setUploadStatus(const QString &text);
    void resetHistoryTree(QTreeWidget *tree, const QString &placeholder);
    void prependHistoryRow(QTreeWidget *tree, QTreeWidgetItem *row);
    void addDownloadHistoryRow(const QString &name, const QString &album, bool original, bool success,
        qint64 averageSpeed, const QDateTime &finishedAt, const QString &savedPath);
    void showHistoryMenu(const QPoint &pos);
    void revealDownloadedFile();
    // On the interface thread again, with the file revealableFile found (empty: none).
    void revealCheckedFile(const QString &file, const QString &title);
    static QString revealableFile(const QString &path);

    QLabel *downloadTitle = nullptr;
    int shownDownloadPercent = -2;
    QLabel *downloadStatusLabel = nullptr;
    QString downloadStatusText;
    QLabel *downloadSpeedLabel = nullptr;
    QTreeWidget *queueTree = nullptr;
    QTreeWidget *downloadHistoryTree = nullptr;
    QLabel *uploadTitle = nullptr;
    int shownUploadPercent = -2;
    QLabel *uploadStatusLabel = nullptr;
    QString uploadStatusText;
    QLabel *uploadSpeedLabel = nullptr;
    QTreeWidget *uploadHistoryTree = nullptr;
    QString currentUploadFile;
    QTimer staleSpeedTimer;
    QTimer speedTimer;
    // The clock's reading when the current speed-event period began; -1 before the first.
    qint64 speedEventClock = -1;
    int activeTransfers = 0;
    bool uploadActive = false;
    SpeedWindow downloadWindow;
    SpeedWindow uploadWindow;
    QVector<QVector<QTreeWidgetItem *>> batches;
    // Rows of the round beyond the first 100, oldest first. They are not in queueTree until they are shown.
    QList<QTreeWidgetItem *> hiddenRows;
    QHash<QTreeWidgetItem *, ActiveDownload> activeDownloads;
    QHash<QTreeWidgetItem *, qint64> speedDeadlines;

    QTabBar *transferTabs = nullptr;
    QToolButton *transferInfoButton = nullptr;
    QMenu *historyMenu = nullptr;
    QAction *revealAction = nullptr;
    bool downloadProgressPending = false;
    std::function<qint64()> clock;
};
