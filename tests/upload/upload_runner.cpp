// The upload worker as a program of its own: it runs upload batches over one retouched-photo folder, back to back,
// until no file is left in it, against the service and storage server it is pointed at.
//
//     glimtide_upload_runner --service ORIGIN --ca CA_FILE --settings SETTINGS_FILE --folder FOLDER
//                            --account ACCOUNT --token TOKEN [--exfat-like]
//
// With --exfat-like every archive move meets what an exFAT volume answers under Linux's exfat-fuse, whatever the
// folder's file system: no exclusive rename (EINVAL) and no links (EPERM).
// The settings file must already hold the album code list, album ids and folder names; the completion journal is
// the one beside it, as in the program. The log goes where the program's does (under $HOME), so callers set HOME.
// The kill test starts it and kills it at any moment; the upload benchmark times it.
//
// Standard output, one line per step, written on the worker's thread at the moment the step is reached and
// unbuffered, so that a process killed right after a line has still delivered it:
//     transfer <name>         the file's object transfer (or, for a stored file, its acknowledgement) begins
//     ack <name>              its acknowledgement is sent
//     archive <name>          the service confirmed it and the confirmation is journaled; the archive move follows
// A file's acknowledgement is on its way from its "ack" line until its "archive" or "record" line; the next file's
// transfer goes on meanwhile, so other files' lines come in between.
//     record <name>\t<status> its history row
//     message <text>          an error message for the user
//     batch <n> <files>       batch n ended; files archived by this process so far
//     done {"batches", "files", "elapsedMs"}
// Exit status 0 once the folder is empty, 2 for bad arguments, 3 when a batch archived nothing while files remain and
// none of them was left as not settled or as changed since its reading (such a batch is followed by another a settle
// interval later).

#include "ComSig.h"
#include "ExfatLikeVolume.h"
#include "MThread.h"
#include "SettleJudgment.h"
#include "UploadWorkerHarness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <atomic>
#include <memory>
#include <unistd.h>

namespace {

void writeLine(const QString &text)
{
    const QByteArray line = text.toUtf8() + '\n';
    qint64 written = 0;
    while (written < line.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, line.constData() + written, size_t(line.size() - written));
        if (count <= 0)
            return;
        written += count;
    }
}

// The file whose acknowledgement the worker logged as confirmed last: the upload signals that follow a confirmation
// do not name their file. Written and read on the worker's thread only.
QString confirmedFile;
// A batch left a file for later, as it was still being written (or had been looked at only once), or as it was written
// to after it was read.
std::atomic<bool> unsettledSeen { false };
QtMessageHandler logHandler = nullptr;

void noteConfirmation(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("\"upload.file.unsettled\""))
        || message.contains(QLatin1String("\"upload.file.changed\"")))
        unsettledSeen = true;
    if (message.contains(QLatin1String("\"upload.ack.result\""))) {
        const QJsonObject fields = QJsonDocument::fromJson(message.toUtf8()).object();
        if (fields.value(QStringLiteral("ackStatus")).toString() == QLatin1String("confirmed"))
            confirmedFile = fields.value(QStringLiteral("fileName")).toString();
    }
    logHandler(type, context, message);
}

int filesLeft(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::NoSymLinks).size();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    UploadWorkerHarness harness;
    harness.addOptions(parser);
    const QCommandLineOption exfatLike(QStringLiteral("exfat-like"),
        QStringLiteral("archive moves meet exFAT's answers: no exclusive rename, no links"));
    parser.addOption(exfatLike);
    parser.process(app);
    const QString wrong = harness.setUp(parser);
    if (!wrong.isEmpty()) {
        writeLine(wrong);
        return 2;
    }

    std::unique_ptr<ExfatLikeVolume> exfat;
    if (parser.isSet(exfatLike))
        exfat = std::make_unique<ExfatLikeVolume>();
    logHandler = qInstallMessageHandler(noteConfirmation);
    MThread *worker = harness.worker();
    const QString uploadFolder = harness.folder();

    // The file whose transfer began last: the acknowledgement sent next is its own, since the next file's transfer
    // begins only after it. Read and written on the worker's thread only.
    QString current;
    std::atomic<int> archived { 0 };
    QObject::connect(
        worker, &MThread::uploadTransferStarted, worker,
        [&current](const QString &name) {
            current = name;
            writeLine(QStringLiteral("transfer ") + name);
        },
        Qt::DirectConnection);
    QObject::connect(
        worker, &MThread::uploadAwaitingAck, worker, [&current]() { writeLine(QStringLiteral("ack ") + current); },
        Qt::DirectConnection);
    QObject::connect(
        worker, &MThread::uploadRecord, worker,
        [&archived](const QString &name, const QString &, const QString &status) {
            if (status == QStringLiteral("已完成"))
                ++archived;
            writeLine(QStringLiteral("record ") + name + QLatin1Char('\t') + status);
        },
        Qt::DirectConnection);
    QObject::connect(
        ComSig::getInstance(), &ComSig::sigErrorMsg, worker,
        [](const QString &text) { writeLine(QStringLiteral("message ") + text); }, Qt::DirectConnection);

    QElapsedTimer clock;
    int batches = 0;
    int archivedBefore = 0;
    auto startBatch = [&]() { harness.startBatch(); };
    // Printed on the worker's thread, before the archive move starts; the batch's end is handled on this one.
    QObject::connect(
        worker, &MThread::finishUpload, worker,
        [](const QString &albumCode) {
            if (!albumCode.isEmpty())
                writeLine(QStringLiteral("archive ") + confirmedFile);
        },
        Qt::DirectConnection);
    QObject::connect(worker, &MThread::finishUpload, &app, [&](const QString &albumCode) {
        if (!albumCode.isEmpty())
            return;
        ++batches;
        writeLine(QStringLiteral("batch %1 %2").arg(batches).arg(archived.load()));
        if (filesLeft(uploadFolder) == 0) {
            const QJsonObject summary { { QStringLiteral("batches"), batches },
                { QStringLiteral("files"), archived.load() }, { QStringLiteral("elapsedMs"), clock.elapsed() } };
            writeLine(
                QStringLiteral("done ") + QString::fromUtf8(QJsonDocument(summary).toJson(QJsonDocument::Compact)));
            app.exit(0);
        } else if (archived.load() > archivedBefore) {
            archivedBefore = archived.load();
            unsettledSeen = false;
            startBatch();
        } else if (unsettledSeen.exchange(false)) {
            // Files still being written, or written just before: the next batch comes a settle interval later.
            QTimer::singleShot(SettleJudgment::intervalMs() + 100, &app, startBatch);
        } else {
            app.exit(3);
        }
    });

    clock.start();
    startBatch();
    const int status = app.exec();

    harness.finish();
    return status;
}
