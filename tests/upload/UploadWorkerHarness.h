#pragma once

#include <QCommandLineOption>
#include <QObject>
#include <QString>

class MThread;
class QCommandLineParser;

// The upload worker of a program that drives it from its command line (the upload runner, the upload latency
// benchmark), set up as the program sets it up and started only through its start signal, as the main window starts
// it.
class UploadWorkerHarness : public QObject
{
    Q_OBJECT

public:
    UploadWorkerHarness();

    // The options every such program takes: --service, --ca, --settings, --folder, --account and --token.
    void addOptions(QCommandLineParser &parser) const;
    // Sets the process up from the parsed options (the log, the storage client, the settings file, the service and
    // the CA it trusts) and makes the worker; empty, or what is wrong with the options.
    QString setUp(const QCommandLineParser &parser);
    // Runs one batch over the folder.
    void startBatch();
    // Ends the worker's thread and the storage client.
    void finish();

    MThread *worker() const { return m_worker; }
    // The retouched-photo folder, absolute.
    QString folder() const { return m_folder; }

signals:
    void startUpload(const QString &path, const QString &account, const QString &token);

private:
    const QCommandLineOption m_service;
    const QCommandLineOption m_ca;
    const QCommandLineOption m_settings;
    const QCommandLineOption m_folderOption;
    const QCommandLineOption m_account;
    const QCommandLineOption m_token;
    MThread *m_worker = nullptr;
    QString m_folder;
    QString m_accountValue;
    QString m_tokenValue;
};
