#pragma once

#include "CustomMsgBox.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "LogReader.h"
#include "MThread.h"
#include "MainWidget.h"
#include "MainWidgetProbe.h"
#include "PeerProcess.h"
#include "PlistFormat.h"
#include "PostJsonRequest.h"
#include "SettingsStore.h"
#include "Timing.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

// A logged-in main window against the stand-in service, as the scan and run tests need it: the boxes it shows and
// the sounds it plays are caught, the start signals it sends are recorded, and on request the test plays both
// workers, ending their batches when it chooses, with the workers' real stop flags.
class WorkWindow
{
public:
    struct DownloadStart
    {
        QVariantList albums;
        QString path;
        QString runId;
        int round = 0;
        int concurrency = 0;
        QString token;
        QString account;
    };
    struct UploadStart
    {
        QString path;
        QString account;
        QString token;
    };
    struct Box
    {
        QString title;
        QString text;
    };

    static QString userId() { return QStringLiteral("10001"); }
    static QString token() { return QStringLiteral("Kvsession-token-1g7"); }

    // The stand-in storage, trusted through this window's CA and serving the objects below root, with the credential
    // the stand-in service hands out; none when it did not start. The workers are told to trust its CA.
    std::unique_ptr<PeerProcess> startStorage(const QString &root)
    {
        auto storage = std::make_unique<PeerProcess>(
            QStringLiteral("storage.py"), certs.path(), QStringList { QStringLiteral("--root"), root });
        if (!storage->start())
            return nullptr;
        MThread::setStorageCaFileForTesting(storage->caFile());
        const QJsonObject credential { { "keyId", "test-access-key-id" }, { "secret", "test-access-key-secret" } };
        if (!storage->control(QStringLiteral("credentials"), QJsonObject { { "credentials", QJsonArray { credential } } })
                 .isObject())
            return nullptr;
        return storage;
    }

    // Once per test program. The long timers run a hundred times faster: the poll 300 ms, the upload pause 200 ms.
    bool setUp()
    {
        if (!home.isValid() || !certs.isValid())
            return false;
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/cache")));
        QCoreApplication::setApplicationName(QStringLiteral("KorvessaGlimtide"));
        Diagnostics::install();
        mSettings = new SettingsStore(home.path() + QStringLiteral("/config.plist"), PlistFormat::format());
        Timing::setDivisorForTesting(100);

        service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certs.path());
        if (!service->start() || !PeerProcess::trustCaForQtNetwork(service->caFile()))
            return false;
        PostJsonRequest::setServiceBaseUrlForTesting(service->origin());

        CustomMsgBox::setResponderForTesting([this](CustomMsgBox &box) {
            boxes.append({ box.windowTitle(), box.text() });
            if (!answers.isEmpty())
                return answers.takeFirst();
            return box.standardButtons().testFlag(QMessageBox::Ok) ? QMessageBox::Ok : QMessageBox::No;
        });
        MainWidget::setTipSoundSinkForTesting([this](const QUrl &file) { sounds.append(file); });
        return true;
    }

    // Per test: a fresh settings file and a window logged in with both folders stored. Played workers get a new
    // window per test. Real workers get one window for the whole program, as in the product: the request channels
    // of the worker threads belong to the threads that first used them. Between tests it is logged out and in
    // again, which also empties its album list.
    bool open(bool playWorkers)
    {
        played = playWorkers;
        endUploadsAtOnce = true;
        if (window && !played) {
            answers << QMessageBox::Yes;
            emit child<QPushButton>("exitButton")->released();
            if (window->isVisible() || probe().albums().size() != 0)
                return false;
        }
        if (!service->control(QStringLiteral("reset")).isObject())
            return false;
        for (const QString &key : mSettings->allKeys())
            mSettings->remove(key);
        ++serial;
        root = home.path() + QStringLiteral("/run%1/照片下载").arg(serial);
        retouched = home.path() + QStringLiteral("/run%1/修图后").arg(serial);
        if (!QDir().mkpath(root) || !QDir().mkpath(retouched))
            return false;
        mSettings->setValue(QStringLiteral("/user/downloadSavaPath/") + userId(), root);
        mSettings->setValue(QStringLiteral("/user/retouchSavaPath/") + userId(), retouched);
        mToken = token();
        mbPlayTipAudio = true;
        boxes.clear();
        answers.clear();
        sounds.clear();
        downloadStarts.clear();
        uploadStarts.clear();
        eventMark = LogReader::events().size();
        logMark = LogReader::wholeLog().size();

        if (!window || played)
            createWindow();
        window->init(userId(), QStringLiteral("测试修图师"), QString(), true, QStringLiteral("13800138000"));
        return true;
    }

    // Stops the work of a kept window and waits until every round and batch has ended.
    bool settle()
    {
        if (probe().running() && !clickRun())
            return false;
        return QTest::qWaitFor(
            [this]() {
                return probe().downloadWorker()->getStopState() && probe().uploadWorker()->getStopState()
                    && events(QStringLiteral("download.round.start")).size()
                    == events(QStringLiteral("download.round.end")).size();
            },
            20000);
    }

    void close() { window.reset(); }

    MainWidgetProbe probe() { return MainWidgetProbe(*window); }
    template <typename T> T *child(const char *name) { return window->findChild<T *>(QLatin1String(name)); }
    QPushButton *runButton() { return child<QPushButton>("runningButton"); }
    QTableWidget *albumTable() { return child<QTableWidget>("retouchingAlbumTableWidget"); }

    // A click as the retoucher makes it: only once the button takes clicks again.
    bool waitUntilClickable()
    {
        return QTest::qWaitFor([this]() { return runButton()->isEnabled(); }, 2000);
    }
    bool clickRun()
    {
        if (!waitUntilClickable())
            return false;
        runButton()->click();
        return true;
    }

    // The played download worker ends the batch of its last start, as the real one does: stop flag, then report.
    void endDownloadBatch(bool allFinished)
    {
        const DownloadStart last = downloadStarts.last();
        probe().downloadWorker()->closeThread();
        emit probe().downloadWorker()->downloadFinished(allFinished, last.runId, last.round);
    }
    void rejectDownloadStart()
    {
        const DownloadStart last = downloadStarts.last();
        emit probe().downloadWorker()->downloadStartRejected(last.runId, last.round);
    }
    void endUploadBatch()
    {
        probe().uploadWorker()->closeThread();
        emit probe().uploadWorker()->finishUpload(QString());
    }

    // Albums as the picker hands them over, with the identity keys it stores.
    static QJsonObject album(const QString &id, const QString &code, const QString &name = QString())
    {
        return QJsonObject { { QStringLiteral("ID"), id }, { QStringLiteral("Code"), code },
            { QStringLiteral("Name"), name.isEmpty() ? QStringLiteral("相册") + code : name },
            { QStringLiteral("FolderName"), QStringLiteral("Folder") + code },
            { QStringLiteral("ActivityDate"), QStringLiteral("2024-05-06") },
            { QStringLiteral("City"), QStringLiteral("杭州") }, { QStringLiteral("FilterText"), QString() } };
    }
    void addAlbums(const QJsonArray &albums)
    {
        for (const QJsonValue &value : albums) {
            const QJsonObject album = value.toObject();
            const QString id = album.value(QStringLiteral("ID")).toString();
            const QString code = album.value(QStringLiteral("Code")).toString();
            mSettings->setValue(QStringLiteral("/album/") + code + QStringLiteral("/foldername"),
                album.value(QStringLiteral("FolderName")).toString());
            mSettings->setValue(QStringLiteral("/album/") + id + QStringLiteral("/code"), code);
            mSettings->setValue(QStringLiteral("/album/") + code + QStringLiteral("/ID"), id);
        }
        window->addRetouchingAlbum(albums);
    }
    QString cell(int row, int column)
    {
        const QTableWidgetItem *item = albumTable()->item(row, column);
        return item ? item->text() : QStringLiteral("<none>");
    }
    void setCell(int row, int column, const QString &text) { albumTable()->item(row, column)->setText(text); }

    static QJsonObject photo(const QString &id, const QString &code, bool original = false, bool live = false)
    {
        return QJsonObject { { QStringLiteral("ID"), id },
            { QStringLiteral("ImageUrl"), QStringLiteral("photos/") + code + QLatin1Char('/') + id + ".jpg" },
            { QStringLiteral("IsDownloadOrigi"), original }, { QStringLiteral("IsDownloadLive"), live },
            { QStringLiteral("CreateUserID"), QStringLiteral("u1") },
            { QStringLiteral("FileName"), id + QStringLiteral(".jpg") } };
    }
    // Photos that want no file: the download worker skips them without a transfer.
    static QJsonArray page(const QString &code, int count)
    {
        QJsonArray photos;
        for (int i = 0; i < count; ++i)
            photos.append(photo(code + QStringLiteral("-p%1").arg(i), code));
        return photos;
    }
    static QJsonObject dataReply(const QJsonValue &data) { return QJsonObject { { QStringLiteral("data"), data } }; }

    bool script(const QString &path, const QJsonArray &replies, bool repeat = false)
    {
        return service
            ->control(QStringLiteral("script"),
                QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("replies"), replies },
                    { QStringLiteral("repeat"), repeat } })
            .isObject();
    }
    // The bodies the service received on one path, in order.
    QList<QJsonObject> requests(const QString &path)
    {
        QList<QJsonObject> bodies;
        for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
            if (request.toObject().value(QStringLiteral("path")).toString() == path)
                bodies.append(request.toObject().value(QStringLiteral("body")).toObject());
        }
        return bodies;
    }

    QStringList errors()
    {
        QStringList texts;
        auto *table = child<QTableWidget>("errorTableWidget");
        for (int row = 0; row < table->rowCount(); ++row)
            texts << (table->item(row, 0) ? table->item(row, 0)->text() : QString());
        return texts;
    }

    void createWindow()
    {
        window = std::make_unique<MainWidget>();
        MainWidget *w = window.get();
        QObject::connect(w, &MainWidget::sig_startedDownload, w,
            [this](const QVariantList &albums, const QString &path, const QString &runId, int round, int concurrency,
                const QString &token, const QString &account) {
                downloadStarts.append({ albums, path, runId, round, concurrency, token, account });
            });
        QObject::connect(w, &MainWidget::sig_startedUpload, w,
            [this](const QString &path, const QString &account, const QString &token) {
                uploadStarts.append({ path, account, token });
                // Ended before the test looks again, so that a click never finds this batch still running.
                if (played && endUploadsAtOnce)
                    endUploadBatch();
            });
        if (played) {
            QObject::disconnect(
                w, &MainWidget::sig_startedDownload, probe().downloadWorker(), &MThread::startDownloadWork);
            QObject::disconnect(w, &MainWidget::sig_startedUpload, probe().uploadWorker(), &MThread::startWork);
        }
    }

    // The structured events of this test only.
    QList<QJsonObject> events(const QString &name)
    {
        QList<QJsonObject> found;
        const QList<QJsonObject> all = LogReader::events();
        for (int i = eventMark; i < all.size(); ++i) {
            if (all.at(i).value(QStringLiteral("event")).toString() == name)
                found.append(all.at(i));
        }
        return found;
    }
    QStringList roundEnds()
    {
        QStringList statuses;
        for (const QJsonObject &event : events(QStringLiteral("download.round.end")))
            statuses << event.value(QStringLiteral("status")).toString();
        return statuses;
    }
    bool loggedSinceOpen(const QString &text) { return LogReader::wholeLog().mid(logMark).contains(text.toUtf8()); }

    QTemporaryDir home;
    QTemporaryDir certs;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<MainWidget> window;
    QString root;
    QString retouched;
    QList<Box> boxes;
    QList<QMessageBox::StandardButton> answers;
    QList<QUrl> sounds;
    QList<DownloadStart> downloadStarts;
    QList<UploadStart> uploadStarts;
    // The played upload worker ends each batch at once unless the test wants it to run on.
    bool endUploadsAtOnce = true;

private:
    bool played = false;
    int serial = 0;
    int eventMark = 0;
    int logMark = 0;
};
