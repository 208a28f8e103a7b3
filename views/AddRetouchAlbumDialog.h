#pragma once

#include <QDialog>
#include <QJsonArray>
#include <QString>

namespace Ui {
class AddRetouchAlbumDialog;
}

// The album picker: offers the service's albums that are not yet listed, hands the chosen ones to the main window
// through addAlbum, and records every listed album's identity keys (folder name, code, id) in the settings store,
// where the conditions dialog, the scan round and both transfer batches look them up.
class AddRetouchAlbumDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AddRetouchAlbumDialog(QWidget *parent);
    ~AddRetouchAlbumDialog() override;

    // exceptIds: the ids of the albums already listed, joined by ","; the service leaves them out.
    void loadAlbumlist(const QString &exceptIds);
    void updateAlbumListData();
    void clearData();

signals:
    void addAlbum(const QJsonArray &albums);

private slots:
    void on_addBatchAlbum_clicked();
    void addAlbumBtnClicked(const QString &albumId);

private:
    void checkAllRows();
    void toggleRow(int row, int column);
    QJsonArray usableAlbums(const QJsonArray &albums) const;

    Ui::AddRetouchAlbumDialog *ui;
    QJsonArray listedAlbums; // the last successful answer; table row i shows element i
};
