#pragma once

#include <QDate>
#include <QDialog>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>

#include <optional>

class QCheckBox;
class QProxyStyle;

namespace Ui {
class DownloadSetDialog;
}

// The per-album download conditions: which photos of one album the scan rounds fetch and how they are saved.
// The dialog loads the album's photographers from the service and its stored conditions from the settings store,
// and on "确定" stores them (after an optional reset of the album's downloads on the service) and publishes the
// service's one-line summary of them through showText.
class DownloadSetDialog : public QDialog
{
    Q_OBJECT
public:
    // The conditions of one album as "确定" stores them, in plain values: taken from the controls before the first
    // wait, so that what is reset, stored and summarised is the same, and still there when the dialog is not.
    struct DownloadConditions
    {
        QString albumId;
        int updateEnabled = Qt::Unchecked;
        QDate updateDate;
        QTime updateTime;
        int photographEnabled = Qt::Unchecked;
        QDate photographDate;
        QTime photographTime;
        int photographersAll = Qt::Unchecked;
        QStringList photographerKeys;
        QStringList photographerNames;
        int onlyFlag = Qt::Unchecked;
        int retouched = Qt::Unchecked;
        int published = Qt::Unchecked;
        int shootFolder = Qt::Unchecked;
        int reDownload = Qt::Unchecked;
        QString photoStyle;
    };

    explicit DownloadSetDialog(QWidget *parent);
    ~DownloadSetDialog() override;

    void setAlbumId(const QString &id);
    void init(const QString &code, const QString &name);
    void getPhotographer();
    void loadSetData();
    // Asks the service for the summary of the conditions and stores it; empty when there is none to show. Static,
    // because the dialog may be gone by the time the service answers.
    static std::optional<QString> getFilterText(const DownloadConditions &conditions);

signals:
    void showText(const QString &summary, const QString &albumId);

private slots:
    void on_checkBox_onlyUpload_stateChanged(int state);
    void on_checkBox_photograph_stateChanged(int state);
    void on_checkBox_all_stateChanged(int state);
    void on_radioButton_onlyLive_toggled(bool checked);
    void on_radioButton_onlyOrigi_toggled(bool checked);
    void on_radioButton_liveAndOrigi_toggled(bool checked);
    void on_pushButton_OK_clicked();
    void refreshView(int state);

private:
    // Not slots: their names would make the form's automatic connection look for objects that do not exist.
    void on_timerUploadUpdate();
    void on_timerPhotographUpdate();

    // The key of one of this dialog's album's settings.
    QString albumKey(const char *name) const;
    DownloadConditions confirmedConditions() const;
    bool resetDownloadsIfWanted(const DownloadConditions &conditions);

    Ui::DownloadSetDialog *ui;
    QJsonArray photographers;
    QString albumId;
    QStringList photographerKeys;
    QStringList photographerNames;
    QList<QCheckBox *> photographerBoxes;
    QString photoStyle;
    QProxyStyle *conditionStyle = nullptr;
};
