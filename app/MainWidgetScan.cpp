// Scan rounds of the main window and the download worker's replies to them.
#include "MainWidget.h"

#include "ui_MainWidget.h"

#include "AppStartup.h"
#include "CUnify.h"
#include "ComSig.h"
#include "Diagnostics.h"
#include "DownloadPlanning.h"
#include "DownloadQueueWidget.h"
#include "Globals.h"
#include "MThread.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "Timing.h"

#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QTableWidget>
#include <QTime>
#include <QTimer>
#include <QUuid>

namespace {

const QString searchPhotoPath = QStringLiteral("/kvs/GtPho/SearchPhoto");
constexpr int searchTimeoutMs = 10000;
constexpr int pollIntervalMs = 30000;

constexpr int pendingColumn = 4;
constexpr int downloadedColumn = 5;

const QString conditionTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");
const QString searchFailedText = QStringLiteral("相册 %1 的照片列表获取失败，保留上次待下载数量");

QString albumText(const QJsonObject &album, const char *member)
{
    return album.value(QLatin1String(member)).toString();
}

bool checkedSetting(const QString &key)
{
    return mSettings->value(key).toInt() == Qt::Checked;
}

// A condition time as the service reads it; an empty text when the date or the time was never stored.
QString conditionTime(const QString &dateKey, const QString &timeKey)
{
    const QDate date = mSettings->value(dateKey).toDate();
    const QTime time = mSettings->value(timeKey).toTime();
    if (!date.isValid() || !time.isValid())
        return QString();
    return QDateTime(date, time).toString(conditionTimeFormat);
}

// A counter cell's value; a text that is no number counts as 0.
int cellNumber(const QTableWidgetItem *item)
{
    return item ? item->text().toInt() : 0;
}

} // namespace

// What one round has found so far, for its summary and its batch.
struct MainWidget::ScanTally
{
    int successfulQueries = 0;
    int failedQueries = 0;
    int listedPhotos = 0;
    QVariantList albums;
};

void MainWidget::startDownload()
{
    if (!running)
        return;
    if (roundActive) {
        qWarning("startDownload ignored: download is already running");
        return;
    }
    roundActive = true;
    mdownloadTimer->stop();
    transferPanel->beginScan();

    const QString root = downloadFolder();
    if (runId.isEmpty())
        runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    ++round;
    uiCount = 0;
    roundClock.start();

    const QJsonObject context { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
        { QStringLiteral("accountId"), accountPid },
        { QStringLiteral("rootId"),
            root.isEmpty() ? QString() : Diagnostics::privateId(QFileInfo(root).absoluteFilePath()) } };
    Diagnostics::event("download.round.start", context);

    // The albums' folders are made on the download worker's thread, before the batch: a drive or share that hangs
    // must not hang the window with it.
    QStringList folderNames;
    for (const QJsonValue &album : qAsConst(retouchingAlbums))
        folderNames << mSettings->value(SettingsStore::albumKey(albumText(album.toObject(), "Code"), "foldername"))
                           .toString();
    emit sig_prepareAlbumFolders(root, folderNames);

    ScanTally tally;
    // The list is counted again before every album: each search runs the event loop.
    for (int row = 0; row < retouchingAlbums.size(); ++row) {
        if (!scanAlbum(row, context, tally))
            return;
    }

    Diagnostics::event("download.scan.summary",
        QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
            { QStringLiteral("successfulQueries"), tally.successfulQueries },
            { QStringLiteral("failedQueries"), tally.failedQueries },
            { QStringLiteral("listedPhotos"), tally.listedPhotos },
            { QStringLiteral("elapsedMs"), roundClock.elapsed() } });

    // Cleared right before the signal, so that the batch does not begin stopped; the round now waits for its end.
    downloadWorker->setIsStop(false);
    const int concurrency = AppStartup::readDownloadConcurrency(*mSettings);
    emit sig_startedDownload(tally.albums, root, runId, round, concurrency, mToken, account);
}

bool MainWidget::scanAlbum(int row, const QJsonObject &roundContext, ScanTally &tally)
{
    const QJsonObject album = retouchingAlbums.at(row).toObject();
    const QString id = albumText(album, "ID");
    const QString code = albumText(album, "Code");

    const QString folderName = mSettings->value(SettingsStore::albumKey(code, "foldername")).toString();

    const QStringList photographers = mSettings->value(SettingsStore::albumKey(id, "photographers")).toStringList();
    const bool byPhotographer = checkedSetting(SettingsStore::albumKey(code, "saveseat"));
    const bool sendCreateTime = checkedSetting(SettingsStore::albumKey(id, "updateEnabled"));
    const QString createTime = sendCreateTime
        ? conditionTime(SettingsStore::albumKey(id, "updateDate"), SettingsStore::albumKey(id, "updateTime"))
        : QString();
    const bool sendShootTime = checkedSetting(SettingsStore::albumKey(id, "photographEnabled"));
    const QString shootTime = sendShootTime
        ? conditionTime(SettingsStore::albumKey(id, "photographDate"), SettingsStore::albumKey(id, "photographTime"))
        : QString();
    const bool onlySign = checkedSetting(SettingsStore::albumKey(id, "onlyFlag"));
    const bool includeRetouched = checkedSetting(SettingsStore::albumKey(id, "retouched"));
    const bool includePublished = checkedSetting(SettingsStore::albumKey(id, "public"));
    const QString storedCode = mSettings->value(SettingsStore::albumKey(id, "code")).toString();
    const QString photoStyle = mSettings->value(SettingsStore::albumKey(storedCode, "photostyle")).toString();

    PostJsonRequest *request = gUnifyGetPhoto->getRequest();
    request->addCommonFields(mToken);
    request->addPostParameter(QStringLiteral("AlbumID"), id);
    request->addPostParameter(QStringLiteral("PhotographerIds"), photographers.join(QLatin1Char(',')));
    if (sendCreateTime)
        request->addPostParameter(QStringLiteral("CreateTime"), createTime);
    if (sendShootTime)
        request->addPostParameter(QStringLiteral("ShootTime"), shootTime);
    request->addPostParameter(QStringLiteral("IsOnlySign"), onlySign);
    request->addPostParameter(QStringLiteral("IsHasRetouch"), includeRetouched);
    request->addPostParameter(QStringLiteral("IsHasDisplay"), includePublished);
    request->addPostParameter(QStringLiteral("PhotoStyle"), photoStyle);

    QJsonObject event = roundContext;
    event.insert(QStringLiteral("albumId"), id);
    event.insert(QStringLiteral("albumCode"), code);
    event.insert(QStringLiteral("photographerFilterCount"), photographers.size());
    event.insert(QStringLiteral("byPhotographer"), byPhotographer);
    QTableWidget *table = ui->retouchingAlbumTableWidget;
    if (const QTableWidgetItem *pending = table->item(row, pendingColumn))
        event.insert(QStringLiteral("pendingBefore"), cellNumber(pending));
    if (sendCreateTime)
        event.insert(QStringLiteral("createTime"), createTime);
    if (sendShootTime)
        event.insert(QStringLiteral("shootTime"), shootTime);
    event.insert(QStringLiteral("onlySign"), onlySign);
    event.insert(QStringLiteral("includeRetouched"), includeRetouched);
    event.insert(QStringLiteral("includePublished"), includePublished);
    event.insert(QStringLiteral("photoStyle"), photoStyle);

    quint64 httpId = 0;
    const QJsonObject reply = request->getPostObject(searchPhotoPath, searchTimeoutMs, &httpId);
    event.insert(QStringLiteral("httpId"), QString::number(httpId));

    // The retoucher may have stopped the work while the search waited: no batch may start for this round.
    if (!running) {
        event.insert(QStringLiteral("status"), QStringLiteral("interrupted"));
        Diagnostics::event("download.scan.result", event);
        Diagnostics::event("download.round.end",
            QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
                { QStringLiteral("status"), QStringLiteral("stopped_during_scan") },
                { QStringLiteral("elapsedMs"), roundClock.elapsed() }, { QStringLiteral("uiCountDelta"), 0 } });
        roundClock.invalidate();
        roundActive = false;
        transferPanel->finishBatch(false);
        return false;
    }

    const QJsonValue data = reply.value(QStringLiteral("Data"));
    const int replyCode = reply.value(QStringLiteral("Code")).toInt();
    if (reply.isEmpty() || (replyCode == 0 && !data.isArray())) {
        event.insert(
            QStringLiteral("status"), reply.isEmpty() ? QStringLiteral("unconfirmed") : QStringLiteral("invalid_data"));
        event.insert(QStringLiteral("pendingUpdated"), false);
        Diagnostics::event("download.scan.result", event, true);
        emit ComSig::getInstance()->sigErrorMsg(searchFailedText.arg(code));
        ++tally.failedQueries;
        return true;
    }
    if (replyCode != 0) {
        event.insert(QStringLiteral("status"), QStringLiteral("business_rejected"));
        event.insert(QStringLiteral("code"), replyCode);
        event.insert(QStringLiteral("pendingUpdated"), false);
        Diagnostics::event("download.scan.result", event, true);
        if (replyCode != PostJsonRequest::silentRefusalCode)
            emit ComSig::getInstance()->sigErrorMsg(reply.value(QStringLiteral("Msg")).toString());
        ++tally.failedQueries;
        return true;
    }

    const QJsonArray page = data.toArray();
    const int count = page.size();
    QTableWidgetItem *pending = table->item(row, pendingColumn);
    event.insert(QStringLiteral("status"), QStringLiteral("ok"));
    event.insert(QStringLiteral("returned"), count);
    event.insert(QStringLiteral("pendingUpdated"), pending != nullptr);
    Diagnostics::event("download.scan.result", event);
    if (pending)
        pending->setText(QString::number(count));
    else
        qWarning() << "Cannot update pending download count, row:" << row;

    if (count > 0) {
        tally.albums.append(QVariant(page));
        QString name = albumText(album, "Name");
        if (name.isEmpty())
            name = folderName;
        if (name.isEmpty())
            name = code;
        if (name.isEmpty())
            name = id;
        transferPanel->addAlbum(name, page);

        // One sound between two polls, however many albums or immediate rescans bring photos.
        if (ui->checkBox_tipAudio->isChecked() && mbPlayTipAudio) {
            mbPlayTipAudio = false;
            playTipAudio();
        }
    }
    ++tally.successfulQueries;
    tally.listedPhotos += count;
    return true;
}

void MainWidget::endDownloadRound(bool rescan, const char *status)
{
    if (roundClock.isValid()) {
        Diagnostics::event("download.round.end",
            QJsonObject { { QStringLiteral("runId"), runId }, { QStringLiteral("round"), round },
                { QStringLiteral("status"), QLatin1String(status) },
                { QStringLiteral("elapsedMs"), roundClock.elapsed() }, { QStringLiteral("uiCountDelta"), uiCount } });
        roundClock.invalidate();
    }
    roundActive = false;
    transferPanel->finishBatch(running);

    if (running && rescan) {
        startDownload();
        return;
    }
    if (running) {
        mdownloadTimer->start(Timing::ms(pollIntervalMs));
        mbPlayTipAudio = true;
        qDebug() << "mdownloadTimer start" << true << QDateTime::currentDateTime();
        return;
    }
    qDebug("download stopped, reset download state");
}

void MainWidget::checkDownloadInfo()
{
    startDownload();
}

// Reports of an earlier run or round, or of a round that has already ended, belong to nothing shown now.
void MainWidget::handleDownloadFinished(bool allFinished, const QString &runId, int roundId)
{
    if (!roundActive || runId != this->runId || roundId != round)
        return;
    const char *status = !running ? "stopped" : (allFinished ? "poll_scheduled" : "rescan");
    endDownloadRound(!allFinished, status);
}

void MainWidget::handleDownloadStartRejected(const QString &runId, int roundId)
{
    if (!roundActive || runId != this->runId || roundId != round)
        return;
    endDownloadRound(false, running ? "start_rejected" : "stopped");
}

void MainWidget::finishedQtyChanged(
    const QString &albumCode, const QString &photoId, int roundId, const QString &account)
{
    // The round, not the run id: a photo confirmed after its round ended still counts until the next one begins.
    if (account != this->account || roundId != round)
        return;

    int index = -1;
    for (int i = 0; i < retouchingAlbums.size(); ++i) {
        const QJsonObject album = retouchingAlbums.at(i).toObject();
        if (albumText(album, "Code") == albumCode || albumText(album, "ID") == albumCode) {
            index = i;
            break;
        }
    }
    QTableWidget *table = ui->retouchingAlbumTableWidget;
    if (index < 0 || index >= table->rowCount()) {
        qWarning().noquote() << "Cannot update finished download count, album not found:" << albumCode;
        return;
    }
    QTableWidgetItem *pendingItem = table->item(index, pendingColumn);
    QTableWidgetItem *downloadedItem = table->item(index, downloadedColumn);
    if (!pendingItem || !downloadedItem) {
        qWarning().noquote() << "Cannot update finished download count, table item missing, album:" << albumCode
                             << "row:" << index;
        return;
    }

    const int before = cellNumber(downloadedItem);
    const int pending = cellNumber(pendingItem);
    pendingItem->setText(QString::number(qMax(pending - 1, 0)));
    downloadedItem->setText(QString::number(before + 1));

    ++uiCount;
    Diagnostics::event("download.ui_count",
        QJsonObject { { QStringLiteral("runId"), this->runId }, { QStringLiteral("round"), roundId },
            { QStringLiteral("albumCode"), albumCode }, { QStringLiteral("photoId"), photoId },
            { QStringLiteral("before"), before }, { QStringLiteral("after"), before + 1 } });
}
