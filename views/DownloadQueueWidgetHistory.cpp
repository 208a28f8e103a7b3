/*
 * Fills the two history trees and the title and status of the upload block. Finished transfers
 * become rows that enter through prependHistoryRow, newest first and limited in number, replacing
 * the placeholder that resetHistoryTree puts into an emptied tree. A saved path travels from its
 * row to the menu action, is checked on a pool thread and comes back to the GUI thread to be
 * revealed. Upload calls move the block from file to file and share uploadActive with the speed
 * code, which keeps its timer running while that flag is set.
 */
#include "DownloadQueueWidget.h"

#include "FileRevealer.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>
#include <QTreeWidget>

namespace {

constexpr Qt::Alignment numberAlignment = Qt::AlignRight | Qt::AlignVCenter;

QString clockTime(const QDateTime &at)
{
    return at.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
}

} // namespace

void DownloadQueueWidget::clearHistory()
{
    resetHistoryTree(downloadHistoryTree, tr("暂无下载记录"));
    resetHistoryTree(uploadHistoryTree, tr("暂无上传记录"));
}

void DownloadQueueWidget::resetHistoryTree(QTreeWidget *tree, const QString &placeholder)
{
    tree->clear();
    auto *row = new QTreeWidgetItem(tree, QStringList { placeholder });
    row->setFlags(Qt::ItemIsEnabled);
    // The span is also the mark by which prependHistoryRow knows the placeholder. It takes effect
    // only on an item already in a tree, which the constructor above has seen to.
    row->setFirstColumnSpanned(true);
    fitTreeHeight(tree, 1);
}

// The tree takes ownership of the row, so callers pass a fresh item that belongs to no tree.
void DownloadQueueWidget::prependHistoryRow(QTreeWidget *tree, QTreeWidgetItem *row)
{
    if (tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->isFirstColumnSpanned())
        delete tree->takeTopLevelItem(0);
    tree->insertTopLevelItem(0, row);
    // Rows come in one at a time, so dropping one is enough. With a limit of 3, a fourth row makes
    // the count 4 and index 3 is the oldest. Taking an item hands over its ownership, hence the
    // delete.
    if (tree->topLevelItemCount() > maxHistoryRows)
        delete tree->takeTopLevelItem(maxHistoryRows);
    fitTreeHeight(tree, tree->topLevelItemCount());
}

void DownloadQueueWidget::addDownloadHistoryRow(const QString &name, const QString &album, bool original, bool success,
    qint64 averageSpeed, const QDateTime &finishedAt, const QString &savedPath)
{
    auto *row = new QTreeWidgetItem;
    row->setText(0, name);
    row->setToolTip(0, richToolTip(name));
    // Only a successful download with a known path carries one; showHistoryMenu opens for no other
    // row.
    if (success && !savedPath.isEmpty())
        row->setData(0, Qt::UserRole, savedPath);
    row->setText(1, album);
    row->setToolTip(1, richToolTip(album));
    row->setText(2, original ? tr("原图") : tr("直播图"));
    row->setText(3, success ? tr("下载完成") : tr("下载失败"));
    // A negative average means that no speed was measured, which is told apart from a measured 0,
    // shown as "0 B/s".
    row->setText(4, averageSpeed < 0 ? tr("未采样") : formatSpeed(averageSpeed));
    row->setTextAlignment(4, numberAlignment);
    row->setText(5, clockTime(finishedAt));
    prependHistoryRow(downloadHistoryTree, row);
}

void DownloadQueueWidget::showHistoryMenu(const QPoint &pos)
{
    const QTreeWidgetItem *row = downloadHistoryTree->itemAt(pos);
    // Empty space gives no row and the placeholder has no path; both end in an empty string and no
    // menu.
    const QString path = row ? row->data(0, Qt::UserRole).toString() : QString();
    if (path.isEmpty())
        return;
    // The action holds its own copy of the path, so a row trimmed from the history while the menu
    // is open does no harm.
    revealAction->setData(path);
    historyMenu->popup(downloadHistoryTree->viewport()->mapToGlobal(pos));
}

// The path was reported when the file was saved; by now something else may stand there. Only a regular file is
// shown, wherever the download folder is now, never a link that could lead the file manager elsewhere.
QString DownloadQueueWidget::revealableFile(const QString &path)
{
    if (path.isEmpty())
        return QString();
    const QFileInfo file(path);
    // isFile() follows links and would accept the target of one, so the link test has to be there
    // as well.
    if (file.isSymLink() || !file.isFile())
        return QString();
    return file.absoluteFilePath();
}

void DownloadQueueWidget::revealDownloadedFile()
{
    // Both are read before the job starts, because the next menu may give the action another path
    // while the check is still running.
    const QString title = revealAction->text();
    const QString path = revealAction->data().toString();
    // The file is looked at on another thread: on a drive or share that stopped answering, the window must not wait
    // with it. The answer comes back to this thread, and to nobody once the panel is gone.
    QPointer<DownloadQueueWidget> panel(this);
    QThreadPool::globalInstance()->start([panel, path, title]() {
        const QString file = revealableFile(path);
        // The application object is the context because the panel may be gone by now. The pointer
        // is tested on the GUI thread, where widgets are deleted, so the panel cannot vanish
        // between test and call.
        QMetaObject::invokeMethod(
            qApp,
            [panel, file, title]() {
                if (panel)
                    panel->revealCheckedFile(file, title);
            },
            Qt::QueuedConnection);
    });
}

void DownloadQueueWidget::revealCheckedFile(const QString &file, const QString &title)
{
    if (file.isEmpty()) {
        QMessageBox::information(this, title, tr("找不到下载文件，它可能已移动或删除。"), QMessageBox::Ok);
        return;
    }
    FileRevealer::reveal(file, this,
        [this, title]() { QMessageBox::warning(this, title, tr("无法打开文件所在的文件夹。"), QMessageBox::Ok); });
}

void DownloadQueueWidget::setUploadProgress(int percent)
{
    if (percent == shownUploadPercent)
        return;
    shownUploadPercent = percent;
    uploadTitle->setText(tr("上传 %1%").arg(percent));
}

void DownloadQueueWidget::setUploadStatus(const QString &text)
{
    if (text == uploadStatusText)
        return;
    uploadStatusText = text;
    setElidedText(uploadStatusLabel, text);
}

void DownloadQueueWidget::uploadStarted(const QString &fileName)
{
    uploadActive = true;
    // With uploadActive set, the timer keeps running even before the first bytes are counted.
    startGlobalSpeedTimer();
    currentUploadFile = fileName;
    setUploadProgress(0);
    setUploadStatus(tr("正在上传：%1").arg(fileName));
}

void DownloadQueueWidget::uploadProgress(qint64 sent, qint64 total)
{
    // Without a usable total the last percentage stays, and the division below never meets a zero.
    if (total <= 0)
        return;
    // The fraction is cut, not rounded: 999 of 1000 bytes give 99.9 and show 99. More sent than
    // the total stays at 100.
    setUploadProgress(int(qBound(0.0, double(sent) * 100.0 / double(total), 100.0)));
}

void DownloadQueueWidget::uploadAwaitingAck()
{
    // The bytes are out, so this upload no longer holds the speed timer. The file name is kept for
    // the status text.
    uploadActive = false;
    setUploadProgress(100);
    setUploadStatus(tr("正在上报：%1").arg(currentUploadFile));
}

void DownloadQueueWidget::addUploadRecord(const QString &fileName, const QString &album, const QString &status,
    qint64 fileBytes, qint64 averageSpeed, const QDateTime &finishedAt)
{
    // The worker sends the next file up while an earlier one is acknowledged and archived: that earlier file's
    // outcome takes its row, but the block goes on showing the file under way.
    const bool otherFileUnderWay = uploadActive && fileName != currentUploadFile;
    if (!otherFileUnderWay)
        uploadActive = false;
    auto *row = new QTreeWidgetItem;
    row->setText(0, fileName);
    row->setToolTip(0, richToolTip(fileName));
    row->setText(1, album);
    row->setToolTip(1, richToolTip(album));
    row->setText(2, status);
    row->setText(3, QLocale().formattedDataSize(fileBytes, 1, QLocale::DataSizeTraditionalFormat));
    row->setTextAlignment(3, numberAlignment);
    row->setText(4, averageSpeed < 0 ? tr("未采样") : formatSpeed(averageSpeed));
    row->setTextAlignment(4, numberAlignment);
    row->setText(5, clockTime(finishedAt));
    prependHistoryRow(uploadHistoryTree, row);
    if (!otherFileUnderWay)
        setUploadStatus(QStringLiteral("%1：%2").arg(status, fileName));
}

void DownloadQueueWidget::finishUploadBatch()
{
    uploadActive = false;
    currentUploadFile.clear();
    setUploadProgress(0);
    setUploadStatus(tr("暂无上传任务"));
}
