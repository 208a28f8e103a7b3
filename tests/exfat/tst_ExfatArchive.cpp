#include "ExfatVolume.h"
#include "FileLook.h"
#include "PeerProcess.h"
#include "UploadFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

#ifndef GLIMTIDE_UPLOAD_RUNNER
#error "GLIMTIDE_UPLOAD_RUNNER must name the upload runner program"
#endif

namespace {

const QString ackPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
const QString albumCode = QStringLiteral("ABC");
const QString albumFolder = QStringLiteral("Album ABC");
const QString archiveName = QStringLiteral("已上传");
const QString securityToken = QStringLiteral("test-security-token");
constexpr int runnerMs = 60000;

struct Run
{
    int exitCode = -1;
    QStringList lines;
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QStringList entries(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

// The retouched-photo folder on a real exFAT volume, whose names ignore letter case: a file whose name differs only
// in case from one already archived is a different photo. It must be archived beside the first one, under its upload
// id, and the first one must stay as it is.
class TestExfatArchive : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void nameTakenInAnotherCase_data();
    void nameTakenInAnotherCase();
    void albumFolderTheVolumeRefuses();
    void folderAwayWithItsDrive();
    void growingFileIsUploadedWhole_data();
    void growingFileIsUploadedWhole();
    void looksNeedNoWaitForCaches();

private:
    Run upload(const QString &folder);

    QTemporaryDir temp;
    std::unique_ptr<ExfatVolume> volume;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    QString settingsFile;
};

void TestExfatArchive::initTestCase()
{
    QVERIFY(temp.isValid());
    const QString unavailable = ExfatVolume::unavailableReason();
    if (!unavailable.isEmpty()) {
        if (!ExfatVolume::skipAllowed())
            QFAIL(qPrintable(ExfatVolume::requiredPrefix() + unavailable));
        QSKIP(qPrintable(ExfatVolume::unavailablePrefix() + unavailable));
    }
    volume = std::make_unique<ExfatVolume>(temp.filePath(QStringLiteral("exfat")));
    QString error;
    if (!volume->create(64 * 1024 * 1024, &error))
        QFAIL(qPrintable(ExfatVolume::setUpFailedPrefix() + error));

    const QString certDir = temp.filePath(QStringLiteral("certs"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(storage->acceptServiceCredential(securityToken));
    const QJsonObject sts { { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) },
        { QStringLiteral("RootPath"), QStringLiteral("retouched/") }, { QStringLiteral("FileExts"), ".jpg" },
        { QStringLiteral("FileNameRegex"), QString() }, { QStringLiteral("MinFileSize"), 0 },
        { QStringLiteral("MaxFileSize"), 1024 } };
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("uploadSts"), sts } }).isObject());

    settingsFile = temp.filePath(QStringLiteral("config.ini"));
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue(QStringLiteral("/album/") + albumCode + QStringLiteral("/ID"), QStringLiteral("101"));
    settings.setValue(QStringLiteral("/album/") + albumCode + QStringLiteral("/foldername"), albumFolder);
    settings.setValue(QStringLiteral("/album/codelist"), QStringList { albumCode });
    settings.sync();
    QCOMPARE(settings.status(), QSettings::NoError);
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("home"))));
}

void TestExfatArchive::cleanupTestCase()
{
    // Unmounted before the temporary folder that holds it goes.
    volume.reset();
}

Run TestExfatArchive::upload(const QString &folder)
{
    Run run;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), temp.filePath(QStringLiteral("home")));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(GLIMTIDE_UPLOAD_RUNNER),
        { QStringLiteral("--service"), service->origin(), QStringLiteral("--ca"), service->caFile(),
            QStringLiteral("--settings"), settingsFile, QStringLiteral("--folder"), folder, QStringLiteral("--account"),
            QStringLiteral("account-exfat"), QStringLiteral("--token"), QStringLiteral("session-exfat") });
    if (!process.waitForFinished(runnerMs)) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.lines = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

void TestExfatArchive::nameTakenInAnotherCase_data()
{
    QTest::addColumn<QString>("archived");
    QTest::addColumn<QString>("arriving");
    QTest::newRow("upper, then lower") << QStringLiteral("ABC_A.JPG") << QStringLiteral("ABC_a.jpg");
    QTest::newRow("lower, then upper") << QStringLiteral("ABC_a.jpg") << QStringLiteral("ABC_A.JPG");
    // The volume's case table covers more than ASCII.
    QTest::newRow("accented") << QStringLiteral("ABC_É.JPG") << QStringLiteral("ABC_é.jpg");
}

void TestExfatArchive::nameTakenInAnotherCase()
{
    QFETCH(QString, archived);
    QFETCH(QString, arriving);
    const QString folder = volume->mountPoint() + QLatin1Char('/') + QTest::currentDataTag();
    const QString archive = folder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(service->control(QStringLiteral("clear")).isObject());

    const QByteArray first = randomBytes(30000);
    QVERIFY(writeFile(folder + QLatin1Char('/') + archived, first));
    const Run firstRun = upload(folder);
    QVERIFY2(firstRun.exitCode == 0, qPrintable(firstRun.lines.join(QLatin1Char('|'))));
    QCOMPARE(entries(archive), QStringList { archived });
    QCOMPARE(entries(folder), QStringList { archiveName });

    // The volume itself takes the new name for the archived file's; the retouched file is another photo.
    const QByteArray second = randomBytes(20000);
    QVERIFY(writeFile(folder + QLatin1Char('/') + arriving, second));
    QVERIFY(QFile::exists(archive + QLatin1Char('/') + arriving));
    const Run secondRun = upload(folder);
    QVERIFY2(secondRun.exitCode == 0, qPrintable(secondRun.lines.join(QLatin1Char('|'))));
    QVERIFY2(!secondRun.lines.join(QLatin1Char('\n')).contains(QStringLiteral("message ")),
        qPrintable(secondRun.lines.join(QLatin1Char('|'))));

    QString uploadId;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject body = request.toObject().value(QStringLiteral("body")).toObject();
        if (request.toObject().value(QStringLiteral("path")).toString() == ackPath
            && body.value(QStringLiteral("FileName")).toString() == arriving)
            uploadId = QFileInfo(body.value(QStringLiteral("FilePath")).toString()).completeBaseName();
    }
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(uploadId).hasMatch(), qPrintable(uploadId));

    const QString renamed = uploadId + QLatin1Char('-') + arriving;
    QStringList expected { archived, renamed };
    expected.sort();
    QCOMPARE(entries(archive), expected);
    QCOMPARE(entries(folder), QStringList { archiveName });
    QVERIFY2(readFile(archive + QLatin1Char('/') + archived) == first, "the archived file was changed");
    QVERIFY2(readFile(archive + QLatin1Char('/') + renamed) == second, "the new file was not archived whole");
}

// exFAT refuses a ':' in a name (exfat-fuse answers ENOENT): the album whose folder name holds one cannot be archived,
// which the user is told once per batch, naming its folder; the other album's files are archived in the same batch.
void TestExfatArchive::albumFolderTheVolumeRefuses()
{
    const QString refusedCode = QStringLiteral("XYZ");
    const QString refusedFolder = QStringLiteral("Album: XYZ");
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("/album/") + refusedCode + QStringLiteral("/ID"), QStringLiteral("202"));
        settings.setValue(QStringLiteral("/album/") + refusedCode + QStringLiteral("/foldername"), refusedFolder);
        settings.setValue(QStringLiteral("/album/codelist"), QStringList { albumCode, refusedCode });
    }
    const QString folder = volume->mountPoint() + QStringLiteral("/refused");
    QVERIFY(QDir().mkpath(folder));
    const QStringList refused { "A_XYZ_1.jpg", "B_XYZ_2.jpg" };
    const QStringList taken { "C_ABC_3.jpg", "D_ABC_4.jpg" };
    for (const QString &name : refused + taken)
        QVERIFY(writeFile(folder + QLatin1Char('/') + name, randomBytes(10000)));

    const Run run = upload(folder);
    const QString all = run.lines.join(QLatin1Char('|'));
    // The first batch that takes the files (once they are settled) archives what it can; the next one archives nothing
    // more, and the runner gives up.
    QVERIFY2(run.exitCode == 3, qPrintable(all));
    QCOMPARE(entries(folder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder), taken);
    QStringList left = refused;
    left.append(archiveName);
    left.sort();
    QCOMPARE(entries(folder), left);
    const QString row = QStringLiteral("message 已上传的照片暂时无法归档：") + folder + QLatin1Char('/') + archiveName
        + QLatin1Char('/') + refusedFolder + QStringLiteral("（文件夹不存在），稍后自动重试");
    QCOMPARE(run.lines.filter(QStringLiteral("message ")), QStringList({ row, row }));
    int firstBatchEnd = -1;
    for (int i = 0; i < run.lines.size() && firstBatchEnd < 0; ++i) {
        if (run.lines.at(i).startsWith(QStringLiteral("batch ")) && !run.lines.at(i).endsWith(QStringLiteral(" 0")))
            firstBatchEnd = i;
    }
    QVERIFY2(firstBatchEnd > 0, qPrintable(all));
    for (const QString &name : taken)
        QVERIFY2(
            run.lines.mid(0, firstBatchEnd).contains(QStringLiteral("record ") + name + QStringLiteral("\t已完成")),
            qPrintable(all));
}

// The retouched-photo folder chosen is the drive's mount point itself. When the drive is away, the system leaves the
// folder in place, empty: the batches say the folder is missing, and nothing is made in it (no archive folder on the
// disk beneath). Back again, the files written before it went are uploaded and archived.
void TestExfatArchive::folderAwayWithItsDrive()
{
    ExfatVolume drive(temp.filePath(QStringLiteral("away")));
    QString error;
    QVERIFY2(drive.create(16 * 1024 * 1024, &error), qPrintable(error));
    const QString folder = drive.mountPoint();
    QVERIFY(service->control(QStringLiteral("clear")).isObject());
    const QString archive = folder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder;

    QVERIFY(writeFile(folder + QStringLiteral("/A_ABC_1.jpg"), randomBytes(10000)));
    const Run first = upload(folder);
    QVERIFY2(first.exitCode == 0, qPrintable(first.lines.join(QLatin1Char('|'))));
    QCOMPARE(entries(archive), QStringList { QStringLiteral("A_ABC_1.jpg") });

    const QStringList later { QStringLiteral("B_ABC_2.jpg"), QStringLiteral("C_ABC_3.jpg") };
    for (const QString &name : later)
        QVERIFY(writeFile(folder + QLatin1Char('/') + name, randomBytes(10000)));
    // Unmounted cleanly, as the system does with a drive that is ejected.
    QVERIFY2(drive.clearMountPoint(&error), qPrintable(error));
    const Run away = upload(folder);
    QCOMPARE(away.lines.filter(QStringLiteral("message ")),
        QStringList { QStringLiteral("message 修图目录暂时无法读取：") + folder
            + QStringLiteral("（文件夹不存在），稍后自动重试") });
    QCOMPARE(entries(folder), QStringList());

    QVERIFY2(drive.plugIn(&error), qPrintable(error));
    const Run back = upload(folder);
    QVERIFY2(back.exitCode == 0, qPrintable(back.lines.join(QLatin1Char('|'))));
    QCOMPARE(entries(archive), QStringList { QStringLiteral("A_ABC_1.jpg") } + later);
    QCOMPARE(entries(folder), QStringList { archiveName });
}

// exFAT keeps no change time of its own: a file that grows while batches run, its modification time even set back
// after every write as a copy keeping the original's would, is uploaded once, whole, after its last write.
void TestExfatArchive::growingFileIsUploadedWhole_data()
{
    QTest::addColumn<bool>("oldTime");
    QTest::newRow("grows in place") << false;
    QTest::newRow("grows, its old time kept") << true;
}

void TestExfatArchive::growingFileIsUploadedWhole()
{
    QFETCH(bool, oldTime);
    const QString folder
        = volume->mountPoint() + (oldTime ? QStringLiteral("/growing-old") : QStringLiteral("/growing"));
    QVERIFY(QDir().mkpath(folder));
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QString path = folder + QLatin1Char('/') + name;
    QByteArray content = randomBytes(16 * 1024);
    QVERIFY(writeFile(path, content));
    const auto acknowledgements = [this]() {
        QJsonArray acks;
        for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
            if (request.toObject().value(QStringLiteral("path")).toString() == ackPath)
                acks.append(request.toObject().value(QStringLiteral("body")));
        }
        return acks;
    };
    const int acksBefore = acknowledgements().size();

    // 6 s of writes, 100 ms apart, while the runner's batches come and go.
    const QByteArray part = randomBytes(16 * 1024);
    constexpr int parts = 60;
    std::atomic<int> written { 0 };
    std::thread writer([&]() {
        for (int i = 0; i < parts; ++i) {
            QThread::msleep(100);
            QFile file(path);
            if (!file.open(QIODevice::Append) || file.write(part) != part.size())
                return;
            if (oldTime)
                file.setFileTime(QDateTime(QDate(2020, 1, 1), QTime(12, 0)), QFileDevice::FileModificationTime);
            file.close();
            content += part;
            ++written;
        }
    });
    const Run run = upload(folder);
    writer.join();
    // The file really grew the whole time: a write the volume refused would leave nothing to judge.
    QCOMPARE(written.load(), parts);
    const QString all = run.lines.join(QLatin1Char('|'));
    QVERIFY2(run.exitCode == 0, qPrintable(all));

    QCOMPARE(run.lines.filter(QStringLiteral("ack ") + name).size(), 1);
    QCOMPARE(
        readFile(folder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder + QLatin1Char('/') + name),
        content);
    const QJsonArray acks = acknowledgements();
    QCOMPARE(acks.size(), acksBefore + 1);
    const QString objectKey = acks.last().toObject().value(QStringLiteral("FilePath")).toString();
    QCOMPARE(readFile(temp.filePath(QStringLiteral("objects/glimtide/")) + objectKey), content);
}

// A drive of this machine keeps no change time but hides no write behind a cache: every writer writes through this
// kernel. Its files are judged by two looks a settle interval apart, not by the longer wait a share of unknown kind
// gets, and a look sees a write made through the mount at once.
void TestExfatArchive::looksNeedNoWaitForCaches()
{
    const QString name = QStringLiteral("A_ABC_look.jpg");
    const QString path = volume->mountPoint() + QLatin1Char('/') + name;
    const QByteArray first = randomBytes(16 * 1024);
    QVERIFY(writeFile(path, first));
    const UploadFile file(volume->mountPoint(), name);
    QVERIFY(file.isOpen());
    const FileLook before = file.look();
    QVERIFY(!before.changeTimeKept);
    QCOMPARE(before.cacheLifetimeMs, 0);
    QCOMPARE(before.size, qint64(first.size()));

    const QByteArray rest = randomBytes(8 * 1024);
    QFile writer(path);
    QVERIFY(writer.open(QIODevice::Append) && writer.write(rest) == rest.size());
    writer.close();
    QCOMPARE(file.lookAgain(before).size, qint64(first.size() + rest.size()));
    QCOMPARE(file.sha256(), QCryptographicHash::hash(first + rest, QCryptographicHash::Sha256));
    QVERIFY(QFile::remove(path));
}

QTEST_GUILESS_MAIN(TestExfatArchive)
#include "tst_ExfatArchive.moc"
