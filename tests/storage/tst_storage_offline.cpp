// The storage client's pieces that need no server: both signatures against the service's published examples,
// the CRC-64 the downloads are checked with, endpoint addressing, the default retry rule and error bodies.
#include "Crc64.h"
#include "DefaultRetryStrategy.h"
#include "Endpoint.h"
#include "ErrorBody.h"
#include "RequestSigner.h"
#include "SingleByteLocale.h"

#include <QtTest>

#include <cctype>
#include <memory>
#include <random>

using Pairs = oss::RequestSigner::Pairs;
// QtTest stores the cells of a data table by meta-type, so this declaration is what lets addColumn
// and QFETCH carry a list of headers.
Q_DECLARE_METATYPE(Pairs)

class StorageOfflineTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest does not run a slot ending in _data as a test: it fills the table for the slot of the
    // same name, which then runs once per row. Renaming one of such a pair cuts the test off from
    // its rows.
    void v1Signature_data();
    void v1Signature();
    void v4Signature_data();
    void v4Signature();
    void signingTimes();
    void crc64KnownValues();
    void crc64FoldedMatchesTable();
    void objectUrl_data();
    void objectUrl();
    void region_data();
    void region();
    void defaultRetryRule_data();
    void defaultRetryRule();
    void defaultRetryDelays();
    void errorBody();
};

// Each row gives the inputs of one V1 signature and the complete header value expected for it:
// OSS, the key id, a colon and the signature. The column names and types must match the QFETCH
// calls in v1Signature(), which look them up at run time.
void StorageOfflineTest::v1Signature_data()
{
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<Pairs>("headers");
    QTest::addColumn<QString>("resource");
    QTest::addColumn<QString>("authorization");

    // The example of the service's V1 header-signature documentation.
    QTest::newRow("documented example") << "44CF9590006BF252F707"
                                        << "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV"
                                        << Pairs { { "Content-MD5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=" },
                                               { "Content-Type", "text/html" },
                                               { "Date", "Thu, 17 Nov 2005 18:49:58 GMT" },
                                               { "X-OSS-Meta-Author", "foo@bar.com" },
                                               { "X-OSS-Magic", "abracadabra" } }
                                        << "/oss-example/nelson"
                                        << "OSS 44CF9590006BF252F707:26NBxoKdsyly4EDv6inkoDft/yA=";
    // The published vector of the service's own SDK (x-oss-date signed as a canonical header).
    QTest::newRow("sdk vector") << "ak"
                                << "sk"
                                << Pairs { { "Content-MD5", "eB5eJF1ptWaXm4bijSPyxw==" },
                                       { "Content-Type", "text/html" }, { "x-oss-meta-author", "alice" },
                                       { "x-oss-meta-magic", "abracadabra" },
                                       { "x-oss-date", "Wed, 28 Dec 2022 10:27:41 GMT" },
                                       { "Date", "Wed, 28 Dec 2022 10:27:41 GMT" } }
                                << "/examplebucket/nelson"
                                << "OSS ak:kSHKmLxlyEAKtZPkJhG9bZb5k7M=";
}

void StorageOfflineTest::v1Signature()
{
    QFETCH(QString, keyId);
    QFETCH(QString, secret);
    QFETCH(Pairs, headers);
    QFETCH(QString, resource);
    QFETCH(QString, authorization);
    QCOMPARE(QString::fromStdString(oss::RequestSigner::authorizationV1(
                 keyId.toStdString(), secret.toStdString(), "PUT", headers, resource.toStdString())),
        authorization);
}

// The rows vary the signing time, the token and the additional header names; v4Signature() holds
// the rest of the request, so a change there invalidates all three signatures. signedAt is in Unix
// seconds, and its UTC day goes into the credential: 1702743657 is 2023-12-16 16:20:57, hence
// 20231216.
void StorageOfflineTest::v4Signature_data()
{
    QTest::addColumn<qint64>("signedAt");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QStringList>("additional");
    QTest::addColumn<QString>("authorization");

    // The published vectors of the service's SDK: PUT of "1234+-/123/1.txt" in "bucket", region cn-hangzhou, key
    // "ak" / "sk", with query parameters and headers that exercise encoding, sorting and the optional headers.
    QTest::newRow("plain") << qint64(1702743657) << QString() << QStringList()
                           << "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,"
                              "Signature=e21d18daa82167720f9b1047ae7e7f1ce7cb77a31e8203a7d5f4624fa0284afe";
    QTest::newRow("security token") << qint64(1702784856) << "token" << QStringList()
                                    << "OSS4-HMAC-SHA256 Credential=ak/20231217/cn-hangzhou/oss/aliyun_v4_request,"
                                       "Signature=b94a3f999cf85bcdc00d332fbd3734ba03e48382c36fa4d5af5df817395bd9ea";
    // Four names are asked for, but the expected list is abc;zabc, lower-cased and sorted.
    // x-oss-no-exist is left out as the request has no such header, and x-oss-head1 because
    // headers with the x-oss- prefix are signed in any case.
    QTest::newRow("additional headers")
        << qint64(1702747512) << QString() << QStringList { "x-oss-no-exist", "ZAbc", "x-oss-head1", "abc" }
        << "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,AdditionalHeaders=abc;zabc,"
           "Signature=4a4183c187c07c8947db7620deb0a6b38d9fbdd34187b6dbaccb316fa251212f";
}

void StorageOfflineTest::v4Signature()
{
    QFETCH(qint64, signedAt);
    QFETCH(QString, token);
    QFETCH(QStringList, additional);
    QFETCH(QString, authorization);

    // One timestamp feeds both the x-oss-date header and the signer's last argument, so the two
    // agree; the first row gives 20231216T162057Z.
    const std::string timestamp = oss::RequestSigner::iso8601Basic(signedAt);
    Pairs headers { { "x-oss-head1", "value" }, { "abc", "value" }, { "ZAbc", "value" }, { "XYZ", "value" },
        { "content-type", "text/plain" }, { "x-oss-content-sha256", "UNSIGNED-PAYLOAD" }, { "x-oss-date", timestamp },
        { "Date", oss::RequestSigner::httpDate(signedAt) } };
    // An empty token adds no header at all, since even an empty x-oss-security-token would enter
    // the signed text and change the signature.
    if (!token.isEmpty())
        headers.emplace_back("x-oss-security-token", token.toStdString());
    // These names tell sorting before and after encoding apart: as a raw byte | comes after p, but
    // encoded as %7C it comes before it. The three parameters with an empty value check that such
    // entries are signed too.
    const Pairs query { { "param1", "value1" }, { "+param1", "value3" }, { "|param1", "value4" }, { "+param2", "" },
        { "|param2", "" }, { "param2", "" } };
    std::vector<std::string> additionalHeaders;
    for (const QString &name : additional)
        additionalHeaders.push_back(name.toStdString());

    QCOMPARE(QString::fromStdString(oss::RequestSigner::authorizationV4("ak", "sk", "cn-hangzhou", "PUT", "bucket",
                 "1234+-/123/1.txt", query, headers, additionalHeaders, timestamp)),
        authorization);
}

void StorageOfflineTest::signingTimes()
{
    QCOMPARE(QString::fromStdString(oss::RequestSigner::httpDate(1672223261)),
        QStringLiteral("Wed, 28 Dec 2022 10:27:41 GMT"));
    QCOMPARE(QString::fromStdString(oss::RequestSigner::iso8601Basic(1672223261)), QStringLiteral("20221228T102741Z"));
    // With true the slash stays as a path separator, with false it becomes %2F. The é shows that
    // encoding goes byte by byte: its UTF-8 form C3 A9 gives %C3%A9, while ~ is an unreserved
    // character and stays.
    QCOMPARE(
        QString::fromStdString(oss::RequestSigner::uriEncode("a b/+é~", true)), QStringLiteral("a%20b/%2B%C3%A9~"));
    QCOMPARE(QString::fromStdString(oss::RequestSigner::uriEncode("a/b", false)), QStringLiteral("a%2Fb"));
}

void StorageOfflineTest::crc64KnownValues()
{
    // The check value of CRC-64/XZ, the variant the service names ECMA-182.
    QCOMPARE(oss::Crc64::update(0, "123456789", 9), Q_UINT64_C(0x995DC9BBDF1939FA));
    QCOMPARE(oss::Crc64::update(0, "", 0), Q_UINT64_C(0));
    // Continuing over a split input gives the CRC of the whole.
    const std::uint64_t head = oss::Crc64::update(0, "1234", 4);
    QCOMPARE(oss::Crc64::update(head, "56789", 5), Q_UINT64_C(0x995DC9BBDF1939FA));
}

// Compares update() with updatePortable() over the same bytes. The inputs of crc64KnownValues()
// have at most nine bytes, too few to reach the 16- and 64-byte steps.
void StorageOfflineTest::crc64FoldedMatchesTable()
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated. The buffer
    // must hold the largest offset plus the largest size, 15 + 65537 = 65552 bytes, which 70000
    // covers.
    std::mt19937_64 random(42);
    std::vector<unsigned char> data(70000);
    for (auto &byte : data)
        byte = static_cast<unsigned char>(random());
    // Every alignment, lengths around the 16- and 64-byte steps, and splits at odd places.
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t size : { 0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 1000, 4096, 65537 }) {
            const unsigned char *p = data.data() + offset;
            const std::uint64_t expected = oss::Crc64::updatePortable(0, p, size);
            QCOMPARE(oss::Crc64::update(0, p, size), expected);
            // Splits at a third of the size plus one, capped at the size: 64 gives 22 and 42, 1
            // gives 1 and 0. Without the cap, size 0 would split at 1 and the unsigned size -
            // split would wrap round.
            const std::size_t split = size / 3 + 1 > size ? size : size / 3 + 1;
            QCOMPARE(oss::Crc64::update(oss::Crc64::update(0, p, split), p + split, size - split), expected);
        }
    }
}

// objectUrl() passes the bucket photos for all rows, so the expected URL shows where the bucket
// goes: into the path for an IP address, in front of the host for the service's domain, or nowhere
// for an own domain in cname mode.
void StorageOfflineTest::objectUrl_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("cname");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("url");
    // The LC_CTYPE locale the client runs under (empty: the test's own).
    QTest::addColumn<QString>("locale");

    QTest::newRow("ip is path-style") << "https://127.0.0.1:8443" << false << "a/b.jpg"
                                      << "https://127.0.0.1:8443/photos/a/b.jpg" << QString();
    QTest::newRow("ip stays path-style in cname mode") << "127.0.0.1:8443" << true << "a.jpg"
                                                       << "https://127.0.0.1:8443/photos/a.jpg" << QString();
    QTest::newRow("http becomes https") << "http://127.0.0.1:9/" << false << "x"
                                        << "https://127.0.0.1:9/photos/x" << QString();
    QTest::newRow("ipv6") << "[::1]:8443" << false << "x"
                          << "https://[::1]:8443/photos/x" << QString();
    QTest::newRow("cname domain") << "https://img.example.com" << true << "2024/照片 1+2.jpg"
                                  << "https://img.example.com/2024/%E7%85%A7%E7%89%87%201%2B2.jpg" << QString();
    QTest::newRow("virtual host") << "oss-cn-hangzhou.aliyuncs.com" << false << "a?b#c"
                                  << "https://photos.oss-cn-hangzhou.aliyuncs.com/a%3Fb%23c" << QString();
    // Object keys are names, not file paths, so a/../b must not be folded to b, which would be
    // another object.
    QTest::newRow("dot segments kept") << "https://img.example.com" << true << "a/../b"
                                       << "https://img.example.com/a/../b" << QString();
    QTest::newRow("user info dropped") << "https://user:pw@img.example.com/path" << true << "k"
                                       << "https://img.example.com/k" << QString();
    // Under a single-byte locale <cctype> takes bytes of UTF-8 for letters; the key is encoded by ASCII alone.
    const QString latin1 = QStringLiteral("en_US.ISO-8859-1");
    QTest::newRow("chinese key, latin-1 locale")
        << "127.0.0.1:8443" << false << "中文/照片 2.jpg"
        << "https://127.0.0.1:8443/photos/%E4%B8%AD%E6%96%87/%E7%85%A7%E7%89%87%202.jpg" << latin1;
    QTest::newRow("accented key, latin-1 locale")
        << "127.0.0.1:8443" << false << "café/été.jpg"
        << "https://127.0.0.1:8443/photos/caf%C3%A9/%C3%A9t%C3%A9.jpg" << latin1;
}

void StorageOfflineTest::objectUrl()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, cname);
    QFETCH(QString, key);
    QFETCH(QString, url);
    QFETCH(QString, locale);
    std::unique_ptr<SingleByteLocale> singleByte;
    if (!locale.isEmpty()) {
        singleByte = std::make_unique<SingleByteLocale>(locale);
        // A locale that cannot be set fails the row instead of skipping it, since under the test's
        // usual locale the row would not exercise the case it is there for.
        QVERIFY2(singleByte->isActive(), qPrintable(singleByte->error()));
        QVERIFY(std::isalnum(0xE9)); // what made such keys fail
    }
    const oss::Endpoint parsed(endpoint.toStdString());
    QCOMPARE(QString::fromStdString(parsed.objectUrl("photos", key.toStdString(), cname)), url);
}

void StorageOfflineTest::region_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("locale");

    QTest::newRow("regional") << "https://oss-cn-hangzhou.aliyuncs.com"
                              << "cn-hangzhou" << QString();
    QTest::newRow("internal") << "oss-ap-southeast-1-internal.aliyuncs.com"
                              << "ap-southeast-1" << QString();
    QTest::newRow("bucket domain") << "photos.oss-cn-shanghai.aliyuncs.com"
                                   << "cn-shanghai" << QString();
    QTest::newRow("acceleration") << "oss-accelerate.aliyuncs.com"
                                  << "" << QString();
    QTest::newRow("own domain") << "img.example.com"
                                << "" << QString();
    QTest::newRow("ip") << "127.0.0.1:8443"
                        << "" << QString();
    // The service's domain has to end the host name; found in the middle it counts for nothing, or
    // a foreign host would be given a region.
    QTest::newRow("lookalike") << "oss-cn-hangzhou.aliyuncs.com.example.com"
                               << "" << QString();
    // Host names are compared by ASCII case: under a Turkish locale tolower('I') is the dotless i of that charset.
    QTest::newRow("upper case, turkish locale") << "OSS-CN-HANGZHOU.ALIYUNCS.COM"
                                                << "cn-hangzhou"
                                                << "tr_TR.ISO-8859-9";
}

void StorageOfflineTest::region()
{
    QFETCH(QString, endpoint);
    QFETCH(QString, region);
    QFETCH(QString, locale);
    std::unique_ptr<SingleByteLocale> singleByte;
    if (!locale.isEmpty()) {
        singleByte = std::make_unique<SingleByteLocale>(locale);
        QVERIFY2(singleByte->isActive(), qPrintable(singleByte->error()));
        QCOMPARE(std::tolower('I'), 0xFD); // what made such hosts fail
    }
    QCOMPARE(QString::fromStdString(oss::Endpoint(endpoint.toStdString()).region()), region);
}

// The retries column counts the retries already made. The limit is three, so a count of 2 still
// allows one more and 3 does not, as the two 503 rows show.
void StorageOfflineTest::defaultRetryRule_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("retry");

    QTest::newRow("500") << 500 << "InternalError" << 0 << true;
    QTest::newRow("503 third retry") << 503 << "ServiceUnavailable" << 2 << true;
    QTest::newRow("503 after three retries") << 503 << "ServiceUnavailable" << 3 << false;
    // Status alone does not decide: this row and the next are both 403, and the error code
    // separates the skewed clock, which is retried, from the expired token, which is not.
    QTest::newRow("clock skew") << 403 << "RequestTimeTooSkewed" << 0 << true;
    QTest::newRow("expired token") << 403 << "SecurityTokenExpired" << 0 << false;
    QTest::newRow("missing") << 404 << "NoSuchKey" << 0 << false;
    QTest::newRow("crc") << 200 << "CrcCheckError" << 0 << false;
    // A failure inside libcurl is given as 200000 plus the curl code, in the status and in the
    // error code alike: 28, a timeout, becomes 200028 and ClientError:200028.
    for (int curlCode : { 7, 18, 23, 28, 52, 55, 56, 65 })
        QTest::newRow(qPrintable(QStringLiteral("curl %1").arg(curlCode)))
            << 200000 + curlCode << QStringLiteral("ClientError:%1").arg(200000 + curlCode) << 0 << true;
    for (int curlCode : { 6, 35, 42, 60 })
        QTest::newRow(qPrintable(QStringLiteral("curl %1").arg(curlCode)))
            << 200000 + curlCode << QStringLiteral("ClientError:%1").arg(200000 + curlCode) << 0 << false;
}

void StorageOfflineTest::defaultRetryRule()
{
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(int, retries);
    QFETCH(bool, retry);
    const oss::DefaultRetryStrategy strategy;
    QCOMPARE(strategy.shouldRetry(oss::Error(status, code.toStdString(), "message"), retries), retry);
}

// The delay starts at 300 ms and doubles with each retry already made, so a count of 2 gives 300 *
// 2 * 2 = 1200.
void StorageOfflineTest::defaultRetryDelays()
{
    const oss::DefaultRetryStrategy strategy;
    const oss::Error error(503, "ServiceUnavailable", "");
    QCOMPARE(strategy.calcDelayTimeMs(error, 0), 300L);
    QCOMPARE(strategy.calcDelayTimeMs(error, 1), 600L);
    QCOMPARE(strategy.calcDelayTimeMs(error, 2), 1200L);
}

void StorageOfflineTest::errorBody()
{
    // The message mixes named entities, a hexadecimal and a decimal character reference and raw
    // UTF-8, all to be decoded into one string: hexadecimal 5df2 is 已 and decimal 36807 is 过.
    const auto parsed = oss::ErrorBody::parse(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>SecurityTokenExpired</Code>\n"
        "  <Message>The security token &lt;you&gt; provided &amp; &#x5df2;&#36807;期</Message>\n"
        "  <RequestId>5C3D9175B6FC201293AD4890</RequestId>\n  <HostId>photos.example.com</HostId>\n</Error>");
    QVERIFY(parsed.valid);
    QCOMPARE(QString::fromStdString(parsed.code), QStringLiteral("SecurityTokenExpired"));
    QCOMPARE(QString::fromStdString(parsed.message), QStringLiteral("The security token <you> provided & 已过期"));
    QCOMPARE(QString::fromStdString(parsed.requestId), QStringLiteral("5C3D9175B6FC201293AD4890"));

    // A gateway may answer with HTML or with nothing. Such bodies, and an Error element without a
    // Code, have to come back as invalid, so that they are not taken for an error of the service.
    QVERIFY(!oss::ErrorBody::parse("<html><body>502 Bad Gateway</body></html>").valid);
    QVERIFY(!oss::ErrorBody::parse("").valid);
    QVERIFY(!oss::ErrorBody::parse("<Error><Message>no code</Message></Error>").valid);
}

// Builds a main() without an application object, which is enough because none of these tests needs
// an event loop.
QTEST_APPLESS_MAIN(StorageOfflineTest)
#include "tst_storage_offline.moc"
