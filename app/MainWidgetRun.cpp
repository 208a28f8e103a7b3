// Run control and the upload cycle of the main window.
#include "MainWidget.h"

#include "ui_MainWidget.h"

#include "CUnify.h"
#include "CustomMsgBox.h"
#include "DownloadQueueWidget.h"
#include "Globals.h"
#include "MThread.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "Timing.h"
#include "UploadFolderWatcher.h"
#include "UploadSelection.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonObject>
#include <QMovie>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUuid>

namespace {

const QString checkRunPath = QStringLiteral("/kvs/GtSys/CheckRun");
constexpr int checkRunTimeoutMs = 10000;
// Long enough that a double click cannot start and stop the work in one go.
constexpr int clickGuardMs = 500;
constexpr int uploadPauseMs = 20000;
constexpr int uploadedColumn = 6;

const QString runningPicture = QStringLiteral(":/Images/start.gif");

} // namespace

void MainWidget::on_runningButton_clicked()
{
    QPushButton *button = ui->runningButton;
    button->setEnabled(false);
    QTimer::singleShot(clickGuardMs, Qt::PreciseTimer, this, [button]() { button->setEnabled(true); });

    // The first start's check is still waiting for the service; only that start may proceed, or the run id
    // would change under a round that is about to begin.
    if (startCheckPending)
        return;
    // Stopped, but the last round still waits for its batch: a new start would overlap it.
    if (!running && roundActive)
        return;

    const auto notice = [this](const QString &text) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), text, QMessageBox::Ok);
    };
    // What a folder label shows after a login when no folder is stored for the user.
    const QString noFolderLink = folderLinkText(QString());
    if (ui->label_downloadPath->text() == noFolderLink) {
        notice(QStringLiteral("请先设置照片下载后保存的文件夹！"));
        return;
    }
    if (ui->label_savaPath->text() == noFolderLink) {
        notice(QStringLiteral("请先设置修图后照片所在的文件夹！"));
        return;
    }
    if (ui->retouchingAlbumTableWidget->rowCount() == 0) {
        notice(QStringLiteral("请先添加需要修图的相册！"));
        on_addPhotoAlbumButton_released();
        return;
    }

    if (downloadWorker->getStopState() && uploadWorker->getStopState()) {
        if (running)
            runStopSequence();
        else
            runStartSequence();
        return;
    }
    runStopSequence();
    notice(QStringLiteral("Glimtide正在处理中，处理完成后自动停止！"));
}

void MainWidget::runStartSequence()
{
    PostJsonRequest *request = gUnify->getRequest();
    request->addCommonFields(mToken);
    // The folders themselves: the labels may hold link markup, which is no path.
    request->addPostParameter(QStringLiteral("UploadPath"), retouchFolder());
    request->addPostParameter(QStringLiteral("DownloadPath"), downloadFolder());
    request->addPostParameter(
        QStringLiteral("LocalTime"), QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));

    startCheckPending = true;
    const QJsonObject reply = request->getPostObject(checkRunPath, checkRunTimeoutMs);
    startCheckPending = false;

    if (reply.isEmpty()) {
        CustomMsgBox::information(
            this, CustomMsgBox::noticeTitle(), QStringLiteral("无法确认启动条件，请检查网络后重试。"), QMessageBox::Ok);
        return;
    }
    const int code = reply.value(QStringLiteral("Code")).toInt();
    if (code != 0) {
        if (code != PostJsonRequest::silentRefusalCode)
            CustomMsgBox::information(
                this, CustomMsgBox::noticeTitle(), reply.value(QStringLiteral("Msg")).toString(), QMessageBox::Ok);
        return;
    }
    // The retoucher logged out while the check waited: there is no session left to work for.
    if (!sessionOpen) {
        qWarning("Start allowed after the session ended; the work is not started");
        return;
    }

    QStringList codes;
    for (const QJsonValue &album : qAsConst(retouchingAlbums))
        codes << album.toObject().value(QStringLiteral("Code")).toString();
    UploadSelection::storeAlbumCodes(codes);

    ui->runningButton->setText(QStringLiteral("停止"));
    showRunningState();
    running = true;
    runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    startUpload();
    startDownload();
}

// Ends no batch and no round: each worker finishes what it is doing and reports, and the round ends then.
void MainWidget::runStopSequence()
{
    mdownloadTimer->stop();
    mUploadTimer->stop();
    uploadWatcher->stop();
    downloadWorker->closeThread();
    uploadWorker->closeThread();
    running = false;
    if (!roundActive)
        transferPanel->finishBatch(false);
    ui->runningButton->setText(QStringLiteral("启动"));
    showStoppedState();
}

void MainWidget::showRunningState()
{
    stateMovie->stop();
    ui->stateImgLabel->setGeometry(785, 19, 79, 50);
    stateMovie->setScaledSize(QSize(79, 50));
    stateMovie->setFileName(runningPicture);
    stateMovie->setCacheMode(QMovie::CacheAll);
    stateMovie->start();
}

void MainWidget::startUpload()
{
    if (!running)
        return;
    mUploadTimer->stop();

    // The archive folder is made by the upload batch on the worker's thread: a drive or share that hangs must not
    // hang the window with it.
    uploadWorker->setIsStop(false);
    const QString folder = retouchFolder();
    emit sig_startedUpload(folder, account, mToken);
    uploadBatchRunning = true;
    uploadWatcher->batchStarted(folder);
}

void MainWidget::checkUploadInfo()
{
    startUpload();
    qDebug() << "checkUploadInfo" << QDateTime::currentDateTime();
}

// A file of the retouched-photo folder was written and has settled: the next batch need not wait out the pause.
void MainWidget::wakeUpload()
{
    if (running && !uploadBatchRunning)
        startUpload();
}

void MainWidget::handleUploadFinished(const QString &albumCode)
{
    showUploadText(albumCode);
    if (albumCode.isEmpty()) {
        uploadBatchRunning = false;
        uploadWatcher->batchEnded();
    }
    // The pause is measured from the end of a batch, so two batches never overlap.
    if (running && albumCode.isEmpty()) {
        mUploadTimer->start(Timing::ms(uploadPauseMs));
        qDebug() << "mUploadTimer start" << QDateTime::currentDateTime();
    }
}

void MainWidget::showUploadText(const QString &albumCode)
{
    QTableWidget *table = ui->retouchingAlbumTableWidget;
    // Every row of the code: one album may be listed twice.
    for (int i = 0; i < retouchingAlbums.size(); ++i) {
        if (retouchingAlbums.at(i).toObject().value(QStringLiteral("Code")).toString() != albumCode)
            continue;
        if (QTableWidgetItem *uploaded = table->item(i, uploadedColumn))
            uploaded->setText(QString::number(uploaded->text().toInt() + 1));
    }
}
