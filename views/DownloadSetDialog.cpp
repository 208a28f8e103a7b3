#include "DownloadSetDialog.h"
#include "ui_DownloadSetDialog.h"

#include "CUnify.h"
#include "ComSig.h"
#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"

#include <QCheckBox>
#include <QJsonObject>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QRadioButton>
#include <QStyleFactory>

namespace {

const QString searchPhotographerPath = QStringLiteral("/kvs/GtAbm/SearchPhotographer");
const QString resetDownloadPath = QStringLiteral("/kvs/GtPho/ResetDownload");
const QString filterTextPath = QStringLiteral("/kvs/GtAbm/GetFilterText");
constexpr int requestTimeoutMs = 10000;

const QString photographersFailedText = QStringLiteral("摄影师列表获取失败");
const QString resetUnconfirmedText = QStringLiteral("未收到重新下载的确认，本次设置未保存");
const QString filterTextFailedText = QStringLiteral("下载筛选摘要获取失败，保留上次摘要");
const QString unusablePhotographerText = QStringLiteral("摄影师 %1 的编号或名称无效，未列入摄影师列表");

// The form's placeholder date: an editor still showing it has no date of its own yet.
const QString formDate = QStringLiteral("2020-01-01");
const QString dateFormat = QStringLiteral("yyyy-MM-dd");

constexpr int photographerColumns = 3;
constexpr int photographerRowHeight = 20;
constexpr int photographerContentsBase = 40;
constexpr int indicatorDrop = 3;

// "macintosh" exists only where Qt was built for macOS; Fusion stands in for it everywhere else.
QString conditionStyleBase()
{
    const QString wanted = QStringLiteral("macintosh");
    return QStyleFactory::keys().contains(wanted, Qt::CaseInsensitive) ? wanted : QStringLiteral("Fusion");
}

// Lowers the indicators of check boxes and radio buttons so that they line up with their texts.
class DownloadConditionStyle : public QProxyStyle
{
public:
    explicit DownloadConditionStyle(QObject *parent)
        : QProxyStyle(conditionStyleBase())
    {
        setParent(parent);
    }
    ~DownloadConditionStyle() override = default;

    void drawPrimitive(
        PrimitiveElement element, const QStyleOption *option, QPainter *painter, const QWidget *widget) const override
    {
        if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        painter->save();
        painter->translate(0, indicatorDrop);
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        painter->restore();
    }
};

Qt::CheckState storedCheckState(const QVariant &value)
{
    // Stored as 0 or 2; anything else (a damaged file) opens unchecked rather than half-checked.
    return value.toInt() == Qt::Checked ? Qt::Checked : Qt::Unchecked;
}

QString textOf(const QJsonValue &record, const char *member)
{
    return record.toObject().value(QLatin1String(member)).toString();
}

// The photographers whose key and name the settings file keeps as they are: both are stored when the conditions are
// confirmed, and a key given back cut at a NUL, or with "?" for half of a surrogate pair, would ask the service for
// another photographer's photos. The others are left out of the list, each told in the log and to the user.
QJsonArray storablePhotographers(const QJsonArray &listed, const QString &albumId)
{
    QJsonArray storable;
    for (const QJsonValue &photographer : listed) {
        QString refused;
        for (const char *member : { "Key", "Value" }) {
            if (refused.isEmpty() && !SettingsStore::isStorableText(textOf(photographer, member)))
                refused = QLatin1String(member);
        }
        if (refused.isEmpty()) {
            storable.append(photographer);
            continue;
        }
        Diagnostics::event("album.photographer.refused",
            QJsonObject { { QStringLiteral("albumId"), albumId },
                { QStringLiteral("photographerKey"), textOf(photographer, "Key") },
                { QStringLiteral("member"), refused } },
            true);
        emit ComSig::getInstance()->sigErrorMsg(unusablePhotographerText.arg(textOf(photographer, "Value")));
    }
    return storable;
}

// Refusals of the service: a silent one is not shown, every other one shows the reply's own message.
void reportRefusal(const QJsonObject &reply)
{
    if (reply.value(QStringLiteral("Code")).toInt() != PostJsonRequest::silentRefusalCode)
        emit ComSig::getInstance()->sigErrorMsg(reply.value(QStringLiteral("Msg")).toString());
}

QString conditionTime(const QDate &date, const QTime &time)
{
    return date.toString(QStringLiteral("yyyy-MM-dd ")) + time.toString(QStringLiteral("hh:mm:ss"));
}

void addConditionFields(
    PostJsonRequest *request, const DownloadSetDialog::DownloadConditions &conditions, bool withShootFolder)
{
    request->addPostParameter(QStringLiteral("AlbumID"), conditions.albumId);
    if (!conditions.photographerKeys.isEmpty())
        request->addPostParameter(
            QStringLiteral("PhotographerIds"), conditions.photographerKeys.join(QLatin1Char(',')));
    if (conditions.updateEnabled == Qt::Checked)
        request->addPostParameter(
            QStringLiteral("CreateTime"), conditionTime(conditions.updateDate, conditions.updateTime));
    if (conditions.photographEnabled == Qt::Checked)
        request->addPostParameter(
            QStringLiteral("ShootTime"), conditionTime(conditions.photographDate, conditions.photographTime));
    // The service reads a missing flag as false; a false one is never sent.
    if (conditions.onlyFlag == Qt::Checked)
        request->addPostParameter(QStringLiteral("IsOnlySign"), true);
    if (conditions.retouched == Qt::Checked)
        request->addPostParameter(QStringLiteral("IsHasRetouch"), true);
    if (conditions.published == Qt::Checked)
        request->addPostParameter(QStringLiteral("IsHasDisplay"), true);
    if (withShootFolder && conditions.shootFolder == Qt::Checked)
        request->addPostParameter(QStringLiteral("IsShootFolder"), true);
    request->addPostParameter(QStringLiteral("PhotoStyle"), conditions.photoStyle);
}

void storeConditions(const DownloadSetDialog::DownloadConditions &conditions)
{
    const QString &id = conditions.albumId;
    mSettings->setValue(SettingsStore::albumKey(id, "updateEnabled"), conditions.updateEnabled);
    mSettings->setValue(SettingsStore::albumKey(id, "updateTime"), conditions.updateTime);
    mSettings->setValue(SettingsStore::albumKey(id, "updateDate"), conditions.updateDate);
    mSettings->setValue(SettingsStore::albumKey(id, "photographEnabled"), conditions.photographEnabled);
    mSettings->setValue(SettingsStore::albumKey(id, "photographTime"), conditions.photographTime);
    mSettings->setValue(SettingsStore::albumKey(id, "photographDate"), conditions.photographDate);
    mSettings->setValue(SettingsStore::albumKey(id, "photographersAll"), conditions.photographersAll);
    mSettings->setValue(SettingsStore::albumKey(id, "photographers"), conditions.photographerKeys);
    mSettings->setValue(SettingsStore::albumKey(id, "photographersName"), conditions.photographerNames);
    mSettings->setValue(SettingsStore::albumKey(id, "onlyFlag"), conditions.onlyFlag);
    mSettings->setValue(SettingsStore::albumKey(id, "retouched"), conditions.retouched);
    mSettings->setValue(SettingsStore::albumKey(id, "public"), conditions.published);
    mSettings->setValue(SettingsStore::albumKey(id, "shootfolder"), conditions.shootFolder);
    mSettings->setValue(SettingsStore::albumKey(id, "reDownload"), conditions.reDownload);

    const QString code = mSettings->value(SettingsStore::albumKey(id, "code")).toString();
    mSettings->setValue(SettingsStore::albumKey(code, "saveseat"), conditions.shootFolder);
    const QString styleCode = mSettings->value(SettingsStore::albumKey(id, "code")).toString();
    mSettings->setValue(SettingsStore::albumKey(styleCode, "photostyle"), conditions.photoStyle);
}

} // namespace

DownloadSetDialog::DownloadSetDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DownloadSetDialog)
    , photoStyle(QStringLiteral("0"))
{
    ui->setupUi(this);

    // Created after the form, so that as the dialog's last child it outlives every box that draws with it.
    conditionStyle = new DownloadConditionStyle(this);
    const QList<QAbstractButton *> buttons = findChildren<QAbstractButton *>();
    for (QAbstractButton *button : buttons) {
        if (qobject_cast<QCheckBox *>(button) || qobject_cast<QRadioButton *>(button))
            button->setStyle(conditionStyle);
    }

    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    setFixedSize(size());

    if (ui->dateEdit_upload->date().toString(dateFormat) == formDate)
        on_timerUploadUpdate();
    if (ui->dateEdit_photograph->date().toString(dateFormat) == formDate)
        on_timerPhotographUpdate();
}

DownloadSetDialog::~DownloadSetDialog()
{
    delete ui;
}

void DownloadSetDialog::setAlbumId(const QString &id)
{
    albumId = id;
}

void DownloadSetDialog::init(const QString &code, const QString &name)
{
    ui->label_albumId->setText(code);
    ui->label_albumName->setText(name);
    QPointer<DownloadSetDialog> self(this);
    getPhotographer();
    if (!self) // closed and deleted while the photographer list was awaited
        return;
    loadSetData();
}

QString DownloadSetDialog::albumKey(const char *name) const
{
    return SettingsStore::albumKey(albumId, name);
}

void DownloadSetDialog::getPhotographer()
{
    PostJsonRequest *request = gUnify->getRequest();
    request->addCommonFields(mToken);
    request->addPostParameter(QStringLiteral("AlbumID"), albumId);
    QPointer<DownloadSetDialog> self(this);
    const QJsonObject reply = request->getPostObject(searchPhotographerPath, requestTimeoutMs);
    if (!self)
        return;

    const QJsonValue data = reply.value(QStringLiteral("Data"));
    const int code = reply.value(QStringLiteral("Code")).toInt();
    if (reply.isEmpty() || (code == 0 && !data.isArray())) {
        emit ComSig::getInstance()->sigErrorMsg(photographersFailedText);
        return;
    }
    if (code != 0) {
        reportRefusal(reply);
        return;
    }

    photographers = storablePhotographers(data.toArray(), albumId);
    const int count = photographers.size();
    ui->scrollAreaWidgetContents->setFixedHeight(
        (count - 1) / photographerColumns * photographerRowHeight + photographerContentsBase);
    for (int i = 0; i < count; ++i) {
        auto *box = new QCheckBox;
        // The name comes from the service: shown as written, an "&" does not become a shortcut.
        box->setText(textOf(photographers.at(i), "Value").replace(QLatin1Char('&'), QStringLiteral("&&")));
        box->setStyle(conditionStyle);
        connect(box, &QCheckBox::stateChanged, this, &DownloadSetDialog::refreshView);
        photographerBoxes.append(box);
        box->setMinimumHeight(photographerRowHeight);
        ui->gridLayout->addWidget(box, i / photographerColumns, i % photographerColumns, 1, 1, Qt::AlignTop);
    }
}

void DownloadSetDialog::loadSetData()
{
    ui->checkBox_onlyUpload->setCheckState(storedCheckState(mSettings->value(albumKey("updateEnabled"))));
    const QTime uploadTime = mSettings->value(albumKey("updateTime")).toTime();
    if (uploadTime.isValid())
        ui->timeEdit_upload->setTime(uploadTime);
    const QDate uploadDate = mSettings->value(albumKey("updateDate")).toDate();
    if (uploadDate.isValid())
        ui->dateEdit_upload->setDate(uploadDate);

    ui->checkBox_photograph->setCheckState(storedCheckState(mSettings->value(albumKey("photographEnabled"))));
    const QTime shootTime = mSettings->value(albumKey("photographTime")).toTime();
    if (shootTime.isValid())
        ui->timeEdit_photograph->setTime(shootTime);
    const QDate shootDate = mSettings->value(albumKey("photographDate")).toDate();
    if (shootDate.isValid())
        ui->dateEdit_photograph->setDate(shootDate);

    photographerKeys = mSettings->value(albumKey("photographers")).toStringList();
    if (photographerBoxes.isEmpty()) {
        ui->checkBox_all->setChecked(true);
    } else {
        int matches = 0;
        for (int i = 0; i < photographerBoxes.size(); ++i) {
            QCheckBox *box = photographerBoxes.at(i);
            box->setChecked(false);
            const QString key = textOf(photographers.at(i), "Key");
            for (const QString &stored : qAsConst(photographerKeys)) {
                if (stored == key) {
                    box->setChecked(true);
                    ++matches;
                }
            }
        }
        // Nobody chosen, or everybody: both mean all photographers, which "全部" says (and clears the boxes).
        if (matches == 0 || matches == photographerBoxes.size())
            ui->checkBox_all->setChecked(true);
    }

    ui->checkBox_onlyFlag->setCheckState(storedCheckState(mSettings->value(albumKey("onlyFlag"))));
    ui->checkBox_andRetouched->setCheckState(storedCheckState(mSettings->value(albumKey("retouched"))));
    ui->checkBox_addPublic->setCheckState(storedCheckState(mSettings->value(albumKey("public"))));
    ui->checkBox_saveDownload->setCheckState(storedCheckState(mSettings->value(albumKey("shootfolder"))));

    // The download layout reads the camera-position folders and the photo style by album code, so those win.
    const QString code = mSettings->value(albumKey("code")).toString();
    ui->checkBox_saveDownload->setCheckState(
        storedCheckState(mSettings->value(SettingsStore::albumKey(code, "saveseat"))));
    const QVariant style = mSettings->value(SettingsStore::albumKey(code, "photostyle"));
    photoStyle = style.isValid() ? style.toString() : QStringLiteral("0");
    if (photoStyle == QLatin1String("0"))
        ui->radioButton_onlyLive->click();
    else if (photoStyle == QLatin1String("1"))
        ui->radioButton_onlyOrigi->click();
    else
        ui->radioButton_liveAndOrigi->click();
}

void DownloadSetDialog::on_checkBox_onlyUpload_stateChanged(int state)
{
    ui->dateEdit_upload->setEnabled(state == Qt::Checked);
    ui->timeEdit_upload->setEnabled(state == Qt::Checked);
}

void DownloadSetDialog::on_checkBox_photograph_stateChanged(int state)
{
    ui->dateEdit_photograph->setEnabled(state == Qt::Checked);
    ui->timeEdit_photograph->setEnabled(state == Qt::Checked);
}

void DownloadSetDialog::on_checkBox_all_stateChanged(int state)
{
    if (state != Qt::Checked)
        return;
    for (QCheckBox *box : qAsConst(photographerBoxes))
        box->setChecked(false);
}

void DownloadSetDialog::refreshView(int state)
{
    if (state == Qt::Checked && ui->checkBox_all->isChecked())
        ui->checkBox_all->setChecked(false);
}

void DownloadSetDialog::on_radioButton_onlyLive_toggled(bool checked)
{
    if (checked)
        photoStyle = QStringLiteral("0");
}

void DownloadSetDialog::on_radioButton_onlyOrigi_toggled(bool checked)
{
    if (checked)
        photoStyle = QStringLiteral("1");
}

void DownloadSetDialog::on_radioButton_liveAndOrigi_toggled(bool checked)
{
    if (checked)
        photoStyle = QStringLiteral("2");
}

void DownloadSetDialog::on_timerUploadUpdate()
{
    ui->dateEdit_upload->setDate(QDate::currentDate());
    ui->dateEdit_upload->setEnabled(false);
}

void DownloadSetDialog::on_timerPhotographUpdate()
{
    ui->dateEdit_photograph->setDate(QDate::currentDate());
    ui->dateEdit_photograph->setEnabled(false);
}

DownloadSetDialog::DownloadConditions DownloadSetDialog::confirmedConditions() const
{
    DownloadConditions conditions;
    conditions.albumId = albumId;
    conditions.updateEnabled = ui->checkBox_onlyUpload->checkState();
    conditions.updateDate = ui->dateEdit_upload->date();
    conditions.updateTime = ui->timeEdit_upload->time();
    conditions.photographEnabled = ui->checkBox_photograph->checkState();
    conditions.photographDate = ui->dateEdit_photograph->date();
    conditions.photographTime = ui->timeEdit_photograph->time();
    conditions.photographersAll = ui->checkBox_all->checkState();
    conditions.photographerKeys = photographerKeys;
    conditions.photographerNames = photographerNames;
    conditions.onlyFlag = ui->checkBox_onlyFlag->checkState();
    conditions.retouched = ui->checkBox_andRetouched->checkState();
    conditions.published = ui->checkBox_addPublic->checkState();
    conditions.shootFolder = ui->checkBox_saveDownload->checkState();
    conditions.reDownload = ui->checkBox_ReDownload->checkState();
    conditions.photoStyle = photoStyle;
    return conditions;
}

void DownloadSetDialog::on_pushButton_OK_clicked()
{
    int chosen = 0;
    for (QCheckBox *box : qAsConst(photographerBoxes))
        chosen += box->isChecked() ? 1 : 0;
    if (chosen == 0 && !ui->checkBox_all->isChecked()) {
        CustomMsgBox::information(this, CustomMsgBox::noticeTitle(), QStringLiteral("请选择摄影师！"), QMessageBox::Ok);
        return;
    }

    const bool all = ui->checkBox_all->isChecked();
    photographerKeys.clear();
    photographerNames.clear();
    for (int i = 0; i < photographers.size(); ++i) {
        if (all || (i < photographerBoxes.size() && photographerBoxes.at(i)->isChecked())) {
            photographerKeys.append(textOf(photographers.at(i), "Key"));
            photographerNames.append(textOf(photographers.at(i), "Value"));
        }
    }
    const DownloadConditions conditions = confirmedConditions();

    // Every request below waits in a nested event loop, in which the retoucher may close the dialog. By then the
    // service may have reset the album's downloads, so the conditions and their summary must still be stored and
    // reach the album row: a dialog closed meanwhile is only hidden, and deleted once the answers are handled.
    // It can still be deleted with its parent; after a wait nothing here touches it unless it is still there.
    QPointer<DownloadSetDialog> self(this);
    const bool deleteOnClose = testAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_DeleteOnClose, false);
    const bool confirmed = resetDownloadsIfWanted(conditions);
    std::optional<QString> summary;
    if (confirmed) {
        storeConditions(conditions);
        summary = getFilterText(conditions);
    }
    if (!self)
        return;
    if (summary)
        emit showText(*summary, conditions.albumId);
    setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
    // Stored: the dialog's work is done. Not stored: it stays open, unless the retoucher has closed it meanwhile.
    if (confirmed || isHidden())
        close();
}

// False when the conditions must not be stored: the retoucher declined, or the service did not confirm the reset.
bool DownloadSetDialog::resetDownloadsIfWanted(const DownloadConditions &conditions)
{
    if (conditions.reDownload != Qt::Checked)
        return true;
    QPointer<DownloadSetDialog> self(this);
    const QMessageBox::StandardButton answer = CustomMsgBox::question(this, QStringLiteral("确认提示"),
        QStringLiteral("确定将该条件下已下载的照片重新下载？"), QMessageBox::Yes | QMessageBox::No);
    if (!self || answer == QMessageBox::No)
        return false;
    if (answer != QMessageBox::Yes)
        return true;

    PostJsonRequest *request = gUnify->getRequest();
    request->addCommonFields(mToken);
    addConditionFields(request, conditions, false);
    const QJsonObject reply = request->getPostObject(resetDownloadPath, requestTimeoutMs);
    if (reply.isEmpty()) {
        emit ComSig::getInstance()->sigErrorMsg(resetUnconfirmedText);
        return false;
    }
    if (reply.value(QStringLiteral("Code")).toInt() != 0) {
        reportRefusal(reply);
        return false;
    }
    return true;
}

std::optional<QString> DownloadSetDialog::getFilterText(const DownloadConditions &conditions)
{
    PostJsonRequest *request = gUnify->getRequest();
    request->addCommonFields(mToken);
    addConditionFields(request, conditions, true);
    const QJsonObject reply = request->getPostObject(filterTextPath, requestTimeoutMs);

    const QJsonValue data = reply.value(QStringLiteral("Data"));
    const int code = reply.value(QStringLiteral("Code")).toInt();
    if (reply.isEmpty() || (code == 0 && !data.isString())) {
        emit ComSig::getInstance()->sigErrorMsg(filterTextFailedText);
        return std::nullopt;
    }
    if (code != 0) {
        reportRefusal(reply);
        return std::nullopt;
    }
    const QString summary = data.toString();
    // Shown from the file after a restart: cut at a NUL, or with "?" for half of a surrogate pair, it would no
    // longer be the service's summary. Refused like an answer without one, the previous summary stays.
    if (!SettingsStore::isStorableText(summary)) {
        Diagnostics::event(
            "album.filter_text.refused", QJsonObject { { QStringLiteral("albumId"), conditions.albumId } }, true);
        emit ComSig::getInstance()->sigErrorMsg(filterTextFailedText);
        return std::nullopt;
    }
    mSettings->setValue(SettingsStore::albumKey(conditions.albumId, "getfiltertext"), summary);
    return summary;
}
