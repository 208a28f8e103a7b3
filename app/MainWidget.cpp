#include "MainWidget.h"

#include "ui_MainWidget.h"

#include "AddRetouchAlbumDialog.h"
#include "AppRestarter.h"
#include "CUnify.h"
#include "ComSig.h"
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "DownloadQueueWidget.h"
#include "Globals.h"
#include "MThread.h"
#include "OssCompletion.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "Timing.h"
#include "UploadFolderWatcher.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QMenuBar>
#include <QMovie>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPixmap>
#include <QTableWidget>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <iterator>

// The pictures and the tip sound live in this static library; without an explicit registration the linker would
// drop them.
static void registerMainWindowResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

constexpr int windowWidth = 900;
constexpr int windowHeight = 429;

constexpr int transferTabIndex = 2;
constexpr int errorTabIndex = 1;
constexpr int albumTabIndex = 0;

// An unplugged drive or a service that keeps refusing can add rows for hours; only the newest are kept, so that the
// window keeps answering and its memory stays what it was.
constexpr int errorListRows = 2000;
// A row's repeats: how often its text came, and when first and last.
constexpr int repeatCountRole = Qt::UserRole;
constexpr int firstSeenRole = Qt::UserRole + 1;

constexpr int avatarTimeoutMs = 10000;
constexpr int logoutTimeoutMs = 10000;
constexpr int restartDelayMs = 100;

const QString runningExitText = QStringLiteral("Glimtide正在运行，请先停止后再退出！");
const QString logoutPath = QStringLiteral("/kvs/GtSys/Logout");
const QString stopPicture = QStringLiteral(":/Images/stop.png");

const QString downloadRatePattern = QStringLiteral("下载  %1");
const QString uploadRatePattern = QStringLiteral("上传  %1");
// The widest speed text the panel produces, so that the footer never shifts while the speeds change.
const QString widestRate = QStringLiteral("9,999.9 MB/s");
const QString idleRate = QStringLiteral("0 B/s");

} // namespace

MainWidget::MainWidget(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::MainWidget)
{
    registerMainWindowResources();

    // The form sits in a page of its own, so that a menu bar can be put above it without moving its widgets.
    auto *page = new QWidget(this);
    ui->setupUi(page);
    page->setFixedSize(windowWidth, windowHeight);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(page);
    layout->activate();
    // The form's slots belong to this window, not to the page the form was built on.
    QMetaObject::connectSlotsByName(this);

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint
        | Qt::WindowCloseButtonHint);
    setWindowTitle(QString());

    transferPanel = new DownloadQueueWidget;
    ui->erroraTabWidget->insertTab(transferTabIndex, transferPanel, QStringLiteral("传输信息"));

    buildFooter();

    connect(transferPanel, &DownloadQueueWidget::globalDownloadSpeedChanged, this,
        [this](const QString &speed) { footerDownloadRate->setText(downloadRatePattern.arg(speed)); });
    connect(transferPanel, &DownloadQueueWidget::globalUploadSpeedChanged, this,
        [this](const QString &speed) { footerUploadRate->setText(uploadRatePattern.arg(speed)); });
    // Runs before the login window's own logout, which is connected after this window is built.
    connect(this, &MainWidget::logoutOK, transferPanel, [this]() {
        Diagnostics::event("account.logout", QJsonObject { { QStringLiteral("accountId"), accountPid } });
        accountPid.clear();
        account.clear();
        sessionOpen = false;
        transferPanel->finishBatch(false);
        transferPanel->finishUploadBatch();
        transferPanel->clearHistory();
        ui->erroraTabWidget->setCurrentIndex(albumTabIndex);
    });

    stateMovie = new QMovie(stopPicture, QByteArray(), this);
    ui->stateImgLabel->setScaledContents(true);
    ui->stateImgLabel->setMovie(stateMovie);
    stateMovie->start();

    mdownloadTimer = new QTimer(this);
    mUploadTimer = new QTimer(this);
    connect(mdownloadTimer, &QTimer::timeout, this, &MainWidget::checkDownloadInfo);
    connect(mUploadTimer, &QTimer::timeout, this, &MainWidget::checkUploadInfo);
    uploadWatcher = new UploadFolderWatcher();
    connect(uploadWatcher, &UploadFolderWatcher::wake, this, &MainWidget::wakeUpload);

    connectWorkers();
    setupTables();
    applyStoredTipAudio();

    // The first call creates the hub, and so it lives on the interface thread.
    connect(ComSig::getInstance(), &ComSig::sigErrorMsg, this, &MainWidget::slotErrorMsg);
    connect(ComSig::getInstance(), &ComSig::sigErrorTip, this, &MainWidget::slotErrorTip);
}

MainWidget::~MainWidget()
{
    // A batch in progress sees the stop flags and ends early; each worker then ends its thread and waits for it.
    downloadWorker->closeThread();
    uploadWorker->closeThread();
    delete downloadWorker;
    delete uploadWorker;
    delete uploadWatcher;
    delete ui;
}

void MainWidget::setMenuBar(QMenuBar *menuBar)
{
    layout()->setMenuBar(menuBar);
    // Not hidden any more, so that the window's fixed size counts the bar already before the window is shown.
    menuBar->show();
    layout()->invalidate();
    layout()->activate();
}

void MainWidget::buildFooter()
{
    const QRect left = ui->addPhotoAlbumButton->geometry();
    const QRect right = ui->logButton->geometry();
    auto *strip = new QWidget(ui->addPhotoAlbumButton->parentWidget());
    strip->setGeometry(left.right() + 1 + 12, left.top(), right.left() - 13 - (left.right() + 1 + 12), left.height());

    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    const auto makeLabel = [strip, row](const QString &name, const QString &pattern) {
        auto *label = new QLabel(strip);
        label->setObjectName(name);
        label->setTextFormat(Qt::PlainText);
        label->setFixedWidth(label->fontMetrics().horizontalAdvance(pattern.arg(widestRate)) + 8);
        label->setText(pattern.arg(idleRate));
        row->addWidget(label);
        return label;
    };
    footerDownloadRate = makeLabel(QStringLiteral("footerDownloadRate"), downloadRatePattern);
    footerUploadRate = makeLabel(QStringLiteral("footerUploadRate"), uploadRatePattern);
    row->addStretch();
}

void MainWidget::connectWorkers()
{
    downloadWorker = new MThread(false);
    uploadWorker = new MThread(true);

    connect(this, &MainWidget::sig_startedDownload, downloadWorker, &MThread::startDownloadWork);
    connect(this, &MainWidget::sig_prepareAlbumFolders, downloadWorker, &MThread::prepareAlbumFolders);
    connect(downloadWorker, &MThread::downloadFinished, this, &MainWidget::handleDownloadFinished);
    connect(downloadWorker, &MThread::downloadStartRejected, this, &MainWidget::handleDownloadStartRejected);
    connect(downloadWorker, &MThread::updateFinishQty, this, &MainWidget::finishedQtyChanged);
    connect(downloadWorker, &MThread::downloadPhotoStarted, transferPanel, &DownloadQueueWidget::photoStarted);
    connect(downloadWorker, &MThread::downloadPhotoFinished, transferPanel, &DownloadQueueWidget::photoFinished);
    connect(downloadWorker, &MThread::downloadBytesReceived, transferPanel, &DownloadQueueWidget::addReceivedBytes);
    connect(downloadWorker, &MThread::downloadTransferStarted, transferPanel, &DownloadQueueWidget::transferStarted);
    connect(downloadWorker, &MThread::downloadTransferProgress, transferPanel, &DownloadQueueWidget::transferProgress);
    connect(downloadWorker, &MThread::downloadTransferEnded, transferPanel, &DownloadQueueWidget::transferEnded);

    connect(this, &MainWidget::sig_startedUpload, uploadWorker, &MThread::startWork);
    connect(uploadWorker, &MThread::finishUpload, this, &MainWidget::handleUploadFinished);
    connect(uploadWorker, &MThread::uploadTransferStarted, transferPanel, &DownloadQueueWidget::uploadStarted);
    connect(uploadWorker, &MThread::uploadBytesSent, transferPanel, &DownloadQueueWidget::addUploadedBytes);
    connect(uploadWorker, &MThread::uploadTransferProgress, transferPanel, &DownloadQueueWidget::uploadProgress);
    connect(uploadWorker, &MThread::uploadAwaitingAck, transferPanel, &DownloadQueueWidget::uploadAwaitingAck);
    connect(uploadWorker, &MThread::uploadRecord, transferPanel, &DownloadQueueWidget::addUploadRecord);
    // After handleUploadFinished, so the window has counted the batch's end before the panel resets its block.
    connect(uploadWorker, &MThread::finishUpload, transferPanel, [this](const QString &albumCode) {
        if (albumCode.isEmpty())
            transferPanel->finishUploadBatch();
    });
}

void MainWidget::setupTables()
{
    QTableWidget *errors = ui->errorTableWidget;
    errors->setColumnWidth(0, errors->width() - 17);
    errors->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    errors->setEditTriggers(QAbstractItemView::NoEditTriggers);
    errors->setSelectionBehavior(QAbstractItemView::SelectRows);
    errors->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    QTableWidget *albums = ui->retouchingAlbumTableWidget;
    const int widths[] = { 250, 95, 258, 80, 44, 44, 44, 52 };
    QHeaderView *header = albums->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    for (int column = 0; column < int(std::size(widths)); ++column)
        albums->setColumnWidth(column, widths[column]);
    for (int column : { 1, 4, 5, 6 })
        header->setSectionResizeMode(column, QHeaderView::Fixed);
    header->setSectionResizeMode(7, QHeaderView::Stretch);
    albums->setEditTriggers(QAbstractItemView::NoEditTriggers);
    albums->setSelectionBehavior(QAbstractItemView::SelectRows);
    albums->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void MainWidget::init(
    const QString &userId, const QString &userName, const QString &headimageUrl, bool, const QString &phoneNumber)
{
    this->userId = userId;
    account = OssDownload::completionAccount(userId, phoneNumber);
    accountPid = Diagnostics::privateId(userId.isEmpty() ? phoneNumber : userId);
    sessionOpen = true;
    sessionEnding = false;

    QString source;
    if (account.isEmpty())
        source = QStringLiteral("missing");
    else if (!userId.trimmed().isEmpty())
        source = QStringLiteral("user_id");
    else
        source = QStringLiteral("login_mobile");
    Diagnostics::event("account.login",
        QJsonObject {
            { QStringLiteral("accountId"), accountPid }, { QStringLiteral("transferAccountSource"), source } });

    ui->phoneNumberLabel->setText(phoneNumber);
    ui->userNameLabel->setText(userName);
    loadAvatar(headimageUrl);

    showFolderLink(ui->label_downloadPath, downloadFolder());
    showFolderLink(ui->label_savaPath, retouchFolder());

    setWindowTitle(QStringLiteral("%1 v%2").arg(QCoreApplication::applicationName(), appVersion));

    // A picker of the previous session must not hand its albums to this one.
    if (addAlbumDialog) {
        disconnect(addAlbumDialog, nullptr, this, nullptr);
        addAlbumDialog->hide();
        addAlbumDialog->deleteLater();
    }
    addAlbumDialog = new AddRetouchAlbumDialog(this);
    connect(addAlbumDialog, &AddRetouchAlbumDialog::addAlbum, this, &MainWidget::addRetouchingAlbum);

    show();
    initTipAdudio();
}

void MainWidget::loadAvatar(const QString &address)
{
    ui->avatarLabel->clear();
    if (address.isEmpty())
        return;
    // Only a web address is fetched: the address comes from the service and must not read local files.
    const QUrl url(address, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        qWarning("Avatar address refused: only http and https addresses are fetched");
        return;
    }

    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(url));
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(Timing::ms(avatarTimeoutMs));
    if (!reply->isFinished())
        loop.exec();

    QByteArray bytes;
    if (!reply->isFinished())
        reply->abort();
    else if (reply->error() == QNetworkReply::NoError)
        bytes = reply->readAll();
    delete reply;

    const QImage image = QImage::fromData(bytes);
    if (image.isNull())
        return;
    ui->avatarLabel->setPixmap(
        QPixmap::fromImage(image.scaled(ui->avatarLabel->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

QString MainWidget::plainToolTip(const QString &text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

void MainWidget::slotErrorMsg(const QString &text)
{
    QTableWidget *errors = ui->errorTableWidget;
    const QTime now = QTime::currentTime();
    // The same text as the newest row (a drive away, a share asleep, reported every round) is counted in that row:
    // the list keeps its other rows, and the tab is not pulled forward again for something the user has seen.
    QTableWidgetItem *newest = errors->rowCount() > 0 ? errors->item(0, 0) : nullptr;
    if (newest && newest->text() == text) {
        const int count = newest->data(repeatCountRole).toInt() + 1;
        newest->setData(repeatCountRole, count);
        const QString times = QStringLiteral("共 %1 次，首次 %2，最近 %3")
                                  .arg(count)
                                  .arg(newest->data(firstSeenRole).toTime().toString(QStringLiteral("HH:mm:ss")),
                                      now.toString(QStringLiteral("HH:mm:ss")));
        newest->setToolTip(plainToolTip(text + QLatin1Char('\n') + times));
        return;
    }

    auto *row = new QTableWidgetItem(text);
    row->setData(repeatCountRole, 1);
    row->setData(firstSeenRole, now);
    // The whole text, also where the column cuts it.
    row->setToolTip(plainToolTip(text));
    errors->insertRow(0);
    errors->setItem(0, 0, row);
    if (errors->rowCount() > errorListRows)
        errors->removeRow(errors->rowCount() - 1);
    if (ui->erroraTabWidget->currentWidget() != transferPanel)
        ui->erroraTabWidget->setCurrentIndex(errorTabIndex);
}

void MainWidget::slotErrorTip(const QString &text)
{
    // Before a login (the version check, the login itself) or after a logout nothing is ended, so a service that
    // keeps refusing the session cannot start one instance after another.
    if (!sessionOpen) {
        qWarning("Session-ending notice ignored: no user is logged in");
        return;
    }
    // Every request in flight may bring its own notice; the first one ends the session for all.
    if (sessionEnding) {
        qInfo("Session-ending notice absorbed: the session is already ending");
        return;
    }
    sessionEnding = true;

    if (!downloadWorker->getStopState() || !uploadWorker->getStopState() || running) {
        downloadWorker->closeThread();
        uploadWorker->closeThread();
        mdownloadTimer->stop();
        mUploadTimer->stop();
        uploadWatcher->stop();
        running = false;
        ui->runningButton->setText(QStringLiteral("启动"));
        showStoppedState();
    }

    CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), text, QMessageBox::Ok);

    clearAlbumList();
    ui->errorTableWidget->clear();
    ui->errorTableWidget->setRowCount(0);

    hide();
    emit logoutOK();
    QTimer::singleShot(restartDelayMs, this, &MainWidget::restartApplication);
}

void MainWidget::restartApplication()
{
    AppRestarter::startNewInstance();
    QCoreApplication::quit();
}

void MainWidget::on_exitButton_released()
{
    if (running) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), runningExitText, QMessageBox::Ok);
        return;
    }
    if (CustomMsgBox::question(this, QStringLiteral("确认提示"), QStringLiteral("确定要退出Glimtide？"),
            QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;

    clearAlbumList();
    hide();
    emit logoutOK();

    const QJsonObject answer = gUnify->getRequest()->getGetObject(logoutPath, logoutTimeoutMs);
    if (answer.value(QStringLiteral("Code")).toInt(-1) != 0)
        qWarning("Server logout was not confirmed; local logout completed");
}

void MainWidget::closeEvent(QCloseEvent *event)
{
    if (running) {
        CustomMsgBox::question(this, CustomMsgBox::noticeTitle(), runningExitText, QMessageBox::Ok);
        event->ignore();
        return;
    }
    if (CustomMsgBox::question(this, QStringLiteral("确认关闭"), QStringLiteral("确定要关闭Glimtide？"),
            QMessageBox::Yes | QMessageBox::No)
        == QMessageBox::Yes)
        event->accept();
    else
        event->ignore();
}

void MainWidget::clearAlbumList()
{
    retouchingAlbums = QJsonArray();
    ui->retouchingAlbumTableWidget->clearContents();
    ui->retouchingAlbumTableWidget->setRowCount(0);
}

void MainWidget::showStoppedState()
{
    stateMovie->stop();
    stateMovie->setFileName(stopPicture);
    stateMovie->setScaledSize(QSize(48, 48));
    ui->stateImgLabel->setGeometry(800, 20, 48, 48);
    stateMovie->start();
}
