// The main window's album table.
#include "MainWidget.h"

#include "ui_MainWidget.h"

#include "AddRetouchAlbumDialog.h"
#include "CustomMsgBox.h"
#include "DownloadSetDialog.h"
#include "Globals.h"
#include "MPushButton.h"
#include "SettingsStore.h"

#include <QColor>
#include <QDebug>
#include <QFontMetrics>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace {

enum Column
{
    NameColumn,
    DateColumn,
    FilterColumn,
    SettingsColumn,
    PendingColumn,
    DownloadedColumn,
    UploadedColumn,
    RemoveColumn
};

const QColor downloadCounterColour(252, 12, 68);
const QColor uploadCounterColour(42, 199, 50);
const QString greyText = QStringLiteral("color:#a0a0a0");

const QString runningSettingsText = QStringLiteral("Glimtide正在运行，请先停止后再进行设置！");
const QString runningAddText = QStringLiteral("Glimtide正在运行，请先停止后再添加修图相册！");
const QString runningRemoveText = QStringLiteral("Glimtide正在运行，请先停止后再移除该相册！");

QString textOf(const QJsonValue &album, const char *member)
{
    return album.toObject().value(QLatin1String(member)).toString();
}

QLabel *plainLabel(const QString &text)
{
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The label's height: the given one, or more when one line of its font needs more. Chinese glyphs come from a
// fallback font (Noto CJK on Debian) whose line is taller than the label font's own, so a Chinese sample is measured
// with the text; every row then gets the same height whatever its texts.
void fitHeight(QLabel *label, int height)
{
    const QFontMetrics metrics(label->font());
    const int line = metrics.boundingRect(QRect(), Qt::TextSingleLine, label->text() + QStringLiteral("国")).height();
    label->setFixedHeight(std::max({ height, metrics.height(), line }));
}

QWidget *stackedCell(QLabel *upper, int upperStretch, QLabel *lower, int lowerStretch)
{
    auto *cell = new QWidget;
    auto *layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    layout->addStretch();
    layout->addWidget(upper, upperStretch);
    layout->addWidget(lower, lowerStretch);
    layout->addStretch();
    return cell;
}

MPushButton *rowButton(const QString &text, int row, const QString &albumId)
{
    auto *button = new MPushButton;
    button->setText(text);
    button->setIndex(row);
    button->setAlbumId(albumId);
    return button;
}

QWidget *buttonCell(MPushButton *button)
{
    auto *cell = new QWidget;
    auto *layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(button, 0, Qt::AlignCenter);
    return cell;
}

QTableWidgetItem *counterItem(const QColor &colour)
{
    auto *item = new QTableWidgetItem(QStringLiteral("0"));
    item->setTextAlignment(Qt::AlignCenter);
    item->setForeground(colour);
    return item;
}

// The summary the conditions dialog stored last; the service's own summary only for an album never set here.
QString filterSummary(const QJsonValue &album)
{
    const QVariant stored = mSettings->value(SettingsStore::albumKey(textOf(album, "ID"), "getfiltertext"));
    return stored.isValid() ? stored.toString() : textOf(album, "FilterText");
}

} // namespace

QWidget *MainWidget::createNameLayout(const QString &name, const QString &code)
{
    QLabel *nameLabel = plainLabel(name);
    nameLabel->setToolTip(plainToolTip(name));
    fitHeight(nameLabel, 15);
    nameLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);

    QLabel *codeLabel = plainLabel(code);
    codeLabel->setStyleSheet(greyText);
    fitHeight(codeLabel, 10);
    codeLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    return stackedCell(nameLabel, 1, codeLabel, 1);
}

QWidget *MainWidget::createDateLayout(const QString &date, const QString &city)
{
    QLabel *dateLabel = plainLabel(date);
    dateLabel->setToolTip(plainToolTip(date));
    fitHeight(dateLabel, 13);
    dateLabel->setAlignment(Qt::AlignHCenter);

    QLabel *cityLabel = plainLabel(city);
    cityLabel->setStyleSheet(greyText);
    fitHeight(cityLabel, 15);
    cityLabel->setAlignment(Qt::AlignHCenter);

    return stackedCell(dateLabel, 4, cityLabel, 4);
}

void MainWidget::addRetouchingAlbum(const QJsonArray &albumList)
{
    qDebug("addRetouchingAlbum:");
    QTableWidget *table = ui->retouchingAlbumTableWidget;
    const int first = retouchingAlbums.size();
    table->setRowCount(first + albumList.size());

    for (int i = 0; i < albumList.size(); ++i) {
        const int row = first + i;
        const QJsonValue album = albumList.at(i);
        const QString id = textOf(album, "ID");
        retouchingAlbums.append(album);

        table->setCellWidget(row, NameColumn, createNameLayout(textOf(album, "Name"), textOf(album, "Code")));
        table->setCellWidget(row, DateColumn, createDateLayout(textOf(album, "ActivityDate"), textOf(album, "City")));
        table->setItem(row, FilterColumn, new QTableWidgetItem(filterSummary(album)));

        // The buttons carry the album id, not the row, so they stay right when rows above them are removed.
        MPushButton *settings = rowButton(QStringLiteral("下载设置"), row, id);
        connect(settings, &MPushButton::downloadSetReleased, this, &MainWidget::downloadSetClicked);
        table->setCellWidget(row, SettingsColumn, buttonCell(settings));

        table->setItem(row, PendingColumn, counterItem(downloadCounterColour));
        table->setItem(row, DownloadedColumn, counterItem(downloadCounterColour));
        table->setItem(row, UploadedColumn, counterItem(uploadCounterColour));

        MPushButton *remove = rowButton(QStringLiteral("移除"), row, id);
        connect(remove, &MPushButton::addBtnReleased, this, &MainWidget::removeAlbum);
        table->setCellWidget(row, RemoveColumn, buttonCell(remove));
    }
}

bool MainWidget::refuseSettingWhileRunning()
{
    if (!running)
        return false;
    CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), runningSettingsText, QMessageBox::Ok);
    return true;
}

void MainWidget::downloadSetClicked(const QString &albumID)
{
    const auto *button = qobject_cast<const QWidget *>(sender());
    qDebug() << "QPushButton:" << (button ? button->height() : -1);

    if (refuseSettingWhileRunning())
        return;

    const auto listed = std::find_if(retouchingAlbums.constBegin(), retouchingAlbums.constEnd(),
        [&albumID](const QJsonValue &album) { return textOf(album, "ID") == albumID; });
    if (listed == retouchingAlbums.constEnd())
        return;
    const QJsonValue album = *listed;

    // init waits for the photographer list in a nested event loop, in which the dialog may be closed and
    // deleted before it is ever shown.
    QPointer<DownloadSetDialog> dialog = new DownloadSetDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &DownloadSetDialog::showText, this, &MainWidget::showTipText);
    dialog->setAlbumId(textOf(album, "ID"));
    dialog->init(textOf(album, "Code"), textOf(album, "Name"));
    if (dialog)
        dialog->show();
}

void MainWidget::removeAlbum(const QString &albumId)
{
    if (running) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), runningRemoveText, QMessageBox::Ok);
        return;
    }
    if (CustomMsgBox::question(
            this, QStringLiteral("确认移除"), QStringLiteral("确定要移除相册？"), QMessageBox::Yes | QMessageBox::No)
        != QMessageBox::Yes)
        return;

    // The rows are looked up only now: the list may have changed while the question was open. From the last row
    // up, so that adjacent entries of one album are all found. The table releases the removed cell widgets
    // deferred, so the pressed button finishes its release handling on a live object.
    QTableWidget *table = ui->retouchingAlbumTableWidget;
    for (int row = retouchingAlbums.size() - 1; row >= 0; --row) {
        if (textOf(retouchingAlbums.at(row), "ID") != albumId)
            continue;
        retouchingAlbums.removeAt(row);
        if (row < table->rowCount())
            table->removeRow(row);
    }
}

void MainWidget::showTipText(const QString &text, const QString &albumId)
{
    QTableWidget *table = ui->retouchingAlbumTableWidget;
    for (int row = 0; row < retouchingAlbums.size() && row < table->rowCount(); ++row) {
        if (textOf(retouchingAlbums.at(row), "ID") != albumId)
            continue;
        if (QTableWidgetItem *item = table->item(row, FilterColumn))
            item->setText(text);
        else
            table->setItem(row, FilterColumn, new QTableWidgetItem(text));
    }
}

void MainWidget::on_addPhotoAlbumButton_released()
{
    if (running) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), runningAddText, QMessageBox::Ok);
        return;
    }
    // The picker comes with the first login.
    if (!addAlbumDialog)
        return;

    addAlbumDialog->clearData();
    addAlbumDialog->show();
    QStringList listedIds;
    for (const QJsonValue &album : qAsConst(retouchingAlbums))
        listedIds.append(textOf(album, "ID"));
    addAlbumDialog->loadAlbumlist(listedIds.join(QLatin1Char(',')));
}

void MainWidget::on_retouchingAlbumTableWidget_itemChanged(QTableWidgetItem *)
{
    ui->retouchingAlbumTableWidget->resizeRowsToContents();
}
