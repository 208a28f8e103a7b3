// Runs real download batches against the stand-in service and storage until every listed photo is acknowledged.
// tst_DownloadKill kills it at random moments and starts it again; bench/download_bench.sh times it.
//
//   glimtide_download_runner --service ORIGIN --ca FILE --settings FILE --root DIR --albums ID[,ID...]
//                            [--concurrency N] [--token T] [--account A] [--pause-divisor N] [--max-rounds N]
//                            [--trace FILE]
//
// The settings file (INI) holds the albums' "/album/<ID>/..." settings; the completion journal lies beside it and
// the log goes under $HOME, as in the program. Standard output gets one JSON line per batch start and end and per
// message for the error list ({"event": "error_message", "text"}), then a summary with the process's peak memory.
// Exit status 0 once a round lists no photo. --trace writes the worker's steps with nanosecond times into FILE at
// the end (see WorkerTrace).
#include "Diagnostics.h"
#include "DownloadRunner.h"
#include "Globals.h"
#include "MThread.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"
#include "Timing.h"
#include "WorkerTrace.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/resource.h>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption service(
        QStringLiteral("service"), QStringLiteral("service origin"), QStringLiteral("url"));
    const QCommandLineOption ca(QStringLiteral("ca"), QStringLiteral("CA file of the peers"), QStringLiteral("file"));
    const QCommandLineOption settingsFile(
        QStringLiteral("settings"), QStringLiteral("INI file"), QStringLiteral("file"));
    const QCommandLineOption root(QStringLiteral("root"), QStringLiteral("download root"), QStringLiteral("dir"));
    const QCommandLineOption albums(QStringLiteral("albums"), QStringLiteral("album IDs"), QStringLiteral("ids"));
    const QCommandLineOption concurrency(
        QStringLiteral("concurrency"), QStringLiteral("transfers"), QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption token(
        QStringLiteral("token"), QStringLiteral("session token"), QStringLiteral("t"), QStringLiteral("runner"));
    const QCommandLineOption account(
        QStringLiteral("account"), QStringLiteral("transfer account"), QStringLiteral("a"), QStringLiteral("10001"));
    const QCommandLineOption pauseDivisor(QStringLiteral("pause-divisor"),
        QStringLiteral("shortens the pause after each batch"), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption maxRounds(
        QStringLiteral("max-rounds"), QStringLiteral("gives up after"), QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption traceFile(
        QStringLiteral("trace"), QStringLiteral("writes the worker's steps here"), QStringLiteral("file"));
    parser.addOptions(
        { service, ca, settingsFile, root, albums, concurrency, token, account, pauseDivisor, maxRounds, traceFile });
    parser.process(app);
    if (!parser.isSet(service) || !parser.isSet(ca) || !parser.isSet(settingsFile) || !parser.isSet(root)
        || !parser.isSet(albums)) {
        std::fputs("glimtide_download_runner: --service, --ca, --settings, --root and --albums are required\n", stderr);
        return 2;
    }

    Diagnostics::install();
    oss::InitializeSdk();
    Timing::setDivisorForTesting(parser.value(pauseDivisor).toInt());
    if (!PeerProcess::trustCaForQtNetwork(parser.value(ca))) {
        std::fputs("glimtide_download_runner: the CA file cannot be read\n", stderr);
        return 2;
    }
    PostJsonRequest::setServiceBaseUrlForTesting(parser.value(service));
    MThread::setStorageCaFileForTesting(parser.value(ca));
    SettingsStore settings(parser.value(settingsFile), QSettings::IniFormat);
    mSettings = &settings;

    DownloadRunner::Options options;
    options.albumIds = parser.value(albums).split(QLatin1Char(','), Qt::SkipEmptyParts);
    options.root = parser.value(root);
    options.concurrency = parser.value(concurrency).toInt();
    options.token = parser.value(token);
    options.account = parser.value(account);
    options.maxRounds = parser.value(maxRounds).toInt();
    options.trace = parser.isSet(traceFile);

    QElapsedTimer clock;
    clock.start();
    bool complete = false;
    QJsonObject summary;
    {
        DownloadRunner runner(options);
        complete = runner.run();
        summary.insert(QStringLiteral("rounds"), runner.rounds());
        summary.insert(QStringLiteral("filesSaved"), runner.filesSaved());
        summary.insert(QStringLiteral("photosFinished"), runner.photosFinished());
    }
    if (parser.isSet(traceFile) && !WorkerTrace::write(parser.value(traceFile)))
        std::fputs("glimtide_download_runner: the trace cannot be written\n", stderr);
    summary.insert(QStringLiteral("seconds"), double(clock.nsecsElapsed()) / 1e9);
    mSettings = nullptr;
    oss::ShutdownSdk();

    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    summary.insert(QStringLiteral("event"), QStringLiteral("done"));
    summary.insert(QStringLiteral("complete"), complete);
    summary.insert(QStringLiteral("maxRssKb"), qint64(usage.ru_maxrss));
    std::printf("%s\n", QJsonDocument(summary).toJson(QJsonDocument::Compact).constData());
    return complete ? 0 : 1;
}
