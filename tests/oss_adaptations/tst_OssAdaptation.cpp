#include "ClientConfiguration.h"
#include "DownloadRetry.h"
#include "OssAdaptation.h"
#include "TricklingServer.h"

#include <QElapsedTimer>
#include <QtTest>

#include <curl/curl.h>

#include <cerrno>

namespace {

const QString TimeoutPrefix = QStringLiteral("Timeout was reached.");

// Stands in for the client library's own rule and counts what is asked of it.
class FakeStrategy : public oss::RetryStrategy
{
public:
    bool shouldRetry(const oss::Error &, long attemptedRetries) const override
    {
        ++shouldRetryCalls;
        lastAttempt = attemptedRetries;
        return answer;
    }
    long calcDelayTimeMs(const oss::Error &error, long attemptedRetries) const override
    {
        ++delayCalls;
        return 1000 * attemptedRetries + error.status() % 1000;
    }

    bool answer = true;
    mutable int shouldRetryCalls = 0;
    mutable int delayCalls = 0;
    mutable long lastAttempt = -1;
};

class FakeInterceptor : public oss::HttpInterceptor
{
public:
    void interceptRequest(void *, const std::shared_ptr<oss::HttpRequest> &) override { }
};

QStringList capturedWarnings;

void captureWarnings(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtWarningMsg)
        capturedWarnings.append(message);
}

std::shared_ptr<oss::HttpRequest> someRequest()
{
    return std::make_shared<oss::HttpRequest>("GET", "https://127.0.0.1/bucket/key", "bucket", "key");
}

size_t discardBody(char *, size_t size, size_t count, void *)
{
    return size * count;
}

} // namespace

class tst_OssAdaptation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void messageForLog_data();
    void messageForLog();
    void retry_data();
    void retry();
    void configureWrapsRetryStrategy();
    void configureWithoutRetryStrategy();
    void hookSetsOptionsWithoutWarning();
    void hookWarnsWhenOptionsCannotBeSet();
    void slowDownloadIsAbortedAndNotRetried();
};

void tst_OssAdaptation::initTestCase()
{
    QCOMPARE(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
}

void tst_OssAdaptation::cleanupTestCase()
{
    curl_global_cleanup();
}

void tst_OssAdaptation::messageForLog_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("loggable");

    const QString tooSlow = "Operation too slow. Less than 1024 bytes/sec transferred the last 20 seconds";
    const QString lowSpeed = "Low-speed timeout: below 1024 B/s for 20 s";
    const QString connection = "Connection timed out";
    const QString unknown = "Operation timed out (stage unknown)";
    const QString timeout = "ClientError:200028";

    QTest::newRow("low speed with numbers") << timeout << TimeoutPrefix + tooSlow << lowSpeed;
    QTest::newRow("low speed, other numbers")
        << timeout << TimeoutPrefix + "Operation too slow. Less than 7 bytes/sec transferred the last 300 seconds"
        << "Low-speed timeout: below 7 B/s for 300 s";
    QTest::newRow("low speed without libcurl prefix") << timeout << tooSlow << lowSpeed;
    QTest::newRow("low speed, blanks after prefix") << timeout << TimeoutPrefix + "   " + tooSlow << lowSpeed;
    QTest::newRow("low speed, no numbers, any case") << timeout << TimeoutPrefix + "OPERATION Too Slow"
                                                     << "Low-speed timeout";
    QTest::newRow("low speed, numbers too long")
        << timeout
        << TimeoutPrefix + "Operation too slow. Less than 12345678901 bytes/sec transferred the last 20 seconds"
        << "Low-speed timeout";
    QTest::newRow("word goes on") << timeout << TimeoutPrefix + "Operation too slowly" << unknown;

    QTest::newRow("connection timed out")
        << timeout << TimeoutPrefix + "Connection timed out after 5001 milliseconds" << connection;
    QTest::newRow("SSL connection timeout") << timeout << TimeoutPrefix + "SSL connection timeout" << connection;
    QTest::newRow("resolving") << timeout << TimeoutPrefix + "Resolving timed out after 5000 milliseconds"
                               << connection;
    QTest::newRow("failed to connect, upper case")
        << timeout << TimeoutPrefix + "FAILED TO CONNECT TO 10.0.0.1 port 443 after 5000 ms" << connection;
    QTest::newRow("proxy") << timeout << TimeoutPrefix + "proxy CONNECT aborted due to timeout" << connection;
    QTest::newRow("connection word goes on") << timeout << TimeoutPrefix + "Connection timed outside" << unknown;

    QTest::newRow("other time-out") << timeout
                                    << TimeoutPrefix
            + "Operation timed out after 30000 milliseconds with 0 bytes received"
                                    << unknown;
    QTest::newRow("no libcurl prefix, other words") << timeout << "Something else happened" << unknown;
    QTest::newRow("prefix in other letter case") << timeout << "timeout was reached.Operation too slow" << unknown;
    QTest::newRow("prefix only") << timeout << TimeoutPrefix << unknown;
    QTest::newRow("empty message") << timeout << "" << unknown;
    QTest::newRow("only the first 2048 characters count")
        << timeout << TimeoutPrefix + QString(2100, ' ') + tooSlow << unknown;

    QTest::newRow("other transport failure") << "ClientError:200007"
                                             << "secret.detail"
                                             << "Couldn't connect to server";
    QTest::newRow("transport failure, empty message") << "ClientError:200007"
                                                      << ""
                                                      << "Couldn't connect to server";
    QTest::newRow("write failure") << "ClientError:200023"
                                   << "x"
                                   << "Failed writing received data to disk/application";
    QTest::newRow("lowest transport status") << "ClientError:200001"
                                             << "x"
                                             << "Unsupported protocol";
    QTest::newRow("highest transport status") << "ClientError:200100"
                                              << "x" << QString::fromLatin1(curl_easy_strerror(CURLcode(100)));

    QTest::newRow("below the range") << "ClientError:200000"
                                     << "server text"
                                     << "[redacted]";
    QTest::newRow("above the range") << "ClientError:200101"
                                     << "server text"
                                     << "[redacted]";
    QTest::newRow("negative") << "ClientError:-200028" << tooSlow << "[redacted]";
    QTest::newRow("too large") << "ClientError:99999999999999999999"
                               << "x"
                               << "[redacted]";
    QTest::newRow("not a number") << "ClientError:abc"
                                  << "x"
                                  << "[redacted]";
    QTest::newRow("no number") << "ClientError:"
                               << "x"
                               << "[redacted]";
    // Only the exact form the storage client writes counts.
    QTest::newRow("blank before the number") << "ClientError: 200007"
                                             << "x"
                                             << "[redacted]";
    QTest::newRow("plus sign") << "ClientError:+200007"
                               << "x"
                               << "[redacted]";
    QTest::newRow("blank after the number") << "ClientError:200007 "
                                            << "x"
                                            << "[redacted]";
    QTest::newRow("leading zero") << "ClientError:0200007"
                                  << "x"
                                  << "[redacted]";
    QTest::newRow("out of range, empty message") << "ClientError:200101"
                                                 << ""
                                                 << "";
    QTest::newRow("prefix in other letter case") << "clienterror:200028" << TimeoutPrefix + tooSlow << "[redacted]";

    QTest::newRow("service code") << "SecurityTokenExpired"
                                  << "The security token you provided has expired."
                                  << "[redacted]";
    QTest::newRow("service code, empty message") << "SecurityTokenExpired"
                                                 << ""
                                                 << "";
    QTest::newRow("server status") << "503"
                                   << "Service Unavailable"
                                   << "[redacted]";
}

void tst_OssAdaptation::messageForLog()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, loggable);
    QCOMPARE(OssDownload::messageForLog(code, message), loggable);
}

void tst_OssAdaptation::retry_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("delegated");
    // Why the local file of the download under way failed (an errno); 0 when it did not, or when no download is.
    QTest::addColumn<int>("localError");

    const QString tooSlow = "Operation too slow. Less than 1024 bytes/sec transferred the last 20 seconds";

    QTest::newRow("low-speed abort") << 200028 << TimeoutPrefix + tooSlow << false << 0;
    QTest::newRow("low-speed abort, no numbers") << 200028 << TimeoutPrefix + "OPERATION TOO SLOW" << false << 0;
    QTest::newRow("low-speed abort, no prefix") << 200028 << tooSlow << false << 0;
    QTest::newRow("connection time-out") << 200028 << TimeoutPrefix + "Connection timed out after 5001 milliseconds"
                                         << true << 0;
    QTest::newRow("resolving time-out") << 200028 << TimeoutPrefix + "Resolving timed out after 5000 milliseconds"
                                        << true << 0;
    QTest::newRow("time-out of unknown stage")
        << 200028 << TimeoutPrefix + "Operation timed out after 30001 milliseconds with 0 bytes received" << true << 0;
    QTest::newRow("prefix in other letter case") << 200028 << "timeout was reached.Operation too slow" << true << 0;
    QTest::newRow("word goes on") << 200028 << TimeoutPrefix + "Operation too slowly" << true << 0;
    QTest::newRow("beyond the first 2048 characters") << 200028 << TimeoutPrefix + QString(2100, ' ') + tooSlow << true << 0;
    QTest::newRow("other transport failure") << 200007 << "Couldn't connect to server." + tooSlow << true << 0;
    QTest::newRow("server failure") << 503 << tooSlow << true << 0;
    // The transport reports a write into the local file as its own failure; the file says why.
    QTest::newRow("write failed: drive gone") << 200023 << "Failed writing received data to disk/application" << false
                                              << ENOTCONN;
    QTest::newRow("write failed: disk full") << 200023 << "Failed writing received data to disk/application" << false
                                             << ENOSPC;
    QTest::newRow("write failed: the file's own") << 200023 << "Failed writing received data to disk/application"
                                                  << true << EFBIG;
    QTest::newRow("write failed, no local error") << 200023 << "Failed writing received data to disk/application"
                                                  << true << 0;
}

void tst_OssAdaptation::retry()
{
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, delegated);
    QFETCH(int, localError);

    const OssDownload::DownloadRetry::LocalFile localFile([localError]() { return localError; });
    auto fake = std::make_shared<FakeStrategy>();
    oss::ClientConfiguration configuration;
    configuration.retryStrategy = fake;
    OssDownload::configure(configuration);
    const oss::RetryStrategy &retry = *configuration.retryStrategy;
    const oss::Error error(status, status >= 200000 ? "ClientError:" + std::to_string(status) : "ServiceUnavailable",
        message.toStdString(), "req-1");

    for (const bool answer : { true, false }) {
        fake->answer = answer;
        const int callsBefore = fake->shouldRetryCalls;
        const bool retried = retry.shouldRetry(error, 2);
        if (delegated) {
            QCOMPARE(retried, answer);
            QCOMPARE(fake->shouldRetryCalls, callsBefore + 1);
            QCOMPARE(fake->lastAttempt, 2L);
        } else {
            QVERIFY(!retried);
            QCOMPARE(fake->shouldRetryCalls, callsBefore);
        }
    }

    // The delay always stays the wrapped strategy's.
    QCOMPARE(retry.calcDelayTimeMs(error, 2), 2000L + status % 1000);
    QCOMPARE(fake->delayCalls, 1);
}

void tst_OssAdaptation::configureWrapsRetryStrategy()
{
    auto fake = std::make_shared<FakeStrategy>();
    std::weak_ptr<FakeStrategy> wrapped = fake;
    auto oldHook = std::make_shared<FakeInterceptor>();
    std::weak_ptr<FakeInterceptor> oldHookAlive = oldHook;

    auto configuration = std::make_unique<oss::ClientConfiguration>();
    configuration->retryStrategy = fake;
    configuration->httpInterceptor = oldHook;
    fake.reset();
    oldHook.reset();
    OssDownload::configure(*configuration);

    QVERIFY(configuration->httpInterceptor);
    QVERIFY(oldHookAlive.expired());
    QVERIFY(configuration->retryStrategy);
    QVERIFY(configuration->retryStrategy.get() != wrapped.lock().get());
    // The wrapper keeps the wrapped strategy alive for as long as the configuration (or a client) holds it.
    QVERIFY(!wrapped.expired());
    configuration.reset();
    QVERIFY(wrapped.expired());
}

void tst_OssAdaptation::configureWithoutRetryStrategy()
{
    oss::ClientConfiguration configuration;
    configuration.retryStrategy.reset();
    OssDownload::configure(configuration);
    QVERIFY(configuration.httpInterceptor);
    QVERIFY(!configuration.retryStrategy);
}

void tst_OssAdaptation::hookSetsOptionsWithoutWarning()
{
    oss::ClientConfiguration configuration;
    OssDownload::configure(configuration);
    CURL *handle = curl_easy_init();
    QVERIFY(handle);

    capturedWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarnings);
    configuration.httpInterceptor->interceptRequest(handle, someRequest());
    qInstallMessageHandler(previous);
    curl_easy_cleanup(handle);
    QCOMPARE(capturedWarnings, QStringList());
}

void tst_OssAdaptation::hookWarnsWhenOptionsCannotBeSet()
{
    oss::ClientConfiguration configuration;
    OssDownload::configure(configuration);
    // libcurl refuses every option on a missing handle with CURLE_BAD_FUNCTION_ARGUMENT (43).
    QTest::ignoreMessage(QtWarningMsg, "Could not set OSS download low-speed options (43, 43)");
    configuration.httpInterceptor->interceptRequest(nullptr, someRequest());
}

void tst_OssAdaptation::slowDownloadIsAbortedAndNotRetried()
{
    TricklingServer server;
    QVERIFY(server.isListening());
    const QByteArray url = "http://127.0.0.1:" + QByteArray::number(server.port()) + "/bucket/photo.jpg";

    CURL *handle = curl_easy_init();
    QVERIFY(handle);
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // The storage client's own low-speed rule, which 100 bytes per second would satisfy forever.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 10L);

    oss::ClientConfiguration configuration;
    OssDownload::configure(configuration);
    configuration.httpInterceptor->interceptRequest(handle, someRequest());

    QElapsedTimer elapsed;
    elapsed.start();
    const CURLcode result = curl_easy_perform(handle);
    const qint64 elapsedMs = elapsed.elapsed();
    curl_easy_cleanup(handle);

    QCOMPARE(int(result), int(CURLE_OPERATION_TIMEDOUT));
    QVERIFY2(elapsedMs >= 19000 && elapsedMs < 40000, QByteArray::number(elapsedMs));
    // libcurl names the limit and time in force, which are the hook's, not the client's.
    const QString message = QString::fromLatin1(curl_easy_strerror(result)) + '.' + QString::fromLatin1(errorBuffer);
    QCOMPARE(OssDownload::messageForLog("ClientError:200028", message),
        QString("Low-speed timeout: below 1024 B/s for 20 s"));
    const oss::Error error(200028, "ClientError:200028", message.toStdString());
    QVERIFY(!configuration.retryStrategy->shouldRetry(error, 0));
}

QTEST_GUILESS_MAIN(tst_OssAdaptation)
#include "tst_OssAdaptation.moc"
