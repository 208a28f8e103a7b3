#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

class MThread;

// Plays the main window's part for the real download worker: a scan round searches every album for its pending
// photos ("/kvs/GtPho/SearchPhoto"), hands all pages to the worker as one batch through the start signal, and
// waits for the batch's end. Rounds follow each other without the poll interval until no album lists a photo,
// which the stand-in service reports once every listed file is acknowledged.
class DownloadRunner : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        QStringList albumIds;
        QString root;
        int concurrency = 2;
        QString token;
        QString account;
        int maxRounds = 100;
        // Marks the worker's steps for WorkerTrace.
        bool trace = false;
    };

    explicit DownloadRunner(const Options &options);
    ~DownloadRunner() override;

    // True when a round listed nothing; false when a search failed or maxRounds rounds did not get there.
    bool run();

    int rounds() const { return m_round; }
    int filesSaved() const { return m_filesSaved; }
    int photosFinished() const { return m_photosFinished; }

signals:
    void sig_startedDownload(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
        int concurrency, const QString &token, const QString &account);

private:
    // The album's page; false when the search failed or was refused.
    bool search(const QString &albumId, QVariantList &albums);
    bool runBatch(const QVariantList &albums);

    const Options m_options;
    const QString m_runId;
    MThread *m_worker = nullptr;
    int m_round = 0;
    int m_filesSaved = 0;
    int m_photosFinished = 0;
};
