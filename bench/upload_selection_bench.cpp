// Benchmark of the files an upload batch passes over: real upload batches over a retouched-photo folder that holds
// only files the selection rules refuse, one folder per kind of refusal, and the processor time each batch costs.
//
//   glimtide_upload_selection_bench [--files N] [--batches B]
//
// N files per kind (10,000), B batches per folder (5; the median is printed). The settings are those of the program
// (a property list beside a completion journal); the service is an address where nothing listens, so the credential
// refresh at the batch start fails at once and nothing is uploaded. Prints one line per kind:
//     <kind> files <N> cpu_ms_per_batch <median> min <min> max <max>
#include "ComSig.h"
#include "Globals.h"
#include "MThread.h"
#include "PlistFormat.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"
#include "UploadSelection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int albumCount = 20;

double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// The name of the i-th file of a kind; every one of them is refused, each for its kind's reason.
QString refusedName(const QString &kind, int i)
{
    const QString serial = QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0'));
    if (kind == QLatin1String("extension"))
        return QStringLiteral("IMG_A%1_%2.tif").arg(i % albumCount).arg(serial);
    if (kind == QLatin1String("pattern"))
        return QStringLiteral("DRAFT_A%1_%2.jpg").arg(i % albumCount).arg(serial);
    if (kind == QLatin1String("album_not_listed"))
        return QStringLiteral("IMG_Z%1_%2.jpg").arg(i % albumCount).arg(serial);
    if (kind == QLatin1String("album_without_id"))
        return QStringLiteral("IMG_N%1_%2.jpg").arg(i % albumCount).arg(serial);
    return QStringLiteral("IMG_A%1_%2.jpg").arg(i % albumCount).arg(serial); // "size": empty, below the window
}

} // namespace

class Starter : public QObject
{
    Q_OBJECT
signals:
    void startUpload(const QString &path, const QString &account, const QString &token);
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption filesOption(
        QStringLiteral("files"), QStringLiteral("files per kind"), QStringLiteral("n"), QStringLiteral("10000"));
    const QCommandLineOption batchesOption(
        QStringLiteral("batches"), QStringLiteral("batches per kind"), QStringLiteral("n"), QStringLiteral("5"));
    parser.addOptions({ filesOption, batchesOption });
    parser.process(app);
    const int files = std::max(1, parser.value(filesOption).toInt());
    const int batches = std::max(1, parser.value(batchesOption).toInt());

    QTemporaryDir temp;
    if (!temp.isValid())
        return 1;
    qputenv("HOME", temp.path().toUtf8());
    oss::InitializeSdk();
    mSettings = new SettingsStore(temp.filePath(QStringLiteral("config.plist")), PlistFormat::format());
    // Nothing listens there: the credential refresh at the start of each batch fails at once.
    PostJsonRequest::setServiceBaseUrlForTesting(QStringLiteral("https://127.0.0.1:9"));

    QStringList codes;
    for (int i = 0; i < albumCount; ++i) {
        codes << QStringLiteral("A%1").arg(i) << QStringLiteral("N%1").arg(i);
        mSettings->setValue(SettingsStore::albumKey(QStringLiteral("A%1").arg(i), "ID"), QString::number(1000 + i));
        mSettings->setValue(
            SettingsStore::albumKey(QStringLiteral("A%1").arg(i), "foldername"), QStringLiteral("Album %1").arg(i));
    }
    UploadSelection::storeAlbumCodes(codes);
    UploadSelection::storeCredentialSettings(QJsonObject { { QStringLiteral("FileExts"), QStringLiteral(".jpg,.png") },
        { QStringLiteral("FileNameRegex"), QStringLiteral("^IMG_") }, { QStringLiteral("MinFileSize"), 1 },
        { QStringLiteral("MaxFileSize"), 51200 } });

    Starter starter;
    MThread *worker = new MThread(true);
    QObject::connect(&starter, &Starter::startUpload, worker, &MThread::startWork);
    int ended = 0;
    QObject::connect(worker, &MThread::finishUpload, &app, [&](const QString &albumCode) {
        if (albumCode.isEmpty())
            ++ended;
    });

    const QStringList kinds { QStringLiteral("extension"), QStringLiteral("pattern"),
        QStringLiteral("album_not_listed"), QStringLiteral("album_without_id"), QStringLiteral("size") };
    for (const QString &kind : kinds) {
        const QString folder = temp.filePath(kind);
        QDir().mkpath(folder);
        for (int i = 0; i < files; ++i) {
            QFile file(folder + QLatin1Char('/') + refusedName(kind, i));
            if (!file.open(QIODevice::WriteOnly))
                return 1;
        }
        std::vector<double> costs;
        for (int batch = 0; batch < batches; ++batch) {
            const int before = ended;
            const double start = processCpuMs();
            worker->setIsStop(false);
            emit starter.startUpload(folder, QStringLiteral("bench-account"), QStringLiteral("bench-token"));
            while (ended == before)
                app.processEvents(QEventLoop::WaitForMoreEvents);
            costs.push_back(processCpuMs() - start);
        }
        std::sort(costs.begin(), costs.end());
        std::printf("%s files %d cpu_ms_per_batch %.1f min %.1f max %.1f\n", qPrintable(kind), files,
            costs[costs.size() / 2], costs.front(), costs.back());
        std::fflush(stdout);
    }
    worker->setIsStop(true);
    worker->closeThread();
    delete worker;
    oss::ShutdownSdk();
    return 0;
}

#include "upload_selection_bench.moc"
