#include "ComSig.h"
#include "CredentialTestSupport.h"
#include "Globals.h"
#include "LogCapture.h"
#include "MThread.h"
#include "OssClient.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"
#include "Sdk.h"
#include "SettingsStore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <sstream>

namespace {

const QString configPath = QStringLiteral("/kvs/GtPho/GetUploadConfigSts");
const QString refusedMessage = QStringLiteral("未能刷新上传凭证，稍后重试");
const QStringList selectionKeys { QStringLiteral("/album/fileexts"), QStringLiteral("/album/filenameregex"),
    QStringLiteral("/album/minfilesize"), QStringLiteral("/album/maxfilesize") };

QJsonObject uploadData(const QString &token)
{
    return QJsonObject { { QStringLiteral("AccessKeyID"), QStringLiteral("test-access-key-id") },
        { QStringLiteral("AccessKeySecret"), QStringLiteral("test-access-key-secret") },
        { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("Bucket"), QStringLiteral("glimtide") }, { QStringLiteral("SecurityToken"), token },
        { QStringLiteral("Expire"), 1 }, { QStringLiteral("RootPath"), QStringLiteral("retouched/2025/") },
        { QStringLiteral("FileExts"), QStringLiteral(".jpg,.png") },
        { QStringLiteral("FileNameRegex"), QStringLiteral("^[A-Z]") }, { QStringLiteral("MinFileSize"), 10 },
        { QStringLiteral("MaxFileSize"), 2048 } };
}

QVariantList selection()
{
    QVariantList values;
    for (const QString &key : selectionKeys)
        values << mSettings->value(key);
    return values;
}

} // namespace

class Starter : public QObject
{
    Q_OBJECT
signals:
    void sig_startedUpload(const QString &path, const QString &account, const QString &token);
};

class TestUploadCredentials : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void refreshStoresSourceAndSelection();
    void selectionIsWrittenOnlyForANewToken();
    void missingSelectionValuesAreStoredEmpty();
    void rootPathIsRequired();
    void stopDuringRefreshStoresNothing();
    void sessionChangeDiscardsCredentials();
    void sourceStoresObjectsOverVerifiedTls();
    void credentialValuesAreNeverLogged();

private:
    void startBatch(const QString &token, const QString &account);
    std::shared_ptr<const OssDownload::Source> source(const char *reason = "before_dispatch");
    void script(const QJsonObject &reply);
    void presetSelection();
    int requestCount() const { return requestBodies(*service, configPath).size(); }

    QTemporaryDir temp;
    std::unique_ptr<PeerProcess> service;
    std::unique_ptr<PeerProcess> storage;
    Starter starter;
    MThread *worker = nullptr;
    std::atomic<qint64> now { 0 };
    int batches = 0;
    int finishedBatches = 0;
    QString token;
    QStringList messages;
};

void TestUploadCredentials::initTestCase()
{
    LogCapture::install();
    oss::InitializeSdk();
    QVERIFY(temp.isValid());
    mSettings = new SettingsStore(temp.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    const QString certDir = temp.filePath(QStringLiteral("certs"));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(service->origin());
    MThread::setStorageCaFileForTesting(storage->caFile());

    worker = new MThread(true);
    worker->setCredentialClockForTesting([this]() { return now.load(); });
    connect(&starter, &Starter::sig_startedUpload, worker, &MThread::startWork);
    connect(worker, &MThread::finishUpload, this, [this](const QString &code) {
        if (code.isEmpty())
            ++finishedBatches;
    });
    connect(ComSig::getInstance(), &ComSig::sigErrorMsg, this, [this](const QString &text) { messages << text; });
}

void TestUploadCredentials::cleanupTestCase()
{
    worker->closeThread();
    delete worker;
    oss::ShutdownSdk();
}

void TestUploadCredentials::init()
{
    QVERIFY(service->control(QStringLiteral("reset")).isObject());
    now = 1000000;
    token = QStringLiteral("session-%1").arg(batches + 1);
    startBatch(token, QStringLiteral("account-1"));
    for (const QString &key : selectionKeys)
        mSettings->remove(key);
    LogCapture::clear();
    messages.clear();
}

// A batch told to stop before it begins ends at once, after it has taken over the session.
void TestUploadCredentials::startBatch(const QString &sessionToken, const QString &account)
{
    ++batches;
    worker->closeThread();
    emit starter.sig_startedUpload(temp.path(), account, sessionToken);
    QTRY_COMPARE_WITH_TIMEOUT(finishedBatches, batches, 10000);
    worker->setIsStop(false);
}

std::shared_ptr<const OssDownload::Source> TestUploadCredentials::source(const char *reason)
{
    MThread *w = worker;
    return onWorkerThread(w, [w, reason]() { return w->uploadSource(reason); });
}

void TestUploadCredentials::script(const QJsonObject &reply)
{
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject {
                        { QStringLiteral("path"), configPath }, { QStringLiteral("replies"), QJsonArray { reply } } })
                .isObject());
}

void TestUploadCredentials::presetSelection()
{
    mSettings->setValue(QStringLiteral("/album/fileexts"), QStringLiteral(".keep"));
    mSettings->setValue(QStringLiteral("/album/filenameregex"), QStringLiteral("keep"));
    mSettings->setValue(QStringLiteral("/album/minfilesize"), 1);
    mSettings->setValue(QStringLiteral("/album/maxfilesize"), 99);
}

void TestUploadCredentials::refreshStoresSourceAndSelection()
{
    script(QJsonObject { { QStringLiteral("data"), uploadData(QStringLiteral("upload-token")) } });
    const auto first = source("before_scan");
    QVERIFY(first);
    QVERIFY(first->client);
    QCOMPARE(first->rootPath, QStringLiteral("retouched/2025/"));
    QCOMPARE(QByteArray::fromStdString(first->bucket), QByteArray("glimtide"));
    QCOMPARE(first->tokenDigest, tokenDigestOf(QStringLiteral("upload-token")));
    QCOMPARE(selection(), QVariantList({ QStringLiteral(".jpg,.png"), QStringLiteral("^[A-Z]"), 10, 2048 }));

    const QVector<QJsonObject> bodies = requestBodies(*service, configPath);
    QCOMPARE(bodies.size(), 1);
    QCOMPARE(bodies.first(),
        QJsonObject({ { QStringLiteral("ct"), QStringLiteral("8") }, { QStringLiteral("cv"), QStringLiteral("37") },
            { QStringLiteral("tt"), token } }));
    const QVector<LogCapture::Event> events = LogCapture::events(QStringLiteral("upload.credentials.refresh"));
    QCOMPARE(events.size(), 1);
    QVERIFY(!events.first().warning);
    QCOMPARE(events.first().fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("upload.credentials.refresh") },
            { QStringLiteral("reason"), QStringLiteral("before_scan") },
            { QStringLiteral("httpId"), events.first().fields.value(QStringLiteral("httpId")) },
            { QStringLiteral("code"), 0 }, { QStringLiteral("status"), QStringLiteral("refreshed") } }));
    QVERIFY(!events.first().fields.value(QStringLiteral("httpId")).toString().isEmpty());

    QCOMPARE(source(), first);
    QCOMPARE(requestCount(), 1);
}

void TestUploadCredentials::selectionIsWrittenOnlyForANewToken()
{
    script(QJsonObject { { QStringLiteral("data"), uploadData(QStringLiteral("test-security-token")) } });
    QVERIFY(source("before_scan"));
    const QVariantList stored = selection();
    QCOMPARE(stored, QVariantList({ QStringLiteral(".jpg,.png"), QStringLiteral("^[A-Z]"), 10, 2048 }));

    // Due after half a minute; the answer repeats the token with other settings: the stored ones stay.
    QJsonObject changed = uploadData(QStringLiteral("test-security-token"));
    changed.insert(QStringLiteral("FileExts"), QStringLiteral(".tif"));
    changed.insert(QStringLiteral("MaxFileSize"), 1);
    script(QJsonObject { { QStringLiteral("data"), changed } });
    now += 30000;
    QVERIFY(source());
    QCOMPARE(requestCount(), 2);
    QCOMPARE(selection(), stored);
    const LogCapture::Event repeated = LogCapture::events(QStringLiteral("upload.credentials.refresh")).last();
    QVERIFY(repeated.warning);
    QCOMPARE(repeated.fields.value(QStringLiteral("status")).toString(), QStringLiteral("using_still_valid"));
    QVERIFY(!repeated.fields.contains(QStringLiteral("detail")));

    // After the back-off a new token brings its settings.
    QJsonObject renewed = uploadData(QStringLiteral("new-upload-token"));
    renewed.insert(QStringLiteral("FileExts"), QStringLiteral(".heic"));
    renewed.insert(QStringLiteral("MaxFileSize"), 4096);
    script(QJsonObject { { QStringLiteral("data"), renewed } });
    now += 29999;
    QVERIFY(source());
    QCOMPARE(requestCount(), 2);
    now += 1;
    QVERIFY(source());
    QCOMPARE(requestCount(), 3);
    QCOMPARE(selection(), QVariantList({ QStringLiteral(".heic"), QStringLiteral("^[A-Z]"), 10, 4096 }));
    QVERIFY(messages.isEmpty());
}

void TestUploadCredentials::missingSelectionValuesAreStoredEmpty()
{
    presetSelection();
    QJsonObject data = uploadData(QStringLiteral("sparse-token"));
    data.remove(QStringLiteral("MaxFileSize"));
    data.remove(QStringLiteral("FileNameRegex"));
    data.insert(QStringLiteral("FileExts"), 5);
    data.insert(QStringLiteral("MinFileSize"), 1.5);
    script(QJsonObject { { QStringLiteral("data"), data } });
    QVERIFY(source("before_scan"));
    // No upper bound: the upload batch then takes only files it already knows.
    QCOMPARE(selection(), QVariantList({ QString(), QString(), 0, 0 }));
}

void TestUploadCredentials::rootPathIsRequired()
{
    presetSelection();
    const QVariantList before = selection();
    QJsonObject data = uploadData(QStringLiteral("rootless-token"));
    data.remove(QStringLiteral("RootPath"));
    script(QJsonObject { { QStringLiteral("data"), data } });

    QVERIFY(!source("before_scan"));
    QVERIFY(
        LogCapture::contains(QtWarningMsg, QStringLiteral("\"Upload config\" response has invalid field: RootPath")));
    const LogCapture::Event deferred = LogCapture::events(QStringLiteral("upload.credentials.refresh")).last();
    QVERIFY(deferred.warning);
    QCOMPARE(deferred.fields.value(QStringLiteral("status")).toString(), QStringLiteral("deferred"));
    QCOMPARE(deferred.fields.value(QStringLiteral("code")).toInt(), 0);
    QCOMPARE(selection(), before);
    QTRY_COMPARE(messages, QStringList { refusedMessage });

    // Held off: no second request, no second message.
    QVERIFY(!source());
    QCOMPARE(requestCount(), 1);
    QTest::qWait(50);
    QCOMPARE(messages.size(), 1);
}

void TestUploadCredentials::stopDuringRefreshStoresNothing()
{
    presetSelection();
    const QVariantList before = selection();
    script(QJsonObject {
        { QStringLiteral("data"), uploadData(QStringLiteral("late-token")) }, { QStringLiteral("delayMs"), 1500 } });
    std::shared_ptr<const OssDownload::Source> result
        = std::make_shared<const OssDownload::Source>(nullptr, std::string(), QByteArray(), QString());
    std::atomic<bool> done { false };
    MThread *w = worker;
    QMetaObject::invokeMethod(
        worker,
        [w, &result, &done]() {
            result = w->uploadSource("before_scan");
            done = true;
        },
        Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(), 1, 5000);
    worker->closeThread();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);

    QVERIFY(!result);
    QVERIFY(LogCapture::events(QStringLiteral("upload.credentials.refresh")).isEmpty());
    QCOMPARE(selection(), before);
    QTest::qWait(50);
    QVERIFY(messages.isEmpty());

    worker->setIsStop(false);
    QVERIFY(source());
    QCOMPARE(requestCount(), 2);
}

void TestUploadCredentials::sessionChangeDiscardsCredentials()
{
    startBatch(QStringLiteral("session-a"), QStringLiteral("account-a"));
    const auto first = source();
    QVERIFY(first);
    startBatch(QStringLiteral("session-a"), QStringLiteral("account-a"));
    QCOMPARE(source(), first);
    QCOMPARE(requestCount(), 1);
    startBatch(QStringLiteral("session-a"), QStringLiteral("account-b"));
    QVERIFY(source() != first);
    QCOMPARE(requestCount(), 2);
    startBatch(QStringLiteral("session-b"), QStringLiteral("account-b"));
    QVERIFY(source());
    QCOMPARE(
        requestBodies(*service, configPath).last().value(QStringLiteral("tt")).toString(), QStringLiteral("session-b"));
}

void TestUploadCredentials::sourceStoresObjectsOverVerifiedTls()
{
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { QJsonObject { { QStringLiteral("keyId"), QStringLiteral("up-key-4e1") },
                            { QStringLiteral("secret"), QStringLiteral("up-secret-8a0") },
                            { QStringLiteral("token"), QStringLiteral("up-token-2c6") } } } } })
                .isObject());
    QJsonObject data = uploadData(QStringLiteral("up-token-2c6"));
    data.insert(QStringLiteral("AccessKeyID"), QStringLiteral("up-key-4e1"));
    data.insert(QStringLiteral("AccessKeySecret"), QStringLiteral("up-secret-8a0"));
    // Scheme-less, as the service usually names it: reached with https.
    data.insert(QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1:%1").arg(storage->port()));
    script(QJsonObject { { QStringLiteral("data"), data } });
    const auto target = source("before_scan");
    QVERIFY(target);

    const std::string key = (target->rootPath + QStringLiteral("0123abcd.jpg")).toStdString();
    auto content = std::make_shared<std::stringstream>();
    *content << "retouched bytes";
    const oss::PutObjectOutcome outcome
        = target->client->PutObject(oss::PutObjectRequest(target->bucket, key, content));
    QVERIFY2(outcome.isSuccess(), outcome.error().code().c_str());
    QFile stored(temp.filePath(QStringLiteral("objects/glimtide/retouched/2025/0123abcd.jpg")));
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QCOMPARE(stored.readAll(), QByteArray("retouched bytes"));
}

void TestUploadCredentials::credentialValuesAreNeverLogged()
{
    const QStringList secrets { QStringLiteral("test-access-key-id"), QStringLiteral("test-access-key-secret"),
        QStringLiteral("test-security-token"), QStringLiteral("upload-token"), QStringLiteral("up-key-4e1"),
        QStringLiteral("up-secret-8a0"), QStringLiteral("up-token-2c6") };
    const QVector<LogCapture::Line> lines = LogCapture::everything();
    QVERIFY(lines.size() > 30);
    for (const LogCapture::Line &line : lines) {
        for (const QString &value : secrets)
            QVERIFY2(!line.text.contains(value), qPrintable(line.text));
    }
}

QTEST_GUILESS_MAIN(TestUploadCredentials)
#include "tst_UploadCredentials.moc"
