/*
 * Drives the upload worker through real batches against two peer processes, one answering as the
 * service and one as the object storage, then checks what the peers received, what lies on disk,
 * what the journal holds, and which signals and log events came out. The worker, the peers and the
 * settings are made once and shared; init gives a test its own folder, object root and session
 * token. A test writes its files, may script replies or faults, and calls runBatch, which emits
 * the start signal and spins the event loop until the batch reports its end. Recordings pile up
 * over batches, so tests clear them in between.
 */
#include "ComSig.h"
#include "CompletionJournal.h"
#include "EditorProcess.h"
#include "ExclusiveRename.h"
#include "ExfatLikeVolume.h"
#include "FileSizeLimit.h"
#include "Globals.h"
#include "LogCapture.h"
#include "MThread.h"
#include "OssCompletion.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"
#include "UploadBatch.h"
#include "SettleJudgment.h"
#include "Timing.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <memory>
#include <unistd.h>

namespace {

// Both paths are compared for equality with the path the service recorded for a request. The
// acknowledgement path also serves as the key of the answer delay and as the ending looked for in
// logged URLs.
const QString configPath = QStringLiteral("/kvs/GtPho/GetUploadConfigSts");
const QString ackPath = QStringLiteral("/kvs/GtPho/UploadCompleted");
const QString account = QStringLiteral("account-7");
// Expected archive paths are built from this name, so it has to equal the folder the batch makes
// inside the retouched folder.
const QString archiveName = QStringLiteral("已上传");
// It has the form of an upload id a batch draws itself, 32 lowercase hex digits. Because it is
// known beforehand, a test can tell an object sent again under its old key from one sent under a
// new key, and can foresee the archive name that carries the id.
const QString fixedUploadId = QStringLiteral("0123456789abcdef0123456789abcdef");

// Files are named by what the test needs of them; their bytes differ from file to file.
QByteArray contentFor(const QString &name, qint64 size = 2000)
{
    // Repeats the name and a colon until the size is reached, then cuts. For A_ABC_1.jpg the seed
    // is 12 bytes, so 2000 bytes take 167 rounds, 2004 bytes, of which the last 4 are cut. The
    // colon keeps the seed from being empty, so the loop ends even for an empty name; a size of 0
    // gives empty content.
    QByteArray bytes;
    const QByteArray seed = name.toUtf8() + ':';
    while (bytes.size() < size)
        bytes += seed;
    return bytes.left(int(size));
}

// WriteOnly truncates, so an existing file's content is replaced as a whole, not added to. The
// local QFile flushes and closes on return, so a batch started afterwards finds the bytes in the
// file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that does not exist or cannot be opened reads as empty. Comparing the result with
// non-empty content therefore also checks that the file is there. A link is followed to its
// target.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives the raw 32 bytes, not hex text. That is the form a completion record is made with and the
// form its digest() is compared in.
QByteArray sha256(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// The record of a .jpg file prepared for upload by an earlier batch, under the fixed upload id.
CompletionRecord preparedRecord(const QByteArray &bytes)
{
    // The key is put together as a batch would do it under the root path set in
    // configureSelection: root path, upload id, suffix. A batch that takes up this record can thus
    // be checked by comparing keys.
    return CompletionRecord::upload(
        sha256(bytes), fixedUploadId, QStringLiteral("retouched/") + fixedUploadId + QStringLiteral(".jpg"));
}

// The same, stored and acknowledged: only its archive move is left.
CompletionRecord confirmedRecord(const QByteArray &bytes)
{
    // The marks are set in the order in which a batch reaches them: the object is stored first and
    // acknowledged afterwards.
    CompletionRecord record = preparedRecord(bytes);
    record.markTransferred();
    record.markConfirmed();
    return record;
}

qint64 monotonicNowMs()
{
    // A timer just started holds the present moment, and msecsSinceReference gives that moment on
    // the timer's own clock. Two such readings taken around a batch bracket the time stamps sent
    // with uploadBytesSent.
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

// One uploadRecord signal, without its date argument. The slot in initTestCase fills the fields by
// position, so their order here must stay that of the braces there.
struct HistoryRow
{
    QString fileName;
    QString album;
    QString status;
    qint64 fileBytes;
    qint64 averageSpeed;
};

} // namespace

// Stands in for the main window: it reaches the upload worker only through its start signal.
class Starter : public QObject
{
    Q_OBJECT
signals:
    void sig_startedUpload(const QString &path, const QString &account, const QString &token);
};

// The peers, the worker and the batch counters live through the whole run, while folder, objects
// and token are set anew for each test and each data row. A test that leaves a hook, a
// worker-thread handler or another settle interval behind relies on cleanup to take it back before
// the next one runs.
class TestUploadBatch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void uploadsAcknowledgesAndArchives();
    void nextFileGoesUpWhileTheLastIsAcknowledged();
    void selection_data();
    void selection();
    void resumesFromJournal_data();
    void resumesFromJournal();
    void acknowledgementNotConfirmed_data();
    void acknowledgementNotConfirmed();
    void recordsOfVanishedFilesAreDropped();
    void recordsOfAFolderAwayWithItsDriveStay_data();
    void recordsOfAFolderAwayWithItsDriveStay();
    void recordOfAnArchivedFile_data();
    void recordOfAnArchivedFile();
    void failedTransferKeepsItsObjectKey();
    void archiveNeverOverwrites();
    void albumWithoutFolderNameArchivesIntoArchiveFolder();
    void archivesOnExfatLikeVolume();
    void moveKilledBetweenLinkAndRemovalIsFinished();
    void retouchedFolderUnusable_data();
    void retouchedFolderUnusable();
    void archiveFolderUnusable_data();
    void archiveFolderUnusable();
    void archiveFaultStaysWithItsAlbum();
    void archiveFolderIsMadeOnlyInsideTheUsersFolder();
    void fileThatCannotBeMovedIsItsOwnFault();
    void fileSwappedForLinkIsNotUploaded();
    void fileEditedAfterUploadStartsOver();
    void finalContentUploadedOnce_data();
    void finalContentUploadedOnce();
    void fileChangedBeforeItsAcknowledgement();
    void pausedEditorsFirstPartIsNeverAcknowledged_data();
    void pausedEditorsFirstPartIsNeverAcknowledged();
    void emptyFileIsNotedOncePerFileAndRun_data();
    void emptyFileIsNotedOncePerFileAndRun();
    void stopDuringTransfer();
    void rejectedCredentials_data();
    void rejectedCredentials();
    void objectKeyLiesUnderTheCredentialInUse_data();
    void objectKeyLiesUnderTheCredentialInUse();
    void exceptionInTransferFailsThatFileOnly();
    void journalWriteFailureEndsBatch();
    void journalUnusableAtStart_data();
    void journalUnusableAtStart();
    void damagedJournalIsKeptAside();
    void missingAccount();

private:
    bool runBatch(const QString &batchAccount = account);
    void configureSelection(const QString &exts, const QString &pattern, int minKiB, int maxKiB);
    void script(const QString &path, const QJsonArray &replies, bool repeat = false);
    QVector<QJsonObject> requestBodies(const QString &path) const;
    QJsonObject storageStats() const;
    int storageRequests() const;
    QString filePath(const QString &name) const { return folder + QLatin1Char('/') + name; }
    QByteArray addFile(const QString &name, qint64 size = 2000);
    QString journalKey(const QString &name, const QString &albumId) const;
    CompletionRecord journalRecord(const QString &name, const QString &albumId = QStringLiteral("101")) const;
    void seedRecord(
        const QString &name, const CompletionRecord &record, const QString &albumId = QStringLiteral("101"));
    QStringList storedKeys() const;
    QByteArray storedObject(const QString &objectKey) const;
    QStringList archived(const QString &albumFolder = QStringLiteral("Album ABC")) const;
    QStringList statuses() const;
    void watchOnWorkerThread(void (MThread::*signal)(const QString &), std::function<void(const QString &)> handler);

    // Declared first, so it is destroyed last: the two peer objects, whose certificates and stored
    // objects lie in this folder, are gone before the folder is removed.
    QTemporaryDir temp;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    Starter starter;
    MThread *worker = nullptr;
    QString folder;
    QString objects; // the storage's buckets
    QString token;
    int tests = 0;
    // Batches started and end signals received, counted over the whole run. init leaves both
    // alone: they move together, and runBatch waits for them to be equal again.
    int batches = 0;
    int endedBatches = 0;
    // Direct connections whose handlers may hold references to a test's local variables. They are
    // listed so that cleanup can cut them; a later batch would otherwise call into variables that
    // are gone.
    QVector<QMetaObject::Connection> workerThreadHandlers;

    QVector<HistoryRow> history;
    QStringList finishedCodes;
    QStringList transferStarts;
    int awaitingAcks = 0;
    // Pairs of bytes and monotonic milliseconds. The bytes are those sent since the previous
    // sample, so the samples add up to the file sizes; in progress the first number is the running
    // total of one file.
    QVector<QPair<qint64, qint64>> bytesSent;
    QVector<QPair<qint64, qint64>> progress;
    QStringList messages;
};

void TestUploadBatch::initTestCase()
{
    // The settle interval becomes 100 ms.
    Timing::setDivisorForTesting(20);
    LogCapture::install();
    oss::InitializeSdk();
    QVERIFY(temp.isValid());
    // The global settings are pointed at a file in the temporary folder before the worker exists,
    // so the album entries written in init stay out of the settings of the user who runs the
    // tests.
    mSettings = new SettingsStore(temp.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    const QString certDir = temp.filePath(QStringLiteral("certs"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    // The storage needs a root folder to start with. Number 0 is used for that alone, since the
    // first init moves the storage on to objects-1.
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects-0")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    // Trust is given to two clients separately: Qt's network classes talk to the service, and the
    // storage client inside the worker is handed its certificate file through MThread. Both happen
    // before the first batch opens a connection.
    QVERIFY(PeerProcess::trustCaForQtNetwork(service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(service->origin());
    MThread::setStorageCaFileForTesting(storage->caFile());

    worker = new MThread(true);
    connect(&starter, &Starter::sig_startedUpload, worker, &MThread::startWork);
    // The same signal reports two things. With an album code it says that a file of that album is
    // finished, with an empty string that the batch has ended. Two files of ABC thus give "ABC",
    // "ABC" and then the empty one, which is the one runBatch waits for.
    connect(worker, &MThread::finishUpload, this, [this](const QString &code) {
        if (code.isEmpty())
            ++endedBatches;
        else
            finishedCodes << code;
    });
    // With this object as context and the automatic connection type, the recording slots run on
    // the test's thread while it spins its event loop. The lists they fill therefore need no lock,
    // but they change only while a test waits.
    connect(worker, &MThread::uploadRecord, this,
        [this](const QString &fileName, const QString &album, const QString &status, qlonglong fileBytes,
            qlonglong averageSpeed, const QDateTime &) {
            history.append({ fileName, album, status, fileBytes, averageSpeed });
        });
    connect(worker, &MThread::uploadTransferStarted, this, [this](const QString &name) { transferStarts << name; });
    connect(worker, &MThread::uploadAwaitingAck, this, [this]() { ++awaitingAcks; });
    connect(worker, &MThread::uploadBytesSent, this, [this](qlonglong bytes, qlonglong sentAtMs) {
        bytesSent.append({ bytes, sentAtMs });
    });
    connect(worker, &MThread::uploadTransferProgress, this, [this](qlonglong sent, qlonglong total) {
        progress.append({ sent, total });
    });
    connect(ComSig::getInstance(), &ComSig::sigErrorMsg, this, [this](const QString &text) { messages << text; });
}

void TestUploadBatch::cleanupTestCase()
{
    // The order matters: the worker is stopped before its object is deleted, and the storage SDK
    // is shut down after the worker that uses it is gone.
    worker->closeThread();
    delete worker;
    oss::ShutdownSdk();
}

void TestUploadBatch::init()
{
    // init runs before each data row as well, so the number differs from row to row. The first one
    // works with objects-1, retouched-1 and session-1, and nothing a former row left on disk is
    // counted in a later one.
    ++tests;
    // Scripted replies and recorded requests of an earlier test are forgotten first. The storage's
    // root, its credentials and the selection settings are given after that, so that the reset
    // does not undo them.
    QVERIFY(service->control(QStringLiteral("reset")).isObject());
    QVERIFY(storage->control(QStringLiteral("reset")).isObject());
    objects = temp.filePath(QStringLiteral("objects-%1").arg(tests));
    QVERIFY(storage->control(QStringLiteral("root"), QJsonObject { { QStringLiteral("root"), objects } }).isObject());
    // The key pair the storage accepts for a plain batch. Tests about refused, expired or scoped
    // credentials replace the whole list.
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { QJsonObject { { QStringLiteral("keyId"), QStringLiteral("test-access-key-id") },
                            { QStringLiteral("secret"), QStringLiteral("test-access-key-secret") } } } } })
                .isObject());
    configureSelection(QStringLiteral(".jpg,.png"), QString(), 0, 1024);

    // A new session token makes the worker drop its cached credentials, so the first request of the batch
    // brings this test's selection settings.
    token = QStringLiteral("session-%1").arg(tests);
    // A folder of its own keeps the once-per-file memory of a run apart between tests: files of
    // the same name in two tests have different paths, and so different journal keys.
    folder = temp.filePath(QStringLiteral("retouched-%1").arg(tests));
    QVERIFY(QDir().mkpath(folder));
    // The journal has one default file name for the whole run. Records left by an earlier test
    // would be taken up or dropped by this test's batches and would disturb the checks on dropped
    // records.
    QFile::remove(CompletionJournal::defaultFileName());
    // Three codes are listed on purpose with one gap: NOID gets no album id, while OTHER further
    // down gets an id without being listed. The selection test needs both halves. The folder names
    // are written anew since one test blanks the one of ABC.
    mSettings->setValue(QStringLiteral("/album/codelist"), QStringList { "ABC", "XYZ", "NOID" });
    mSettings->setValue(QStringLiteral("/album/ABC/ID"), QStringLiteral("101"));
    mSettings->setValue(QStringLiteral("/album/ABC/foldername"), QStringLiteral("Album ABC"));
    mSettings->setValue(QStringLiteral("/album/XYZ/ID"), QStringLiteral("202"));
    mSettings->setValue(QStringLiteral("/album/XYZ/foldername"), QStringLiteral("Album XYZ"));
    mSettings->setValue(QStringLiteral("/album/OTHER/ID"), QStringLiteral("303"));

    history.clear();
    finishedCodes.clear();
    transferStarts.clear();
    awaitingAcks = 0;
    bytesSent.clear();
    progress.clear();
    messages.clear();
    LogCapture::clear();
}

void TestUploadBatch::cleanup()
{
    // Also called by tests between two batches, to let the second batch run without the handlers
    // and hooks of the first. It may thus run twice for one test, and it puts the settle interval
    // back to 100 ms whenever it is called.
    Timing::setDivisorForTesting(20);
    ExclusiveRename::setFaultHookForTesting({});
    UploadBatch::setTransferHookForTesting({});
    for (const QMetaObject::Connection &connection : workerThreadHandlers)
        disconnect(connection);
    workerThreadHandlers.clear();
}

bool TestUploadBatch::runBatch(const QString &batchAccount)
{
    // The files the test just wrote are whole: the batch may take them.
    QTest::qWait(SettleJudgment::intervalMs() + 20);
    // Counted before the signal goes out, so the wait below has its target. The stop state is
    // cleared next, because a test that called closeThread would otherwise hand its stop on to
    // this batch.
    ++batches;
    worker->setIsStop(false);
    emit starter.sig_startedUpload(folder, batchAccount, token);
    // The wait spins the event loop, which is what delivers the worker's signals to the recording
    // slots. It gives false after 90 s without an end signal, so a batch that hangs fails its test
    // instead of blocking the run.
    return QTest::qWaitFor([this]() { return endedBatches == batches; }, 90000);
}

// Sets the rules and the storage address that the service sends along with an upload credential.
// The worker learns of them when it next asks for one, which the new session token of init brings
// about in a test's first batch. The size bounds are in KiB.
void TestUploadBatch::configureSelection(const QString &exts, const QString &pattern, int minKiB, int maxKiB)
{
    const QJsonObject sts { { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()) },
        { QStringLiteral("RootPath"), QStringLiteral("retouched/") }, { QStringLiteral("FileExts"), exts },
        { QStringLiteral("FileNameRegex"), pattern }, { QStringLiteral("MinFileSize"), minKiB },
        { QStringLiteral("MaxFileSize"), maxKiB } };
    // A failing QVERIFY in a helper leaves the helper alone: the test is marked as failed, yet its
    // function goes on with the next line. The same holds for script and seedRecord.
    QVERIFY(
        service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("uploadSts"), sts } }).isObject());
}

// Replies are given in the order of the list, one per request to the path. With repeat they go on
// for later requests too, which a test needs when a request may be sent more than once or when
// several files are acknowledged.
void TestUploadBatch::script(const QString &path, const QJsonArray &replies, bool repeat)
{
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("replies"), replies },
                        { QStringLiteral("repeat"), repeat } })
                .isObject());
}

// Bodies of the requests recorded since the last reset, in the order the service lists them;
// callers take last() for the latest. Counts therefore run on over several batches unless the
// service is reset between them.
QVector<QJsonObject> TestUploadBatch::requestBodies(const QString &path) const
{
    QVector<QJsonObject> bodies;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        const QJsonObject object = request.toObject();
        if (object.value(QStringLiteral("path")).toString() == path)
            bodies.append(object.value(QStringLiteral("body")).toObject());
    }
    return bodies;
}

// Statistics of the storage since its last reset. The entries per object are named bucket, slash,
// object key, which is why callers put "glimtide/" in front of a key.
QJsonObject TestUploadBatch::storageStats() const
{
    return storage->control(QStringLiteral("stats")).toObject();
}

// Object requests the storage received, over all keys.
int TestUploadBatch::storageRequests() const
{
    // Counts requests, not objects: a key sent twice adds two here, while storedKeys lists it
    // once. This is what shows that a later batch sent nothing again.
    int count = 0;
    const QJsonObject requests = storageStats().value(QStringLiteral("requests")).toObject();
    for (auto it = requests.begin(); it != requests.end(); ++it)
        count += it.value().toInt();
    return count;
}

// Returns the content written, for comparing later. Empty means that the write failed, so a file
// meant to be empty has to be made with writeFile.
QByteArray TestUploadBatch::addFile(const QString &name, qint64 size)
{
    const QByteArray bytes = contentFor(name, size);
    return writeFile(filePath(name), bytes) ? bytes : QByteArray();
}

// A record is found only under the same kind, account, album id and full path. A seeded record
// with the wrong album id, say 101 for a file of XYZ whose id is 202, would go unnoticed by the
// batch.
QString TestUploadBatch::journalKey(const QString &name, const QString &albumId) const
{
    return OssDownload::completionKey(QStringLiteral("upload"), account, albumId, filePath(name));
}

// Opens the journal anew at each call, so the answer comes from the file and not from what the
// worker holds in memory. A key without a record gives a record that isEmpty().
CompletionRecord TestUploadBatch::journalRecord(const QString &name, const QString &albumId) const
{
    CompletionJournal journal(CompletionJournal::defaultFileName());
    journal.open();
    return journal.record(journalKey(name, albumId));
}

// Puts the folder into the state an earlier batch would have left, so it belongs before runBatch.
// The path of the file is not passed here; the tests on vanished and archived files save their
// records themselves and pass it.
void TestUploadBatch::seedRecord(const QString &name, const CompletionRecord &record, const QString &albumId)
{
    CompletionJournal journal(CompletionJournal::defaultFileName());
    QVERIFY(journal.open());
    QVERIFY(OssDownload::saveCompletion(journal, journalKey(name, albumId), record));
}

// Object keys stored in the bucket, sorted.
QStringList TestUploadBatch::storedKeys() const
{
    // The storage keeps an object as a file under root, bucket and key, so the path relative to
    // the bucket is the key. Before anything was stored the bucket's folder need not exist, and
    // the list is then empty.
    const QString bucket = objects + QStringLiteral("/glimtide");
    QStringList keys;
    QDirIterator it(bucket, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        keys << QDir(bucket).relativeFilePath(it.next());
    keys.sort();
    return keys;
}

QByteArray TestUploadBatch::storedObject(const QString &objectKey) const
{
    return readFile(objects + QStringLiteral("/glimtide/") + objectKey);
}

// Hidden entries, links and subfolders are listed too, so a leftover of the move, such as a
// half-made hidden file, would show in the comparison. A folder that does not exist gives an empty
// list.
QStringList TestUploadBatch::archived(const QString &albumFolder) const
{
    QStringList names = QDir(folder + QLatin1Char('/') + archiveName + QLatin1Char('/') + albumFolder)
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// Texts in the order the rows came in. Where two files may end differently, callers sort them
// first, since the order in which a batch visits files is not part of what they check.
QStringList TestUploadBatch::statuses() const
{
    QStringList texts;
    for (const HistoryRow &row : history)
        texts << row.status;
    return texts;
}

// The handler runs on the worker's thread at the moment of the signal, inside the batch.
void TestUploadBatch::watchOnWorkerThread(
    void (MThread::*signal)(const QString &), std::function<void(const QString &)> handler)
{
    // The direct connection is what puts the handler inside the batch: the worker goes on only
    // when it returns, so a file changed there is changed at that very point. The handler runs
    // beside the waiting test thread, and what both touch during the batch has to be atomic.
    workerThreadHandlers << connect(worker, signal, worker, std::move(handler), Qt::DirectConnection);
}

void TestUploadBatch::uploadsAcknowledgesAndArchives()
{
    // The two files differ in album, suffix, place of the album code and size, so a mix-up in any
    // of these shows in the checks below.
    const QByteArray abc = addFile(QStringLiteral("P_ABC_001.jpg"));
    const QByteArray xyz = addFile(QStringLiteral("XYZ_002.png"), 300000);
    const qint64 before = monotonicNowMs();
    QVERIFY(runBatch());
    const qint64 after = monotonicNowMs();

    // Storage side: each file under the key prefix + a new upload id + its suffix, with its Content-MD5.
    const QStringList keys = storedKeys();
    QCOMPARE(keys.size(), 2);
    const QRegularExpression keyForm(QStringLiteral("^retouched/[0-9a-f]{32}\\.(jpg|png)$"));
    QString abcKey;
    QString xyzKey;
    // The upload ids are random and tell nothing about the file, so the suffix decides which key
    // belongs to which of the two.
    for (const QString &key : keys) {
        QVERIFY2(keyForm.match(key).hasMatch(), qPrintable(key));
        (key.endsWith(QLatin1String(".jpg")) ? abcKey : xyzKey) = key;
    }
    QCOMPARE(storedObject(abcKey), abc);
    QCOMPARE(storedObject(xyzKey), xyz);
    const QJsonObject md5 = storageStats().value(QStringLiteral("contentMd5")).toObject();
    // Content-MD5 is the base64 text of the raw 16-byte digest, not of its hex form, so the
    // expected value is made from the raw hash.
    QCOMPARE(md5.value(QStringLiteral("glimtide/") + abcKey).toString(),
        QString::fromLatin1(QCryptographicHash::hash(abc, QCryptographicHash::Md5).toBase64()));
    QCOMPARE(md5.value(QStringLiteral("glimtide/") + xyzKey).toString(),
        QString::fromLatin1(QCryptographicHash::hash(xyz, QCryptographicHash::Md5).toBase64()));

    // Service side: one acknowledgement per file.
    QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), 2);
    // The two acknowledgements may arrive in either order; the one of album 101 is brought to the
    // front for the comparisons.
    if (acks.first().value(QStringLiteral("AlbumID")).toString() != QLatin1String("101"))
        std::swap(acks[0], acks[1]);
    // Whole objects are compared, so a field too many or too few fails as well as a wrong value.
    // FilePath carries the object key in the storage, and FileName the name the user gave the
    // file.
    QCOMPARE(acks.at(0),
        QJsonObject({ { "ct", "8" }, { "cv", "37" }, { "tt", token }, { "AlbumID", "101" }, { "FilePath", abcKey },
            { "FileName", "P_ABC_001.jpg" } }));
    QCOMPARE(acks.at(1),
        QJsonObject({ { "ct", "8" }, { "cv", "37" }, { "tt", token }, { "AlbumID", "202" }, { "FilePath", xyzKey },
            { "FileName", "XYZ_002.png" } }));

    // Disk: both archived under their album folders, nothing left in the folder, no record left.
    QCOMPARE(archived(), QStringList { "P_ABC_001.jpg" });
    QCOMPARE(archived(QStringLiteral("Album XYZ")), QStringList { "XYZ_002.png" });
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/P_ABC_001.jpg"))), abc);
    QVERIFY(!QFileInfo::exists(filePath(QStringLiteral("P_ABC_001.jpg"))));
    QVERIFY(journalRecord(QStringLiteral("P_ABC_001.jpg")).isEmpty());
    QVERIFY(journalRecord(QStringLiteral("XYZ_002.png"), QStringLiteral("202")).isEmpty());

    // Signals.
    QCOMPARE(endedBatches, batches);
    finishedCodes.sort();
    QCOMPARE(finishedCodes, QStringList({ "ABC", "XYZ" }));
    transferStarts.sort();
    QCOMPARE(transferStarts, QStringList({ "P_ABC_001.jpg", "XYZ_002.png" }));
    QCOMPARE(awaitingAcks, 2);
    QCOMPARE(history.size(), 2);
    for (const HistoryRow &row : history) {
        QCOMPARE(row.status, QStringLiteral("已完成"));
        const bool abcFile = row.fileName.startsWith(QLatin1Char('P'));
        QCOMPARE(row.album, abcFile ? QStringLiteral("Album ABC") : QStringLiteral("Album XYZ"));
        QCOMPARE(row.fileBytes, abcFile ? qint64(2000) : qint64(300000));
        QVERIFY(row.averageSpeed >= 0);
    }
    // The samples of both files are added up: 2000 and 300000 bytes give 302000. A sample that was
    // lost or counted twice would break the sum.
    qint64 sent = 0;
    for (const auto &sample : bytesSent) {
        QVERIFY(sample.first > 0);
        // Stamped with the monotonic clock the transfer panel reads.
        QVERIFY(sample.second >= before && sample.second <= after);
        sent += sample.first;
    }
    QCOMPARE(sent, qint64(2000 + 300000));
    QVERIFY(progress.contains(qMakePair(qint64(2000), qint64(2000))));
    QVERIFY(progress.contains(qMakePair(qint64(300000), qint64(300000))));
    QVERIFY(messages.isEmpty());

    // The events of one file carry its fields as they grow.
    const QVector<LogCapture::Event> results = LogCapture::events(QStringLiteral("upload.transfer.result"));
    // A successful transfer logs its request id and elapsed time and leaves ossCode out; that
    // field appears with an error.
    QCOMPARE(results.size(), 2);
    for (const LogCapture::Event &event : results) {
        QVERIFY(!event.warning);
        QCOMPARE(event.fields.value(QStringLiteral("ossStatus")).toString(), QStringLiteral("ok"));
        QVERIFY(!event.fields.value(QStringLiteral("ossRequestId")).toString().isEmpty());
        QVERIFY(!event.fields.contains(QStringLiteral("ossCode")));
        QVERIFY(event.fields.contains(QStringLiteral("ossElapsedMs")));
        QCOMPARE(event.fields.value(QStringLiteral("uploadId")).toString().size(), 32);
    }
    const QVector<LogCapture::Event> archives = LogCapture::events(QStringLiteral("upload.archive.result"));
    QCOMPARE(archives.size(), 2);
    // The archive event is the last one of a file, so it has to hold what the transfer and the
    // acknowledgement added before. ackOnly is absent because the object went up in this same
    // batch.
    const QJsonObject fields = archives.first().fields;
    for (const char *field : { "albumCode", "fileName", "fileBytes", "uploadId", "ossElapsedMs", "ossStatus",
             "ossRequestId", "httpId", "ackCode", "ackStatus", "archiveStatus" })
        QVERIFY2(fields.contains(QLatin1String(field)), field);
    QVERIFY(!fields.contains(QStringLiteral("ackOnly")));
    QCOMPARE(fields.value(QStringLiteral("ackStatus")).toString(), QStringLiteral("confirmed"));
    QCOMPARE(fields.value(QStringLiteral("archiveStatus")).toString(), QStringLiteral("moved"));
    QCOMPARE(LogCapture::events(QStringLiteral("upload.ack.result")).size(), 2);
}

void TestUploadBatch::nextFileGoesUpWhileTheLastIsAcknowledged()
{
    const QStringList names { "A_ABC_1.jpg", "B_ABC_2.jpg", "C_ABC_3.jpg" };
    for (const QString &name : names)
        addFile(name, 50000);
    // Each acknowledgement is answered 800 ms late, long after the next file went up.
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject { { QStringLiteral("answerDelayMs"), QJsonObject { { ackPath, 800 } } } })
                .isObject());
    QVERIFY(runBatch());

    QCOMPARE(archived(), names);
    // Three files and three requests: the slow acknowledgements did not make the batch send an
    // object again.
    QCOMPARE(storageRequests(), 3);
    // Never two objects on their way at once.
    QCOMPARE(storageStats().value(QStringLiteral("peakRequests")).toInt(), 1);
    // Each file's steps keep their order: stored, confirmed, archived, and the record gone; the next file went up
    // while the earlier ones waited for their answers.
    QStringList steps;
    // The acknowledgements' requests as sent and answered: all three are on their way before the first is answered.
    QStringList ackRequests;
    // Rebuilds the course of the batch from the log. Cutting 7 characters removes "upload.", so an
    // event becomes, for instance, "transfer.result A_ABC_1.jpg"; cutting 5 removes "http.".
    // Transfer starts are left out, as the checks below are about results.
    for (const LogCapture::Line &line : LogCapture::lines()) {
        const QJsonObject fields = QJsonDocument::fromJson(line.text.toUtf8()).object();
        const QString name = fields.value(QStringLiteral("event")).toString();
        if (name.startsWith(QLatin1String("upload.")) && name != QLatin1String("upload.transfer.start"))
            steps << name.mid(7) + QLatin1Char(' ') + fields.value(QStringLiteral("fileName")).toString();
        if (name.startsWith(QLatin1String("http.")) && fields.value(QStringLiteral("url")).toString().endsWith(ackPath))
            ackRequests << name.mid(5);
    }
    // If acknowledgements were sent one at a time, start and result would alternate. Three starts
    // in a row show that the batch did not wait for an answer before going on.
    QCOMPARE(ackRequests, QStringList({ "start", "start", "start", "result", "result", "result" }));
    for (const QString &name : names) {
        // indexOf gives -1 for a step that did not happen. The check that stored is at least 0,
        // followed by the two comparisons, rules that out for the later steps too.
        const int stored = steps.indexOf(QStringLiteral("transfer.result ") + name);
        const int confirmed = steps.indexOf(QStringLiteral("ack.result ") + name);
        const int moved = steps.indexOf(QStringLiteral("archive.result ") + name);
        QVERIFY2(stored >= 0 && stored < confirmed && confirmed < moved, qPrintable(steps.join(QLatin1Char('|'))));
        QVERIFY(journalRecord(name).isEmpty());
    }
    // The last file's upload ends before the first file's acknowledgement is answered, which is
    // the overlap this test is about.
    QVERIFY2(steps.indexOf(QStringLiteral("transfer.result C_ABC_3.jpg"))
            < steps.indexOf(QStringLiteral("ack.result A_ABC_1.jpg")),
        qPrintable(steps.join(QLatin1Char('|'))));
    QCOMPARE(finishedCodes, QStringList({ "ABC", "ABC", "ABC" }));
    QCOMPARE(history.size(), 3);
    for (const HistoryRow &row : history)
        QCOMPARE(row.status, QStringLiteral("已完成"));
}

void TestUploadBatch::selection_data()
{
    QTest::addColumn<QString>("exts");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("minKiB");
    QTest::addColumn<int>("maxKiB");
    // "name", "name=size", ".hidden", "@link" (to a file outside), "sub/name".
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("uploaded");
    // The rows that tell why a file is not uploaded.
    QTest::addColumn<QStringList>("refusals");
    // The expected texts are built here in full, so a row tests the wording as well as the choice.
    // A row without refusals expects that the user is told nothing.
    const auto nameRefused
        = [](const QString &name) { return QStringLiteral("未上传：%1 的文件名不符合上传规则").arg(name); };
    const auto codeRefused = [](const QString &name, const QString &code) {
        return QStringLiteral("未上传：%1 的相册编号 %2 不在修图中的相册里").arg(name, code);
    };
    const auto sizeRefused
        = [](const QString &name) { return QStringLiteral("未上传：%1 的大小不在允许范围内").arg(name); };

    // P_Q_ABC_S.jpg splits at the underscores into P, Q, ABC and S.jpg, so its code is ABC.
    // ABC_x_1.jpg gives x, which is no album, and XYZ_7.jpg gives XYZ. plain.jpg has no
    // second-last section, so the name itself is refused and not a code.
    QTest::newRow("album code is the second-last section")
        << ".jpg"
        << "" << 0 << 1024 << QStringList { "P_Q_ABC_S.jpg", "ABC_x_1.jpg", "XYZ_7.jpg", "plain.jpg" }
        << QStringList { "P_Q_ABC_S.jpg", "XYZ_7.jpg" }
        << QStringList { codeRefused("ABC_x_1.jpg", "x"), nameRefused("plain.jpg") };
    QTest::newRow("codes are case-sensitive, extensions are not")
        << ".jpg"
        << "" << 0 << 1024 << QStringList { "ABC_001.JPG", "abc_001.jpg" } << QStringList { "ABC_001.JPG" }
        << QStringList { codeRefused("abc_001.jpg", "abc") };
    // NOID is in the code list without an id, and OTHER has an id without being in the list. Both
    // are refused with the same text, so an album needs the two entries together.
    QTest::newRow("listed code with album id only")
        << ".jpg"
        << "" << 0 << 1024 << QStringList { "NOID_1.jpg", "OTHER_1.jpg", "ABC_1.jpg" } << QStringList { "ABC_1.jpg" }
        << QStringList { codeRefused("NOID_1.jpg", "NOID"), codeRefused("OTHER_1.jpg", "OTHER") };
    // These entries are passed over in silence: the refusal list is empty, unlike for a file whose
    // name or size breaks a rule.
    QTest::newRow("hidden files, links and subfolders stay out")
        << ".jpg"
        << "" << 0 << 1024 << QStringList { ".ABC_1.jpg", "@ABC_2.jpg", "sub/ABC_3.jpg", "ABC_4.jpg" }
        << QStringList { "ABC_4.jpg" } << QStringList();
    // A file with an extension outside the list is not reported either; ABC_1.jpg simply stays.
    // The list's .png also admits .PNG.
    QTest::newRow("extension list") << ".png"
                                    << "" << 0 << 1024 << QStringList { "ABC_1.jpg", "ABC_2.png", "ABC_3.PNG" }
                                    << QStringList { "ABC_2.png", "ABC_3.PNG" } << QStringList();
    // Extensions are listed with their dot. Without it the entry matches no file, and nobody is
    // told.
    QTest::newRow("extension without a dot")
        << "jpg"
        << "" << 0 << 1024 << QStringList { "ABC_1.jpg" } << QStringList() << QStringList();
    // Q_AB stands in the middle of P_Q_ABC_1.jpg, so a match anywhere in the name is enough and
    // the whole name need not fit.
    QTest::newRow("pattern is searched in the name")
        << ".jpg"
        << "Q_AB" << 0 << 1024 << QStringList { "P_Q_ABC_1.jpg", "P_R_ABC_2.jpg" } << QStringList { "P_Q_ABC_1.jpg" }
        << QStringList { nameRefused("P_R_ABC_2.jpg") };
    QTest::newRow("invalid pattern admits nothing")
        << ".jpg"
        << "[" << 0 << 1024 << QStringList { "ABC_1.jpg" } << QStringList() << QStringList { nameRefused("ABC_1.jpg") };
    // The pattern is read as QRegExp reads it, the syntax the service writes it in.
    QTest::newRow("pattern only other engines know admits nothing")
        << ".jpg"
        << "(?i)abc" << 0 << 1024 << QStringList { "ABC_1.jpg" } << QStringList()
        << QStringList { nameRefused("ABC_1.jpg") };
    // The first alternative can take each letter a in two ways and then fails at the underscore.
    // An engine that backtracks would try about 2 to the 40th paths for the longer name before it
    // came to the second alternative, which the underscore satisfies. The batch has to end within
    // the wait of runBatch all the same.
    const QStringList longNames { QString(40, QLatin1Char('a')) + "_ABC_1.jpg",
        QString(20, QLatin1Char('a')) + "_ABC_2.jpg" };
    QTest::newRow("pattern exponential for backtracking still selects")
        << ".jpg"
        << "^(a|a)+$|_" << 0 << 1024 << longNames << longNames << QStringList();
    // 1 KiB is 1024 bytes and 4 KiB are 4096. Files of exactly these sizes are refused, while one
    // byte more than the lower bound or one less than the upper is let in.
    QTest::newRow("size window is strict")
        << ".jpg"
        << "" << 1 << 4 << QStringList { "ABC_1.jpg=1024", "ABC_2.jpg=1025", "ABC_3.jpg=4095", "ABC_4.jpg=4096" }
        << QStringList { "ABC_2.jpg", "ABC_3.jpg" }
        << QStringList { sizeRefused("ABC_1.jpg"), sizeRefused("ABC_4.jpg") };
    // An upper bound of 0 does not mean unlimited: the file of 2000 bytes is refused.
    // resumesFromJournal uses this to show that a record lets a file in past the size test.
    QTest::newRow("no upper bound: no file without a record")
        << ".jpg"
        << "" << 0 << 0 << QStringList { "ABC_1.jpg" } << QStringList() << QStringList { sizeRefused("ABC_1.jpg") };
}

void TestUploadBatch::selection()
{
    QFETCH(QString, exts);
    QFETCH(QString, pattern);
    QFETCH(int, minKiB);
    QFETCH(int, maxKiB);
    QFETCH(QStringList, files);
    QFETCH(QStringList, uploaded);
    configureSelection(exts, pattern, minKiB, maxKiB);

    QStringList left;
    // Takes the notation apart. ABC_1.jpg=1024 becomes the name ABC_1.jpg with 1024 bytes, and an
    // entry without a size gets 2000. The loop variable is a copy because the size and the @ are
    // cut off it.
    for (QString entry : files) {
        qint64 size = 2000;
        if (entry.contains(QLatin1Char('='))) {
            size = entry.section(QLatin1Char('='), 1).toLongLong();
            entry = entry.section(QLatin1Char('='), 0, 0);
        }
        // The link points to a real picture outside the folder, with a name and content that would
        // pass the rules. It stays out for being a link and for no other reason.
        if (entry.startsWith(QLatin1Char('@'))) {
            entry = entry.mid(1);
            const QString target = temp.filePath(QStringLiteral("outside-%1.jpg").arg(tests));
            QVERIFY(writeFile(target, contentFor(entry)));
            QVERIFY(QFile::link(target, filePath(entry)));
        } else {
            // For a plain name the path is ".", which exists already, so mkpath succeeds without
            // making anything; for sub/ABC_3.jpg it makes the subfolder.
            QVERIFY(QDir(folder).mkpath(QFileInfo(entry).path()));
            QVERIFY(!addFile(entry, size).isEmpty());
        }
        if (!uploaded.contains(entry))
            left << entry;
    }
    QVERIFY(runBatch());

    QStringList acknowledged;
    for (const QJsonObject &body : requestBodies(ackPath))
        acknowledged << body.value(QStringLiteral("FileName")).toString();
    acknowledged.sort();
    uploaded.sort();
    QCOMPARE(acknowledged, uploaded);
    QCOMPARE(storedKeys().size(), uploaded.size());
    // The rows expect uploads of these two albums, so together their archive folders must hold
    // exactly the uploaded names. A file put under the wrong album would still pass here;
    // uploadsAcknowledgesAndArchives checks the folder itself.
    QStringList archivedNames = archived() + archived(QStringLiteral("Album XYZ"));
    archivedNames.sort();
    QCOMPARE(archivedNames, uploaded);
    // exists() looks at the target of a link, so the link is also asked for by itself: the entry
    // has to be there, whatever it points to.
    for (const QString &name : left)
        QVERIFY2(QFileInfo(filePath(name)).exists() || QFileInfo(filePath(name)).isSymLink(), qPrintable(name));
    // Both lists are sorted, since the order in which the batch meets the files is not part of the
    // rule.
    QFETCH(QStringList, refusals);
    refusals.sort();
    messages.sort();
    QCOMPARE(messages, refusals);

    // Told once per file and run: a later batch of the same run adds no row.
    messages.clear();
    QVERIFY(runBatch());
    QCOMPARE(messages, QStringList());
}

void TestUploadBatch::resumesFromJournal_data()
{
    // The last four columns tell what the batch is expected to do: keep the recorded object key,
    // send the object, acknowledge it, and move the file. Where neither an upload nor an
    // acknowledgement is expected, the key column is not looked at.
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("maxKiB");
    QTest::addColumn<bool>("sameKey");
    QTest::addColumn<bool>("put");
    QTest::addColumn<bool>("ack");
    QTest::addColumn<bool>("moved");

    // With no upper size bound only the journal record lets a file in.
    QTest::newRow("prepared: upload again under the same key") << "prepared" << 0 << true << true << true << true;
    QTest::newRow("stored: acknowledge only") << "transferred" << 0 << true << false << true << true;
    QTest::newRow("confirmed: archive only") << "confirmed" << 0 << true << false << false << true;
    QTest::newRow("changed: a new upload id") << "changed" << 1024 << false << true << true << true;
    // The recorded digest belongs to other content, so the record no longer vouches for the file
    // and the ordinary size test applies. With an upper bound of 0 it refuses the file, which
    // stays in place together with its old record.
    QTest::newRow("changed: size test again") << "changed" << 0 << false << false << false << false;
    QTest::newRow("stored, then changed: a new upload id")
        << "changed after transfer" << 1024 << false << true << true << true;
}

void TestUploadBatch::resumesFromJournal()
{
    QFETCH(QString, state);
    QFETCH(int, maxKiB);
    QFETCH(bool, sameKey);
    QFETCH(bool, put);
    QFETCH(bool, ack);
    QFETCH(bool, moved);
    configureSelection(QStringLiteral(".jpg"), QString(), 0, maxKiB);

    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    const QString oldKey = QStringLiteral("retouched/") + fixedUploadId + QStringLiteral(".jpg");
    // A state that starts with "changed" gets the digest of other bytes, as if the file had been
    // edited after the record was written. The other states get the digest of the file as it lies
    // there.
    CompletionRecord record = CompletionRecord::upload(
        sha256(state.startsWith(QLatin1String("changed")) ? QByteArray("earlier content") : bytes), fixedUploadId,
        oldKey);
    if (state == QLatin1String("transferred") || state == QLatin1String("confirmed")
        || state == QLatin1String("changed after transfer"))
        record.markTransferred();
    if (state == QLatin1String("confirmed"))
        record.markConfirmed();
    seedRecord(name, record);

    QVERIFY(runBatch());

    const QStringList keys = storedKeys();
    QCOMPARE(keys.size(), put ? 1 : 0);
    if (put) {
        QCOMPARE(keys.first() == oldKey, sameKey);
        QCOMPARE(storedObject(keys.first()), bytes);
    }
    const QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), ack ? 1 : 0);
    if (ack)
        QCOMPARE(acks.first().value(QStringLiteral("FilePath")).toString() == oldKey, sameKey);
    QCOMPARE(archived(), moved ? QStringList { name } : QStringList());
    // The record goes with the move: it is empty once the file is archived and still there when it
    // is not.
    QCOMPARE(journalRecord(name).isEmpty(), moved);
    QCOMPARE(finishedCodes, ack ? QStringList { "ABC" } : QStringList());
    // The start signal is also given for a file that is merely acknowledged, so the listener sees
    // it at work. A file that only waits for its archive move gives none.
    QCOMPARE(transferStarts, (put || ack) ? QStringList { name } : QStringList());
    QCOMPARE(statuses(), moved ? QStringList { "已完成" } : QStringList());

    const QVector<LogCapture::Event> archives = LogCapture::events(QStringLiteral("upload.archive.result"));
    QCOMPARE(archives.size(), moved ? 1 : 0);
    if (moved)
        QCOMPARE(archives.first().fields.value(QStringLiteral("ackOnly")).toBool(), !put);
}

// A record whose file left the folder other than by the archive move is never visited again: the next batch drops it
// and names it in the log. One whose file lies in the archive, or whose folder cannot be seen, stays.
void TestUploadBatch::recordsOfVanishedFilesAreDropped()
{
    const QStringList names { QStringLiteral("A_ABC_1.jpg"), QStringLiteral("A_ABC_2.jpg") };
    for (const QString &name : names)
        addFile(name);
    // Code 7 is a refusal, repeated for both files. They end up stored but not confirmed, so both
    // stay in the folder and both keep their records, which the second half of the test needs.
    script(ackPath, QJsonArray { QJsonObject { { QStringLiteral("code"), 7 } } }, true);
    QVERIFY(runBatch());
    for (const QString &name : names)
        QVERIFY(journalRecord(name).transferred());
    // The third record belongs to a file in a folder that does not exist. The batch cannot see
    // whether the file is still there, so this record has to survive.
    const QString unseen = OssDownload::completionKey(
        QStringLiteral("upload"), account, QStringLiteral("101"), temp.filePath(QStringLiteral("away/A_ABC_9.jpg")));
    {
        CompletionJournal journal(CompletionJournal::defaultFileName());
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, unseen, preparedRecord("away"),
            temp.filePath(QStringLiteral("away/A_ABC_9.jpg"))));
    }

    // One file deleted by the user, the other moved into its archive folder by hand.
    QVERIFY(QFile::remove(filePath(names.at(0))));
    QVERIFY(QDir(folder).mkpath(QStringLiteral("已上传/Album ABC")));
    QVERIFY(QFile::rename(filePath(names.at(1)), folder + QStringLiteral("/已上传/Album ABC/") + names.at(1)));
    LogCapture::clear();
    QVERIFY(runBatch());

    const QVector<LogCapture::Event> drops = LogCapture::events(QStringLiteral("upload.completion.dropped"));
    // Of the three records one is dropped, that of the deleted file. The file moved by hand is
    // found in the archive, and the third cannot be judged.
    QCOMPARE(drops.size(), 1);
    QCOMPARE(drops.first().fields.value(QStringLiteral("key")).toString(), journalKey(names.at(0), QStringLiteral("101")));
    QVERIFY(journalRecord(names.at(0)).isEmpty());
    QVERIFY(journalRecord(names.at(1)).transferred());
    CompletionJournal journal(CompletionJournal::defaultFileName());
    QVERIFY(journal.open());
    QVERIFY(!journal.durableRecord(unseen).isEmpty());
    QVERIFY(journal.durableRecord(journalKey(names.at(0), QStringLiteral("101"))).isEmpty());
}

void TestUploadBatch::recordsOfAFolderAwayWithItsDriveStay_data()
{
    QTest::addColumn<bool>("retouchedFolder"); // else a folder the user chose earlier
    QTest::newRow("the retouched folder") << true;
    QTest::newRow("a folder chosen earlier") << false;
}

// A folder noted as its drive's mount point that is not one now is the empty folder the drive left behind: the files
// of its records are on the drive, and the records stay for the drive's return.
void TestUploadBatch::recordsOfAFolderAwayWithItsDriveStay()
{
    QFETCH(bool, retouchedFolder);
    const QString mountPointsKey = QStringLiteral("/user/mountPointFolders");
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QString earlier = temp.filePath(QStringLiteral("earlier-%1").arg(tests));
    QVERIFY(QDir().mkpath(earlier));
    const QString earlierFile = earlier + QLatin1Char('/') + name;
    const QString earlierKey
        = OssDownload::completionKey(QStringLiteral("upload"), account, QStringLiteral("101"), earlierFile);
    // The record comes about in two ways. In the retouched folder a refused acknowledgement leaves
    // a real one, and the file is then deleted; for the earlier folder it is written directly and
    // the file never existed. In both cases the folder is there and empty, which without the
    // mount-point note would get the record dropped.
    if (retouchedFolder) {
        addFile(name);
        script(ackPath, QJsonArray { QJsonObject { { QStringLiteral("code"), 7 } } }, true);
        QVERIFY(runBatch());
        QVERIFY(journalRecord(name).transferred());
        QVERIFY(QFile::remove(filePath(name)));
    } else {
        CompletionJournal journal(CompletionJournal::defaultFileName());
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, earlierKey, preparedRecord("earlier"), earlierFile));
    }
    const QString away = retouchedFolder ? folder : earlier;
    mSettings->setValue(mountPointsKey, QStringList { QDir::cleanPath(away) });
    LogCapture::clear();
    // The result is kept and checked only after the note is removed. A failing QVERIFY returns
    // from the test at once, and the note would then stay in the settings shared with the tests
    // that follow.
    const bool ran = runBatch();
    mSettings->remove(mountPointsKey);
    QVERIFY(ran);

    QVERIFY(LogCapture::events(QStringLiteral("upload.completion.dropped")).isEmpty());
    CompletionJournal journal(CompletionJournal::defaultFileName());
    QVERIFY(journal.open());
    const QString key = retouchedFolder ? journalKey(name, QStringLiteral("101")) : earlierKey;
    QVERIFY(!journal.durableRecord(key).isEmpty());
}

void TestUploadBatch::recordOfAnArchivedFile_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::addColumn<bool>("underUploadId");
    QTest::addColumn<bool>("sameContent");
    QTest::addColumn<bool>("dropped");

    // The program ended between the archive move and the removal of the record.
    QTest::newRow("confirmed, archived under its name") << true << false << true << true;
    QTest::newRow("confirmed, archived under its upload id") << true << true << true << true;
    // Another photo of that name lies in the archive; where this one went is not known.
    QTest::newRow("confirmed, another photo under its name") << true << false << false << false;
    // Put there by hand before the service confirmed it.
    QTest::newRow("not confirmed, archived under its name") << false << false << true << false;
}

// A record whose file was archived once it was confirmed has nothing left to do: the next batch drops it. Any other
// record of a file found in the archive stays.
void TestUploadBatch::recordOfAnArchivedFile()
{
    QFETCH(bool, confirmed);
    QFETCH(bool, underUploadId);
    QFETCH(bool, sameContent);
    QFETCH(bool, dropped);
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = contentFor(name);
    // The unconfirmed record is still marked as transferred, so the rows differ in the
    // acknowledgement alone. The file itself is not put into the folder; the batch finds just its
    // record and the copy in the archive.
    CompletionRecord record = confirmed ? confirmedRecord(bytes) : preparedRecord(bytes);
    if (!confirmed)
        record.markTransferred();
    const QString key = journalKey(name, QStringLiteral("101"));
    {
        CompletionJournal journal(CompletionJournal::defaultFileName());
        QVERIFY(journal.open());
        QVERIFY(OssDownload::saveCompletion(journal, key, record, filePath(name)));
    }
    const QString album = filePath(archiveName + QStringLiteral("/Album ABC/"));
    QVERIFY(QDir().mkpath(album));
    // Under a taken name the archive puts the upload id and a hyphen in front. The batch can look
    // for that name because the record holds the id.
    const QString archivedName = underUploadId ? fixedUploadId + QLatin1Char('-') + name : name;
    const QByteArray archivedBytes = sameContent ? bytes : QByteArray("another photo of that name");
    QVERIFY(writeFile(album + archivedName, archivedBytes));

    QVERIFY(runBatch());

    CompletionJournal journal(CompletionJournal::defaultFileName());
    QVERIFY(journal.open());
    QCOMPARE(journal.durableRecord(key).isEmpty(), dropped);
    const QVector<LogCapture::Event> drops = LogCapture::events(QStringLiteral("upload.completion.dropped"));
    QCOMPARE(drops.size(), dropped ? 1 : 0);
    if (dropped)
        QCOMPARE(drops.first().fields.value(QStringLiteral("key")).toString(), key);
    // Nothing else is done for it: the archive stays as it is, and the service hears nothing.
    QCOMPARE(archived(), QStringList { archivedName });
    QCOMPARE(readFile(album + archivedName), archivedBytes);
    QVERIFY(history.isEmpty());
    QVERIFY(requestBodies(ackPath).isEmpty());
    QCOMPARE(storageRequests(), 0);
}

void TestUploadBatch::acknowledgementNotConfirmed_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("ackStatus");
    // -1 stands for an answer without a code to read: the connection closed early, or the reply
    // was a server error with an empty body. A refusal carries the service's own code.
    QTest::addColumn<int>("ackCode");

    QTest::newRow("refused") << QJsonObject { { "code", 5 }, { "msg", "相册已关闭" } } << "上报被拒绝"
                             << "rejected" << 5;
    QTest::newRow("code 1000 like any refusal") << QJsonObject { { "code", 1000 } } << "上报被拒绝"
                                                << "rejected" << 1000;
    QTest::newRow("lost reply") << QJsonObject { { "closeEarly", true } } << "上报未确认"
                                << "unconfirmed" << -1;
    QTest::newRow("server error") << QJsonObject { { "status", 500 }, { "body", "" } } << "上报未确认"
                                  << "unconfirmed" << -1;
}

void TestUploadBatch::acknowledgementNotConfirmed()
{
    QFETCH(QJsonObject, reply);
    QFETCH(QString, status);
    QFETCH(QString, ackStatus);
    QFETCH(int, ackCode);
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    // Repeated: the network layer sends a request again on a new connection when one closes early.
    script(ackPath, QJsonArray { reply }, true);

    QVERIFY(runBatch());
    QCOMPARE(storedKeys().size(), 1);
    const QString key = storedKeys().first();
    QCOMPARE(statuses(), QStringList { status });
    QCOMPARE(messages, QStringList { name + QStringLiteral(" 上报未完成，文件保留在原目录") });
    QVERIFY(finishedCodes.isEmpty());
    QCOMPARE(readFile(filePath(name)), bytes);
    QVERIFY(archived().isEmpty());
    const CompletionRecord record = journalRecord(name);
    // Stored but not confirmed is the state that lets a later batch acknowledge the same object.
    // The object key in the record has to be the one the storage holds.
    QVERIFY(record.transferred());
    QVERIFY(!record.confirmed());
    QCOMPARE(record.objectKey(), key);
    const LogCapture::Event event = LogCapture::events(QStringLiteral("upload.ack.result")).last();
    QVERIFY(event.warning);
    QCOMPARE(event.fields.value(QStringLiteral("ackStatus")).toString(), ackStatus);
    QCOMPARE(event.fields.value(QStringLiteral("ackCode")).toInt(), ackCode);

    // A later batch acknowledges the stored file again without uploading it again.
    QVERIFY(service->control(QStringLiteral("reset")).isObject());
    configureSelection(QStringLiteral(".jpg,.png"), QString(), 0, 1024);
    history.clear();
    messages.clear();
    transferStarts.clear();
    QVERIFY(runBatch());
    QCOMPARE(
        storageStats().value(QStringLiteral("requests")).toObject().value(QStringLiteral("glimtide/") + key).toInt(),
        1);
    const QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), 1);
    QCOMPARE(acks.first().value(QStringLiteral("FilePath")).toString(), key);
    QCOMPARE(transferStarts, QStringList { name });
    QCOMPARE(statuses(), QStringList { "已完成" });
    QCOMPARE(finishedCodes, QStringList { "ABC" });
    QCOMPARE(archived(), QStringList { name });
    QVERIFY(journalRecord(name).isEmpty());
    QVERIFY(messages.isEmpty());
}

void TestUploadBatch::failedTransferKeepsItsObjectKey()
{
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    // The object key is drawn in the batch, so the fault is set on the credential's token: the first attempt of
    // the storage client and its three retries are all answered with a server error.
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { QJsonObject { { QStringLiteral("keyId"), QStringLiteral("test-access-key-id") },
                            { QStringLiteral("secret"), QStringLiteral("test-access-key-secret") },
                            { QStringLiteral("token"), QStringLiteral("test-security-token") } } } } })
                .isObject());
    // The four faults are used up by the first batch, one attempt and three retries. The second
    // batch sends the same token and gets through without the fault being taken back.
    const QJsonObject fault { { QStringLiteral("token"), QStringLiteral("test-security-token") },
        { QStringLiteral("mode"), QStringLiteral("error") }, { QStringLiteral("status"), 500 },
        { QStringLiteral("code"), QStringLiteral("InternalError") }, { QStringLiteral("count"), 4 } };
    QVERIFY(storage->control(QStringLiteral("fault"), fault).isObject());

    QVERIFY(runBatch());
    QCOMPARE(statuses(), QStringList { "上传失败" });
    QVERIFY(requestBodies(ackPath).isEmpty());
    QCOMPARE(readFile(filePath(name)), bytes);
    // The record was written before the transfer began, so the failure leaves digest, upload id
    // and object key behind. The next batch takes the key from it, and the storage ends up with
    // one object instead of two.
    const CompletionRecord prepared = journalRecord(name);
    QVERIFY(!prepared.transferred());
    QCOMPARE(prepared.digest(), sha256(bytes));
    QCOMPARE(prepared.uploadId().size(), 32);
    QCOMPARE(prepared.objectKey(), QStringLiteral("retouched/") + prepared.uploadId() + QStringLiteral(".jpg"));
    const LogCapture::Event failed = LogCapture::events(QStringLiteral("upload.transfer.result")).last();
    QVERIFY(failed.warning);
    QCOMPARE(failed.fields.value(QStringLiteral("ossCode")).toString(), QStringLiteral("InternalError"));
    QCOMPARE(failed.fields.value(QStringLiteral("ossStatus")).toString(), QStringLiteral("failed"));

    history.clear();
    QVERIFY(runBatch());
    QCOMPARE(storedKeys(), QStringList { prepared.objectKey() });
    QCOMPARE(storedObject(prepared.objectKey()), bytes);
    QCOMPARE(requestBodies(ackPath).size(), 1);
    QCOMPARE(statuses(), QStringList { "已完成" });
    QCOMPARE(archived(), QStringList { name });
}

void TestUploadBatch::archiveNeverOverwrites()
{
    const QString album = filePath(archiveName + QStringLiteral("/Album ABC/"));
    const QByteArray earlier("an earlier delivery of that name");
    QVERIFY(QDir(folder).mkpath(album));

    // A name already in the archive: the upload id goes in front.
    const QString taken = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(taken);
    QVERIFY(writeFile(album + taken, earlier));
    // Both names already there: the file stays, confirmed.
    const QString blocked = QStringLiteral("B_ABC_2.jpg");
    const QByteArray blockedBytes = addFile(blocked);
    // The record is seeded with the known upload id so that the second archive name can be
    // occupied beforehand. For the other file the id is drawn in the batch and has to be read back
    // from its object key.
    seedRecord(blocked, confirmedRecord(blockedBytes));
    QVERIFY(writeFile(album + blocked, earlier));
    QVERIFY(writeFile(album + fixedUploadId + QLatin1Char('-') + blocked, earlier));

    QVERIFY(runBatch());
    // The object key is root path, id and suffix, so the base name of the single stored object is
    // the id. There is one object because the blocked file was already confirmed and is not sent.
    const QString uploadId = QFileInfo(storedKeys().value(0)).completeBaseName();
    QCOMPARE(uploadId.size(), 32);
    QCOMPARE(readFile(album + taken), earlier);
    QCOMPARE(readFile(album + uploadId + QLatin1Char('-') + taken), bytes);
    QVERIFY(!QFileInfo::exists(filePath(taken)));
    QVERIFY(journalRecord(taken).isEmpty());

    QCOMPARE(readFile(filePath(blocked)), blockedBytes);
    QCOMPARE(readFile(album + blocked), earlier);
    QCOMPARE(readFile(album + fixedUploadId + QLatin1Char('-') + blocked), earlier);
    // Staying confirmed is what spares the file a second upload and acknowledgement: later batches
    // try nothing but the move.
    QVERIFY(journalRecord(blocked).confirmed());
    QStringList sorted = statuses();
    sorted.sort();
    QCOMPARE(sorted, QStringList({ "已完成", "归档失败" }));

    // Once the second name is free, a later batch only archives the file: no upload, no acknowledgement.
    QVERIFY(QFile::remove(album + fixedUploadId + QLatin1Char('-') + blocked));
    history.clear();
    QVERIFY(runBatch());
    QCOMPARE(statuses(), QStringList { "已完成" });
    QCOMPARE(readFile(album + fixedUploadId + QLatin1Char('-') + blocked), blockedBytes);
    QCOMPARE(readFile(album + blocked), earlier);
    QCOMPARE(storedKeys().size(), 1);
    QCOMPARE(requestBodies(ackPath).size(), 1);
    QVERIFY(journalRecord(blocked).isEmpty());
}

void TestUploadBatch::albumWithoutFolderNameArchivesIntoArchiveFolder()
{
    // Its downloads go straight under the root; its uploads go straight into the archive folder.
    mSettings->setValue(QStringLiteral("/album/ABC/foldername"), QString());
    const QString name = QStringLiteral("P_ABC_001.jpg");
    const QByteArray bytes = addFile(name);

    QVERIFY(runBatch());
    QCOMPARE(statuses(), QStringList { "已完成" });
    // Without a folder name the history row names the album by its code.
    QCOMPARE(history.first().album, QStringLiteral("ABC"));
    QCOMPARE(readFile(filePath(archiveName + QLatin1Char('/') + name)), bytes);
    QVERIFY(!QFileInfo::exists(filePath(name)));
    QVERIFY(journalRecord(name).isEmpty());
    const QVector<LogCapture::Event> archives = LogCapture::events(QStringLiteral("upload.archive.result"));
    QCOMPARE(archives.size(), 1);
    QCOMPARE(archives.first().fields.value(QStringLiteral("archiveStatus")).toString(), QStringLiteral("moved"));

    // Nothing is left for the next batch to send again.
    history.clear();
    QVERIFY(runBatch());
    QVERIFY(history.isEmpty());
    QCOMPARE(storedKeys().size(), 1);
    QCOMPARE(requestBodies(ackPath).size(), 1);
}

void TestUploadBatch::archivesOnExfatLikeVolume()
{
    // Neither an exclusive rename nor a link is offered there; one name in the archive is taken already.
    const ExfatLikeVolume exfat;
    const QString album = filePath(archiveName + QStringLiteral("/Album ABC/"));
    QVERIFY(QDir().mkpath(album));
    const QByteArray earlier("an earlier delivery of that name");
    QVERIFY(writeFile(album + QStringLiteral("A_ABC_1.jpg"), earlier));
    const QByteArray one = addFile(QStringLiteral("A_ABC_1.jpg"));
    const QByteArray two = addFile(QStringLiteral("B_ABC_2.jpg"));
    const QByteArray three = addFile(QStringLiteral("XYZ_3.png"));

    QVERIFY(runBatch());
    QCOMPARE(statuses(), QStringList({ "已完成", "已完成", "已完成" }));
    QVERIFY(messages.isEmpty());
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
    QCOMPARE(readFile(album + QStringLiteral("A_ABC_1.jpg")), earlier);
    // Three entries are expected: the earlier file, B under its own name, and the new A with its
    // upload id in front. Taking out the two known names leaves the third, whose id is random.
    QStringList names = archived();
    QCOMPARE(names.size(), 3);
    names.removeOne(QStringLiteral("A_ABC_1.jpg"));
    names.removeOne(QStringLiteral("B_ABC_2.jpg"));
    QVERIFY2(names.first().endsWith(QStringLiteral("-A_ABC_1.jpg")), qPrintable(names.first()));
    QCOMPARE(readFile(album + names.first()), one);
    QCOMPARE(readFile(album + QStringLiteral("B_ABC_2.jpg")), two);
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album XYZ/XYZ_3.png"))), three);
    QVERIFY(journalRecord(QStringLiteral("A_ABC_1.jpg")).isEmpty());
    QVERIFY(journalRecord(QStringLiteral("XYZ_3.png"), QStringLiteral("202")).isEmpty());
}

void TestUploadBatch::moveKilledBetweenLinkAndRemovalIsFinished()
{
    // A run killed inside the move left the file under its archive name as well; its record still says confirmed.
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    seedRecord(name, confirmedRecord(bytes));
    const QString album = filePath(archiveName + QStringLiteral("/Album ABC/"));
    QVERIFY(QDir().mkpath(album));
    // A hard link gives one file two names, which is the state between making the new name and
    // removing the old one. The batch has to see that the taken archive name is this same file: it
    // ends under its plain name, without an upload id in front and without a second copy.
    QVERIFY(::link(QFile::encodeName(filePath(name)).constData(), QFile::encodeName(album + name).constData()) == 0);

    QVERIFY(runBatch());
    QCOMPARE(statuses(), QStringList { "已完成" });
    QCOMPARE(archived(), QStringList { name });
    QCOMPARE(readFile(album + name), bytes);
    QVERIFY(!QFileInfo::exists(filePath(name)));
    QVERIFY(journalRecord(name).isEmpty());
    QCOMPARE(storageRequests(), 0);
    QVERIFY(requestBodies(ackPath).isEmpty());
}

void TestUploadBatch::retouchedFolderUnusable_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");
    QTest::newRow("gone") << "gone"
                          << "文件夹不存在";
    QTest::newRow("a file in its place") << "file"
                                         << "路径中有同名的文件，不是文件夹";
    QTest::newRow("empty: nothing to tell") << "empty" << QString();
}

void TestUploadBatch::retouchedFolderUnusable()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    if (setup != QLatin1String("empty"))
        QVERIFY(QDir(folder).removeRecursively());
    if (setup == QLatin1String("file"))
        QVERIFY(writeFile(folder, "not a folder"));
    // An empty folder has no reason and expects no message, so this text is compared in the other
    // two rows alone.
    const QString text = QStringLiteral("修图目录暂时无法读取：") + QDir::toNativeSeparators(folder)
        + QStringLiteral("（") + reason + QStringLiteral("），稍后自动重试");

    // One row per batch, as long as the folder cannot be read.
    QStringList rows;
    // The messages are not cleared between the batches, so the list has one row after the first
    // and three after the third.
    for (int batch = 1; batch <= 3; ++batch) {
        QVERIFY(runBatch());
        if (!reason.isEmpty())
            rows << text;
        QCOMPARE(messages, rows);
    }
    QVERIFY(history.isEmpty());
    QVERIFY(transferStarts.isEmpty());
}

void TestUploadBatch::archiveFolderUnusable_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");
    QTest::newRow("read-only") << EROFS << "磁盘为只读";
    QTest::newRow("full") << ENOSPC << "磁盘空间已满";
    QTest::newRow("share gone") << ENOTCONN << "磁盘或网络共享已断开";
}

void TestUploadBatch::archiveFolderUnusable()
{
    QFETCH(int, error);
    QFETCH(QString, reason);
    // As root here, permission bits make no folder unwritable: the disk's answer is given to every move instead.
    std::atomic<int> moves { 0 };
    // The hook answers in place of the file system: an errno value makes the step fail, 0 lets it
    // go ahead. It runs on the batch's thread while the test counts on its own, hence the atomic
    // counter.
    ExclusiveRename::setFaultHookForTesting([&moves, error](ExclusiveRename::Step step) {
        if (step != ExclusiveRename::Step::ExclusiveRename)
            return 0;
        ++moves;
        return error;
    });
    const QStringList first { "A_ABC_1.jpg", "B_ABC_2.jpg", "C_ABC_3.jpg" };
    QHash<QString, QByteArray> bytes;
    for (const QString &name : first)
        bytes.insert(name, addFile(name));
    const QString text = QStringLiteral("已上传的照片暂时无法归档：")
        + QDir::toNativeSeparators(filePath(archiveName + QStringLiteral("/Album ABC"))) + QStringLiteral("（") + reason
        + QStringLiteral("），稍后自动重试");

    // Uploaded and acknowledged all the same; one row tells the user, and the move is tried once.
    QVERIFY(runBatch());
    QCOMPARE(messages, QStringList { text });
    // Three files wait, yet the move is tried once: the first answer of this kind speaks for the
    // whole archive folder, and the other two are marked as failed without a try. This also keeps
    // it to one message instead of three.
    QCOMPARE(moves.load(), 1);
    QCOMPARE(statuses(), QStringList({ "归档失败", "归档失败", "归档失败" }));
    QCOMPARE(storedKeys().size(), 3);
    QCOMPARE(requestBodies(ackPath).size(), 3);
    QCOMPARE(finishedCodes.size(), 3);
    for (const QString &name : first) {
        QVERIFY(journalRecord(name).confirmed());
        QCOMPARE(readFile(filePath(name)), bytes.value(name));
    }
    const QVector<LogCapture::Event> archives = LogCapture::events(QStringLiteral("upload.archive.result"));
    QCOMPARE(archives.size(), 3);
    for (const LogCapture::Event &event : archives) {
        QVERIFY(event.warning);
        QCOMPARE(event.fields.value(QStringLiteral("archiveStatus")).toString(), QStringLiteral("move_failed"));
    }

    // Later batches, while the fault lasts: one row each, nothing sent again, and a history row only for a file
    // acknowledged in that batch.
    const int requestsBefore = storageRequests();
    const QString later = QStringLiteral("D_ABC_4.jpg");
    bytes.insert(later, addFile(later));
    // Batch 2 uploads and acknowledges D, so D alone gets a history row. Batches 3 and 4 have
    // nothing new and add none, though all four files still wait for their move. The counter is
    // set back for each batch, as each tries the move once.
    for (int batch = 2; batch <= 4; ++batch) {
        history.clear();
        messages.clear();
        moves = 0;
        QVERIFY(runBatch());
        QCOMPARE(messages, QStringList { text });
        QCOMPARE(moves.load(), 1);
        if (batch == 2) {
            QCOMPARE(statuses(), QStringList { "归档失败" });
            QCOMPARE(history.first().fileName, later);
        } else {
            QVERIFY(history.isEmpty());
        }
    }
    // One request more than before the loop, that of D. The three older files were confirmed in
    // the first batch and cost no request in the following three.
    QCOMPARE(storageRequests(), requestsBefore + 1);
    QCOMPARE(storedKeys().size(), 4);
    QCOMPARE(requestBodies(ackPath).size(), 4);

    // The fault clears: every file is archived, with nothing sent again.
    ExclusiveRename::setFaultHookForTesting({});
    history.clear();
    messages.clear();
    QVERIFY(runBatch());
    QCOMPARE(statuses(), QStringList({ "已完成", "已完成", "已完成", "已完成" }));
    QVERIFY(messages.isEmpty());
    QCOMPARE(archived(), QStringList({ "A_ABC_1.jpg", "B_ABC_2.jpg", "C_ABC_3.jpg", "D_ABC_4.jpg" }));
    for (auto it = bytes.cbegin(); it != bytes.cend(); ++it) {
        QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/") + it.key())), it.value());
        QVERIFY(journalRecord(it.key()).isEmpty());
    }
    QCOMPARE(storageRequests(), requestsBefore + 1);
    QCOMPARE(requestBodies(ackPath).size(), 4);
}

// The batch makes the archive folder inside the retouched-photo folder, on its own thread; a retouched-photo folder
// that is missing (its drive not plugged in) is not made, nor anything in it.
void TestUploadBatch::archiveFolderIsMadeOnlyInsideTheUsersFolder()
{
    // The folder holds no file yet, so the archive folder is made even when there is nothing to
    // archive.
    QVERIFY(runBatch());
    QVERIFY(QFileInfo(filePath(archiveName)).isDir());

    QVERIFY(QDir(folder).removeRecursively());
    messages.clear();
    QVERIFY(runBatch());
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(messages,
        QStringList { QStringLiteral("修图目录暂时无法读取：%1（文件夹不存在），稍后自动重试")
                          .arg(QDir::toNativeSeparators(folder)) });
}

// One album's archive folder cannot be made (a plain file in its place); the other album's files are archived in the
// same batch, and the blocked folder is named once.
void TestUploadBatch::archiveFaultStaysWithItsAlbum()
{
    QVERIFY(QDir().mkpath(filePath(archiveName)));
    // A plain file under the album's folder name keeps that folder from being made, for root as
    // well, where removed write permission would not.
    QVERIFY(writeFile(filePath(archiveName + QStringLiteral("/Album ABC")), "not a folder"));
    const QStringList blocked { "A_ABC_1.jpg", "B_ABC_2.jpg" };
    const QStringList free { "C_XYZ_3.jpg", "D_XYZ_4.jpg" };
    for (const QString &name : blocked + free)
        addFile(name);

    QVERIFY(runBatch());
    QCOMPARE(messages,
        QStringList { QStringLiteral("已上传的照片暂时无法归档：")
            + QDir::toNativeSeparators(filePath(archiveName + QStringLiteral("/Album ABC")))
            + QStringLiteral("（路径中有同名的文件，不是文件夹），稍后自动重试") });
    QCOMPARE(archived(QStringLiteral("Album XYZ")), free);
    for (const QString &name : blocked) {
        QVERIFY(QFileInfo::exists(filePath(name)));
        QVERIFY(journalRecord(name).confirmed());
    }
    // Files of two albums are mixed, so the rows are sorted: two moved, two failed. The failed
    // ones stay confirmed and need nothing but the move later.
    QStringList rows = statuses();
    rows.sort();
    QCOMPARE(rows, QStringList({ "已完成", "已完成", "归档失败", "归档失败" }));
}

// A file whose own move fails (locked) gets its history row and one message naming it; the next file is archived.
void TestUploadBatch::fileThatCannotBeMovedIsItsOwnFault()
{
    const QStringList names { "A_ABC_1.jpg", "B_ABC_2.jpg" };
    for (const QString &name : names)
        addFile(name);
    std::atomic<int> moves { 0 };
    // exFAT's answers, and then the volume's refusal of the first file's rename, as for a file another program holds.
    ExclusiveRename::setFaultHookForTesting([&moves](ExclusiveRename::Step step) {
        if (step == ExclusiveRename::Step::ExclusiveRename)
            return EINVAL;
        if (step == ExclusiveRename::Step::Link)
            return EPERM;
        if (step == ExclusiveRename::Step::Rename && moves++ == 0)
            return EPERM;
        return 0;
    });

    QVERIFY(runBatch());
    const QStringList archivedNames = archived();
    QCOMPARE(archivedNames.size(), 1);
    // Which file comes first is left open, so the locked one is worked out as the one that did not
    // reach the archive.
    const QString locked = names.at(archivedNames.first() == names.at(0) ? 1 : 0);
    QCOMPARE(messages,
        QStringList { QStringLiteral("已上传的照片无法归档：%1（没有读写权限），文件保留在原目录").arg(locked) });
    QVERIFY(QFileInfo::exists(filePath(locked)));
    QVERIFY(journalRecord(locked).confirmed());
    // Unlike a read-only or full disk, a refused rename of one file says nothing about the folder,
    // so the batch goes on and the second file is moved.
    QStringList rows = statuses();
    rows.sort();
    QCOMPARE(rows, QStringList({ "已完成", "归档失败" }));
    bool reasonLogged = false;
    for (const LogCapture::Event &event : LogCapture::events(QStringLiteral("upload.archive.result")))
        reasonLogged |= event.fields.value(QStringLiteral("fileName")).toString() == locked
            && event.fields.value(QStringLiteral("archiveErrno")).toInt() == EPERM;
    QVERIFY(reasonLogged);
}

void TestUploadBatch::fileSwappedForLinkIsNotUploaded()
{
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    const QString secret = temp.filePath(QStringLiteral("secret-%1.jpg").arg(tests));
    const QByteArray secretBytes("bytes that must never leave this machine");
    QVERIFY(writeFile(secret, secretBytes));
    const QString aside = temp.filePath(QStringLiteral("aside-%1.jpg").arg(tests));
    std::atomic<bool> swapped { false };
    // The swap happens at the moment the transfer is announced: the real file moves aside and a
    // link takes its name. The flag is set only if both steps worked, so the test cannot pass
    // without the swap.
    watchOnWorkerThread(&MThread::uploadTransferStarted, [&](const QString &started) {
        swapped = started == name && QFile::rename(filePath(name), aside) && QFile::link(secret, filePath(name));
    });

    QVERIFY(runBatch());
    QVERIFY(swapped.load());
    // What was chosen and digested is what went out; the link's target never did.
    const QStringList keys = storedKeys();
    QCOMPARE(keys.size(), 1);
    QCOMPARE(storedObject(keys.first()), bytes);
    // The name leads to another file than the one read: nothing is acknowledged, and the link is not archived in the
    // file's place.
    QVERIFY(QFileInfo(filePath(name)).isSymLink());
    QVERIFY(archived().isEmpty());
    QCOMPARE(readFile(secret), secretBytes);
    QVERIFY(requestBodies(ackPath).isEmpty());
    // The record is dropped as well, since what now bears the name is not the file it describes.
    QVERIFY(journalRecord(name).isEmpty());
    QCOMPARE(LogCapture::events(QStringLiteral("upload.file.changed")).size(), 1);
    QVERIFY(LogCapture::events(QStringLiteral("upload.archive.result")).isEmpty());
}

void TestUploadBatch::fileEditedAfterUploadStartsOver()
{
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray first = addFile(name);
    const QByteArray edited = contentFor(QStringLiteral("edited"), 2500);
    // Connected by hand because this signal has no argument, which watchOnWorkerThread expects.
    // The edit falls between the upload and the archive move.
    workerThreadHandlers << connect(
        worker, &MThread::uploadAwaitingAck, worker, [&]() { writeFile(filePath(name), edited); },
        Qt::DirectConnection);

    QVERIFY(runBatch());
    // The acknowledgement went through for the stored content, but the file is not that content
    // any more and is not moved. Archiving it would take the edit away without its ever being
    // uploaded.
    QCOMPARE(statuses(), QStringList { "归档失败" });
    QCOMPARE(readFile(filePath(name)), edited);
    const CompletionRecord confirmed = journalRecord(name);
    QVERIFY(confirmed.confirmed());
    QCOMPARE(storedObject(confirmed.objectKey()), first);
    // Without this the handler would write the edited content again during the second batch.
    cleanup();

    history.clear();
    QVERIFY(runBatch());
    const QStringList keys = storedKeys();
    QCOMPARE(keys.size(), 2);
    QVERIFY(keys.contains(confirmed.objectKey()));
    // Two objects exist now, the first content under the old key and the edit under a new one.
    // Keys are sorted by random ids, so the new one is picked by exclusion.
    const QString newKey = keys.first() == confirmed.objectKey() ? keys.last() : keys.first();
    QCOMPARE(storedObject(newKey), edited);
    QCOMPARE(requestBodies(ackPath).size(), 2);
    QCOMPARE(requestBodies(ackPath).last().value(QStringLiteral("FilePath")).toString(), newKey);
    QCOMPARE(statuses(), QStringList { "已完成" });
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/") + name)), edited);
}

// An editor saves while batches run back to back: nothing is acknowledged while it writes, and its final content is
// uploaded, acknowledged and archived once.
void TestUploadBatch::finalContentUploadedOnce_data()
{
    QTest::addColumn<QString>("save");
    // An earlier save of the name was uploaded and archived before.
    QTest::addColumn<bool>("archivedBefore");
    // Parts written 100 ms apart.
    QTest::addColumn<int>("parts");

    QTest::newRow("grows in place over 6 s") << "grows" << false << 60;
    QTest::newRow("saved over a file not yet uploaded") << "over" << false << 20;
    QTest::newRow("saved over an archived name") << "over" << true << 20;
    QTest::newRow("atomic save over an archived name") << "atomic" << true << 20;
}

void TestUploadBatch::finalContentUploadedOnce()
{
    QFETCH(QString, save);
    QFETCH(bool, archivedBefore);
    QFETCH(int, parts);
    // A settle interval of 500 ms: well above the 100 ms between the editor's writes, even on a loaded machine.
    Timing::setDivisorForTesting(4);
    const QString name = QStringLiteral("A_ABC_1.jpg");
    QByteArray content = addFile(name, 3000);
    if (archivedBefore) {
        QVERIFY(runBatch());
        QCOMPARE(archived(), QStringList { name });
    }
    const int acksBefore = requestBodies(ackPath).size();

    // An atomic save writes into a hidden file beside the target and renames it at the end. The
    // batches pass over hidden files, so they see the old state or the finished file and nothing
    // between.
    const QString target
        = save == QLatin1String("atomic") ? filePath(QStringLiteral(".A_ABC_1.jpg.saving")) : filePath(name);
    int step = 0;
    QTimer editor;
    editor.setInterval(100);
    // The timer fires while runBatch spins the event loop, so the editor writes during batches and
    // during the waits before them. Its first write comes after 100 ms, well before the 520 ms
    // wait in front of the first batch is over.
    connect(&editor, &QTimer::timeout, this, [&]() {
        if (step == parts) {
            editor.stop();
            if (save == QLatin1String("atomic"))
                QFile::rename(target, filePath(name));
            return;
        }
        const QByteArray part = contentFor(QStringLiteral("part %1").arg(step), 4096);
        // Saving over a file begins with one truncation and then appends, while growing in place
        // never truncates. With parts of 4096 bytes, 60 of them on top of the first 3000 make
        // 248760 bytes, and 20 written over the file make 81920, both under the upper bound of
        // 1024 KiB.
        const bool truncate = step == 0 && save != QLatin1String("grows");
        QFile file(target);
        if (file.open(truncate ? QIODevice::WriteOnly : QIODevice::Append) && file.write(part) == part.size())
            content = truncate ? part : content + part;
        ++step;
    });
    editor.start();
    while (editor.isActive()) {
        QVERIFY(runBatch());
        // Checked only while the editor still writes: once it has stopped, the batch that just
        // ended may rightly have acknowledged the final content.
        if (editor.isActive())
            QCOMPARE(requestBodies(ackPath).size(), acksBefore);
    }
    QCOMPARE(step, parts);
    // A batch that ran into the last write may have left the file as unsettled, so up to three
    // more are allowed. The loop ends as soon as the file has left the folder.
    for (int batch = 0; batch < 3 && QFileInfo::exists(filePath(name)); ++batch)
        QVERIFY(runBatch());

    const QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), acksBefore + 1);
    QCOMPARE(storedObject(acks.last().value(QStringLiteral("FilePath")).toString()), content);
    QVERIFY(!QFileInfo::exists(filePath(name)));
    const QStringList names = archived();
    QCOMPARE(names.size(), archivedBefore ? 2 : 1);
    // The earlier save keeps the plain name and the new one gets an upload id in front. That id
    // may sort before the A if it starts with a digit or after it if it starts with a letter from
    // a to f, so the entry that is not the plain name is taken.
    const QString archivedNow = names.size() == 1 || names.first() == name ? names.last() : names.first();
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/") + archivedNow)), content);
}

// Written to after its object went up and before the acknowledgement: the object is not acknowledged, and the new
// content is uploaded by a later batch.
void TestUploadBatch::fileChangedBeforeItsAcknowledgement()
{
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray first = addFile(name);
    const QByteArray more("written after the upload read the file");
    std::atomic<bool> appended { false };
    // On the transfer's thread, once the whole body went out.
    workerThreadHandlers << connect(
        worker, &MThread::uploadTransferProgress, worker,
        [&](qlonglong sent, qlonglong total) {
            // The signal comes many times for a transfer, and the exchange lets the write happen
            // once. Comparing total with the first size keeps the handler away from a transfer of
            // any other length.
            if (sent == total && total == first.size() && !appended.exchange(true))
                writeFile(filePath(name), first + more);
        },
        Qt::DirectConnection);

    QVERIFY(runBatch());
    QVERIFY(appended.load());
    QVERIFY(requestBodies(ackPath).isEmpty());
    QCOMPARE(storedKeys().size(), 1);
    // The stored object is whole and matches what was read; it is just no longer what the file
    // holds, so it is left unacknowledged and its record is dropped.
    QCOMPARE(storedObject(storedKeys().first()), first);
    QVERIFY(journalRecord(name).isEmpty());
    QVERIFY(archived().isEmpty());
    QCOMPARE(LogCapture::events(QStringLiteral("upload.file.changed")).size(), 1);
    cleanup();

    QVERIFY(runBatch());
    const QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), 1);
    QCOMPARE(storedObject(acks.first().value(QStringLiteral("FilePath")).toString()), first + more);
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/") + name)), first + more);
}

void TestUploadBatch::pausedEditorsFirstPartIsNeverAcknowledged_data()
{
    QTest::addColumn<bool>("reopens");
    // The editor holds the file open from its first write on, through batch after batch.
    QTest::newRow("open from the start") << false;
    // The editor opens the file again after the upload read it, and writes only after the acknowledgement would have
    // gone out.
    QTest::newRow("opened again after the upload read it") << true;
}

// An editor writes the first part of a file, pauses for 3 s with the file still open for writing, then writes the
// rest. However long its pause, the first part alone is never acknowledged or archived; the whole file is, once.
void TestUploadBatch::pausedEditorsFirstPartIsNeverAcknowledged()
{
    QFETCH(bool, reopens);
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray first = contentFor(QStringLiteral("first part"), 40000);
    const QByteArray rest = contentFor(QStringLiteral("the rest"), 40000);
    EditorProcess editor;
    std::atomic<bool> reopened { false };
    // Starts as true when the editor is already held before the batches, since that case is
    // verified on the spot. In the other case the handler sets it, and the check after the pause
    // shows that the file really was open.
    std::atomic<bool> editorHeld { !reopens };
    if (!reopens) {
        // The last argument tells how many bytes the editor writes before it pauses: here the
        // first part of the 80000. With 0, as in the handler below, it opens the file and writes
        // nothing until resume.
        QVERIFY(editor.start(filePath(name), first + rest, first.size()));
        QVERIFY(editor.waitHeld());
    } else {
        QVERIFY(writeFile(filePath(name), first));
        // On the transfer's thread, once the whole body went out: the editor opens the file for the rest.
        workerThreadHandlers << connect(
            worker, &MThread::uploadTransferProgress, worker,
            [&](qlonglong sent, qlonglong total) {
                // The handler waits until the editor has the file open, which holds the transfer's
                // thread back. The upload can thus go on to its acknowledgement only with a writer
                // present.
                if (sent == total && !reopened.exchange(true))
                    editorHeld = editor.start(filePath(name), rest, 0) && editor.waitHeld();
            },
            Qt::DirectConnection);
    }

    // The pause: 3 s at least, and 3 batches at least.
    QElapsedTimer pause;
    pause.start();
    // Both conditions have to be met before the loop ends: fast batches go on until 3 s have
    // passed, and slow ones are still run three times.
    for (int batch = 0; batch < 3 || pause.elapsed() < 3000; ++batch)
        QVERIFY(runBatch());
    QCOMPARE(reopened.load(), reopens);
    QVERIFY(editorHeld.load());
    QVERIFY(requestBodies(ackPath).isEmpty());
    QVERIFY(archived().isEmpty());
    QVERIFY(finishedCodes.isEmpty());
    QVERIFY(journalRecord(name).isEmpty());
    // The content has not changed since the first part, so size and times alone would make the
    // file look finished. What holds the batches back is the writer that has it open.
    QCOMPARE(readFile(filePath(name)), first);
    if (reopens) {
        // The first part went up before the editor came back; it was never acknowledged.
        QCOMPARE(storedKeys().size(), 1);
        QCOMPARE(LogCapture::events(QStringLiteral("upload.file.changed")).size(), 1);
    } else {
        QVERIFY(storedKeys().isEmpty());
        QVERIFY(!LogCapture::events(QStringLiteral("upload.file.unsettled")).isEmpty());
    }
    // Takes the handler away before the editor goes on, so that the batches to come run
    // undisturbed.
    cleanup();

    QVERIFY(editor.resume());
    QVERIFY(editor.waitClosed());
    for (int batch = 0; batch < 3 && QFileInfo::exists(filePath(name)); ++batch)
        QVERIFY(runBatch());
    const QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), 1);
    // The whole file went up under one acknowledgement. In the reopened case the object of the
    // first part stays in the storage without having been acknowledged.
    QCOMPARE(storedObject(acks.first().value(QStringLiteral("FilePath")).toString()), first + rest);
    QCOMPARE(archived(), QStringList { name });
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/") + name)), first + rest);
    QCOMPARE(statuses(), QStringList { "已完成" });
    QVERIFY(journalRecord(name).isEmpty());
}

void TestUploadBatch::emptyFileIsNotedOncePerFileAndRun_data()
{
    // What happens to the empty file, or to the work, between two batches.
    QTest::addColumn<QString>("between");
    // The total over all batches of the row, the one from before the change included: 2 means that
    // the change brought one new note.
    QTest::addColumn<int>("notes");

    QTest::newRow("nothing") << "nothing" << 1;
    QTest::newRow("its time set anew, still empty") << "touched" << 2;
    QTest::newRow("it left the folder and came back") << "left" << 2;
    QTest::newRow("the work stopped and started again") << "stopped" << 2;
}

// An empty file stays unsettled; the log notes it once per file and run, not at every batch.
void TestUploadBatch::emptyFileIsNotedOncePerFileAndRun()
{
    QFETCH(QString, between);
    QFETCH(int, notes);
    const QString name = QStringLiteral("A_ABC_1.jpg");
    // Written directly, since addFile reports empty content as a failure.
    QVERIFY(writeFile(filePath(name), QByteArray()));
    const auto notesOfIt = [&name]() {
        int count = 0;
        for (const LogCapture::Event &event : LogCapture::events(QStringLiteral("upload.file.unsettled")))
            count += event.fields.value(QStringLiteral("fileName")).toString() == name ? 1 : 0;
        return count;
    };

    QVERIFY(runBatch());
    QVERIFY(runBatch());
    // Two batches and one note: the second batch met the same empty file and kept quiet. The log
    // is not cleared afterwards, so the later count includes this one.
    QCOMPARE(notesOfIt(), 1);
    if (between == QLatin1String("touched")) {
        QFile file(filePath(name));
        // ReadWrite does not truncate or add anything; the file stays empty and just its
        // modification time moves.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
    } else if (between == QLatin1String("left")) {
        QVERIFY(QFile::rename(filePath(name), temp.filePath(QStringLiteral("aside-%1.jpg").arg(tests))));
        // A batch has to run while the file is away, so that its absence is noticed. Renamed out
        // and back between two batches, it would look as if nothing had happened.
        QVERIFY(runBatch());
        QVERIFY(QFile::rename(temp.filePath(QStringLiteral("aside-%1.jpg").arg(tests)), filePath(name)));
    } else if (between == QLatin1String("stopped")) {
        // The stop ends the run and with it the memory of what was noted. runBatch clears the stop
        // state again, which begins a new run.
        worker->closeThread();
    }
    QVERIFY(runBatch());
    QVERIFY(runBatch());
    QCOMPARE(notesOfIt(), notes);
    QVERIFY(history.isEmpty());
    QVERIFY(storedKeys().isEmpty());
    QVERIFY(messages.isEmpty());
}

void TestUploadBatch::stopDuringTransfer()
{
    const QByteArray one = addFile(QStringLiteral("A_ABC_1.jpg"));
    const QByteArray two = addFile(QStringLiteral("B_ABC_2.jpg"));
    QString stoppedDuring;
    watchOnWorkerThread(&MThread::uploadTransferStarted, [&](const QString &name) {
        // Stops during the first transfer that starts, whichever file that is; the name is kept
        // for the checks. closeThread is called from inside the batch, on the worker's own thread,
        // and the batch still has to report its end, or runBatch would fail.
        if (stoppedDuring.isEmpty()) {
            stoppedDuring = name;
            worker->closeThread();
        }
    });

    QVERIFY(runBatch());
    // Removes the handler, which refers to local variables, before the second batch is run.
    cleanup();
    // The transfer under way ran to its end and was journaled; nothing was acknowledged or touched after it.
    QCOMPARE(storedKeys().size(), 1);
    const QString key = storedKeys().first();
    QCOMPARE(storedObject(key), stoppedDuring.startsWith(QLatin1Char('A')) ? one : two);
    QVERIFY(requestBodies(ackPath).isEmpty());
    QCOMPARE(awaitingAcks, 0);
    QVERIFY(history.isEmpty());
    QVERIFY(finishedCodes.isEmpty());
    const CompletionRecord stored = journalRecord(stoppedDuring);
    QVERIFY(stored.transferred());
    QVERIFY(!stored.confirmed());
    QCOMPARE(stored.objectKey(), key);
    QVERIFY(QFileInfo::exists(filePath(QStringLiteral("A_ABC_1.jpg"))));
    QVERIFY(QFileInfo::exists(filePath(QStringLiteral("B_ABC_2.jpg"))));
    // The stop stays in force after the batch has ended, until runBatch clears it for the next
    // one.
    QVERIFY(worker->getStopState());

    // The next batch acknowledges the stored file from the journal and uploads the other one.
    transferStarts.clear();
    QVERIFY(runBatch());
    // Still one request for this key after two batches: the journal had it as stored, so the
    // second batch went straight to the acknowledgement.
    QCOMPARE(
        storageStats().value(QStringLiteral("requests")).toObject().value(QStringLiteral("glimtide/") + key).toInt(),
        1);
    QCOMPARE(storedKeys().size(), 2);
    QStringList acked;
    for (const QJsonObject &body : requestBodies(ackPath))
        acked << body.value(QStringLiteral("FileName")).toString();
    acked.sort();
    QCOMPARE(acked, QStringList({ "A_ABC_1.jpg", "B_ABC_2.jpg" }));
    QCOMPARE(archived(), QStringList({ "A_ABC_1.jpg", "B_ABC_2.jpg" }));
    QCOMPARE(statuses(), QStringList({ "已完成", "已完成" }));
    bool ackOnlySeen = false;
    for (const LogCapture::Event &event : LogCapture::events(QStringLiteral("upload.ack.result")))
        ackOnlySeen = ackOnlySeen
            || (event.fields.value(QStringLiteral("fileName")).toString() == stoppedDuring
                && event.fields.value(QStringLiteral("ackOnly")).toBool());
    QVERIFY(ackOnlySeen);
}

void TestUploadBatch::rejectedCredentials_data()
{
    QTest::addColumn<bool>("renewedAccepted");
    QTest::newRow("renewed credential accepted") << true;
    QTest::newRow("renewed credential rejected too") << false;
}

void TestUploadBatch::rejectedCredentials()
{
    QFETCH(bool, renewedAccepted);
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    // The scripted answers replace the service's own, so the endpoint and the selection rules are
    // copied into them. Without these the worker would know neither where to upload nor what.
    const QJsonObject sts
        = service->control(QStringLiteral("config")).toObject().value(QStringLiteral("uploadSts")).toObject();
    auto answer = [&](const QString &keyId, const QString &stsToken) {
        QJsonObject data { { QStringLiteral("AccessKeyID"), keyId },
            { QStringLiteral("AccessKeySecret"), QStringLiteral("secret-") + keyId },
            { QStringLiteral("Bucket"), QStringLiteral("glimtide") }, { QStringLiteral("SecurityToken"), stsToken },
            { QStringLiteral("Expire"), 60 } };
        for (auto it = sts.begin(); it != sts.end(); ++it)
            data.insert(it.key(), it.value());
        return QJsonObject { { QStringLiteral("data"), data } };
    };
    script(configPath, QJsonArray { answer("key-a", "token-a"), answer("key-b", "token-b") });
    // The storage knows both keys and turns the first away as expired. Whether the second is
    // accepted is the difference between the rows.
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { QJsonObject { { "keyId", "key-a" }, { "secret", "secret-key-a" },
                                         { "token", "token-a" }, { "expired", true } },
                            QJsonObject { { "keyId", "key-b" }, { "secret", "secret-key-b" }, { "token", "token-b" },
                                { "expired", !renewedAccepted } } } } })
                .isObject());

    QVERIFY(runBatch());
    // One request for the first credential and one for its replacement. A refused credential is
    // renewed once per batch, not over and over.
    QCOMPARE(requestBodies(configPath).size(), 2);
    const QVector<LogCapture::Event> starts = LogCapture::events(QStringLiteral("upload.transfer.start"));
    QCOMPARE(starts.size(), 2);
    // The second attempt's start carries the first attempt's result.
    QCOMPARE(starts.last().fields.value(QStringLiteral("ossCode")).toString(), QStringLiteral("SecurityTokenExpired"));
    if (renewedAccepted) {
        // The refusal gives a waiting row, not a failure, and the file goes up within the same
        // batch once the new credential is there.
        QCOMPARE(statuses(), QStringList({ "等待上传凭证", "已完成" }));
        QCOMPARE(storedObject(storedKeys().value(0)), bytes);
        QCOMPARE(archived(), QStringList { name });
        QVERIFY(messages.isEmpty());
        return;
    }

    QCOMPARE(statuses(), QStringList({ "等待上传凭证", "等待上传凭证" }));
    QCOMPARE(messages, QStringList { "新上传凭证仍被 OSS 拒绝，稍后重试" });
    QVERIFY(storedKeys().isEmpty());
    QVERIFY(requestBodies(ackPath).isEmpty());
    QCOMPARE(readFile(filePath(name)), bytes);
    QVERIFY(!journalRecord(name).transferred());

    // Held off: the next batch asks for no credential and leaves the file for later.
    history.clear();
    QVERIFY(runBatch());
    // The count is still 2 after another batch: following two refusals the worker waits before it
    // asks again, and the file stays where it is without a new history row.
    QCOMPARE(requestBodies(configPath).size(), 2);
    QVERIFY(history.isEmpty());
    QVERIFY(storedKeys().isEmpty());
}

void TestUploadBatch::objectKeyLiesUnderTheCredentialInUse_data()
{
    QTest::addColumn<bool>("firstExpired");
    QTest::addColumn<QString>("firstScope");
    QTest::addColumn<QString>("refusal");

    QTest::newRow("renewed after expiry, other root path") << true << QString() << "SecurityTokenExpired";
    QTest::newRow("scoped key refused access to its own root path") << false << "new/"
                                                                    << "AccessDenied";
}

// The service may renew the upload credential with another root path while a file goes up; every object goes up under
// the root path of the credential that stores it, which its scope allows.
void TestUploadBatch::objectKeyLiesUnderTheCredentialInUse()
{
    QFETCH(bool, firstExpired);
    QFETCH(QString, firstScope);
    QFETCH(QString, refusal);
    const QByteArray one = addFile(QStringLiteral("A_ABC_1.jpg"));
    const QByteArray two = addFile(QStringLiteral("B_ABC_2.jpg"));
    const QJsonObject sts
        = service->control(QStringLiteral("config")).toObject().value(QStringLiteral("uploadSts")).toObject();
    // The root path is inserted after the copy of the settings, so it replaces the one they bring.
    // Key id, secret and token are derived from one name and have to match what the storage is
    // told below.
    auto answer = [&](const QString &keyId, const QString &rootPath) {
        QJsonObject data = sts;
        data.insert(QStringLiteral("AccessKeyID"), keyId);
        data.insert(QStringLiteral("AccessKeySecret"), QStringLiteral("secret-") + keyId);
        data.insert(QStringLiteral("Bucket"), QStringLiteral("glimtide"));
        data.insert(QStringLiteral("SecurityToken"), QStringLiteral("token-") + keyId);
        data.insert(QStringLiteral("Expire"), 60);
        data.insert(QStringLiteral("RootPath"), rootPath);
        return QJsonObject { { QStringLiteral("data"), data } };
    };
    // The first credential asks for keys under old/, the second for keys under new/. A key drawn
    // before the renewal would therefore be refused after it.
    script(configPath, QJsonArray { answer("key-a", "old/"), answer("key-b", "new/") });
    QJsonObject first { { "keyId", "key-a" }, { "secret", "secret-key-a" }, { "token", "token-key-a" },
        { "expired", firstExpired } };
    // The second row's first credential is not expired but limited to new/, while its own root
    // path is old/. The storage denies it access, which has to lead to a renewal just as expiry
    // does.
    if (!firstScope.isEmpty())
        first.insert(QStringLiteral("prefix"), firstScope);
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { first,
                            QJsonObject { { "keyId", "key-b" }, { "secret", "secret-key-b" },
                                { "token", "token-key-b" }, { "prefix", "new/" } } } } })
                .isObject());

    QVERIFY(runBatch());

    QCOMPARE(requestBodies(configPath).size(), 2);
    // The second start event is the retry of the first file and carries the refusal of the attempt
    // before.
    QCOMPARE(LogCapture::events(QStringLiteral("upload.transfer.start"))
                 .at(1)
                 .fields.value(QStringLiteral("ossCode"))
                 .toString(),
        refusal);
    QCOMPARE(statuses(), QStringList({ "等待上传凭证", "已完成", "已完成" }));
    QVERIFY(messages.isEmpty());
    const QRegularExpression newKey(QStringLiteral("^new/[0-9a-f]{32}\\.jpg$"));
    const QStringList keys = storedKeys();
    QCOMPARE(keys.size(), 2);
    // The keys are random and say nothing about the file, so the stored contents are compared as a
    // set. The two files differ, and the set has two members only if both arrived whole.
    QSet<QByteArray> stored;
    for (const QString &key : keys) {
        QVERIFY2(newKey.match(key).hasMatch(), qPrintable(key));
        stored.insert(storedObject(key));
    }
    QCOMPARE(stored, (QSet<QByteArray> { one, two }));
    const QVector<QJsonObject> acks = requestBodies(ackPath);
    QCOMPARE(acks.size(), 2);
    for (const QJsonObject &body : acks)
        QVERIFY(keys.contains(body.value(QStringLiteral("FilePath")).toString()));
    QCOMPARE(archived(), QStringList({ "A_ABC_1.jpg", "B_ABC_2.jpg" }));
}

void TestUploadBatch::exceptionInTransferFailsThatFileOnly()
{
    const QString failing = QStringLiteral("A_ABC_1.jpg");
    const QByteArray one = addFile(failing);
    const QByteArray two = addFile(QStringLiteral("B_ABC_2.jpg"));
    // The name is captured by value because the hook is kept outside this function and called from
    // the transfer. The exception takes the place of a storage error in the middle of the upload.
    UploadBatch::setTransferHookForTesting([failing](const QString &name) {
        if (name == failing)
            throw std::runtime_error("content stream failed");
    });

    QVERIFY(runBatch());

    QStringList rows;
    for (const HistoryRow &row : history)
        rows << row.fileName + QLatin1Char(' ') + row.status;
    rows.sort();
    QCOMPARE(rows, QStringList({ "A_ABC_1.jpg 上传失败", "B_ABC_2.jpg 已完成" }));
    QString failedCode;
    for (const LogCapture::Event &result : LogCapture::events(QStringLiteral("upload.transfer.result"))) {
        if (result.fields.value(QStringLiteral("fileName")).toString() == failing)
            failedCode = result.fields.value(QStringLiteral("ossCode")).toString();
    }
    // The exception is turned into a transfer result with a code of its own, so the log tells it
    // from an answer of the storage, and the second file goes up as usual.
    QCOMPARE(failedCode, QStringLiteral("TransferException"));
    // The failed file stays in place with its record, to go up under the same key in a later batch.
    QCOMPARE(readFile(filePath(failing)), one);
    const CompletionRecord record = journalRecord(failing);
    QVERIFY(!record.objectKey().isEmpty());
    QVERIFY(!record.transferred());
    QCOMPARE(storedKeys().size(), 1);
    QCOMPARE(archived(), QStringList { QStringLiteral("B_ABC_2.jpg") });
    QCOMPARE(requestBodies(ackPath).size(), 1);

    UploadBatch::setTransferHookForTesting({});
    history.clear();
    QVERIFY(runBatch());
    // The object appears under the key recorded before the exception, so the retry took up the old
    // record and did not draw a new id.
    QCOMPARE(storedObject(record.objectKey()), one);
    QCOMPARE(archived(), QStringList({ "A_ABC_1.jpg", "B_ABC_2.jpg" }));
}

void TestUploadBatch::journalWriteFailureEndsBatch()
{
    const QByteArray one = addFile(QStringLiteral("A_ABC_1.jpg"));
    const QByteArray two = addFile(QStringLiteral("B_ABC_2.jpg"));
    const QString journal = CompletionJournal::defaultFileName();
    QByteArray saved;
    QString first;
    // The journal's file becomes a folder while the first transfer runs: recording it as stored fails.
    watchOnWorkerThread(&MThread::uploadTransferStarted, [&](const QString &name) {
        // Acts on the first transfer only; the second one may start while the journal is already a
        // folder. The bytes saved here already hold the first file's prepared record, with its
        // object key.
        if (!first.isEmpty())
            return;
        first = name;
        saved = readFile(journal);
        QFile::remove(journal);
        QDir().mkdir(journal);
    });

    QVERIFY(runBatch());
    cleanup();
    // The folder has to go before the saved journal can be written back under its name. What is
    // restored is the state before the transfer's end was recorded.
    QVERIFY(QDir().rmdir(journal));
    QVERIFY(writeFile(journal, saved));

    QCOMPARE(storedKeys().size(), 1);
    const QString key = storedKeys().first();
    QCOMPARE(statuses(), QStringList { "上报未确认" });
    // The next file's record, written while the first one went up, may have failed as well: each failed write says
    // so, and nothing else is said.
    QVERIFY(!messages.isEmpty());
    // The filtered list equals the whole one exactly when each message contains the text, so the
    // number of messages may vary but their kind may not.
    QCOMPARE(messages.filter(QStringLiteral("无法保存上传待确认记录")), messages);
    QVERIFY(requestBodies(ackPath).isEmpty());
    const LogCapture::Event error = LogCapture::events(QStringLiteral("upload.completion.journal_error")).last();
    QVERIFY(error.warning);
    QCOMPARE(error.fields.value(QStringLiteral("fileName")).toString(), first);
    QCOMPARE(journalRecord(first).objectKey(), key);

    history.clear();
    messages.clear();
    QVERIFY(runBatch());
    // The file keeps its object key whether or not it is sent again: no second object of it.
    QCOMPARE(storedKeys().size(), 2);
    QCOMPARE(storedObject(key), first.startsWith(QLatin1Char('A')) ? one : two);
    bool acknowledgedUnderKey = false;
    for (const QJsonObject &body : requestBodies(ackPath))
        acknowledgedUnderKey = acknowledgedUnderKey
            || (body.value(QStringLiteral("FileName")).toString() == first
                && body.value(QStringLiteral("FilePath")).toString() == key);
    QVERIFY(acknowledgedUnderKey);
    QCOMPARE(archived(), QStringList({ "A_ABC_1.jpg", "B_ABC_2.jpg" }));
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/A_ABC_1.jpg"))), one);
    QCOMPARE(readFile(filePath(archiveName + QStringLiteral("/Album ABC/B_ABC_2.jpg"))), two);
    QVERIFY(messages.isEmpty());
}

void TestUploadBatch::journalUnusableAtStart_data()
{
    QTest::addColumn<bool>("diskFull");
    // Reading fails: a folder stands where the journal's file belongs.
    QTest::newRow("folder in the journal's place") << false;
    // Reading works and a sync with nothing to write succeeds, but no record could ever be written. The disk is a
    // file-size limit of this process, which holds for root too (permission bits do not).
    QTest::newRow("full disk") << true;
}

void TestUploadBatch::journalUnusableAtStart()
{
    QFETCH(bool, diskFull);
    // A first batch with nothing to upload fetches the credential and stores its selection settings, so that the
    // batch under test has nothing to write but journal records.
    QVERIFY(runBatch());
    const QString journal = CompletionJournal::defaultFileName();
    if (!diskFull) {
        QVERIFY(QFile::remove(journal));
        QVERIFY(QDir().mkdir(journal));
    }
    // Added after the first batch, which would otherwise have uploaded it. The log is cleared as
    // well, so the events counted below belong to the batch under test.
    addFile(QStringLiteral("A_ABC_1.jpg"));
    LogCapture::clear();
    bool limited = true;
    bool ran = false;
    {
        // The scope ends the limit before the results are checked. A limit of 0 bytes holds for
        // the whole process, so it must not last longer than the batch; the pointer stays empty in
        // the row that needs no limit.
        std::unique_ptr<FileSizeLimit> limit;
        if (diskFull) {
            limit = std::make_unique<FileSizeLimit>(0);
            limited = limit->ok();
        }
        ran = limited && runBatch();
    }
    // The folder is removed before the other checks, which may return early. init clears the
    // journal with QFile::remove, which does not remove a folder, so it would stay in the way of
    // later tests.
    QVERIFY(diskFull || QDir().rmdir(journal));
    QVERIFY(limited);
    QVERIFY(ran);

    const QVector<LogCapture::Event> errors = LogCapture::events(QStringLiteral("upload.completion.journal_error"));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().warning);
    // The event carries its name and no file: the batch gave up before it turned to a file. Hence
    // there is no transfer, no history row and no message either.
    QCOMPARE(errors.first().fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("upload.completion.journal_error") } }));
    QVERIFY(history.isEmpty());
    QVERIFY(transferStarts.isEmpty());
    QVERIFY(storedKeys().isEmpty());
    QVERIFY(requestBodies(ackPath).isEmpty());
    QVERIFY(messages.isEmpty());
    QVERIFY(QFileInfo::exists(filePath(QStringLiteral("A_ABC_1.jpg"))));
}

void TestUploadBatch::damagedJournalIsKeptAside()
{
    // The file was transferred by an earlier batch; the page of the journal holding that is then overwritten.
    const QString name = QStringLiteral("A_ABC_1.jpg");
    const QByteArray bytes = addFile(name);
    CompletionRecord record = preparedRecord(bytes);
    record.markTransferred();
    seedRecord(name, record);
    const QString journal = CompletionJournal::defaultFileName();
    // Exactly 64 bytes are replaced by as many, from offset 4096 to 4159, so the file keeps its
    // length and the rest of its content. The changed copy is kept for comparing it with the file
    // set aside.
    const QByteArray damaged = readFile(journal).replace(4096, 64, QByteArray(64, '\xff'));
    QVERIFY(writeFile(journal, damaged));

    QVERIFY(runBatch());

    // Kept as it was, beside the journal and for the user only; the user is told where.
    const QStringList kept
        = QDir(temp.path())
              .entryList(QStringList { QFileInfo(journal).fileName() + QStringLiteral(".damaged-*") }, QDir::Files);
    QCOMPARE(kept.size(), 1);
    const QString keptPath = temp.filePath(kept.first());
    QCOMPARE(readFile(keptPath), damaged);
    // The mask leaves just the read and write bits of group and others, and none may be set. What
    // the owner may do is not checked.
    QCOMPARE(QFile::permissions(keptPath)
            & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
        QFileDevice::Permissions());
    QCOMPARE(messages,
        QStringList { QStringLiteral("待确认记录文件已损坏，已另存为 %1，已改用新的记录文件").arg(keptPath) });
    const QVector<LogCapture::Event> damages = LogCapture::events(QStringLiteral("upload.completion.journal_damaged"));
    QCOMPARE(damages.size(), 1);
    QVERIFY(damages.first().warning);
    QCOMPARE(damages.first().fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("upload.completion.journal_damaged") },
            { QStringLiteral("keptName"), kept.first() } }));

    // The batch goes on with an empty journal, as it would without one: the file is a new upload.
    QCOMPARE(statuses(), QStringList { "已完成" });
    QCOMPARE(archived(), QStringList { name });
    QCOMPARE(storedKeys().size(), 1);
    // The record was lost with the damaged journal, so the file got a new upload id and with it
    // another object key than the one seeded.
    QVERIFY(storedKeys().first() != record.objectKey());
    QVERIFY(LogCapture::events(QStringLiteral("upload.completion.journal_error")).isEmpty());
    // Removed so that the kept copy does not lie beside the journal for the rest of the run.
    QVERIFY(QFile::remove(keptPath));
}

void TestUploadBatch::missingAccount()
{
    addFile(QStringLiteral("A_ABC_1.jpg"));
    QVERIFY(runBatch(QString()));
    QCOMPARE(messages, QStringList { "缺少传输账号信息，无法上传，请重新登录" });
    const QVector<LogCapture::Event> skipped = LogCapture::events(QStringLiteral("upload.scan.skipped"));
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped.first().fields.value(QStringLiteral("reason")).toString(), QStringLiteral("missing_account"));
    // The batch ends before it asks the service for a credential: the account is part of each
    // journal key, so without it no record could be looked up.
    QVERIFY(requestBodies(configPath).isEmpty());
    QVERIFY(storedKeys().isEmpty());
}

// The main function sets up an application without a display. Its event loop is still needed, for
// the signals from the worker and for the editor's timer.
QTEST_GUILESS_MAIN(TestUploadBatch)
#include "tst_UploadBatch.moc"
