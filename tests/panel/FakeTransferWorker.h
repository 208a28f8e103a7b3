#pragma once

#include "DownloadQueueWidget.h"

#include <QDateTime>
#include <QEventLoop>
#include <QObject>
#include <QPoint>
#include <QThread>
#include <functional>

// Stands in for the two transfer workers: the same signals, emitted from a thread of its own, so that every
// report reaches the panel queued, as the real workers' reports do.
class FakeTransferWorker : public QObject
{
    Q_OBJECT

signals:
    void finishUpload(QString);
    void downloadPhotoStarted(int albumIndex, int photoIndex);
    void downloadPhotoFinished(QPoint position, QString status);
    void downloadBytesReceived(qlonglong bytes, qlonglong receivedAtMs);
    void downloadTransferStarted(bool original, QPoint position);
    void downloadTransferProgress(qlonglong received, qlonglong total, qlonglong bytesPerSecond, QPoint position);
    void downloadTransferEnded(bool success, bool original, qlonglong averageSpeed, QDateTime finishedAt,
        QPoint position, bool lastFile, QString savedPath, bool credentialsExpired);
    void uploadTransferStarted(QString fileName);
    void uploadBytesSent(qlonglong bytes, qlonglong sentAtMs);
    void uploadTransferProgress(qlonglong sent, qlonglong total);
    void uploadAwaitingAck();
    void uploadRecord(QString fileName, QString album, QString status, qlonglong fileBytes, qlonglong averageSpeed,
        QDateTime finishedAt);
    void scriptDone();
};

// Owns the fake worker and its thread, and wires the panel to it as the main window does.
class WorkerThread
{
public:
    explicit WorkerThread(DownloadQueueWidget &panel)
        : worker(new FakeTransferWorker)
    {
        worker->moveToThread(&thread);
        thread.start();
        FakeTransferWorker *w = worker;
        QObject::connect(w, &FakeTransferWorker::downloadPhotoStarted, &panel, &DownloadQueueWidget::photoStarted);
        QObject::connect(w, &FakeTransferWorker::downloadPhotoFinished, &panel, &DownloadQueueWidget::photoFinished);
        QObject::connect(
            w, &FakeTransferWorker::downloadTransferStarted, &panel, &DownloadQueueWidget::transferStarted);
        QObject::connect(
            w, &FakeTransferWorker::downloadTransferProgress, &panel, &DownloadQueueWidget::transferProgress);
        QObject::connect(w, &FakeTransferWorker::downloadTransferEnded, &panel, &DownloadQueueWidget::transferEnded);
        QObject::connect(w, &FakeTransferWorker::downloadBytesReceived, &panel, &DownloadQueueWidget::addReceivedBytes);
        QObject::connect(w, &FakeTransferWorker::uploadBytesSent, &panel, &DownloadQueueWidget::addUploadedBytes);
        QObject::connect(w, &FakeTransferWorker::uploadTransferStarted, &panel, &DownloadQueueWidget::uploadStarted);
        QObject::connect(w, &FakeTransferWorker::uploadTransferProgress, &panel, &DownloadQueueWidget::uploadProgress);
        QObject::connect(w, &FakeTransferWorker::uploadAwaitingAck, &panel, &DownloadQueueWidget::uploadAwaitingAck);
        QObject::connect(w, &FakeTransferWorker::uploadRecord, &panel, &DownloadQueueWidget::addUploadRecord);
        QObject::connect(w, &FakeTransferWorker::finishUpload, &panel, [&panel](const QString &albumCode) {
            if (albumCode.isEmpty())
                panel.finishUploadBatch();
        });
    }

    ~WorkerThread()
    {
        thread.quit();
        thread.wait();
        delete worker;
    }

    // Runs the script on the worker's thread and returns once everything it emitted has reached the panel: the
    // final signal is queued behind all of them.
    void run(const std::function<void(FakeTransferWorker &)> &script)
    {
        QEventLoop loop;
        QObject::connect(worker, &FakeTransferWorker::scriptDone, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        FakeTransferWorker *w = worker;
        QMetaObject::invokeMethod(
            worker,
            [w, script] {
                script(*w);
                emit w->scriptDone();
            },
            Qt::QueuedConnection);
        loop.exec();
    }

private:
    QThread thread;
    FakeTransferWorker *worker;
};
