#include "ComSig.h"
#include "CredentialTestSupport.h"
#include "LogCapture.h"
#include "MThread.h"
#include "OssClient.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"
#include "Sdk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <sstream>

namespace {

const QString configPath = QStringLiteral("/kvs/GtPho/GetDownloadConfigSts");
const QString defaultToken = QStringLiteral("test-security-token");
const QString originalMessage = QStringLiteral("未能刷新原图下载凭证，稍后重试");
const QString liveMessage = QStringLiteral("未能刷新直播图下载凭证，稍后重试");

// What the stand-in service answers by default, as a whole "Data" object to script variants of it.
QJsonObject defaultData()
{
    return QJsonObject { { QStringLiteral("AccessKeyID"), QStringLiteral("test-access-key-id") },
        { QStringLiteral("AccessKeySecret"), QStringLiteral("test-access-key-secret") },
        { QStringLiteral("Endpoint"), QStringLiteral("127.0.0.1") },
        { QStringLiteral("Bucket"), QStringLiteral("glimtide") }, { QStringLiteral("SecurityToken"), defaultToken },
        { QStringLiteral("Expire"), 60 } };
}

} // namespace

class Starter : public QObject
{
    Q_OBJECT
signals:
    void sig_startedDownload(const QVariantList &albums, const QString &path, const QString &runId, int roundId,
        int concurrency, const QString &token, const QString &account);
};

class TestDownloadCredentials : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void refreshBuildsOneCachedSourcePerKind();
    void renewalExpiryAndBackOff();
    void newTokenReplacesTheSource();
    void expireZeroLastsAYear();
    void failedRefresh_data();
    void failedRefresh();
    void stopDuringRefreshStoresNothing();
    void sessionChangeDiscardsCredentials();
    void sourceReachesStorageOverVerifiedTls();
    void credentialValuesAreNeverLogged();

private:
    void startBatch(const QString &token, const QString &account);
    std::shared_ptr<const OssDownload::Source> source(bool original, const char *reason = "before_dispatch");
    void configure(const QJsonObject &downloadSts);
    void script(const QJsonObject &reply);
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

void TestDownloadCredentials::initTestCase()
{
    LogCapture::install();
    oss::InitializeSdk();
    QVERIFY(temp.isValid());
    const QString certDir = temp.filePath(QStringLiteral("certs"));
    QVERIFY(QDir().mkpath(temp.filePath(QStringLiteral("objects/glimtide/photos"))));
    service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), certDir);
    storage = std::make_unique<PeerProcess>(QStringLiteral("storage.py"), certDir,
        QStringList { QStringLiteral("--root"), temp.filePath(QStringLiteral("objects")) });
    QVERIFY(service->start());
    QVERIFY(storage->start());
    QVERIFY(PeerProcess::trustCaForQtNetwork(service->caFile()));
    PostJsonRequest::setServiceBaseUrlForTesting(service->origin());
    MThread::setStorageCaFileForTesting(storage->caFile());

    worker = new MThread(false);
    worker->setCredentialClockForTesting([this]() { return now.load(); });
    connect(&starter, &Starter::sig_startedDownload, worker, &MThread::startDownloadWork);
    connect(worker, &MThread::downloadFinished, this, [this]() { ++finishedBatches; });
    connect(ComSig::getInstance(), &ComSig::sigErrorMsg, this, [this](const QString &text) { messages << text; });
}

void TestDownloadCredentials::cleanupTestCase()
{
    worker->closeThread();
    delete worker;
    oss::ShutdownSdk();
}

void TestDownloadCredentials::init()
{
    QVERIFY(service->control(QStringLiteral("reset")).isObject());
    now = 1000000;
    // A session token of its own for every test: its start discards what earlier tests left in the cache.
    token = QStringLiteral("session-%1").arg(batches + 1);
    startBatch(token, QStringLiteral("account-1"));
    LogCapture::clear();
    messages.clear();
}

// A batch told to stop before it begins ends at once, after it has taken over the session and the run.
void TestDownloadCredentials::startBatch(const QString &sessionToken, const QString &account)
{
    ++batches;
    worker->closeThread();
    emit starter.sig_startedDownload(
        QVariantList(), temp.path(), QStringLiteral("run-%1").arg(batches), batches, 2, sessionToken, account);
    QTRY_COMPARE_WITH_TIMEOUT(finishedBatches, batches, 10000);
    worker->setIsStop(false);
}

std::shared_ptr<const OssDownload::Source> TestDownloadCredentials::source(bool original, const char *reason)
{
    MThread *w = worker;
    return onWorkerThread(w, [w, original, reason]() { return w->downloadSource(original, reason); });
}

void TestDownloadCredentials::configure(const QJsonObject &downloadSts)
{
    QVERIFY(service->control(QStringLiteral("config"), QJsonObject { { QStringLiteral("downloadSts"), downloadSts } })
                .isObject());
}

void TestDownloadCredentials::script(const QJsonObject &reply)
{
    QVERIFY(service
                ->control(QStringLiteral("script"),
                    QJsonObject {
                        { QStringLiteral("path"), configPath }, { QStringLiteral("replies"), QJsonArray { reply } } })
                .isObject());
}

void TestDownloadCredentials::refreshBuildsOneCachedSourcePerKind()
{
    const auto original = source(true);
    QVERIFY(original);
    QVERIFY(original->client);
    QCOMPARE(QByteArray::fromStdString(original->bucket), QByteArray("glimtide"));
    QCOMPARE(original->tokenDigest, tokenDigestOf(defaultToken));
    QVERIFY(original->rootPath.isEmpty());

    QVector<QJsonObject> bodies = requestBodies(*service, configPath);
    QCOMPARE(bodies.size(), 1);
    QCOMPARE(bodies.first(),
        QJsonObject({ { QStringLiteral("ct"), QStringLiteral("8") }, { QStringLiteral("cv"), QStringLiteral("37") },
            { QStringLiteral("tt"), token }, { QStringLiteral("DownloadType"), 1 } }));

    QVector<LogCapture::Event> events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.size(), 1);
    QVERIFY(!events.first().warning);
    const QString httpId = events.first().fields.value(QStringLiteral("httpId")).toString();
    QCOMPARE(events.first().fields,
        QJsonObject({ { QStringLiteral("event"), QStringLiteral("download.credentials.refresh") },
            { QStringLiteral("runId"), QStringLiteral("run-%1").arg(batches) }, { QStringLiteral("round"), batches },
            { QStringLiteral("downloadType"), QStringLiteral("original") },
            { QStringLiteral("reason"), QStringLiteral("before_dispatch") }, { QStringLiteral("httpId"), httpId },
            { QStringLiteral("code"), 0 }, { QStringLiteral("status"), QStringLiteral("refreshed") },
            { QStringLiteral("expireMinutes"), 60 } }));
    // The id is the service client's own, so the event can be matched with its request lines.
    bool matched = false;
    for (const LogCapture::Event &start : LogCapture::events(QStringLiteral("http.start")))
        matched = matched || start.fields.value(QStringLiteral("httpId")).toString() == httpId;
    QVERIFY(matched);

    // Cached: no request, no event.
    QCOMPARE(source(true), original);
    QCOMPARE(requestCount(), 1);
    QCOMPARE(LogCapture::events(QStringLiteral("download.credentials.refresh")).size(), 1);

    // Live pictures have a cache of their own.
    const auto live = source(false, "token_expired");
    QVERIFY(live);
    QVERIFY(live != original);
    bodies = requestBodies(*service, configPath);
    QCOMPARE(bodies.size(), 2);
    QCOMPARE(bodies.last().value(QStringLiteral("DownloadType")), QJsonValue(0));
    events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.last().fields.value(QStringLiteral("downloadType")).toString(), QStringLiteral("live"));
    QCOMPARE(events.last().fields.value(QStringLiteral("reason")).toString(), QStringLiteral("token_expired"));
    QCOMPARE(source(true), original);
    QVERIFY(messages.isEmpty());
}

void TestDownloadCredentials::renewalExpiryAndBackOff()
{
    configure(QJsonObject { { QStringLiteral("Expire"), 1 } });
    const qint64 t0 = now;
    const auto first = source(true);
    QVERIFY(first);

    now = t0 + 29999;
    QCOMPARE(source(true), first);
    QCOMPARE(requestCount(), 1);

    // Due at half of a one-minute lifetime; the service repeats the token, so the cached source keeps serving.
    now = t0 + 30000;
    QCOMPARE(source(true), first);
    QCOMPARE(requestCount(), 2);
    QVector<LogCapture::Event> events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.size(), 2);
    QVERIFY(events.last().warning);
    QCOMPARE(events.last().fields.value(QStringLiteral("status")).toString(), QStringLiteral("using_still_valid"));
    QCOMPARE(events.last().fields.value(QStringLiteral("detail")).toString(), QStringLiteral("unchanged_token"));
    QVERIFY(!events.last().fields.contains(QStringLiteral("expireMinutes")));
    QVERIFY(messages.isEmpty());

    // During the back-off: neither a request nor an event.
    now = t0 + 59999;
    QCOMPARE(source(true), first);
    QCOMPARE(requestCount(), 2);
    QCOMPARE(LogCapture::events(QStringLiteral("download.credentials.refresh")).size(), 2);

    // Expired as the back-off ends; the same token again gives nothing and tells the user.
    now = t0 + 60000;
    QVERIFY(!source(true));
    QCOMPARE(requestCount(), 3);
    events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.last().fields.value(QStringLiteral("status")).toString(), QStringLiteral("deferred"));
    QCOMPARE(events.last().fields.value(QStringLiteral("detail")).toString(), QStringLiteral("unchanged_token"));
    QTRY_COMPARE(messages, QStringList { originalMessage });

    // A new token after the next back-off is taken.
    configure(
        QJsonObject { { QStringLiteral("Expire"), 1 }, { QStringLiteral("SecurityToken"), QStringLiteral("second") } });
    now = t0 + 89999;
    QVERIFY(!source(true));
    QCOMPARE(requestCount(), 3);
    now = t0 + 90000;
    const auto second = source(true);
    QVERIFY(second);
    QCOMPARE(second->tokenDigest, tokenDigestOf(QStringLiteral("second")));
    QCOMPARE(requestCount(), 4);
    QCOMPARE(LogCapture::events(QStringLiteral("download.credentials.refresh"))
                 .last()
                 .fields.value(QStringLiteral("status")),
        QJsonValue(QStringLiteral("refreshed")));
}

void TestDownloadCredentials::newTokenReplacesTheSource()
{
    QVERIFY(service
                ->control(QStringLiteral("config"),
                    QJsonObject { { QStringLiteral("newStsToken"), true },
                        { QStringLiteral("downloadSts"), QJsonObject { { QStringLiteral("Expire"), 1 } } } })
                .isObject());
    const auto first = source(true);
    QVERIFY(first);
    now += 30000;
    const auto second = source(true);
    QVERIFY(second);
    QVERIFY(second != first);
    QVERIFY(second->tokenDigest != first->tokenDigest);
    // A transfer still holding the first source goes on with it until it lets go.
    QVERIFY(first->client);
    QCOMPARE(source(true), second);
    QCOMPARE(requestCount(), 2);
    const QVector<LogCapture::Event> events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.last().fields.value(QStringLiteral("status")).toString(), QStringLiteral("refreshed"));
}

void TestDownloadCredentials::expireZeroLastsAYear()
{
    configure(QJsonObject { { QStringLiteral("Expire"), 0 } });
    const qint64 t0 = now;
    const auto year = source(false);
    QVERIFY(year);
    QCOMPARE(LogCapture::events(QStringLiteral("download.credentials.refresh"))
                 .last()
                 .fields.value(QStringLiteral("expireMinutes")),
        QJsonValue(0));
    now = t0 + qint64(525600) * 60000 - 600001;
    QCOMPARE(source(false), year);
    QCOMPARE(requestCount(), 1);
    now = t0 + qint64(525600) * 60000 - 600000;
    QCOMPARE(source(false), year); // due: asked again, same token, still valid
    QCOMPARE(requestCount(), 2);
}

void TestDownloadCredentials::failedRefresh_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("cached");

    QJsonObject noToken = defaultData();
    noToken.remove(QStringLiteral("SecurityToken"));
    QJsonObject textExpire = defaultData();
    textExpire.insert(QStringLiteral("Expire"), QStringLiteral("30"));
    const struct
    {
        const char *name;
        QJsonObject reply;
        int code;
        QString warning;
    } cases[] = {
        { "refusal", QJsonObject { { QStringLiteral("code"), 1 }, { QStringLiteral("msg"), QStringLiteral("拒绝") } },
            1, {} },
        { "session ended",
            QJsonObject { { QStringLiteral("code"), 22 }, { QStringLiteral("msg"), QStringLiteral("失效") } }, 22, {} },
        { "http error", QJsonObject { { QStringLiteral("status"), 500 }, { QStringLiteral("body"), QString() } }, -1,
            {} },
        { "not json", QJsonObject { { QStringLiteral("body"), QStringLiteral("<html>") } }, -1, {} },
        { "Data null", QJsonObject { { QStringLiteral("data"), QJsonValue::Null } }, 0,
            QStringLiteral("\"Download config\" response is missing Data object") },
        { "token missing", QJsonObject { { QStringLiteral("data"), noToken } }, 0,
            QStringLiteral("\"Download config\" response has invalid field: SecurityToken") },
        { "Expire as text", QJsonObject { { QStringLiteral("data"), textExpire } }, 0,
            QStringLiteral("\"Download config\" response has invalid field: Expire") },
    };
    for (const auto &c : cases) {
        QTest::addRow("%s, nothing cached", c.name) << c.reply << c.code << c.warning << false;
        QTest::addRow("%s, still valid", c.name) << c.reply << c.code << c.warning << true;
    }
}

void TestDownloadCredentials::failedRefresh()
{
    QFETCH(QJsonObject, reply);
    QFETCH(int, code);
    QFETCH(QString, warning);
    QFETCH(bool, cached);

    std::shared_ptr<const OssDownload::Source> held;
    if (cached) {
        configure(QJsonObject { { QStringLiteral("Expire"), 1 } });
        held = source(false);
        QVERIFY(held);
        now += 30000;
    }
    script(reply);
    LogCapture::clear();

    QCOMPARE(source(false), held);
    const QVector<LogCapture::Event> events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.size(), 1);
    QVERIFY(events.first().warning);
    QCOMPARE(events.first().fields.value(QStringLiteral("code")).toInt(), code);
    QCOMPARE(events.first().fields.value(QStringLiteral("status")).toString(),
        cached ? QStringLiteral("using_still_valid") : QStringLiteral("deferred"));
    QVERIFY(!events.first().fields.contains(QStringLiteral("detail")));
    if (!warning.isEmpty())
        QVERIFY(LogCapture::contains(QtWarningMsg, warning));
    QTest::qWait(50);
    QCOMPARE(messages, cached ? QStringList() : QStringList { liveMessage });

    // The failure holds further requests off; the other kind is not affected.
    const int asked = requestCount();
    QCOMPARE(source(false), held);
    QCOMPARE(requestCount(), asked);
    QVERIFY(source(true));
    QCOMPARE(requestCount(), asked + 1);
}

void TestDownloadCredentials::stopDuringRefreshStoresNothing()
{
    script(QJsonObject { { QStringLiteral("delayMs"), 1500 } });
    std::shared_ptr<const OssDownload::Source> result
        = std::make_shared<const OssDownload::Source>(nullptr, std::string(), QByteArray(), QString());
    std::atomic<bool> done { false };
    MThread *w = worker;
    QMetaObject::invokeMethod(
        worker,
        [w, &result, &done]() {
            result = w->downloadSource(true, "before_dispatch");
            done = true;
        },
        Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(requestCount(), 1, 5000);
    worker->closeThread();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);

    QVERIFY(!result);
    const QVector<LogCapture::Event> events = LogCapture::events(QStringLiteral("download.credentials.refresh"));
    QCOMPARE(events.size(), 1);
    QVERIFY(!events.first().warning);
    QCOMPARE(events.first().fields.value(QStringLiteral("status")).toString(), QStringLiteral("stopped"));
    QCOMPARE(events.first().fields.value(QStringLiteral("code")).toInt(), 0);
    QTest::qWait(50);
    QVERIFY(messages.isEmpty());

    // No back-off and nothing kept: the next start asks again at once.
    worker->setIsStop(false);
    QVERIFY(source(true));
    QCOMPARE(requestCount(), 2);
}

void TestDownloadCredentials::sessionChangeDiscardsCredentials()
{
    startBatch(QStringLiteral("session-a"), QStringLiteral("account-a"));
    const auto first = source(true);
    QVERIFY(first);
    QCOMPARE(requestCount(), 1);

    startBatch(QStringLiteral("session-a"), QStringLiteral("account-a"));
    QCOMPARE(source(true), first);
    QCOMPARE(requestCount(), 1);

    startBatch(QStringLiteral("session-a"), QStringLiteral("account-b"));
    QVERIFY(source(true));
    QCOMPARE(requestCount(), 2);

    startBatch(QStringLiteral("session-b"), QStringLiteral("account-b"));
    QVERIFY(source(true));
    const QVector<QJsonObject> bodies = requestBodies(*service, configPath);
    QCOMPARE(bodies.size(), 3);
    QCOMPARE(bodies.last().value(QStringLiteral("tt")).toString(), QStringLiteral("session-b"));
}

void TestDownloadCredentials::sourceReachesStorageOverVerifiedTls()
{
    const QString keyId = QStringLiteral("storage-key-id-7f3a");
    const QString secret = QStringLiteral("storage-secret-9c1e");
    const QString securityToken = QStringLiteral("storage-token-5b2d");
    QVERIFY(storage
                ->control(QStringLiteral("credentials"),
                    QJsonObject { { QStringLiteral("credentials"),
                        QJsonArray { QJsonObject { { QStringLiteral("keyId"), keyId },
                            { QStringLiteral("secret"), secret }, { QStringLiteral("token"), securityToken } } } } })
                .isObject());
    QFile object(temp.filePath(QStringLiteral("objects/glimtide/photos/a.jpg")));
    QVERIFY(object.open(QIODevice::WriteOnly));
    object.write("photo bytes");
    object.close();

    // The service names the endpoint with http; the client still speaks https to it.
    configure(QJsonObject { { QStringLiteral("Endpoint"), QStringLiteral("http://127.0.0.1:%1").arg(storage->port()) },
        { QStringLiteral("AccessKeyID"), keyId }, { QStringLiteral("AccessKeySecret"), secret },
        { QStringLiteral("SecurityToken"), securityToken } });
    const auto trusted = source(true);
    QVERIFY(trusted);

    const auto fetch = [](const OssDownload::Source &from) {
        oss::GetObjectRequest request(from.bucket, "photos/a.jpg");
        request.setResponseStreamFactory([]() { return std::make_shared<std::stringstream>(); });
        return from.client->GetObject(request);
    };
    const oss::GetObjectOutcome outcome = fetch(*trusted);
    QVERIFY2(outcome.isSuccess(), outcome.error().code().c_str());
    std::stringstream body;
    body << outcome.result().content()->rdbuf();
    QCOMPARE(QByteArray::fromStdString(body.str()), QByteArray("photo bytes"));

    // Without the test CA the same peer is refused: the check is never switched off.
    MThread::setStorageCaFileForTesting(QString());
    startBatch(QStringLiteral("session-untrusted"), QStringLiteral("account-1"));
    const auto untrusted = source(true);
    MThread::setStorageCaFileForTesting(storage->caFile());
    QVERIFY(untrusted);
    const oss::GetObjectOutcome refused = fetch(*untrusted);
    QVERIFY(!refused.isSuccess());
    QCOMPARE(refused.error().status(), oss::Error::ClientErrorBase + CURLE_PEER_FAILED_VERIFICATION);
}

void TestDownloadCredentials::credentialValuesAreNeverLogged()
{
    const QStringList secrets { QStringLiteral("test-access-key-id"), QStringLiteral("test-access-key-secret"),
        defaultToken, QStringLiteral("storage-key-id-7f3a"), QStringLiteral("storage-secret-9c1e"),
        QStringLiteral("storage-token-5b2d") };
    const QVector<LogCapture::Line> lines = LogCapture::everything();
    QVERIFY(lines.size() > 50);
    for (const LogCapture::Line &line : lines) {
        for (const QString &value : secrets)
            QVERIFY2(!line.text.contains(value), qPrintable(line.text));
    }
}

QTEST_GUILESS_MAIN(TestDownloadCredentials)
#include "tst_DownloadCredentials.moc"
