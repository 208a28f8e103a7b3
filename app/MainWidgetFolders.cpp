// The main window's folders, the links that open them, and the tip sound.
#include "MainWidget.h"

#include "ui_MainWidget.h"

#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "DownloadQueueWidget.h"
#include "FolderChooser.h"
#include "Globals.h"
#include "MThread.h"
#include "MountedRoots.h"
#include "SettingsStore.h"
#include "UrlOpener.h"
#include "UserFolders.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QMetaEnum>
#include <QPointer>
#include <QSignalBlocker>
#include <QUrl>

bool mbPlayTipAudio = true;

namespace {

const QString downloadFolderKey = QStringLiteral("/user/downloadSavaPath/");
const QString retouchFolderKey = QStringLiteral("/user/retouchSavaPath/");
const QString tipAudioKey = QStringLiteral("/user/tipaudio");
const QString tipSoundResource = QStringLiteral(":/Images/sound02.wav");
const QString tipOnText = QStringLiteral("关闭来图提示音");
const QString tipOffText = QStringLiteral("开启来图提示音");

MainWidget::TipSoundSink &tipSoundSink()
{
    static MainWidget::TipSoundSink value;
    return value;
}

} // namespace

void MainWidget::setTipSoundSinkForTesting(TipSoundSink sink)
{
    tipSoundSink() = std::move(sink);
}

QString MainWidget::downloadFolder() const
{
    return mSettings->value(downloadFolderKey + userId).toString();
}

QString MainWidget::retouchFolder() const
{
    return mSettings->value(retouchFolderKey + userId).toString();
}

// The run control tells a missing folder by the text of the empty folder. The target is the folder's file URL and
// the shown name is escaped, so that no folder name can change the markup or the link's target.
QString MainWidget::folderLinkText(const QString &folder)
{
    const QString target = folder.isEmpty() ? QString() : QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded);
    return QStringLiteral("<style> a {text-decoration: none; color: #FFFFFF} </style> <a href=\"")
        + target.toHtmlEscaped() + QStringLiteral("\">") + folder.toHtmlEscaped();
}

void MainWidget::showFolderLink(QLabel *label, const QString &folder)
{
    label->setTextFormat(Qt::RichText);
    label->setText(folderLinkText(folder));
    showFolderToolTip(label, folder);
}

void MainWidget::showFolderToolTip(QLabel *label, const QString &folder)
{
    label->setToolTip(folder.isEmpty() ? QString() : plainToolTip(QDir::toNativeSeparators(folder)));
}

// Only the labels' own folder links are opened, never another kind of address.
void MainWidget::openFolderLink(const QString &link)
{
    const QUrl url(link, QUrl::TolerantMode);
    if (url.isLocalFile())
        UrlOpener::open(url);
}

void MainWidget::chooseFolder(const QString &caption, const QString &keyPrefix, QLabel *label, MThread *worker)
{
    if (refuseSettingWhileRunning())
        return;
    const QString folder = FolderChooser::chooseFolder(this, caption, QStringLiteral("/"));
    if (folder.isEmpty())
        return;
    mSettings->setValue(keyPrefix + userId, folder);
    // A drive mounted at the chosen folder itself: the folder is away whenever the drive is. Looking is done on the
    // worker's thread, where a hung share or a waking drive cannot freeze the window; queued there, the note is
    // made before the next batch the window starts on that worker. The answer comes back to this thread, and to
    // nobody once the window is gone.
    QPointer<MainWidget> window(this);
    QMetaObject::invokeMethod(worker, [window, folder] {
        if (!MountedRoots::noteChosen(folder))
            return;
        QMetaObject::invokeMethod(
            qApp,
            [window, folder] {
                if (window)
                    window->tellDriveAway(folder);
            },
            Qt::QueuedConnection);
    });
    label->setTextFormat(Qt::PlainText);
    label->setText(folder);
    showFolderToolTip(label, folder);
}

// The folder is kept: the work goes on there once the drive is back, and meanwhile nothing is saved into the empty
// place the drive left.
void MainWidget::tellDriveAway(const QString &folder)
{
    CustomMsgBox::information(this, CustomMsgBox::noticeTitle(),
        QStringLiteral("文件夹 %1 所在的磁盘未连接，磁盘接回后在此继续工作；如需改用其他文件夹，请重新选择。")
            .arg(QDir::toNativeSeparators(folder)),
        QMessageBox::Ok);
}

void MainWidget::on_downloadPathButton_released()
{
    chooseFolder(
        QStringLiteral("选择照片下载后保存的文件夹"), downloadFolderKey, ui->label_downloadPath, downloadWorker);
}

void MainWidget::on_retouchSavePathButton_released()
{
    chooseFolder(QStringLiteral("选择修图后照片所在的文件夹"), retouchFolderKey, ui->label_savaPath, uploadWorker);
}

void MainWidget::on_label_downloadPath_linkActivated(const QString &link)
{
    openFolderLink(link);
}

void MainWidget::on_label_savaPath_linkActivated(const QString &link)
{
    openFolderLink(link);
}

void MainWidget::on_logButton_clicked()
{
    UrlOpener::open(QUrl::fromLocalFile(Diagnostics::logDirectory()));
}

void MainWidget::on_openDiagButton_clicked()
{
    UrlOpener::open(QUrl::fromLocalFile(UserFolders::diagnosticReportsFolder()));
}

void MainWidget::applyStoredTipAudio()
{
    const QVariant stored = mSettings->value(tipAudioKey);
    if (!stored.isValid())
        return;
    const bool on = stored.toBool();
    // Applying the stored state is no change by the user, so nothing is written back.
    const QSignalBlocker blocker(ui->checkBox_tipAudio);
    ui->checkBox_tipAudio->setChecked(on);
    ui->checkBox_tipAudio->setText(on ? tipOnText : tipOffText);
}

void MainWidget::on_checkBox_tipAudio_toggled(bool checked)
{
    ui->checkBox_tipAudio->setText(checked ? tipOnText : tipOffText);
    mSettings->setValue(tipAudioKey, checked);
}

QString MainWidget::tipSoundFile()
{
    return UserFolders::cacheFolder() + QStringLiteral("/sound02.wav");
}

// The player plays a file of its own rather than the resource, which a media back-end cannot read.
void MainWidget::initTipAdudio()
{
    const QString folder = UserFolders::cacheFolder();
    const QString file = tipSoundFile();
    const QFileInfo info(file);
    if (info.exists() && info.size() >= 1)
        return;
    if (!QDir().mkpath(folder)) {
        qWarning() << "创建提示音缓存目录失败:" << folder;
        return;
    }
    if (info.exists()) {
        QFile empty(file);
        if (!empty.remove()) {
            qWarning() << "删除无效提示音缓存失败:" << file << empty.errorString();
            return;
        }
    }
    QFile resource(tipSoundResource);
    if (resource.copy(file))
        qDebug() << "提示音缓存已创建:" << file;
    else
        qWarning() << "复制提示音资源到缓存失败:" << file << resource.errorString();
}

void MainWidget::playTipAudio()
{
    const QString file = tipSoundFile();
    if (!QFile::exists(file))
        initTipAdudio();
    if (!QFile::exists(file)) {
        qWarning() << "提示音文件不存在，无法播放:" << file;
        return;
    }
    const QUrl url = QUrl::fromLocalFile(file);
    if (tipSoundSink()) {
        tipSoundSink()(url);
        return;
    }

    if (!tipPlayer) {
        tipPlayer = new QMediaPlayer(this);
        // A machine without an audio device reports it here; the work goes on without the sound.
        connect(tipPlayer, QOverload<QMediaPlayer::Error>::of(&QMediaPlayer::error), this,
            [this](QMediaPlayer::Error error) {
                const QMetaObject &meta = QMediaPlayer::staticMetaObject;
                const QMetaEnum errors = meta.enumerator(meta.indexOfEnumerator("Error"));
                const QByteArray name = QByteArrayLiteral("QMediaPlayer::") + errors.valueToKey(error);
                qWarning() << "提示音播放失败:" << name.constData() << tipPlayer->errorString();
            });
    }
    tipPlayer->setMedia(url);
    tipPlayer->setVolume(100);
    tipPlayer->play();
    qDebug() << "开始播放提示音:" << file;
}
