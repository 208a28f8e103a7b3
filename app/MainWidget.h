#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QString>
#include <QVariantList>
#include <QWidget>

#include <functional>

class AddRetouchAlbumDialog;
class DownloadQueueWidget;
class MThread;
class QCloseEvent;
class QLabel;
class QMediaPlayer;
class QMenuBar;
class QMovie;
class QTableWidgetItem;
class QTimer;
class QUrl;
class UploadFolderWatcher;

namespace Ui {
class MainWidget;
}

// True while the next scan round that finds new photos may play the tip sound; the scan round clears it when it
// plays the sound and sets it again when it schedules the next poll. Interface thread only.
extern bool mbPlayTipAudio;

// The main window and the owner of a login session. Built once at start-up, before anyone logs in, it owns the
// two transfer workers, the transfer panel and the timers of the work cycle for the whole run; a login starts a
// session through init, the logout button or the service's end of the session ends it.
//
// The class spreads over a few source files by concern: MainWidget.cpp (construction, session, error list,
// logout, closing), MainWidgetFolders.cpp (folders, links, tip sound), MainWidgetRun.cpp (run control and upload
// cycle), MainWidgetScan.cpp (scan rounds), MainWidgetAlbums.cpp (album table).
class MainWidget : public QWidget
{
    Q_OBJECT
public:
    explicit MainWidget(QWidget *parent = nullptr);
    // Stops both workers and waits for their threads.
    ~MainWidget() override;

    // Where the desktop has no menu bar of its own, the program's menus sit at the top of this window.
    void setMenuBar(QMenuBar *menuBar);

    // Tests hear the tip sound's file here instead of through the audio device; an empty function restores the
    // player.
    using TipSoundSink = std::function<void(const QUrl &file)>;
    static void setTipSoundSinkForTesting(TipSoundSink sink);

signals:
    void logoutOK();
    void sig_startedDownload(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
        int concurrency, const QString &token, const QString &account);
    void sig_startedUpload(const QString &path, const QString &account, const QString &token);
    // Every listed album's folder under the download root, made on the download worker's thread.
    void sig_prepareAlbumFolders(const QString &root, const QStringList &folderNames);

public slots:
    void init(const QString &userId, const QString &userName, const QString &headimageUrl, bool isauth,
        const QString &phoneNumber);
    void addRetouchingAlbum(const QJsonArray &albumList);
    void downloadSetClicked(const QString &albumID);
    void removeAlbum(const QString &albumId);
    void showTipText(const QString &text, const QString &albumId);
    void slotErrorMsg(const QString &text);
    void slotErrorTip(const QString &text);
    void restartApplication();
    void handleUploadFinished(const QString &albumCode);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_downloadPathButton_released();
    void on_retouchSavePathButton_released();
    void on_logButton_clicked();
    void on_openDiagButton_clicked();
    void on_label_downloadPath_linkActivated(const QString &link);
    void on_label_savaPath_linkActivated(const QString &link);
    void on_checkBox_tipAudio_toggled(bool checked);
    void on_addPhotoAlbumButton_released();
    void on_retouchingAlbumTableWidget_itemChanged(QTableWidgetItem *item);
    void on_exitButton_released();
    void on_runningButton_clicked();
    void checkUploadInfo();
    void wakeUpload();
    void finishedQtyChanged(const QString &albumCode, const QString &photoId, int roundId, const QString &account);
    void checkDownloadInfo();

private:
    friend class MainWidgetProbe;

    // Construction steps.
    void buildFooter();
    void connectWorkers();
    void setupTables();
    void applyStoredTipAudio();

    // The session.
    void loadAvatar(const QString &address);
    void clearAlbumList();
    void showStoppedState();

    // Download worker replies (scan rounds).
    void handleDownloadFinished(bool allFinished, const QString &runId, int roundId);
    void handleDownloadStartRejected(const QString &runId, int roundId);

    // Scan rounds: one pass over the listed albums, then one download batch (MainWidgetScan.cpp).
    struct ScanTally;
    void startDownload();
    bool scanAlbum(int row, const QJsonObject &roundContext, ScanTally &tally);
    void endDownloadRound(bool rescan, const char *status);

    // Run control and the upload cycle (MainWidgetRun.cpp).
    void runStartSequence();
    void runStopSequence();
    void showRunningState();
    void startUpload();
    void showUploadText(const QString &albumCode);

    // A setting (the folders, an album's download conditions) waits until the work is stopped: true when the
    // work runs, after telling the retoucher so.
    bool refuseSettingWhileRunning();

    // A tool tip that looks like markup would be rendered as markup; the service's texts and the user's folders are
    // shown as written.
    static QString plainToolTip(const QString &text);

    // The album table's cells.
    static QWidget *createNameLayout(const QString &name, const QString &code);
    static QWidget *createDateLayout(const QString &date, const QString &city);

    // Folders and the tip sound.
    // The folders the logged-in user chose, empty when none is stored: downloads go into the first, retouched
    // photos are taken from the second.
    QString downloadFolder() const;
    QString retouchFolder() const;
    static QString folderLinkText(const QString &folder);
    static void openFolderLink(const QString &link);
    void showFolderLink(QLabel *label, const QString &folder);
    // The labels are too narrow for a long path, and two folders on one drive read alike when cut off; the tool tip
    // holds the whole folder.
    static void showFolderToolTip(QLabel *label, const QString &folder);
    // worker is the one whose batches use the folder: the choice is noted on its thread.
    void chooseFolder(const QString &caption, const QString &keyPrefix, QLabel *label, MThread *worker);
    // The chosen folder is a drive's mount point and the drive is not connected.
    void tellDriveAway(const QString &folder);
    static QString tipSoundFile();
    void initTipAdudio();
    void playTipAudio();

    Ui::MainWidget *ui;
    AddRetouchAlbumDialog *addAlbumDialog = nullptr;
    MThread *downloadWorker = nullptr;
    MThread *uploadWorker = nullptr;
    DownloadQueueWidget *transferPanel = nullptr;
    bool running = false;
    bool roundActive = false;
    QString userId;
    QString account;
    QString accountPid;
    QString runId;
    qint32 round = 0;
    qint32 uiCount = 0;
    QElapsedTimer roundClock;
    QMovie *stateMovie = nullptr;
    QTimer *mdownloadTimer = nullptr;
    QTimer *mUploadTimer = nullptr;
    // Starts the next upload batch soon after a file of the retouched-photo folder was written.
    UploadFolderWatcher *uploadWatcher = nullptr;
    // From an upload batch's start signal to its end report: no other batch may start meanwhile.
    bool uploadBatchRunning = false;
    QJsonArray retouchingAlbums;
    QMediaPlayer *tipPlayer = nullptr;

    QLabel *footerDownloadRate = nullptr;
    QLabel *footerUploadRate = nullptr;
    // From init until the logout: only then does a session-ending notice end anything.
    bool sessionOpen = false;
    // A session-ending notice is being handled; later ones (one per request in flight) are absorbed.
    bool sessionEnding = false;
    // The run button's start check is waiting for the service; a second start must not begin meanwhile.
    bool startCheckPending = false;
};
