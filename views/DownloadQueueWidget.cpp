#include "DownloadQueueWidget.h"

#include "Timing.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

constexpr int staleSpeedTickMs = 250;
constexpr int speedTickMs = 500;
constexpr qint64 staleSpeedAfterMs = 1500;
constexpr int minimumTreeRows = 4;

void setCellText(QTreeWidgetItem *row, int column, const QString &text)
{
    if (row->text(column) != text)
        row->setText(column, text);
}

// The picture's own name: the last component of its file name, else of its address.
QString pictureName(const QJsonObject &photo)
{
    const QString name = photo.value(QStringLiteral("FileName")).toString().section(QLatin1Char('/'), -1);
    if (!name.isEmpty())
        return name;
    const QString address = photo.value(QStringLiteral("ImageUrl")).toString();
    const QUrl url(address);
    return (url.scheme().isEmpty() ? address : url.path()).section(QLatin1Char('/'), -1);
}

void setUpList(QTreeWidget *tree, const QStringList &labels, const QVector<int> &fixedWidths,
    const QVector<int> &rightAlignedColumns)
{
    tree->setHeaderLabels(labels);
    tree->setRootIsDecorated(false);
    tree->setAlternatingRowColors(true);
    tree->setUniformRowHeights(true);
    tree->setTextElideMode(Qt::ElideMiddle);
    QHeaderView *header = tree->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    for (int i = 0; i < fixedWidths.size(); ++i) {
        header->setSectionResizeMode(i + 2, QHeaderView::Fixed);
        header->resizeSection(i + 2, fixedWidths.at(i));
    }
    for (int column : rightAlignedColumns)
        tree->headerItem()->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
}

// A circled letter i, drawn rather than shipped so that it follows the palette.
QIcon infoIcon(const QColor &color)
{
    QPixmap pixmap(32, 32);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(2.0 / 3.0, 2.0 / 3.0);
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawEllipse(QRectF(2, 2, 20, 20));
    painter.drawLine(QPointF(12, 12), QPointF(12, 16));
    painter.drawPoint(QPointF(12, 8));
    painter.end();
    return QIcon(pixmap);
}

} // namespace

DownloadQueueWidget::DownloadQueueWidget(QWidget *parent)
    : QScrollArea(parent)
    , clock(&Timing::monotonicMs)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *content = new QWidget(this);
    downloadTitle = new QLabel(content);
    downloadStatusLabel = new QLabel(content);
    downloadSpeedLabel = new QLabel(content);
    queueTree = new QTreeWidget(content);
    downloadHistoryTree = new QTreeWidget(content);
    uploadTitle = new QLabel(content);
    uploadStatusLabel = new QLabel(content);
    uploadSpeedLabel = new QLabel(content);
    uploadHistoryTree = new QTreeWidget(content);

    downloadSpeedLabel->setAccessibleName(tr("全局下载速度"));
    uploadSpeedLabel->setAccessibleName(tr("全局上传速度"));
    queueTree->setAccessibleName(tr("下载任务列表"));
    downloadHistoryTree->setAccessibleName(tr("最近下载"));
    uploadHistoryTree->setAccessibleName(tr("最近上传"));

    setUpList(queueTree, { tr("图片"), tr("相册"), tr("状态"), tr("实时速度") }, { 104, 112 }, { 3 });
    setupHistoryTree(downloadHistoryTree,
        { tr("图片"), tr("相册"), tr("类型"), tr("状态"), tr("平均速度"), tr("结束时间") }, { 64, 96, 104, 84 }, { 4 });
    setupHistoryTree(uploadHistoryTree, { tr("文件"), tr("相册"), tr("状态"), tr("大小"), tr("平均速度"), tr("时间") },
        { 100, 86, 104, 84 }, { 3, 4 });

    downloadHistoryTree->setContextMenuPolicy(Qt::CustomContextMenu);
    historyMenu = new QMenu(downloadHistoryTree);
    revealAction = historyMenu->addAction(tr("在文件夹中显示"));
    connect(downloadHistoryTree, &QWidget::customContextMenuRequested, this, &DownloadQueueWidget::showHistoryMenu);
    connect(revealAction, &QAction::triggered, this, &DownloadQueueWidget::revealDownloadedFile);

    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(12, 10, 12, 12);
    layout->setSpacing(8);

    auto *blocks = new QHBoxLayout;
    blocks->setSpacing(14);
    blocks->addLayout(createSpeedBlock(downloadTitle, downloadSpeedLabel, downloadStatusLabel), 1);
    auto *separator = new QFrame(content);
    separator->setFrameShape(QFrame::VLine);
    separator->setFrameShadow(QFrame::Plain);
    blocks->addWidget(separator);
    blocks->addLayout(createSpeedBlock(uploadTitle, uploadSpeedLabel, uploadStatusLabel), 1);
    layout->addLayout(blocks);

    transferTabs = new QTabBar(content);
    transferTabs->setDrawBase(false);
    transferTabs->setExpanding(false);
    transferTabs->setAccessibleName(tr("传输明细"));
    transferTabs->addTab(tr("下载队列"));
    transferTabs->addTab(tr("下载记录"));
    transferTabs->addTab(tr("上传记录"));

    transferInfoButton = new QToolButton(content);
    transferInfoButton->setFocusPolicy(Qt::StrongFocus);
    transferInfoButton->setAutoRaise(true);
    transferInfoButton->setFixedSize(22, 22);
    transferInfoButton->setIconSize(QSize(16, 16));
    transferInfoButton->setAccessibleName(tr("传输列表显示说明"));
    transferInfoButton->setToolTip(tr("传输列表显示说明"));
    transferInfoButton->setIcon(infoIcon(palette().color(QPalette::WindowText)));
    connect(transferInfoButton, &QToolButton::clicked, this, &DownloadQueueWidget::showTransferInfo);

    auto *tabRow = new QHBoxLayout;
    tabRow->setSpacing(6);
    tabRow->addWidget(transferTabs, 0, Qt::AlignVCenter);
    tabRow->addWidget(transferInfoButton, 0, Qt::AlignVCenter);
    tabRow->addStretch();
    layout->addLayout(tabRow);

    // The lists never scroll on their own: the panel scrolls as a whole, so a wheel turn over a list must reach it.
    for (QTreeWidget *tree : { queueTree, downloadHistoryTree, uploadHistoryTree }) {
        layout->addWidget(tree);
        tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        tree->viewport()->installEventFilter(this);
        tree->header()->viewport()->installEventFilter(this);
        connect(tree, &QTreeWidget::currentItemChanged, this, &DownloadQueueWidget::ensureRowVisible);
    }
    layout->addStretch();
    setWidget(content);

    connect(transferTabs, &QTabBar::currentChanged, this, &DownloadQueueWidget::switchTransferTab);
    switchTransferTab(0);

    staleSpeedTimer.setInterval(staleSpeedTickMs);
    connect(&staleSpeedTimer, &QTimer::timeout, this, &DownloadQueueWidget::staleSpeedTick);
    speedTimer.setInterval(speedTickMs);
    speedTimer.setTimerType(Qt::PreciseTimer);
    connect(&speedTimer, &QTimer::timeout, this, &DownloadQueueWidget::updateGlobalSpeed);

    setDownloadProgress(0);
    setStatus(tr("暂无下载任务"));
    finishUploadBatch();
    fitTreeHeight(queueTree, 0);
    clearHistory();
}

DownloadQueueWidget::~DownloadQueueWidget()
{
    // The tree deletes the rows it shows; the hidden ones belong to the panel.
    qDeleteAll(hiddenRows);
}

QLayout *DownloadQueueWidget::createSpeedBlock(QLabel *title, QLabel *speed, QLabel *status)
{
    QFont bold = title->font();
    bold.setWeight(QFont::Bold);
    for (QLabel *label : { title, speed }) {
        label->setFont(bold);
        label->setTextFormat(Qt::PlainText);
    }
    speed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    speed->setText(formatSpeed(0));
    status->setTextFormat(Qt::PlainText);
    // A long status line is elided instead of widening the panel.
    status->setSizePolicy(QSizePolicy::Ignored, status->sizePolicy().verticalPolicy());
    status->installEventFilter(this);

    auto *heading = new QHBoxLayout;
    heading->addWidget(title);
    heading->addStretch();
    heading->addWidget(speed);
    auto *block = new QVBoxLayout;
    block->setSpacing(4);
    block->addLayout(heading);
    block->addWidget(status);
    return block;
}

void DownloadQueueWidget::setupHistoryTree(QTreeWidget *tree, const QStringList &labels,
    const QVector<int> &fixedWidths, const QVector<int> &rightAlignedColumns)
{
    setUpList(tree, labels, fixedWidths, rightAlignedColumns);
}

void DownloadQueueWidget::setElidedText(QLabel *label, const QString &fullText)
{
    const QString shown = label->fontMetrics().elidedText(fullText, Qt::ElideMiddle, label->width());
    if (label->text() != shown)
        label->setText(shown);
    const QString tip = shown == fullText ? QString() : richToolTip(fullText);
    if (label->toolTip() != tip)
        label->setToolTip(tip);
}

QString DownloadQueueWidget::richToolTip(const QString &text)
{
    return QStringLiteral("<qt>%1</qt>").arg(text.toHtmlEscaped());
}

void DownloadQueueWidget::fitTreeHeight(QTreeWidget *tree, int rows)
{
    const int rowHeight = qMax(tree->sizeHintForRow(0), tree->fontMetrics().height());
    const int height
        = tree->header()->sizeHint().height() + rowHeight * qMax(rows, minimumTreeRows) + 2 * tree->frameWidth();
    // Most calls keep the height; only a change may cost the panel a new layout.
    if (tree->minimumHeight() != height || tree->maximumHeight() != height)
        tree->setFixedHeight(height);
}

bool DownloadQueueWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == downloadStatusLabel)
            setElidedText(downloadStatusLabel, downloadStatusText);
        else if (watched == uploadStatusLabel)
            setElidedText(uploadStatusLabel, uploadStatusText);
    } else if (event->type() == QEvent::Wheel) {
        for (QTreeWidget *tree : { queueTree, downloadHistoryTree, uploadHistoryTree }) {
            if (watched == tree->viewport() || watched == tree->header()->viewport()) {
                wheelEvent(static_cast<QWheelEvent *>(event));
                return true;
            }
        }
    }
    return QScrollArea::eventFilter(watched, event);
}

void DownloadQueueWidget::ensureRowVisible(QTreeWidgetItem *current, QTreeWidgetItem *previous)
{
    Q_UNUSED(previous);
    if (!current || !current->treeWidget())
        return;
    QTreeWidget *tree = current->treeWidget();
    const QRect rect = tree->visualItemRect(current);
    if (!rect.isValid())
        return;
    const QPoint centre = tree->viewport()->mapTo(widget(), rect.center());
    ensureVisible(0, centre.y(), 0, rect.height() / 2);
}

void DownloadQueueWidget::switchTransferTab(int index)
{
    queueTree->setVisible(index == 0);
    downloadHistoryTree->setVisible(index == 1);
    uploadHistoryTree->setVisible(index == 2);
    verticalScrollBar()->setValue(0);
}

void DownloadQueueWidget::showTransferInfo()
{
    const QString text = tr("下载队列：最多显示 %1 张照片。").arg(maxVisibleQueueRows) + QLatin1Char('\n')
        + tr("下载和上传记录：各显示最近 %1 条。").arg(maxHistoryRows) + QStringLiteral("\n\n")
        + tr("仅限制显示，不影响实际传输。");
    QMessageBox::information(this, tr("传输列表显示说明"), text, QMessageBox::Ok);
}

void DownloadQueueWidget::beginScan()
{
    finishBatch(true);
    setStatus(tr("正在读取下载列表"));
}

void DownloadQueueWidget::addAlbum(const QString &albumName, const QJsonArray &photos)
{
    const QString albumTip = richToolTip(albumName);
    const QString queued = tr("排队中");
    const QString unnamed = tr("未命名图片");
    QVector<QTreeWidgetItem *> rows;
    rows.reserve(photos.size());
    for (const QJsonValue &photo : photos) {
        const QString name = pictureName(photo.toObject());
        auto *row = new QTreeWidgetItem;
        row->setText(0, name.isEmpty() ? unnamed : name);
        if (!name.isEmpty())
            row->setToolTip(0, richToolTip(name));
        row->setText(1, albumName);
        row->setToolTip(1, albumTip);
        row->setText(2, queued);
        row->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
        rows.append(row);
    }
    batches.append(rows);

    // Rows not yet shown wait outside the tree: the view keeps every hidden row as a persistent index that each row
    // removal walks, which made a finished photo cost time in proportion to the size of the round.
    const int count = queuedRowCount();
    const int shown = qBound(0, maxVisibleQueueRows - count, int(rows.size()));
    queueTree->addTopLevelItems(QList<QTreeWidgetItem *>(rows.cbegin(), rows.cbegin() + shown));
    for (int i = shown; i < rows.size(); ++i)
        hiddenRows.append(rows.at(i));
    fitTreeHeight(queueTree, qMin(queuedRowCount(), maxVisibleQueueRows));
}

int DownloadQueueWidget::queuedRowCount() const
{
    return queueTree->topLevelItemCount() + hiddenRows.size();
}

void DownloadQueueWidget::finishBatch(bool waitForNextRound)
{
    activeTransfers = 0;
    activeDownloads.clear();
    speedDeadlines.clear();
    staleSpeedTimer.stop();
    downloadProgressPending = false;
    batches.clear();
    qDeleteAll(hiddenRows);
    hiddenRows.clear();

    queueTree->clear();
    fitTreeHeight(queueTree, 0);
    setDownloadProgress(0);
    setStatus(waitForNextRound ? tr("等待下一轮扫描") : tr("暂无下载任务"));
}

QTreeWidgetItem *DownloadQueueWidget::photoItem(const QPoint &position) const
{
    if (position.x() < 0 || position.x() >= batches.size())
        return nullptr;
    const QVector<QTreeWidgetItem *> &batch = batches.at(position.x());
    if (position.y() < 0 || position.y() >= batch.size())
        return nullptr;
    return batch.at(position.y());
}

void DownloadQueueWidget::leaveActive(QTreeWidgetItem *row)
{
    activeDownloads.remove(row);
    speedDeadlines.remove(row);
    setCellText(row, 3, QString());
}

void DownloadQueueWidget::photoStarted(int albumIndex, int photoIndex)
{
    QTreeWidgetItem *row = photoItem(QPoint(albumIndex, photoIndex));
    if (!row)
        return;
    activeDownloads.insert(row, ActiveDownload());
    setCellText(row, 2, tr("准备下载"));
    updateDownloadStatus();
}

void DownloadQueueWidget::transferStarted(bool original, const QPoint &position)
{
    ++activeTransfers;
    startGlobalSpeedTimer();
    QTreeWidgetItem *row = photoItem(position);
    if (!row)
        return;
    ActiveDownload &record = activeDownloads[row];
    record = ActiveDownload();
    setCellText(row, 2, original ? tr("下载原图") : tr("下载直播图"));
    setPhotoSpeed(row, record, 0);
    updateDownloadStatus();
}

void DownloadQueueWidget::transferProgress(qint64 received, qint64 total, qint64 bytesPerSecond, const QPoint &position)
{
    QTreeWidgetItem *row = photoItem(position);
    if (!row)
        return;
    const auto record = activeDownloads.find(row);
    if (record == activeDownloads.end())
        return;
    // Only noted here: the row and the title are written at the next tick, however many reports arrive meanwhile.
    record->reportedSpeed = bytesPerSecond;
    record->speedReported = true;
    speedDeadlines.insert(row, clock() + staleSpeedAfterMs);
    if (!staleSpeedTimer.isActive())
        staleSpeedTimer.start();
    if (total < 1)
        return;
    const int percent = int(qBound(0.0, double(received) * 100.0 / double(total), 100.0));
    if (percent != record->percent) {
        record->percent = percent;
        downloadProgressPending = true;
    }
}

void DownloadQueueWidget::staleSpeedTick()
{
    applyReportedProgress();
    resetStaleSpeeds();
}

void DownloadQueueWidget::applyReportedProgress()
{
    for (auto it = activeDownloads.begin(); it != activeDownloads.end(); ++it) {
        if (!it->speedReported)
            continue;
        it->speedReported = false;
        setPhotoSpeed(it.key(), *it, it->reportedSpeed);
    }
    if (downloadProgressPending) {
        downloadProgressPending = false;
        updateDownloadProgress();
    }
}

void DownloadQueueWidget::resetStaleSpeeds()
{
    const qint64 now = clock();
    for (auto it = speedDeadlines.begin(); it != speedDeadlines.end();) {
        if (it.value() > now) {
            ++it;
            continue;
        }
        QTreeWidgetItem *row = it.key();
        it = speedDeadlines.erase(it);
        const auto record = activeDownloads.find(row);
        if (record != activeDownloads.end())
            setPhotoSpeed(row, *record, 0);
    }
    if (speedDeadlines.isEmpty())
        staleSpeedTimer.stop();
}

void DownloadQueueWidget::transferEnded(bool success, bool original, qint64 averageSpeed, const QDateTime &finishedAt,
    const QPoint &position, bool lastFile, const QString &savedPath, bool credentialsExpired)
{
    if (activeTransfers > 0)
        --activeTransfers;
    QTreeWidgetItem *row = photoItem(position);
    if (!row || !activeDownloads.contains(row))
        return;

    if (credentialsExpired) {
        leaveActive(row);
        setCellText(row, 2, tr("等待凭证刷新"));
        updateDownloadStatus();
        if (activeDownloads.isEmpty())
            setStatus(tr("等待凭证刷新"));
        return;
    }

    const QString status = success ? tr("下载完成") : tr("下载失败");
    addDownloadHistoryRow(row->text(0), row->text(1), original, success, averageSpeed, finishedAt, savedPath);
    if (lastFile) {
        photoFinished(position, status);
        return;
    }
    leaveActive(row);
    setCellText(row, 2, tr("排队中"));
    updateDownloadStatus();
}

void DownloadQueueWidget::photoFinished(const QPoint &position, const QString &status)
{
    QTreeWidgetItem *row = photoItem(position);
    if (!row)
        return;
    const QString name = row->text(0);
    activeDownloads.remove(row);
    speedDeadlines.remove(row);
    batches[position.x()][position.y()] = nullptr;

    const bool wasHidden = !row->treeWidget();
    if (wasHidden)
        hiddenRows.removeOne(row);
    delete row;
    if (!wasHidden && !hiddenRows.isEmpty())
        queueTree->addTopLevelItem(hiddenRows.takeFirst());
    fitTreeHeight(queueTree, qMin(queuedRowCount(), maxVisibleQueueRows));

    if (!activeDownloads.isEmpty()) {
        updateDownloadStatus();
    } else {
        setDownloadProgress(0);
        setStatus(QStringLiteral("%1：%2").arg(status, name));
    }
}

void DownloadQueueWidget::setDownloadProgress(int percent)
{
    if (percent == shownDownloadPercent)
        return;
    shownDownloadPercent = percent;
    downloadTitle->setText(percent < 0 ? tr("下载") : tr("下载 %1%").arg(percent));
}

void DownloadQueueWidget::updateDownloadProgress()
{
    if (activeDownloads.isEmpty()) {
        setDownloadProgress(0);
        return;
    }
    qint64 sum = 0;
    for (const ActiveDownload &record : qAsConst(activeDownloads)) {
        if (record.percent < 0) {
            setDownloadProgress(-1);
            return;
        }
        sum += record.percent;
    }
    setDownloadProgress(int(sum / activeDownloads.size()));
}

void DownloadQueueWidget::setStatus(const QString &text)
{
    if (text == downloadStatusText)
        return;
    downloadStatusText = text;
    setElidedText(downloadStatusLabel, text);
}

void DownloadQueueWidget::updateDownloadStatus()
{
    const int active = activeDownloads.size();
    if (active == 1) {
        const QTreeWidgetItem *row = activeDownloads.constBegin().key();
        setStatus(QStringLiteral("%1：%2").arg(row->text(2), row->text(0)));
    } else if (active > 1) {
        setStatus(tr("%1 张照片处理中").arg(active));
    } else {
        setStatus(tr("等待下载"));
    }
    updateDownloadProgress();
}
