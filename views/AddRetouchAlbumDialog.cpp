#include "AddRetouchAlbumDialog.h"
#include "ui_AddRetouchAlbumDialog.h"

#include "CUnify.h"
#include "ComSig.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "MPushButton.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

namespace {

const QString searchAlbumPath = QStringLiteral("/kvs/GtAbm/SearchAlbum");
constexpr int requestTimeoutMs = 10000;

const QString listFailedText = QStringLiteral("相册列表获取失败");
const QString unusableAlbumText = QStringLiteral("相册 %1 的ID或编号无效，未列入相册列表");
const QString unusableFolderNameText = QStringLiteral("相册 %1 的文件夹名称无效，未列入相册列表");

enum Column
{
    SelectColumn,
    CodeColumn,
    NameColumn,
    DateColumn,
    CityColumn,
    ActionColumn
};
const int columnWidths[] = { 30, 110, 290, 130, 130, 68 };

QString textOf(const QJsonValue &album, const char *member)
{
    return album.toObject().value(QLatin1String(member)).toString();
}

// The member of the album that the settings file cannot take as it is, or null. The id and the code become one
// segment of a settings key each ("/album/" + id + "/code"). The folder name is kept as a value: one that came back
// cut at a NUL, or with "?" for half of a surrogate pair, would send the album's photos into another folder after a
// restart.
const char *unusableMember(const QJsonValue &album)
{
    for (const char *member : { "ID", "Code" }) {
        if (!SettingsStore::isKeySegment(textOf(album, member)))
            return member;
    }
    return SettingsStore::isStorableText(textOf(album, "FolderName")) ? nullptr : "FolderName";
}

QTableWidgetItem *centredItem(const QString &text)
{
    auto *item = new QTableWidgetItem(text);
    item->setTextAlignment(Qt::AlignCenter);
    return item;
}

QCheckBox *rowCheckBox(QTableWidget *table, int row)
{
    QWidget *cell = table->cellWidget(row, SelectColumn);
    return cell ? cell->findChild<QCheckBox *>() : nullptr;
}

} // namespace

AddRetouchAlbumDialog::AddRetouchAlbumDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::AddRetouchAlbumDialog)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());

    QTableWidget *table = ui->retouchAlbumTableWidget;
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (int column = SelectColumn; column <= ActionColumn; ++column)
        table->setColumnWidth(column, columnWidths[column]);

    connect(ui->selectAllAlbums, &QPushButton::clicked, this, &AddRetouchAlbumDialog::checkAllRows);
    const auto followRowCount
        = [this]() { ui->selectAllAlbums->setEnabled(ui->retouchAlbumTableWidget->rowCount() > 0); };
    connect(table->model(), &QAbstractItemModel::rowsInserted, this, followRowCount);
    connect(table->model(), &QAbstractItemModel::rowsRemoved, this, followRowCount);
    connect(table, &QTableWidget::cellClicked, this, &AddRetouchAlbumDialog::toggleRow);
}

AddRetouchAlbumDialog::~AddRetouchAlbumDialog()
{
    delete ui;
}

void AddRetouchAlbumDialog::clearData()
{
    // The cell widgets go deferred with their rows, so this is safe from inside a row button's release.
    ui->retouchAlbumTableWidget->clearContents();
    ui->retouchAlbumTableWidget->setRowCount(0);
}

void AddRetouchAlbumDialog::loadAlbumlist(const QString &exceptIds)
{
    clearData();

    PostJsonRequest *request = gUnify->getRequest();
    request->addCommonFields(mToken);
    request->addPostParameter(QStringLiteral("Status"), QStringLiteral("0"));
    request->addPostParameter(QStringLiteral("ExceptIds"), exceptIds);
    request->addPostParameter(QStringLiteral("IDs"), QString());
    const QJsonObject reply = request->getPostObject(searchAlbumPath, requestTimeoutMs);

    const QJsonValue data = reply.value(QStringLiteral("Data"));
    const int code = reply.value(QStringLiteral("Code")).toInt();
    if (reply.isEmpty() || (code == 0 && !data.isArray())) {
        emit ComSig::getInstance()->sigErrorMsg(listFailedText);
        return;
    }
    if (code != 0) {
        if (code != PostJsonRequest::silentRefusalCode)
            emit ComSig::getInstance()->sigErrorMsg(reply.value(QStringLiteral("Msg")).toString());
        return;
    }
    listedAlbums = usableAlbums(data.toArray());
    updateAlbumListData();
}

QJsonArray AddRetouchAlbumDialog::usableAlbums(const QJsonArray &albums) const
{
    QJsonArray usable;
    for (const QJsonValue &album : albums) {
        const char *unusable = unusableMember(album);
        if (!unusable) {
            usable.append(album);
            continue;
        }
        const QString member = QLatin1String(unusable);
        Diagnostics::event("album.list.refused",
            QJsonObject { { QStringLiteral("albumId"), textOf(album, "ID") }, { QStringLiteral("member"), member } },
            true);
        const QString &text = member == QLatin1String("FolderName") ? unusableFolderNameText : unusableAlbumText;
        emit ComSig::getInstance()->sigErrorMsg(text.arg(textOf(album, "Name")));
    }
    return usable;
}

void AddRetouchAlbumDialog::updateAlbumListData()
{
    QTableWidget *table = ui->retouchAlbumTableWidget;
    table->setRowCount(listedAlbums.size());
    for (int row = 0; row < listedAlbums.size(); ++row) {
        const QJsonValue album = listedAlbums.at(row);
        const QString id = textOf(album, "ID");
        const QString code = textOf(album, "Code");
        const QString name = textOf(album, "Name");

        auto *cell = new QWidget;
        auto *layout = new QHBoxLayout(cell);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *box = new QCheckBox;
        box->setFocusPolicy(Qt::StrongFocus);
        box->setAccessibleName(QStringLiteral("选择相册 %1").arg(name));
        layout->addWidget(box, 0, Qt::AlignHCenter | Qt::AlignVCenter);
        table->setCellWidget(row, SelectColumn, cell);

        table->setItem(row, CodeColumn, centredItem(code));
        table->setItem(row, NameColumn, new QTableWidgetItem(name));
        table->setItem(row, DateColumn, centredItem(textOf(album, "ActivityDate")));
        table->setItem(row, CityColumn, centredItem(textOf(album, "City")));

        auto *button = new MPushButton;
        button->setAlbumId(id);
        button->setText(QStringLiteral("添加"));
        table->setCellWidget(row, ActionColumn, button);
        connect(button, &MPushButton::addBtnReleased, this, &AddRetouchAlbumDialog::addAlbumBtnClicked);

        mSettings->setValue(SettingsStore::albumKey(code, "foldername"), textOf(album, "FolderName"));
        mSettings->setValue(SettingsStore::albumKey(id, "code"), code);
        mSettings->setValue(SettingsStore::albumKey(code, "ID"), id);
    }
}

void AddRetouchAlbumDialog::checkAllRows()
{
    QTableWidget *table = ui->retouchAlbumTableWidget;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (QCheckBox *box = rowCheckBox(table, row))
            box->setChecked(true);
    }
}

void AddRetouchAlbumDialog::toggleRow(int row, int column)
{
    if (column != SelectColumn)
        return;
    if (QCheckBox *box = rowCheckBox(ui->retouchAlbumTableWidget, row)) {
        box->setFocus(Qt::MouseFocusReason);
        box->click();
    }
}

void AddRetouchAlbumDialog::on_addBatchAlbum_clicked()
{
    QTableWidget *table = ui->retouchAlbumTableWidget;
    const int rows = qMin(table->rowCount(), listedAlbums.size());
    QJsonArray chosen;
    for (int row = rows - 1; row >= 0; --row) {
        QCheckBox *box = rowCheckBox(table, row);
        if (box && box->isChecked()) {
            chosen.append(listedAlbums.at(row));
            table->removeRow(row);
        }
    }
    emit addAlbum(chosen);
    hide();
}

void AddRetouchAlbumDialog::addAlbumBtnClicked(const QString &albumId)
{
    const QStringList parts = albumId.split(QStringLiteral("|||"), Qt::KeepEmptyParts);
    const QSet<QString> ids(parts.cbegin(), parts.cend());

    QJsonArray chosen;
    for (const QJsonValue &album : qAsConst(listedAlbums)) {
        if (ids.contains(textOf(album, "ID")))
            chosen.append(album);
    }
    emit addAlbum(chosen);

    // This runs inside the release handling of the row's own button; the table releases the button deferred.
    QTableWidget *table = ui->retouchAlbumTableWidget;
    for (int row = qMin(table->rowCount(), listedAlbums.size()) - 1; row >= 0; --row) {
        if (ids.contains(textOf(listedAlbums.at(row), "ID")))
            table->removeRow(row);
    }
    hide();
}
