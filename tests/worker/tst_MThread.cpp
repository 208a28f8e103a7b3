/*
 * Drives two long-lived workers, one for downloads and one for uploads, through queued start
 * signals and checks what they report back. Results come in two forms: signals, which are turned
 * into strings in one shared trace list, and structured log events, which are captured and queried
 * by name. A local service process answers the credential requests with replies scripted by each
 * test. The workers, their stop flags and their credentials outlive a single test, so each test
 * sets the stop flag it needs before it emits a start, and the test that deletes the workers has
 * to run last.
 */
#include "ComSig.h"
#include "LogCapture.h"
#include "MThread.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

const QString downloadConfigPath = QStringLiteral("/kvs/GtPho/GetDownloadConfigSts");
const QString uploadConfigPath = QStringLiteral("/kvs/GtPho/GetUploadConfigSts");
const QString sdkMessage = QStringLiteral("OSS未初始化，请重新登录");

// The stopped-batch test expects each of these to be present in the summary with the value 0. A
// field missing from the event reads as an undefined JSON value, which does not equal 0, so a
// renamed counter fails as well.
const char *const counterFields[] = { "attemptedFiles", "ossSucceededFiles", "uniquePhotoIdsWithOssSuccess",
    "uniquePathsWithOssSuccess", "ackConfirmedFiles", "ackUnconfirmedFiles", "ackRejectedFiles",
    "ackJournalFailedFiles", "localFileAnomalies", "folderFaultFiles", "folderLookupFailures", "samePhotoRewrites",
    "differentTaskPathCollisions", "unattributedExistingPaths", "uiCountRequests" };

} // namespace

// Stands in for the main window: it reaches the workers only through its start signals.
class Starter : public QObject
{
    Q_OBJECT
signals:
    void sig_startedDownload(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
        int concurrency, const QString &token, const QString &account);
    void sig_startedUpload(const QString &path, const QString &account, const QString &token);
};

// No storage SDK is started in this process, so every batch that gets past the stop flag reports the SDK
// message. A direct handler of that message makes such a batch wait on a (slow) credential answer, the way the
// real batches wait on the service, so that a second start is delivered while the first batch runs.
class TestMThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void builtIdleWithItsOwnThread();
    void concurrencyIsClampedAndStopEndsAtOnce_data();
    void concurrencyIsClampedAndStopEndsAtOnce();
    void downloadWithoutSdkReportsAllFinished();
    void downloadStartDuringBatchIsRefused();
    void uploadStopBeforeStart();
    void uploadWithoutSdkEndsTheBatch();
    void uploadStartDuringBatchIsIgnored();
    // Qt Test runs the private slots in the order they are declared. This one deletes both workers
    // and leaves the pointers null, so a test that uses them must be declared above it.
    void deletingWorkersEndsTheirThreads();

private:
    void script(const QString &path, const QJsonObject &reply);
    int requestsTo(const QString &path) const;
    static LogCapture::Event onlyEvent(const QString &name);

    // Declared before the service, so it is destroyed after it: the folder handed to the process
    // exists for as long as the process object does.
    QTemporaryDir certDir;
    std::unique_ptr<PeerProcess> service;
    Starter starter;
    MThread *downloadWorker = nullptr;
    MThread *uploadWorker = nullptr;
    QThread *downloadThread = nullptr;
    QThread *uploadThread = nullptr;
    // Arms one nested credential refresh. The flags are set on the test thread and consumed on a
    // worker thread, hence atomic.
    std::atomic<bool> nestDownload { false };
    std::atomic<bool> nestUpload { false };
    // Appended to only by handlers that have the test object as their context, so they run on the
    // test thread and the list needs no lock. It therefore grows only while the test's event loop
    // runs, as it does inside the QTRY macros and qWait.
    QStringList trace;
};

// The order matters: the service must be running before its CA file and origin are used, and the
// base address is set before a worker can send a request.
void TestMThread::initTestCase()
{
    LogCapture::install();
    QVERIFY(certDir.isValid());
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir.path());
    QVERIFY(service->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(service->origin());

    downloadWorker = new MThread(false);
    uploadWorker = new MThread(true);
    // Kept so that the handler below can tell the workers apart by thread. Each thread is a child
    // of its worker, so these pointers are good only while the worker lives.
    downloadThread = downloadWorker->thread();
    uploadThread = uploadWorker->thread();
    // The workers live in their own threads, so these automatic connections are queued: an emit
    // returns at once and the slot runs later on the worker's thread.
    connect(&starter, &Starter::sig_startedDownload, downloadWorker, &MThread::startDownloadWork);
    connect(&starter, &Starter::sig_startedUpload, uploadWorker, &MThread::startWork);

    connect(ComSig::getInstance(), &ComSig::sigErrorMsg, this,
        [this](const QString &message) { trace << QStringLiteral("msg:") + message; });
    connect(
        downloadWorker, &MThread::downloadFinished, this, [this](bool allFinished, const QString &runId, int round) {
            trace << QStringLiteral("finished:%1:%2:%3").arg(allFinished ? "true" : "false", runId).arg(round);
        });
    connect(downloadWorker, &MThread::downloadStartRejected, this,
        [this](const QString &runId, int round) { trace << QStringLiteral("rejected:%1:%2").arg(runId).arg(round); });
    connect(downloadWorker, &MThread::workFinished, this, [this]() { trace << QStringLiteral("work"); });
    connect(uploadWorker, &MThread::workFinished, this, [this]() { trace << QStringLiteral("upwork"); });
    connect(uploadWorker, &MThread::finishUpload, this,
        [this](const QString &code) { trace << QStringLiteral("upload:") + code; });

    // Runs directly on the emitting thread, which both identifies the worker and keeps its batch
    // on the stack while the nested call waits. The exchange clears the flag before that call, so
    // the message the nested refresh emits itself does not nest again. This connection must come
    // after the one that records messages: slots are called in connection order, so the SDK
    // message is already queued for the trace before the wait begins.
    connect(
        ComSig::getInstance(), &ComSig::sigErrorMsg, ComSig::getInstance(),
        [this](const QString &) {
            QThread *current = QThread::currentThread();
            if (current == downloadThread && nestDownload.exchange(false))
                downloadWorker->downloadSource(false, "before_dispatch");
            else if (current == uploadThread && nestUpload.exchange(false))
                uploadWorker->uploadSource("before_scan");
        },
        Qt::DirectConnection);
}

// Tests compare the whole trace and expect exact numbers of events and requests, so nothing may
// carry over from the test before. The workers themselves are not reset here.
void TestMThread::init()
{
    QVERIFY(service->control(QStringLiteral("reset")).isObject());
    LogCapture::clear();
    trace.clear();
}

// Gives the service a single reply for the path. A failed QVERIFY in here marks the test as failed
// but returns only from this helper, so the caller carries on.
void TestMThread::script(const QString &path, const QJsonObject &reply)
{
    QVERIFY(
        service
            ->control(QStringLiteral("script"),
                QJsonObject { { QStringLiteral("path"), path }, { QStringLiteral("replies"), QJsonArray { reply } } })
            .isObject());
}

int TestMThread::requestsTo(const QString &path) const
{
    int count = 0;
    for (const QJsonValue &request : service->control(QStringLiteral("requests")).toArray()) {
        if (request.toObject().value(QStringLiteral("path")).toString() == path)
            ++count;
    }
    return count;
}

// QCOMPARE cannot be used in a function that returns a value, because it leaves with a plain
// return. The failure is recorded by hand instead, and an empty event is returned so that first()
// is not called on an empty list.
LogCapture::Event TestMThread::onlyEvent(const QString &name)
{
    const QVector<LogCapture::Event> events = LogCapture::events(name);
    if (events.size() != 1) {
        QTest::qFail(qPrintable(QStringLiteral("expected one %1 event, found %2").arg(name).arg(events.size())),
            __FILE__, __LINE__);
        return LogCapture::Event { QJsonObject(), false };
    }
    return events.first();
}

void TestMThread::builtIdleWithItsOwnThread()
{
    MThread worker(false);
    QVERIFY(worker.getStopState());
    QVERIFY(worker.thread() != QThread::currentThread());
    QVERIFY(worker.thread()->isRunning());
    QCOMPARE(worker.thread()->parent(), &worker);

    worker.setIsStop(false);
    QVERIFY(!worker.getStopState());
    worker.closeThread();
    QVERIFY(worker.getStopState());
    // The stop flag can be cleared again after closeThread(), so that call is a stop request and
    // not a final state. Later tests depend on this when they reuse a worker they have stopped.
    worker.setIsStop(false);
    worker.setIsStop(true);
    QVERIFY(worker.getStopState());
}

// The accepted range is 1 to 5: -3 and 0 are raised to 1, 9 is lowered to 5, and values inside the
// range pass unchanged.
void TestMThread::concurrencyIsClampedAndStopEndsAtOnce_data()
{
    QTest::addColumn<int>("given");
    QTest::addColumn<int>("used");
    QTest::newRow("negative") << -3 << 1;
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("three") << 3 << 3;
    QTest::newRow("five") << 5 << 5;
    QTest::newRow("nine") << 9 << 5;
}

void TestMThread::concurrencyIsClampedAndStopEndsAtOnce()
{
    QFETCH(int, given);
    QFETCH(int, used);

    // Stopped between the start signal and the slot: the batch ends at once, before the SDK check.
    downloadWorker->closeThread();
    const QString runId = QStringLiteral("run-clamp-%1").arg(given);
    emit starter.sig_startedDownload(
        QVariantList(), QDir::tempPath(), runId, 7, given, QStringLiteral("tok"), QStringLiteral("acct"));
    QTRY_COMPARE_WITH_TIMEOUT(trace.size(), 2, 10000);
    // A stopped batch reports false for "all finished", and downloadFinished arrives before
    // workFinished. The other download tests wait for "work" because it is the last signal of a
    // batch.
    QCOMPARE(trace, QStringList({ QStringLiteral("finished:false:%1:7").arg(runId), QStringLiteral("work") }));

    const LogCapture::Event summary = onlyEvent(QStringLiteral("download.work.summary"));
    QVERIFY(!summary.warning);
    QCOMPARE(summary.fields.value(QStringLiteral("status")).toString(), QStringLiteral("stopped"));
    QCOMPARE(summary.fields.value(QStringLiteral("concurrency")).toInt(), used);
    QCOMPARE(summary.fields.value(QStringLiteral("runId")).toString(), runId);
    QCOMPARE(summary.fields.value(QStringLiteral("round")).toInt(), 7);
    QVERIFY(summary.fields.value(QStringLiteral("elapsedMs")).toDouble() >= 0);
    QCOMPARE(summary.fields.value(QStringLiteral("historyLimitReached")), QJsonValue(false));
    for (const char *counter : counterFields)
        QCOMPARE(summary.fields.value(QLatin1String(counter)), QJsonValue(0));
    // Fifteen counters plus status, concurrency, runId, round, elapsedMs and historyLimitReached
    // make twenty-one. A field added to the summary has to be added here too.
    QCOMPARE(summary.fields.size(), 22); // the twenty-one fields and the event name
    QVERIFY(downloadWorker->getStopState());
}

void TestMThread::downloadWithoutSdkReportsAllFinished()
{
    // A batch leaves the stop flag set when it ends, so it must be cleared before the next start
    // or that batch would end as stopped.
    downloadWorker->setIsStop(false);
    emit starter.sig_startedDownload(QVariantList(), QDir::tempPath(), QStringLiteral("run-sdk"), 3, 2,
        QStringLiteral("tok"), QStringLiteral("acct"));
    QTRY_COMPARE_WITH_TIMEOUT(trace.size(), 3, 10000);
    // The main window waits its poll interval after this batch instead of scanning again at once.
    QCOMPARE(trace,
        QStringList({ QStringLiteral("msg:") + sdkMessage, QStringLiteral("finished:true:run-sdk:3"),
            QStringLiteral("work") }));
    QCOMPARE(onlyEvent(QStringLiteral("download.work.summary")).fields.value(QStringLiteral("status")).toString(),
        QStringLiteral("sdk_unavailable"));
    QVERIFY(LogCapture::contains(QtDebugMsg, QStringLiteral("OSS SDK未初始化，停止工作")));
    QVERIFY(downloadWorker->getStopState());
}

// Both starts are queued at once. The worker takes run-1, emits the SDK message and, through the
// direct handler, waits about 1.5 s for the scripted answer; run-2 is delivered during that wait
// and refused. The answer with code 1 then makes the refresh fail, and run-1 finishes.
void TestMThread::downloadStartDuringBatchIsRefused()
{
    script(downloadConfigPath,
        QJsonObject { { QStringLiteral("code"), 1 }, { QStringLiteral("msg"), QStringLiteral("稍后再试") },
            { QStringLiteral("delayMs"), 1500 } });
    nestDownload = true;
    downloadWorker->setIsStop(false);
    emit starter.sig_startedDownload(
        QVariantList(), QDir::tempPath(), QStringLiteral("run-1"), 1, 2, QStringLiteral("tok"), QStringLiteral("acct"));
    emit starter.sig_startedDownload(
        QVariantList(), QDir::tempPath(), QStringLiteral("run-2"), 2, 4, QStringLiteral("tok"), QStringLiteral("acct"));
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(QStringLiteral("work")), 15000);
    QTest::qWait(200); // nothing more may follow

    // The second start is answered while the first batch still waits; the first ends as if nothing happened.
    QCOMPARE(trace,
        QStringList({ QStringLiteral("msg:") + sdkMessage, QStringLiteral("rejected:run-2:2"),
            QStringLiteral("msg:未能刷新直播图下载凭证，稍后重试"), QStringLiteral("finished:true:run-1:1"),
            QStringLiteral("work") }));

    const LogCapture::Event rejected = onlyEvent(QStringLiteral("download.work.rejected"));
    QVERIFY(rejected.warning);
    QCOMPARE(rejected.fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("download.work.rejected") },
            { QStringLiteral("runId"), QStringLiteral("run-2") }, { QStringLiteral("round"), 2 },
            { QStringLiteral("reason"), QStringLiteral("busy") } }));
    const LogCapture::Event summary = onlyEvent(QStringLiteral("download.work.summary"));
    QCOMPARE(summary.fields.value(QStringLiteral("runId")).toString(), QStringLiteral("run-1"));
    // 2 is the value of run-1; a 4 would mean that the refused start had overwritten the settings
    // of the running batch.
    QCOMPARE(summary.fields.value(QStringLiteral("concurrency")).toInt(), 2);
    const LogCapture::Event refresh = onlyEvent(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(refresh.fields.value(QStringLiteral("runId")).toString(), QStringLiteral("run-1"));
    QCOMPARE(refresh.fields.value(QStringLiteral("status")).toString(), QStringLiteral("deferred"));
    // Only the nested refresh of run-1 reached the service; the refused start asked for nothing.
    QCOMPARE(requestsTo(downloadConfigPath), 1);
    QVERIFY(downloadWorker->getStopState());
}

void TestMThread::uploadStopBeforeStart()
{
    uploadWorker->closeThread();
    emit starter.sig_startedUpload(QDir::tempPath(), QStringLiteral("acct"), QStringLiteral("tok"));
    QTRY_COMPARE_WITH_TIMEOUT(trace.size(), 2, 10000);
    // For uploads workFinished comes first and finishUpload last, here with an empty code, so the
    // tests below wait for "upload:" as the end of a batch.
    QCOMPARE(trace, QStringList({ QStringLiteral("upwork"), QStringLiteral("upload:") }));
    QVERIFY(uploadWorker->getStopState());
}

void TestMThread::uploadWithoutSdkEndsTheBatch()
{
    uploadWorker->setIsStop(false);
    emit starter.sig_startedUpload(QDir::tempPath(), QStringLiteral("acct"), QStringLiteral("tok"));
    QTRY_COMPARE_WITH_TIMEOUT(trace.size(), 3, 10000);
    QCOMPARE(trace,
        QStringList({ QStringLiteral("msg:") + sdkMessage, QStringLiteral("upwork"), QStringLiteral("upload:") }));
    QVERIFY(uploadWorker->getStopState());
}

// The two starts carry the same arguments, so the trace could not tell their batches apart. What
// shows that the second was dropped is the number of entries, the warning and the single request.
void TestMThread::uploadStartDuringBatchIsIgnored()
{
    script(uploadConfigPath,
        QJsonObject { { QStringLiteral("code"), 1 }, { QStringLiteral("msg"), QStringLiteral("稍后再试") },
            { QStringLiteral("delayMs"), 1500 } });
    nestUpload = true;
    uploadWorker->setIsStop(false);
    emit starter.sig_startedUpload(QDir::tempPath(), QStringLiteral("acct"), QStringLiteral("tok"));
    emit starter.sig_startedUpload(QDir::tempPath(), QStringLiteral("acct"), QStringLiteral("tok"));
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(QStringLiteral("upload:")), 15000);
    QTest::qWait(200);

    // The ignored start leaves no trace but the warning: no signal, no second SDK message.
    QCOMPARE(trace,
        QStringList({ QStringLiteral("msg:") + sdkMessage, QStringLiteral("msg:未能刷新上传凭证，稍后重试"),
            QStringLiteral("upwork"), QStringLiteral("upload:") }));
    QVERIFY(LogCapture::contains(
        QtWarningMsg, QStringLiteral("MThread::startWork ignored: work is already running, uploadType: true")));
    QCOMPARE(requestsTo(uploadConfigPath), 1);
    QVERIFY(uploadWorker->getStopState());
}

void TestMThread::deletingWorkersEndsTheirThreads()
{
    // The download worker is deleted while its batch waits on a service answer that would take 8 s.
    script(downloadConfigPath, QJsonObject { { QStringLiteral("delayMs"), 8000 } });
    nestDownload = true;
    downloadWorker->setIsStop(false);
    // A new session token: the credentials (and the back-off) of the earlier batches are discarded.
    emit starter.sig_startedDownload(QVariantList(), QDir::tempPath(), QStringLiteral("run-end"), 9, 2,
        QStringLiteral("tok-2"), QStringLiteral("acct"));
    // Waits until the request has reached the service, so that the deletion below really hits a
    // batch in the middle of its wait.
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo(downloadConfigPath), 1, 10000);

    std::atomic<int> threadsEnded { 0 };
    // Without a context object the lambda runs on the thread that is ending, so the counter is
    // atomic. It is captured by reference, so both threads must have ended before this function
    // returns.
    QObject::connect(downloadThread, &QThread::finished, [&threadsEnded]() { ++threadsEnded; });
    QObject::connect(uploadThread, &QThread::finished, [&threadsEnded]() { ++threadsEnded; });

    QElapsedTimer clock;
    clock.start();
    // As the main window's destructor does: stop both, then delete the download worker first.
    downloadWorker->closeThread();
    uploadWorker->closeThread();
    delete downloadWorker;
    downloadWorker = nullptr;
    delete uploadWorker;
    uploadWorker = nullptr;
    // The limit lies below the 8 s delay of the answer: deletion has to interrupt the wait, not
    // sit it out.
    QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    // Read straight after the deletes with no waiting, so each destructor must itself wait for its
    // thread to end.
    QCOMPARE(threadsEnded.load(), 2);

    // The interrupted batch still ended in order.
    QTRY_VERIFY_WITH_TIMEOUT(trace.contains(QStringLiteral("work")), 5000);
    QVERIFY(trace.contains(QStringLiteral("finished:true:run-end:9")));
    QCOMPARE(onlyEvent(QStringLiteral("download.credentials.refresh")).fields.value(QStringLiteral("status")),
        QJsonValue(QStringLiteral("stopped")));
    QCOMPARE(LogCapture::events(QStringLiteral("download.work.summary")).size(), 1);
}

// A core application is enough: it supplies the event loop that queued signals need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestMThread)
#include "tst_MThread.moc"
