// The storage client against the stand-in storage server over real TLS: round trips, the server's refusals and
// faults, the retry rule as the server counts it, the per-request hook, certificate checks, connection reuse and
// several threads on one client.
#include "OssClient.h"
#include "PeerProcess.h"
#include "Sdk.h"
#include "SingleByteLocale.h"

#include <curl/curl.h>

#include <QtTest>

#include <atomic>
#include <cctype>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// The bucket is a folder under the server's root: putObject() writes to root/photos/key, and the
// server names the same object "photos/key" in its faults and request counts. Changing the name
// means changing the literal "photos/..." strings in the tests too.
const char Bucket[] = "photos";
// Key id, secret and token are registered with the server as one set in initTestCase() and are
// what client() signs with unless told otherwise. The refusal rows change them one at a time.
const char KeyId[] = "STS.test-key";
const char Secret[] = "test-secret";
const char Token[] = "test-token";

// What one GetObject leaves behind, gathered by fetch() so that a test can check the result, the
// stream and the callbacks together.
struct Fetch
{
    // Starts out as an error, so a Fetch that was never filled in does not pass for a success.
    oss::GetObjectOutcome outcome = oss::Error();
    // Counts the attempts that got as far as asking for a stream. An attempt answered with an
    // error status does not add to it, so it can be lower than the number of requests.
    int factoryCalls = 0;
    // The stream of the latest factory call; a repeated attempt replaces the earlier one. Stays
    // null if the factory was not called or handed out none.
    std::shared_ptr<std::stringstream> stream;
    // One entry per report: increment, transferred so far, total. The total is -1 when the server
    // gave no length.
    std::vector<std::array<std::int64_t, 3>> progress;

    // Empty both for an empty object and for no stream at all; factoryCalls or the outcome tells
    // the two apart.
    QByteArray body() const { return stream ? QByteArray::fromStdString(stream->str()) : QByteArray(); }
};

// What the stream factory hands to the client: a usable stream, a null pointer, or a stream
// already in a failed state. It travels through a test data table as an int.
enum class StreamKind
{
    Memory,
    Null,
    Failing
};

// Runs one download to its end. Both callbacks write into the local result by reference; result is
// declared before the request that holds them, so it outlives them.
Fetch fetch(const oss::OssClient &client, const std::string &key, StreamKind kind = StreamKind::Memory)
{
    Fetch result;
    oss::GetObjectRequest request(Bucket, key);
    request.setResponseStreamFactory([&result, kind]() -> std::shared_ptr<std::iostream> {
        ++result.factoryCalls;
        // Counted above but not stored: result.stream keeps what it had, which is null on a first
        // attempt.
        if (kind == StreamKind::Null)
            return nullptr;
        result.stream = std::make_shared<std::stringstream>();
        // With badbit set, whatever the client writes to the stream fails, as with a full disk.
        if (kind == StreamKind::Failing)
            result.stream->setstate(std::ios::badbit);
        return result.stream;
    });
    request.setTransferProgress([&result](std::int64_t increment, std::int64_t transferred, std::int64_t total) {
        result.progress.push_back({ increment, transferred, total });
    });
    result.outcome = client.GetObject(request);
    return result;
}

// Pseudo-random bytes that depend on size and seed alone, so a test can rebuild the expected data
// instead of keeping it. The arithmetic is unsigned and wraps at 2^32. Different seeds give
// different data, which shows up objects that were mixed up.
QByteArray pattern(int size, int seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 2654435761u * quint32(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period.
        data[i] = char(x >> 24);
    }
    return data;
}

// Lets QCOMPARE set the SDK's strings against QString values and print both when they differ.
QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

// Never retries, and counts how often it was asked.
class NoRetry : public oss::RetryStrategy
{
public:
    bool shouldRetry(const oss::Error &, long) const override
    {
        // The count shows that the client did consult the strategy, and did so once per failed
        // attempt.
        ++asked;
        return false;
    }
    long calcDelayTimeMs(const oss::Error &, long) const override { return 0; }
    // Mutable because shouldRetry() is const; atomic because a client may be used from several
    // threads.
    mutable std::atomic<int> asked { 0 };
};

// The client's default rule, recording the delays it chose.
class RecordingRetry : public oss::DefaultRetryStrategy
{
public:
    long calcDelayTimeMs(const oss::Error &error, long attemptedRetries) const override
    {
        // The base class decides the delay and it is returned unchanged, so the client waits as it
        // would without the recording.
        const long delay = oss::DefaultRetryStrategy::calcDelayTimeMs(error, attemptedRetries);
        delays.push_back(delay);
        return delay;
    }
    // In order of the retries. There is no lock, so use this strategy with one thread at a time.
    mutable std::vector<long> delays;
};

// Gives one key a low-speed window of 1024 B/s over 1 s, and another a whole-request limit, the way a download
// hook changes a single request; records the handle of every request.
class TestHook : public oss::HttpInterceptor
{
public:
    void interceptRequest(void *curlHandle, const std::shared_ptr<oss::HttpRequest> &request) override
    {
        // Called once per attempt, not once per GetObject, so the size of this list is also the
        // number of attempts.
        handles.push_back(curlHandle);
        methods.push_back(request->method());
        // rfind with position 0 can match only at the start, so this is a prefix test: "slow.jpg"
        // and "slow-stall.jpg" both get the window. curl_easy_setopt is variadic and reads a long
        // here, hence the L suffixes.
        if (request->key().rfind("slow", 0) == 0) {
            curl_easy_setopt(curlHandle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
            curl_easy_setopt(curlHandle, CURLOPT_LOW_SPEED_TIME, 1L);
        }
        // "unlimited.jpg" contains the word but does not begin with it, so it gets no limit;
        // hookSettingsLastOneRequest() depends on that.
        if (request->key().rfind("limited", 0) == 0)
            curl_easy_setopt(curlHandle, CURLOPT_TIMEOUT_MS, 1500L);
    }
    // Kept to compare addresses, never to be used as handles after the request.
    std::vector<void *> handles;
    std::vector<std::string> methods;
};

} // namespace

// One server process serves all tests, while each test makes its own clients, so no connection or
// handle carries over from one test to the next. init() resets the server before each test and
// each data row; the object files lie in m_root, which the tests share, so they use different
// keys.
class StorageClientTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    // Qt Test does not run a slot ending in _data as a test; it calls it to fill the table for the
    // slot of the same name, which then runs once per row.
    void roundTrip_data();
    void roundTrip();
    void bodyWithoutLength_data();
    void bodyWithoutLength();
    void putWithWrongMd5IsRefused();
    void putRetryRewindsTheBody();
    void refusals_data();
    void refusals();
    void serverFaultIsRetriedWithGrowingDelays();
    void serverFaultOutlastingRetries();
    void cutBodyIsFetchedAgain();
    void crcMismatchFails();
    void unusableResponseStream_data();
    void unusableResponseStream();
    void lowSpeedAbortIsNotRetried();
    void stallBeforeHeadersEndsInTimeout();
    void hookSettingsLastOneRequest();
    void untrustedCertificateIsRefused();
    void connectionsAreReused();
    void fiveThreadsShareOneClient();

private:
    // The order here is token, secret, key id, the reverse of the OssClient constructor. All are
    // std::string, so the compiler does not notice a swap.
    std::unique_ptr<oss::OssClient> client(const std::function<void(oss::ClientConfiguration &)> &adjust = {},
        const std::string &token = Token, const std::string &secret = Secret, const std::string &keyId = KeyId) const;
    void putObject(const QString &key, const QByteArray &data);
    QByteArray storedObject(const QString &key) const;
    int requestsFor(const QString &key) const;
    QJsonObject stats() const;
    void fault(const QJsonObject &fault);

    // Handed to the server process at its start, and again to the second server in
    // untrustedCertificateIsRefused().
    QTemporaryDir m_certDir;
    // The server's --root. putObject() and storedObject() work on it directly, past the server and
    // the client.
    QTemporaryDir m_root;
    // Declared after the two directories, so it is destroyed before they are removed if
    // cleanupTestCase() has not already done it.
    std::unique_ptr<PeerProcess> m_storage;
};

void StorageClientTest::initTestCase()
{
    QVERIFY(m_certDir.isValid() && m_root.isValid());
    // The SDK is initialized before the first client is made and shut down in cleanupTestCase(),
    // when the clients, all local to their tests, are gone.
    oss::InitializeSdk();
    QVERIFY(oss::IsSdkInitialized());
    m_storage = std::make_unique<PeerProcess>("storage.py", m_certDir.path(), QStringList { "--root", m_root.path() });
    QVERIFY(m_storage->start());
    // One valid set and one marked as expired, which the "expired credential" row signs with. They
    // are registered once and have to outlast the reset in init().
    const QJsonArray credentials {
        QJsonObject { { "keyId", KeyId }, { "secret", Secret }, { "token", Token } },
        QJsonObject { { "keyId", "STS.expired" }, { "secret", Secret }, { "token", "old-token" }, { "expired", true } },
    };
    QVERIFY(m_storage->control("credentials", QJsonObject { { "credentials", credentials } }).isObject());
}

void StorageClientTest::init()
{
    // Request counts start from zero again and injected faults are gone. Without this the exact
    // counts in the tests would add up across data rows that use the same key.
    QVERIFY(m_storage->control("reset").isObject());
}

void StorageClientTest::cleanupTestCase()
{
    m_storage.reset();
    oss::ShutdownSdk();
    QVERIFY(!oss::IsSdkInitialized());
}

// Builds a client for the running server; its CA file and port are known only once the server has
// started.
std::unique_ptr<oss::OssClient> StorageClientTest::client(const std::function<void(oss::ClientConfiguration &)> &adjust,
    const std::string &token, const std::string &secret, const std::string &keyId) const
{
    oss::ClientConfiguration configuration;
    configuration.isCname = true;
    configuration.caFile = m_storage->caFile().toStdString();
    // Runs after the defaults are set, so a test can override them. An empty function is skipped.
    if (adjust)
        adjust(configuration);
    // Scheme-less, as the service hands out endpoints.
    const std::string endpoint = "127.0.0.1:" + std::to_string(m_storage->port());
    return std::make_unique<oss::OssClient>(endpoint, keyId, secret, token, configuration);
}

// Puts an object into the bucket by writing the file itself, so it costs no request and no
// connection in the server's counts. A failed check returns from this helper only: the test is
// marked as failed, but its remaining lines still run.
void StorageClientTest::putObject(const QString &key, const QByteArray &data)
{
    const QString path = m_root.path() + "/" + Bucket + "/" + key;
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), qint64(data.size()));
}

// Reads the file as the server stored it. The "<missing>" marker keeps an absent object apart from
// an empty one.
QByteArray StorageClientTest::storedObject(const QString &key) const
{
    QFile file(m_root.path() + "/" + Bucket + "/" + key);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QJsonObject StorageClientTest::stats() const
{
    return m_storage->control("stats").toObject();
}

// PUT and GET count alike under "photos/key". A key the server has not seen gives an undefined
// value, which toInt() turns into 0.
int StorageClientTest::requestsFor(const QString &key) const
{
    return stats().value("requests").toObject().value(QString(Bucket) + "/" + key).toInt();
}

// Arms a fault for requests matching the given key or token. With a "count" it hits that many
// requests and then stops; without one it stays until the reset before the next test.
void StorageClientTest::fault(const QJsonObject &fault)
{
    QVERIFY(m_storage->control("fault", fault).isObject());
}

// Five kinds of key or size, each signed both ways: no region selects V1, a region V4. Two V4 rows
// under another locale bring it to twelve.
void StorageClientTest::roundTrip_data()
{
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("size");
    // The LC_CTYPE locale the client runs under (empty: the test's own).
    QTest::addColumn<QString>("locale");

    for (const QString &region : { QString(), QStringLiteral("cn-hangzhou") }) {
        const QString signer = region.isEmpty() ? "V1" : "V4";
        QTest::newRow(qPrintable(signer + " plain")) << region << "album/IMG_0001.JPG" << 300000 << QString();
        QTest::newRow(qPrintable(signer + " spaces")) << region << "my album/photo one.jpg" << 1000 << QString();
        // The characters + = & have a meaning of their own in a URL, so client and server must
        // encode them alike or the signature does not match.
        QTest::newRow(qPrintable(signer + " unicode and plus"))
            << region << "相册/照片 1+2=3&4.jpg" << 1000 << QString();
        QTest::newRow(qPrintable(signer + " reserved characters"))
            << region << "a/b;c,d@e$f'g(h)!*~.jpg" << 10 << QString();
        QTest::newRow(qPrintable(signer + " empty object")) << region << "empty.jpg" << 0 << QString();
    }
    // A user's single-byte locale must not change what is signed: the server encodes the key by ASCII rules.
    const QString latin1 = QStringLiteral("en_US.ISO-8859-1");
    QTest::newRow("V4 chinese key, latin-1 locale") << "cn-hangzhou"
                                                    << "中文/照片 2.jpg" << 1000 << latin1;
    // In UTF-8 é is the bytes C3 A9. Under Latin-1 C3 is a letter, so an encoder that asks
    // isalnum() would leave it bare where ASCII rules give %C3, and the signature would differ.
    QTest::newRow("V4 accented key, latin-1 locale") << "cn-hangzhou"
                                                     << "café/été.jpg" << 1000 << latin1;
}

void StorageClientTest::roundTrip()
{
    QFETCH(QString, region);
    QFETCH(QString, key);
    QFETCH(int, size);
    QFETCH(QString, locale);
    std::unique_ptr<SingleByteLocale> singleByte;
    // The locale is switched before the client is made and stays for the whole test.
    if (!locale.isEmpty()) {
        singleByte = std::make_unique<SingleByteLocale>(locale);
        QVERIFY2(singleByte->isActive(), qPrintable(singleByte->error()));
        // 0xE9 is é in Latin-1 and no letter in ASCII. If this fails, the locale is not in effect
        // and the row would pass without testing anything.
        QVERIFY(std::isalnum(0xE9));
    }
    const QByteArray data = pattern(size, key.size());
    auto storage = client([&](oss::ClientConfiguration &c) { c.region = region.toStdString(); });

    auto content = std::make_shared<std::stringstream>(data.toStdString());
    oss::ObjectMetaData meta;
    // Content-MD5 is the base64 of the raw digest; the ETag checked below is the same digest in
    // upper-case hex.
    meta.setContentMd5(QCryptographicHash::hash(data, QCryptographicHash::Md5).toBase64().toStdString());
    meta.setContentType("image/jpeg");
    oss::PutObjectRequest put(Bucket, key.toStdString(), content, meta);
    // Neither start value can equal a size, so a progress callback that never came is noticed.
    std::int64_t sent = -1;
    std::int64_t sentTotal = -2;
    put.setTransferProgress([&](std::int64_t, std::int64_t transferred, std::int64_t total) {
        sent = transferred;
        sentTotal = total;
    });
    const oss::PutObjectOutcome stored = storage->PutObject(put);
    QVERIFY2(stored.isSuccess(), stored.error().code().c_str());
    QCOMPARE(stored.result().httpStatus(), 200L);
    QVERIFY(!stored.result().requestId().empty());
    QCOMPARE(text(stored.result().eTag()),
        QString(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper()));
    QCOMPARE(storedObject(key), data);
    // For an empty body no progress report is required, so the start values may still stand.
    if (size > 0) {
        QCOMPARE(sent, std::int64_t(size));
        QCOMPARE(sentTotal, std::int64_t(size));
    }

    const Fetch got = fetch(*storage, key.toStdString());
    QVERIFY2(got.outcome.isSuccess(), got.outcome.error().message().c_str());
    QCOMPARE(got.factoryCalls, 1);
    QCOMPARE(got.body(), data);
    // Compares pointers: the result must hold the very stream the factory made, not a copy.
    QVERIFY(got.outcome.result().content() == got.stream);
    QCOMPARE(got.outcome.result().contentLength(), std::int64_t(size));
    QVERIFY(!got.outcome.result().requestId().empty());
    if (size == 0) {
        QVERIFY(got.progress.empty());
    } else {
        QCOMPARE(got.progress.back()[1], std::int64_t(size));
        QCOMPARE(got.progress.back()[2], std::int64_t(size));
        // The last report alone would not reveal a lost or doubled step; the increments must add
        // up to the size too.
        std::int64_t sum = 0;
        for (const auto &step : got.progress)
            sum += step[0];
        QCOMPARE(sum, std::int64_t(size));
    }
    // One PUT and one GET: neither was repeated behind the test's back.
    QCOMPARE(requestsFor(key), 2);
}

// HTTP can send a body without Content-Length in two ways: in chunks, or ended by closing the
// connection.
void StorageClientTest::bodyWithoutLength_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("chunked") << "chunked";
    QTest::newRow("close-delimited") << "close";
}

void StorageClientTest::bodyWithoutLength()
{
    QFETCH(QString, mode);
    const QByteArray data = pattern(700000, 7);
    putObject("nolength.jpg", data);
    fault({ { "key", "photos/nolength.jpg" }, { "mode", mode } });

    const Fetch got = fetch(*client(), "nolength.jpg");
    QVERIFY2(got.outcome.isSuccess(), got.outcome.error().message().c_str());
    QCOMPARE(got.body(), data);
    // -1 means an unknown length, here and in the total of the progress reports; the transferred
    // count still reaches the full size.
    QCOMPARE(got.outcome.result().contentLength(), std::int64_t(-1));
    QCOMPARE(got.progress.back()[1], std::int64_t(data.size()));
    QCOMPARE(got.progress.back()[2], std::int64_t(-1));
}

void StorageClientTest::putWithWrongMd5IsRefused()
{
    const QByteArray data = pattern(5000);
    oss::ObjectMetaData meta;
    // The digest belongs to other content, so the server must find the mismatch, answer 400 and
    // store nothing. The count of 1 shows that a 400 is not retried.
    meta.setContentMd5(QCryptographicHash::hash("other", QCryptographicHash::Md5).toBase64().toStdString());
    const auto outcome = client()->PutObject(
        oss::PutObjectRequest(Bucket, "digest.jpg", std::make_shared<std::stringstream>(data.toStdString()), meta));
    QVERIFY(!outcome.isSuccess());
    QCOMPARE(outcome.error().status(), 400L);
    QCOMPARE(text(outcome.error().code()), QStringLiteral("InvalidDigest"));
    QCOMPARE(storedObject("digest.jpg"), QByteArray("<missing>"));
    QCOMPARE(requestsFor("digest.jpg"), 1);
}

void StorageClientTest::putRetryRewindsTheBody()
{
    const QByteArray data = pattern(400000, 3);
    // Only the first attempt meets the 500; the second goes through.
    fault({ { "key", "photos/retried.jpg" }, { "mode", "error" }, { "status", 500 }, { "code", "InternalError" },
        { "count", 1 } });
    // The body starts in the middle of the stream: only what follows the current position is sent.
    auto content = std::make_shared<std::stringstream>("skipped" + data.toStdString());
    // "skipped" has 7 characters, so the body begins right after it. A retry must return to
    // position 7: from 0 the stored object would start with "skipped", and without rewinding it
    // would be empty or cut short.
    content->seekg(7);
    oss::PutObjectRequest put(Bucket, "retried.jpg", content);
    std::vector<std::int64_t> transferred;
    put.setTransferProgress([&](std::int64_t, std::int64_t done, std::int64_t) { transferred.push_back(done); });

    const auto outcome = client()->PutObject(put);
    QVERIFY2(outcome.isSuccess(), outcome.error().code().c_str());
    QCOMPARE(storedObject("retried.jpg"), data);
    QCOMPARE(requestsFor("retried.jpg"), 2);
    // The second attempt reported its progress from the start again.
    const auto restart = std::adjacent_find(
        transferred.begin(), transferred.end(), [](std::int64_t a, std::int64_t b) { return b < a; });
    // Within one attempt the running total does not fall, so a drop between neighbours marks a new
    // attempt: in 200000, 400000, 100000 the pair found is 400000, 100000.
    QVERIFY(restart != transferred.end());
    QCOMPARE(transferred.back(), std::int64_t(data.size()));
}

// The first three rows have the server inject the refusal, by key or by token. The others inject
// nothing (an empty object) and rely on the server's own check of the credentials or on the absent
// file.
void StorageClientTest::refusals_data()
{
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("token");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");

    const QString key = "photos/refused.jpg";
    QTest::newRow("expired token by key")
        << QJsonObject { { "key", key }, { "mode", "error" }, { "status", 403 }, { "code", "SecurityTokenExpired" } }
        << KeyId << Secret << Token << 403 << "SecurityTokenExpired";
    QTest::newRow("invalid key id by token")
        << QJsonObject { { "token", Token }, { "mode", "error" }, { "status", 403 }, { "code", "InvalidAccessKeyId" } }
        << KeyId << Secret << Token << 403 << "InvalidAccessKeyId";
    QTest::newRow("access denied") << QJsonObject { { "key", key }, { "mode", "error" }, { "status", 403 },
        { "code", "AccessDenied" } }
                                   << KeyId << Secret << Token << 403 << "AccessDenied";
    QTest::newRow("expired credential") << QJsonObject() << "STS.expired" << Secret << "old-token" << 403
                                        << "SecurityTokenExpired";
    QTest::newRow("unknown key id") << QJsonObject() << "STS.unknown" << Secret << Token << 403 << "InvalidAccessKeyId";
    QTest::newRow("wrong token") << QJsonObject() << KeyId << Secret << "other-token" << 403 << "InvalidAccessKeyId";
    QTest::newRow("wrong secret") << QJsonObject() << KeyId << "wrong" << Token << 403 << "SignatureDoesNotMatch";
    QTest::newRow("missing object") << QJsonObject() << KeyId << Secret << Token << 404 << "NoSuchKey";
}

void StorageClientTest::refusals()
{
    QFETCH(QJsonObject, fault);
    QFETCH(QString, keyId);
    QFETCH(QString, secret);
    QFETCH(QString, token);
    QFETCH(int, status);
    QFETCH(QString, code);
    // The file stays on disk between rows, so the row for the absent object has to delete it. The
    // row is recognized by its tag: rename both together.
    if (QTest::currentDataTag() != QLatin1String("missing object"))
        putObject("refused.jpg", pattern(100));
    else
        QFile::remove(m_root.path() + "/photos/refused.jpg");
    // The fetched column hides the method of the same name, hence this->.
    if (!fault.isEmpty())
        this->fault(fault);

    // Token, secret, key id: the order of client(), not that of the table's columns.
    auto storage = client({}, token.toStdString(), secret.toStdString(), keyId.toStdString());
    const Fetch got = fetch(*storage, "refused.jpg");
    QVERIFY(!got.outcome.isSuccess());
    QCOMPARE(got.outcome.error().status(), long(status));
    QCOMPARE(text(got.outcome.error().code()), code);
    QVERIFY(!got.outcome.error().message().empty());
    QCOMPARE(got.outcome.error().requestId().size(), std::size_t(24));
    // The error body never reaches the caller's stream, and a refusal is not repeated.
    QCOMPARE(got.factoryCalls, 0);
    QCOMPARE(requestsFor("refused.jpg"), 1);
}

void StorageClientTest::serverFaultIsRetriedWithGrowingDelays()
{
    const QByteArray data = pattern(2000);
    putObject("busy.jpg", data);
    // Three failures and then a normal answer: with the first attempt and three retries, the last
    // one allowed is the one that succeeds.
    fault({ { "key", "photos/busy.jpg" }, { "mode", "error" }, { "status", 503 }, { "code", "ServiceUnavailable" },
        { "count", 3 } });
    auto strategy = std::make_shared<RecordingRetry>();
    auto storage = client([&](oss::ClientConfiguration &c) { c.retryStrategy = strategy; });

    QElapsedTimer timer;
    timer.start();
    const Fetch got = fetch(*storage, "busy.jpg");
    QVERIFY2(got.outcome.isSuccess(), got.outcome.error().code().c_str());
    QCOMPARE(got.body(), data);
    // The three error answers did not ask for a stream; only the successful attempt did.
    QCOMPARE(got.factoryCalls, 1);
    QCOMPARE(requestsFor("busy.jpg"), 4);
    // The delay doubles from 300 ms with each retry. Together they make 2100 ms, and the timer
    // check proves that the client really waited that long.
    QCOMPARE(strategy->delays, (std::vector<long> { 300, 600, 1200 }));
    QVERIFY(timer.elapsed() >= 2100);
}

void StorageClientTest::serverFaultOutlastingRetries()
{
    putObject("down.jpg", pattern(10));
    // Not the service's XML: a gateway's page.
    fault({ { "key", "photos/down.jpg" }, { "mode", "error" }, { "status", 502 }, { "code", "BadGateway" },
        { "xml", false } });
    // 3 is the number of retries, so with the first attempt the server sees four requests.
    auto storage = client(
        [](oss::ClientConfiguration &c) { c.retryStrategy = std::make_shared<oss::DefaultRetryStrategy>(3, 10); });
    const Fetch got = fetch(*storage, "down.jpg");
    QVERIFY(!got.outcome.isSuccess());
    QCOMPARE(got.outcome.error().status(), 502L);
    // With no XML to take a code from, the client builds one from the HTTP status. The request id
    // is still expected, so it cannot depend on an XML body.
    QCOMPARE(text(got.outcome.error().code()), QStringLiteral("ServerError:502"));
    QVERIFY(!got.outcome.error().requestId().empty());
    QCOMPARE(requestsFor("down.jpg"), 4);
}

void StorageClientTest::cutBodyIsFetchedAgain()
{
    const QByteArray data = pattern(500000, 9);
    putObject("cut.jpg", data);
    // Only the first answer breaks off in the middle of the body.
    fault({ { "key", "photos/cut.jpg" }, { "mode", "cut" }, { "count", 1 } });
    const Fetch got = fetch(*client(), "cut.jpg");
    QVERIFY2(got.outcome.isSuccess(), got.outcome.error().message().c_str());
    // A fresh stream for the second attempt, holding the whole object and nothing of the first.
    QCOMPARE(got.factoryCalls, 2);
    QCOMPARE(got.body(), data);
    QCOMPARE(requestsFor("cut.jpg"), 2);

    // Without a count each attempt is cut, so the retries run out.
    fault({ { "key", "photos/cut.jpg" }, { "mode", "cut" } });
    auto impatient = client(
        [](oss::ClientConfiguration &c) { c.retryStrategy = std::make_shared<oss::DefaultRetryStrategy>(3, 10); });
    const Fetch failed = fetch(*impatient, "cut.jpg");
    QVERIFY(!failed.outcome.isSuccess());
    // Transport errors are reported as 200000 plus the libcurl code: CURLE_PARTIAL_FILE is 18,
    // which gives 200018.
    QCOMPARE(failed.outcome.error().status(), 200018L);
    QCOMPARE(text(failed.outcome.error().code()), QStringLiteral("ClientError:200018"));
    QVERIFY(text(failed.outcome.error().message()).startsWith(QString(curl_easy_strerror(CURLE_PARTIAL_FILE)) + "."));
    // The count goes on within a test: 2 requests from the first half, then 1 attempt and 3
    // retries.
    QCOMPARE(requestsFor("cut.jpg"), 2 + 4);
}

void StorageClientTest::crcMismatchFails()
{
    putObject("crc.jpg", pattern(3000));
    fault({ { "key", "photos/crc.jpg" }, { "mode", "badcrc" } });
    const Fetch got = fetch(*client(), "crc.jpg");
    QVERIFY(!got.outcome.isSuccess());
    QCOMPARE(text(got.outcome.error().code()), QStringLiteral("CrcCheckError"));
    // The HTTP exchange itself went well, so the status stays 200 and only the code tells of the
    // failure. The single request shows that the default rule does not repeat it.
    QCOMPARE(got.outcome.error().status(), 200L);
    QCOMPARE(requestsFor("crc.jpg"), 1);
}

// The enum is passed as int because a column type must be known to Qt's meta-type system.
void StorageClientTest::unusableResponseStream_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("size");
    QTest::newRow("no stream") << int(StreamKind::Null) << 1000;
    // Not a byte has to be written here, yet the lack of a stream must still be an error and not
    // an empty success.
    QTest::newRow("no stream for an empty object") << int(StreamKind::Null) << 0;
    QTest::newRow("failing stream") << int(StreamKind::Failing) << 1000;
}

void StorageClientTest::unusableResponseStream()
{
    QFETCH(int, kind);
    QFETCH(int, size);
    putObject("stream.jpg", pattern(size));
    auto strategy = std::make_shared<NoRetry>();
    auto storage = client([&](oss::ClientConfiguration &c) { c.retryStrategy = strategy; });
    const Fetch got = fetch(*storage, "stream.jpg", StreamKind(kind));
    QVERIFY(!got.outcome.isSuccess());
    // 200000 plus CURLE_WRITE_ERROR (23): a stream that cannot be used looks to libcurl like a
    // failed write.
    QCOMPARE(got.outcome.error().status(), 200023L);
    QCOMPARE(text(got.outcome.error().code()), QStringLiteral("ClientError:200023"));
    QVERIFY(text(got.outcome.error().message()).startsWith(QString(curl_easy_strerror(CURLE_WRITE_ERROR)) + "."));
    QCOMPARE(got.factoryCalls, 1);
    // The client leaves the decision to the strategy, which says no; hence the single factory call
    // above.
    QCOMPARE(strategy->asked.load(), 1);
}

void StorageClientTest::lowSpeedAbortIsNotRetried()
{
    putObject("slow.jpg", pattern(64 * 1024));
    // The drip stays below the 1024 B/s that TestHook demands for keys beginning with "slow", so
    // libcurl gives up while the body is still arriving.
    fault({ { "key", "photos/slow.jpg" }, { "mode", "drip" }, { "rate", 200 } });
    auto strategy = std::make_shared<NoRetry>();
    auto hook = std::make_shared<TestHook>();
    auto storage = client([&](oss::ClientConfiguration &c) {
        c.retryStrategy = strategy;
        c.httpInterceptor = hook;
    });

    QElapsedTimer timer;
    timer.start();
    const Fetch got = fetch(*storage, "slow.jpg");
    QVERIFY(!got.outcome.isSuccess());
    // A generous bound for a window of 1 s; it shows that the transfer was broken off and not
    // waited out.
    QVERIFY(timer.elapsed() < 8000);
    QCOMPARE(got.outcome.error().status(), 200028L);
    QCOMPARE(text(got.outcome.error().code()), QStringLiteral("ClientError:200028"));
    // libcurl's short text, a full stop, then its detail naming the window the hook set.
    const QString message = text(got.outcome.error().message());
    QVERIFY2(message.startsWith(QString(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + "."), qPrintable(message));
    QVERIFY2(message.contains("Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds"),
        qPrintable(message));
    // The headers had arrived before the abort, so the stream was already asked for, unlike in
    // stallBeforeHeadersEndsInTimeout().
    QCOMPARE(got.factoryCalls, 1);
    QCOMPARE(strategy->asked.load(), 1);
    QCOMPARE(requestsFor("slow.jpg"), 1);
}

void StorageClientTest::stallBeforeHeadersEndsInTimeout()
{
    const QByteArray data = pattern(1000);
    putObject("slow-stall.jpg", data);
    // The key begins with "slow", so the hook's 1 s window applies, and a stall of 4 s outlasts
    // it.
    fault({ { "key", "photos/slow-stall.jpg" }, { "mode", "stall" }, { "seconds", 4 }, { "count", 1 } });
    auto hook = std::make_shared<TestHook>();
    auto storage = client([&](oss::ClientConfiguration &c) {
        c.httpInterceptor = hook;
        c.retryStrategy = std::make_shared<oss::DefaultRetryStrategy>(3, 10);
    });
    // The stalled attempt times out before any header; the default rule tries again and the second one succeeds.
    const Fetch got = fetch(*storage, "slow-stall.jpg");
    QVERIFY2(got.outcome.isSuccess(), got.outcome.error().message().c_str());
    // Two requests but one stream: the stalled attempt ended before there was anything to write.
    QCOMPARE(got.factoryCalls, 1);
    QCOMPARE(got.body(), data);
    QCOMPARE(requestsFor("slow-stall.jpg"), 2);
    // The hook has to run again for the retry, or the second attempt would go without its
    // settings.
    QCOMPARE(hook->handles.size(), std::size_t(2));
}

void StorageClientTest::hookSettingsLastOneRequest()
{
    putObject("limited.jpg", pattern(100));
    putObject("unlimited.jpg", pattern(100));
    // 3 s is longer than the 1.5 s limit, so the first request must time out. The 2 s stall of the
    // next one is longer too, so a limit left on the handle would make it fail.
    fault({ { "key", "photos/limited.jpg" }, { "mode", "stall" }, { "seconds", 3 }, { "count", 1 } });
    fault({ { "key", "photos/unlimited.jpg" }, { "mode", "stall" }, { "seconds", 2 }, { "count", 1 } });
    auto hook = std::make_shared<TestHook>();
    auto storage = client([&](oss::ClientConfiguration &c) {
        c.httpInterceptor = hook;
        // With retries the first fetch would succeed at its second attempt, as the fault hits only
        // once, and the timeout would go unseen.
        c.retryStrategy = std::make_shared<NoRetry>();
    });

    const Fetch limited = fetch(*storage, "limited.jpg");
    QCOMPARE(limited.outcome.error().status(), 200028L);
    // Same handle, but the 1.5 s limit of the first request is gone: the 2 s stall is waited out.
    const Fetch unlimited = fetch(*storage, "unlimited.jpg");
    QVERIFY2(unlimited.outcome.isSuccess(), unlimited.outcome.error().message().c_str());
    QCOMPARE(hook->handles.size(), std::size_t(2));
    // The test means something only if the handle is the same: a new one would have no old
    // settings to lose.
    QCOMPARE(hook->handles[0], hook->handles[1]);
    QCOMPARE(hook->methods, (std::vector<std::string> { "GET", "GET" }));
}

void StorageClientTest::untrustedCertificateIsRefused()
{
    // Same certificate directory, same root and, below, the same credentials as the real server:
    // the certificate is left as the one reason to refuse.
    PeerProcess impostor("storage.py", m_certDir.path(), { "--root", m_root.path(), "--untrusted" });
    QVERIFY(impostor.start());
    QVERIFY(impostor
                .control("credentials",
                    QJsonObject { { "credentials",
                        QJsonArray { QJsonObject { { "keyId", KeyId }, { "secret", Secret }, { "token", Token } } } } })
                .isObject());
    putObject("secret.jpg", pattern(100));

    // Tried with the real server's CA file and with none named; the refusal must not depend on a
    // CA file being set.
    for (const std::string &caFile : { m_storage->caFile().toStdString(), std::string() }) {
        oss::ClientConfiguration configuration;
        configuration.caFile = caFile;
        oss::OssClient storage(
            "https://127.0.0.1:" + std::to_string(impostor.port()), KeyId, Secret, Token, configuration);
        const Fetch got = fetch(storage, "secret.jpg");
        QVERIFY(!got.outcome.isSuccess());
        // CURLE_PEER_FAILED_VERIFICATION is 60, so the status is 200060.
        QCOMPARE(got.outcome.error().status(), 200000L + CURLE_PEER_FAILED_VERIFICATION);
        QCOMPARE(got.factoryCalls, 0);
    }
    // The handshake fails before any HTTP is sent, so the second server saw no request and no
    // signed header.
    QCOMPARE(impostor.control("stats").toObject().value("requests").toObject().size(), 0);
}

void StorageClientTest::connectionsAreReused()
{
    for (int i = 0; i < 5; ++i)
        putObject(QStringLiteral("small/%1.jpg").arg(i), pattern(4096, i));
    // One client for all rounds: 20 rounds of 5 keys are 100 downloads, and the server must count
    // a single connection for them.
    auto storage = client();
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            const Fetch got = fetch(*storage, QStringLiteral("small/%1.jpg").arg(i).toStdString());
            QVERIFY(got.outcome.isSuccess());
        }
    }
    QCOMPARE(stats().value("connections").toInt(), 1);
}

void StorageClientTest::fiveThreadsShareOneClient()
{
    constexpr int Threads = 5;
    for (int i = 0; i < Threads; ++i) {
        // The thread's number is the seed, so a body delivered to the wrong thread does not match
        // below.
        putObject(QStringLiteral("shared/%1.jpg").arg(i), pattern(300000, i));
        // Each first request waits a moment at the server, so all five are in progress at once.
        fault({ { "key", QStringLiteral("photos/shared/%1.jpg").arg(i) }, { "mode", "stall" }, { "seconds", 2 },
            { "count", 1 } });
    }
    auto storage = client();
    std::vector<std::thread> threads;
    std::vector<QByteArray> bodies(Threads);
    std::vector<bool> uploaded(Threads, false);
    for (int i = 0; i < Threads; ++i) {
        // i is captured by value, because the loop changes it while the threads run; the rest is
        // captured by reference and lives until after the join.
        threads.emplace_back([&, i] {
            const std::string key = QStringLiteral("shared/%1.jpg").arg(i).toStdString();
            for (int round = 0; round < 4; ++round) {
                const Fetch got = fetch(*storage, key);
                // A failed download ends the thread early and leaves its uploaded entry false; the
                // main thread reports it after the join.
                if (!got.outcome.isSuccess())
                    return;
                bodies[i] = got.body();
            }
            const auto put = storage->PutObject(oss::PutObjectRequest(
                Bucket, key + ".copy", std::make_shared<std::stringstream>(bodies[i].toStdString())));
            uploaded[i] = put.isSuccess();
        });
    }
    // The results may be read only once all threads have ended, and a std::thread destroyed
    // without a join would end the program.
    for (auto &thread : threads)
        thread.join();
    for (int i = 0; i < Threads; ++i) {
        QCOMPARE(bodies[i], pattern(300000, i));
        QVERIFY(uploaded[i]);
        QCOMPARE(storedObject(QStringLiteral("shared/%1.jpg.copy").arg(i)), bodies[i]);
    }
    const QJsonObject counts = stats();
    // Exactly five at the peak proves that the requests really overlapped; had they run one after
    // another, sharing the client would not have been tested.
    QCOMPARE(counts.value("peakRequests").toInt(), Threads);
    // At most one connection per thread, although each thread makes four downloads and an upload.
    QVERIFY(counts.value("connections").toInt() <= Threads);
}

// Runs under QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(StorageClientTest)
#include "tst_storage_client.moc"
