#pragma once

#include "MainWidget.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QMovie>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>

// Reaches the main window's state, which the run control, scan rounds and album table change in the program.
class MainWidgetProbe
{
public:
    explicit MainWidgetProbe(MainWidget &window)
        : window(window)
    { }

    bool &running() { return window.running; }
    const QString &account() const { return window.account; }
    const QString &accountPid() const { return window.accountPid; }
    const QString &userId() const { return window.userId; }
    QJsonArray &albums() { return window.retouchingAlbums; }
    MThread *downloadWorker() const { return window.downloadWorker; }
    MThread *uploadWorker() const { return window.uploadWorker; }
    DownloadQueueWidget *transferPanel() const { return window.transferPanel; }
    AddRetouchAlbumDialog *picker() const { return window.addAlbumDialog; }
    QMediaPlayer *tipPlayer() const { return window.tipPlayer; }
    QMovie *stateMovie() const { return window.stateMovie; }
    QTimer *pollTimer() const { return window.mdownloadTimer; }
    QTimer *uploadTimer() const { return window.mUploadTimer; }
    UploadFolderWatcher *uploadWatcher() const { return window.uploadWatcher; }
    void initTipAudio() { window.initTipAdudio(); }
    void playTipAudio() { window.playTipAudio(); }

    // Lists albums as the album table would, one row each, without going through the picker.
    void listAlbums(int count)
    {
        auto *table = window.findChild<QTableWidget *>(QStringLiteral("retouchingAlbumTableWidget"));
        for (int i = 0; i < count; ++i) {
            const QString id = QString::number(100 + i);
            window.retouchingAlbums.append(
                QJsonObject { { QStringLiteral("ID"), id }, { QStringLiteral("Code"), QStringLiteral("A") + id } });
            const int row = table->rowCount();
            table->setRowCount(row + 1);
            table->setItem(row, 2, new QTableWidgetItem(QStringLiteral("filter ") + id));
        }
    }

private:
    MainWidget &window;
};
