#include "EditorProcess.h"
#include "OpenWriters.h"
#include "PeerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#ifndef GLIMTIDE_UPLOAD_RUNNER
#error "GLIMTIDE_UPLOAD_RUNNER must name the upload runner program"
#endif

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
const QString securityToken = QStringLiteral("test-security-token");
const QString archiveName = QStringLiteral("已上传");
const QString albumFolder = QStringLiteral("Album ABC");
constexpr int runnerMs = 90000;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

const char *nameOf(OpenWriters::Answer answer)
{
    switch (answer) {
    case OpenWriters::Answer::None:
        return "no writer";
    case OpenWriters::Answer::Some:
        return "a writer";
    case OpenWriters::Answer::Unknown:
        return "unknown";
    }
    return "?";
}

} // namespace

// The upload worker as the program runs it (the upload runner, its real 2 s settle interval, batch after batch), while
// an editor saves a 4 MB photo into the retouched-photo folder: it writes the first half, pauses for 3 s or more with
// the file still open, then writes the rest. The retouched-photo folder is a folder of the machine's own disk, or the
// one GLIMTIDE_RETOUCHED_FOLDER names (a folder on an exFAT drive, say).
class TestUploadPausedEditor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void firstHalfIsNeverAcknowledged();

private:
    QTemporaryDir temp;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    QString folder;
    QString settingsFile;
    QString objects;
};

void TestUploadPausedEditor::initTestCase()
{
    QVERIFY(temp.isValid());
    folder = qEnvironmentVariableIsSet("GLIMTIDE_RETOUCHED_FOLDER") ? qEnvironmentVariable("GLIMTIDE_RETOUCHED_FOLDER")
                                                                    : temp.filePath(QStringLiteral("retouched"));
    QVERIFY(QDir().mkpath(folder));
    qInfo("retouched folder %s", qPrintable(folder));

    const QString certDir = temp.filePath(QStringLiteral("certs"));
    objects = temp.filePath(QStringLiteral("objects"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(
        QStringLiteral("storage.py"), certDir, QStringList { QStringLiteral("--root"), objects });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(storage->acceptServiceCredential(securityToken));
    const QJsonObject sts { { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) },
        { QStringLiteral("RootPath"), QStringLiteral("retouched/") }, { QStringLiteral("FileExts"), ".jpg" },
        { QStringLiteral("FileNameRegex"), QString() }, { QStringLiteral("MinFileSize"), 0 },
        { QStringLiteral("MaxFileSize"), 64 * 1024 } };
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("uploadSts"), sts } }).isObject());

    settingsFile = temp.filePath(QStringLiteral("config.ini"));
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue(QStringLiteral("/album/ABC/ID"), QStringLiteral("101"));
    settings.setValue(QStringLiteral("/album/ABC/foldername"), albumFolder);
    settings.setValue(QStringLiteral("/album/codelist"), QStringList { QStringLiteral("ABC") });
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("home"))));
}

void TestUploadPausedEditor::firstHalfIsNeverAcknowledged()
{
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QString path = folder + QLatin1Char('/') + name;
    const QByteArray content = randomBytes(4 * 1024 * 1024);
    EditorProcess editor;
    QVERIFY(editor.start(path, content, content.size() / 2));
    QVERIFY(editor.waitHeld());
    QElapsedTimer pause;
    pause.start();

    // What the system can tell of the editor here; "no writer" would be a lie.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    const OpenWriters::Answer answer = OpenWriters::of(fd);
    ::close(fd);
    qInfo("while the editor pauses, the system tells of %s", nameOf(answer));
    QVERIFY(answer != OpenWriters::Answer::None);

    // The runner's batches follow each other until the folder is empty; a file left unsettled brings the next batch a
    // settle interval later.
    QProcess runner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    runner.setProcessEnvironment(environment);
    runner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList lines;
    int batchesEnded = 0;
    connect(&runner, &QProcess::readyReadStandardOutput, this, [&]() {
        while (runner.canReadLine()) {
            lines << QString::fromUtf8(runner.readLine()).trimmed();
            if (lines.last().startsWith(QStringLiteral("batch ")))
                ++batchesEnded;
        }
    });
    runner.start(QStringLiteral(GLIMTIDE_UPLOAD_RUNNER),
        { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsFile, QStringLiteral("--folder"), folder, QStringLiteral("--account"),
            QStringLiteral("account-editor"), QStringLiteral("--token"), QStringLiteral("session-editor") });
    const auto runnerEnded = [&runner]() { return runner.state() == QProcess::NotRunning; };

    // The editor's pause lasts 3 s at least, and two of the runner's batches at least: the second one comes a settle
    // interval after the first, when the first half has been quiet for that long. A runner that is done before has
    // taken the first half for the whole file.
    QVERIFY(
        QTest::qWaitFor([&]() { return runnerEnded() || (pause.elapsed() >= 3000 && batchesEnded >= 2); }, runnerMs));
    QVERIFY(editor.resume());
    QVERIFY(editor.waitClosed());
    const bool finished = QTest::qWaitFor(runnerEnded, runnerMs);
    if (!finished)
        runner.kill();
    runner.waitForFinished(5000);
    const QString all = lines.join(QLatin1Char('|'));
    QVERIFY2(finished && runner.exitStatus() == QProcess::NormalExit && runner.exitCode() == 0, qPrintable(all));

    // One acknowledgement, of the whole file; the whole file archived.
    QJsonArray acks;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        if (request.toObject().value(QStringLiteral("path")).toString() == ackPath)
            acks.append(request.toObject().value(QStringLiteral("body")));
    }
    QCOMPARE(acks.size(), 1);
    const QString objectKey = acks.first().toObject().value(QStringLiteral("FilePath")).toString();
    QVERIFY2(
        readFile(objects + QStringLiteral("/glimtide/") + objectKey) == content, "the object is not the whole file");
    const QString archived = folder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder;
    QCOMPARE(QDir(archived).entryList(QDir::Files), QStringList { name });
    QVERIFY2(readFile(archived + QLatin1Char('/') + name) == content, "the archived file is not the whole file");
    QVERIFY2(lines.filter(QStringLiteral("message ")).isEmpty(), qPrintable(all));
}

QTEST_GUILESS_MAIN(TestUploadPausedEditor)
#include "tst_UploadPausedEditor.moc"
