/*
 * Runs PostJsonRequest against service processes whose replies are scripted over a control
 * channel, then compares four views of a request: the returned object, its "http.result" log
 * event, the ComSig::sigErrorTip signal and what the service received. initTestCase redirects the
 * log folder and starts the services, and init resets them before each test or data row. The log
 * and the request ids are not reset, so tests find their own events by the id the client hands
 * back. Some tests run the client on worker threads to check ids, interruption and signal
 * delivery.
 */
#include "ComSig.h"
#include "Diagnostics.h"
#include "PeerProcess.h"
#include "PostJsonRequest.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Serves as the plain operation in these tests: when nothing is scripted for it, the service
// answers with Code 0.
const QString checkRunPath = QStringLiteral("/kvs/GtSys/CheckRun");
// Longer than any scripted delay used with it, of which the longest is 5000 ms, so a request given
// this limit does not time out because of the script.
constexpr int normalTimeoutMs = 10000;

// One parsed log line: level is the text before the line's first colon, fields is the JSON object
// that starts at its first brace.
struct LoggedEvent
{
    QString level;
    QJsonObject fields;
};

// Every structured event of one name in the log files written so far, in order.
QList<LoggedEvent> loggedEvents(const QString &name)
{
    QList<LoggedEvent> events;
    const QDir dir(Diagnostics::logDirectory());
    // Files are taken in name order and lines in file order, which is what puts the returned
    // events in sequence.
    const QStringList files = dir.entryList({ QStringLiteral("applog_*.log") }, QDir::Files, QDir::Name);
    for (const QString &fileName : files) {
        QFile file(dir.filePath(fileName));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines) {
            // Plain messages without a brace are skipped. Where the text after the brace is not
            // valid JSON, the object comes out empty and its missing "event" cannot match a name.
            const int brace = line.indexOf('{');
            if (brace < 0)
                continue;
            const QJsonObject fields = QJsonDocument::fromJson(line.mid(brace)).object();
            if (fields.value(QStringLiteral("event")).toString() == name)
                events.append({ QString::fromUtf8(line.left(line.indexOf(':'))), fields });
        }
    }
    return events;
}

// The one "http.result" event of a request, or an empty event when there is none or more than one.
LoggedEvent resultEventOf(quint64 id)
{
    QList<LoggedEvent> matching;
    const QList<LoggedEvent> events = loggedEvents(QStringLiteral("http.result"));
    for (const LoggedEvent &event : events) {
        // The id is logged as text, not as a JSON number, so it is compared as text.
        if (event.fields.value(QStringLiteral("httpId")).toString() == QString::number(id))
            matching.append(event);
    }
    // An event logged twice gives an empty result just like a missing one, so a caller's check of
    // "status" also proves that the request was logged exactly once.
    return matching.size() == 1 ? matching.first() : LoggedEvent();
}

// Returns the raw bytes of all readable log files without parsing, so a search also covers lines
// that are not structured events.
QByteArray wholeLog()
{
    QByteArray text;
    const QDir dir(Diagnostics::logDirectory());
    const QStringList files = dir.entryList({ QStringLiteral("applog_*.log") }, QDir::Files);
    for (const QString &fileName : files) {
        QFile file(dir.filePath(fileName));
        if (file.open(QIODevice::ReadOnly))
            text += file.readAll();
    }
    return text;
}

QString headerOf(const QJsonObject &request, const QString &name)
{
    const QJsonObject headers = request.value(QStringLiteral("headers")).toObject();
    // Header names are case-insensitive in HTTP and a client or server may change their case, so a
    // direct lookup by key could miss one. An absent header gives a null string.
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return QString();
}

// The fields every POST carries, so that the service's own checks pass.
void addCommonFields(PostJsonRequest &client)
{
    // Needed before each POST that should carry these fields, because sending a POST empties the
    // client's pending parameters.
    client.addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
    client.addPostParameter(QStringLiteral("cv"), QStringLiteral("37"));
}

// fd is a borrowed number used in the failure message; the connection belongs to the network
// layer, and nothing here closes it.
struct PeerSocket
{
    int fd;
    bool noDelay;
};

// The process's connected TCP sockets whose peer port is port, read straight from the descriptors.
QList<PeerSocket> socketsToPort(quint16 port)
{
    QList<PeerSocket> sockets;
    // Socket descriptors appear here as links to targets that do not exist as files, and QDir
    // lists such entries only with the System filter.
    const QStringList descriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System);
    for (const QString &name : descriptors) {
        bool isNumber = false;
        const int fd = name.toInt(&isNumber);
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        // The number check must come first: toInt gives 0 for "." and "..", and 0 is a real
        // descriptor. getpeername then fails for files, listening sockets and descriptors closed
        // since the listing, and ntohs is needed because the port is stored in network byte order.
        if (!isNumber || ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0
            || peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        int noDelay = 0;
        socklen_t optionLength = sizeof noDelay;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &optionLength) == 0)
            sockets.append({ fd, noDelay != 0 });
    }
    return sockets;
}

// Lets the system pick a free port by listening on it, then closes it again, so that a connection
// to it is refused. Returns 0 when listening fails.
int closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    const int port = server.serverPort();
    server.close();
    return port;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, which is what keeps the request
// with id 1 first. A slot ending in _data fills the table for the slot of the same name, and init
// runs again before each of its rows.
class TestPostJsonRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    // Must stay the first request of the process.
    void firstRequestHasIdOneBeforeItIsSent();

    void resultByOutcome_data();
    void resultByOutcome();
    void waitEndedFromOutsideIsInterrupted();
    void postsAreAnsweredAsTheyCome();
    void serverRequestId_data();
    void serverRequestId();
    void requestIdsRiseAcrossThreads();

    void firstValueOfAKeyWins();
    void onlyBooleansIntegersAndTextsAreSent();
    void bodyKeysAreSortedAndHeadersSet();
    void getLeavesPendingParametersForTheNextPost();
    void connectionsSendWithoutNagleDelay();

    void sessionEndFromWorkerThreadArrivesOnReceiverThread();
    void secretsNeverReachTheLog();

private:
    // Asks the service afresh on every call. Control requests are not in the list, so tests can
    // compare its size with the number of requests the client made.
    QJsonArray requestsSeen() const { return m_service->control(QStringLiteral("requests")).toArray(); }
    void script(const QString &path, const QJsonObject &reply) const;

    // Members are destroyed in reverse order, so both service processes go before the folders they
    // were started with.
    QTemporaryDir m_home;
    QTemporaryDir m_certs;
    std::unique_ptr<PeerProcess> m_service;
    std::unique_ptr<PeerProcess> m_untrusted;
};

void TestPostJsonRequest::initTestCase()
{
    // The log folder follows the home folder and is fixed by the first message, so HOME moves first.
    QVERIFY(m_home.isValid());
    QVERIFY(m_certs.isValid());
    // Must precede Diagnostics::install; otherwise the log would go to the real home folder and
    // the tests would read events of other runs.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    Diagnostics::install();
    QVERIFY(Diagnostics::logDirectory().startsWith(m_home.path()));
    ComSig::getInstance(); // the hub lives on this thread, as the main window's does

    m_service = std::make_unique<PeerProcess>(QStringLiteral("service.py"), m_certs.path());
    QVERIFY(m_service->start());
    // Only this service's certificate authority becomes trusted. The second service is started
    // with "--untrusted", so the client's handshake with it is expected to fail.
    QVERIFY(PeerProcess::trustCaForQtNetwork(m_service->caFile()));
    m_untrusted = std::make_unique<PeerProcess>(
        QStringLiteral("service.py"), m_certs.path(), QStringList { QStringLiteral("--untrusted") });
    QVERIFY(m_untrusted->start());
}

void TestPostJsonRequest::init()
{
    // Tests count requests from zero and read requestsSeen().first() as their own, which holds
    // only if the earlier test's requests are gone.
    QVERIFY(m_service->control(QStringLiteral("reset")).isObject());
    QVERIFY(m_untrusted->control(QStringLiteral("reset")).isObject());
}

void TestPostJsonRequest::script(const QString &path, const QJsonObject &reply) const
{
    // Repeated, so that a network layer that sends a request again after a dropped connection meets the same reply.
    const QJsonObject body { { QStringLiteral("path"), path }, { QStringLiteral("replies"), QJsonArray { reply } },
        { QStringLiteral("repeat"), true } };
    QVERIFY(m_service->control(QStringLiteral("script"), body).isObject());
}

void TestPostJsonRequest::firstRequestHasIdOneBeforeItIsSent()
{
    // The service holds its answer back, so the request is still on its way when the service has seen it.
    script(checkRunPath, { { QStringLiteral("delayMs"), 3000 } });
    PostJsonRequest client(m_service->origin());
    addCommonFields(client);

    // The client writes the id through this pointer. The timer copies it while getPostObject is
    // still waiting, so an id written only on return would leave idWhileWaiting at 0.
    quint64 id = 0;
    quint64 idWhileWaiting = 0;
    QTimer poll;
    // Fires from the event loop that getPostObject runs while it waits; the calling code itself is
    // blocked at that time.
    connect(&poll, &QTimer::timeout, &poll, [&]() {
        if (requestsSeen().size() == 1) {
            idWhileWaiting = id;
            poll.stop();
        }
    });
    poll.start(100);
    const QJsonObject result = client.getPostObject(checkRunPath, normalTimeoutMs, &id);
    poll.stop();

    QCOMPARE(id, quint64(1));
    QCOMPARE(idWhileWaiting, quint64(1));
    QCOMPARE(result.value(QStringLiteral("Code")).toInt(-1), 0);
    QCOMPARE(requestsSeen().size(), 1);
    const QList<LoggedEvent> starts = loggedEvents(QStringLiteral("http.start"));
    // The log is new for this process, so a single start event shows that no request went out
    // before this one.
    QCOMPARE(starts.size(), 1);
    QCOMPARE(starts.first().fields.value(QStringLiteral("httpId")).toString(), QStringLiteral("1"));
    QCOMPARE(resultEventOf(1).fields.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
}

// Where a row sends its request: to the scripted service, to a port nobody listens on, or to the
// service whose certificate the client must reject.
enum class Target
{
    Service,
    ClosedPort,
    Untrusted
};
// Lets the enum travel through QVariant, which addColumn and QFETCH rely on; it has to come before
// their first use with this type.
Q_DECLARE_METATYPE(Target)

void TestPostJsonRequest::resultByOutcome_data()
{
    QTest::addColumn<Target>("target");
    QTest::addColumn<QJsonObject>("reply"); // scripted for the request; empty for the default answer
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QJsonObject>("fields"); // must be in "http.result" with these values
    QTest::addColumn<QStringList>("present"); // must be in "http.result"
    QTest::addColumn<QStringList>("absent"); // must not be in "http.result"
    QTest::addColumn<QString>("tip"); // the sigErrorTip text; null when none may be emitted
    QTest::addColumn<int>("received"); // requests the service saw; -1 when it does not matter

    // Stands for three things in the rows: no scripted reply, the empty object a failed request
    // returns, and no particular log values to check.
    const QJsonObject none;
    const QStringList nothing;
    // Fields that describe a reply. They must be missing from the event when the wait ended before
    // there was one, as in the timeout rows.
    const QStringList unfinished { QStringLiteral("httpStatus"), QStringLiteral("networkError"),
        QStringLiteral("responseBytes"), QStringLiteral("code") };
    const QString sessionEnded = QStringLiteral("登录已失效，请重新登录");
    // Sends the text as the reply body exactly as written, so rows can use broken JSON or odd key
    // spellings.
    auto body = [](const char *text) { return QJsonObject { { QStringLiteral("body"), QString::fromUtf8(text) } }; };
    auto withStatus = [](QJsonObject reply, int status) {
        reply.insert(QStringLiteral("status"), status);
        return reply;
    };

    QTest::newRow("ok") << Target::Service << none << normalTimeoutMs << "ok"
                        << "INFO" << QJsonObject { { "Code", 0 }, { "Msg", "" }, { "Data", QJsonValue::Null } }
                        << QJsonObject { { "httpStatus", 200 }, { "networkError", 0 }, { "code", 0 } }
                        << QStringList { "responseBytes" } << QStringList { "jsonOffset", "serverRequestId" }
                        << QString() << 1;
    // A refusal by the service is still a complete answer: the caller gets Code, Msg and Data
    // back, while the log marks it as a warning.
    QTest::newRow("business_rejected")
        << Target::Service << QJsonObject { { "code", 5 }, { "msg", "相册不存在" }, { "data", QJsonArray { 1 } } }
        << normalTimeoutMs << "business_rejected"
        << "WARNING" << QJsonObject { { "Code", 5 }, { "Msg", "相册不存在" }, { "Data", QJsonArray { 1 } } }
        << QJsonObject { { "httpStatus", 200 }, { "code", 5 } } << nothing << nothing << QString() << 1;
    // Code 21 raises the tip with the service's message, yet the answer is still returned. Code 5
    // in the row above raises none.
    QTest::newRow("session_end_in_ok_answer")
        << Target::Service << QJsonObject { { "code", 21 }, { "msg", sessionEnded } } << normalTimeoutMs
        << "business_rejected"
        << "WARNING" << QJsonObject { { "Code", 21 }, { "Msg", sessionEnded }, { "Data", QJsonValue::Null } }
        << QJsonObject { { "code", 21 } } << nothing << nothing << sessionEnded << 1;
    // The body holds a session-ending code, yet it must not be read.
    QTest::newRow("http_404_body_not_read")
        << Target::Service << withStatus(body(R"({"Code":22,"Msg":"x"})"), 404) << normalTimeoutMs << "http_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 404 } } << nothing << QStringList { "code", "jsonOffset" }
        << QString() << 1;
    QTest::newRow("http_500_body_not_read")
        << Target::Service << withStatus(body(R"({"Code":0})"), 500) << normalTimeoutMs << "http_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 500 } } << nothing << QStringList { "code" } << QString()
        << 1;
    // The target of the redirect would answer too; a count of one request proves that the client
    // stopped at the 302.
    QTest::newRow("http_302_not_followed")
        << Target::Service
        << QJsonObject { { "status", 302 }, { "headers", QJsonObject { { "Location", "/kvs/GtSys/CheckVersion" } } } }
        << normalTimeoutMs << "http_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 302 } } << nothing << QStringList { "code" } << QString()
        << 1;
    // With 401 and 403 the body is read, unlike 404 and 500: its code is logged and a
    // session-ending one raises the tip. The caller still gets an empty object.
    QTest::newRow("http_401_session_end")
        << Target::Service << QJsonObject { { "status", 401 }, { "code", 22 }, { "msg", sessionEnded } }
        << normalTimeoutMs << "http_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 401 }, { "code", 22 } } << nothing << nothing
        << sessionEnded << 1;
    QTest::newRow("http_403_session_end")
        << Target::Service << QJsonObject { { "status", 403 }, { "code", 23 }, { "msg", "账号已在别处登录" } }
        << normalTimeoutMs << "http_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 403 }, { "code", 23 } } << nothing << nothing
        << QStringLiteral("账号已在别处登录") << 1;
    QTest::newRow("http_403_other_code") << Target::Service
                                         << QJsonObject { { "status", 403 }, { "code", 5 }, { "msg", "无权限" } }
                                         << normalTimeoutMs << "http_error"
                                         << "WARNING" << none << QJsonObject { { "httpStatus", 403 }, { "code", 5 } }
                                         << nothing << nothing << QString() << 1;
    // With 401 the body counts, so an empty one changes the status from "http_error" to
    // "empty_body".
    QTest::newRow("http_401_empty_body") << Target::Service << withStatus(body(""), 401) << normalTimeoutMs
                                         << "empty_body"
                                         << "WARNING" << none << QJsonObject { { "httpStatus", 401 } } << nothing
                                         << QStringList { "code" } << QString() << 1;
    QTest::newRow("network_error_refused")
        << Target::ClosedPort << none << normalTimeoutMs << "network_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 0 }, { "networkError", 1 }, { "responseBytes", 0 } }
        << nothing << QStringList { "code" } << QString() << -1;
    // The zero refers to the trusted service, which must not be contacted; the rejected service is
    // checked through its own statistics at the end of the test.
    QTest::newRow("network_error_untrusted_certificate")
        << Target::Untrusted << none << normalTimeoutMs << "network_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 0 }, { "networkError", 6 } } << nothing
        << QStringList { "code" } << QString() << 0;
    QTest::newRow("network_error_closed_early")
        << Target::Service << QJsonObject { { "closeEarly", true } } << normalTimeoutMs << "network_error"
        << "WARNING" << none << QJsonObject { { "httpStatus", 0 }, { "networkError", 2 } } << nothing
        << QStringList { "code" } << QString() << -1;
    // The limit of 300 ms ends well before the 3000 ms reply. Whether the service has recorded the
    // request by then is left open, hence -1.
    QTest::newRow("timeout") << Target::Service << QJsonObject { { "delayMs", 3000 } } << 300 << "timeout"
                             << "WARNING" << none << QJsonObject { { "timeoutMs", 300 } } << nothing << unfinished
                             << QString() << -1;
    // A limit of zero does not mean waiting for ever: the request ends as a timeout. The negative
    // limit in the next row behaves alike, and the log keeps the value that was passed in.
    QTest::newRow("timeout_zero") << Target::Service << none << 0 << "timeout"
                                  << "WARNING" << none << QJsonObject { { "timeoutMs", 0 } } << nothing << unfinished
                                  << QString() << -1;
    QTest::newRow("timeout_negative") << Target::Service << none << -5 << "timeout"
                                      << "WARNING" << none << QJsonObject { { "timeoutMs", -5 } } << nothing
                                      << unfinished << QString() << -1;
    // Six bytes of JSON whitespace: the length is logged as received, but the body counts as empty
    // rather than as broken JSON.
    QTest::newRow("empty_body") << Target::Service << body(" \r\n\t  ") << normalTimeoutMs << "empty_body"
                                << "WARNING" << none << QJsonObject { { "httpStatus", 200 }, { "responseBytes", 6 } }
                                << nothing << QStringList { "jsonOffset", "code" } << QString() << 1;
    // The text is valid JSON, but an answer has to be an object at the top level, so an array is
    // refused even with a Code inside it.
    QTest::newRow("invalid_json_array") << Target::Service
                                        << QJsonObject { { "body", QJsonArray { QJsonObject { { "Code", 0 } } } } }
                                        << normalTimeoutMs << "invalid_json"
                                        << "WARNING" << none << QJsonObject { { "httpStatus", 200 } }
                                        << QStringList { "jsonOffset" } << QStringList { "code" } << QString() << 1;
    QTest::newRow("invalid_json_garbage")
        << Target::Service << body(R"({"Code": 0, "Msg": )") << normalTimeoutMs << "invalid_json"
        << "WARNING" << none << QJsonObject() << QStringList { "jsonOffset" } << QStringList { "code" } << QString()
        << 1;
    // Qt's reader keeps the first value of a repeated key for good; such an answer is refused before it is read.
    QTest::newRow("invalid_json_repeated_key")
        << Target::Service << body(R"({"Code":0,"Data":[1,2],"Data":[]})") << normalTimeoutMs << "invalid_json"
        << "WARNING" << none << QJsonObject { { "jsonOffset", 23 } } << nothing << QStringList { "code" } << QString()
        << 1;
    QTest::newRow("invalid_json_repeated_key_escaped_in_nested_object")
        << Target::Service << body(R"({"Code":0,"Data":{"a":1,"\u0061":2}})") << normalTimeoutMs << "invalid_json"
        << "WARNING" << none << QJsonObject { { "jsonOffset", 24 } } << nothing << QStringList { "code" } << QString()
        << 1;
    QTest::newRow("same_key_in_sibling_objects")
        << Target::Service << body(R"({"Code":0,"Data":[{"a":1},{"a":2}],"Msg":"{\"a\":1,\"a\":2}"})")
        << normalTimeoutMs << "ok"
        << "INFO"
        << QJsonObject { { "Code", 0 }, { "Data", QJsonArray { QJsonObject { { "a", 1 } }, QJsonObject { { "a", 2 } } } },
               { "Msg", R"({"a":1,"a":2})" } }
        << QJsonObject() << nothing << QStringList { "jsonOffset" } << QString() << 1;
    // No answer the program uses comes near the bound; one beyond it is cut off there.
    const QByteArray oversized = R"({"Code":0,"Msg":")" + QByteArray(PostJsonRequest::maxAnswerBytes, 'x') + R"("})";
    // The text before the x's is 17 bytes and the ending 2, so the body is 19 bytes over the
    // bound. The cut falls inside the Msg string, and the text is found broken at exactly
    // maxAnswerBytes.
    QTest::newRow("invalid_json_beyond_the_size_bound")
        << Target::Service << body(oversized.constData()) << normalTimeoutMs << "invalid_json"
        << "WARNING" << none << QJsonObject { { "jsonOffset", PostJsonRequest::maxAnswerBytes } } << nothing
        << QStringList { "code" } << QString() << 1;
    // Keys are matched by exact case, so "code" does not stand in for "Code".
    QTest::newRow("missing_code") << Target::Service << body(R"({"code":0,"Msg":"","Data":null})") << normalTimeoutMs
                                  << "missing_code"
                                  << "WARNING" << none << QJsonObject() << nothing
                                  << QStringList { "code", "jsonOffset" } << QString() << 1;
    QTest::newRow("invalid_code_text") << Target::Service << body(R"({"Code":"0","Msg":""})") << normalTimeoutMs
                                       << "invalid_code"
                                       << "WARNING" << none << QJsonObject() << nothing << QStringList { "code" }
                                       << QString() << 1;
    // A code must be a whole number; 2.5 is neither rounded nor cut to 2.
    QTest::newRow("invalid_code_fraction")
        << Target::Service << body(R"({"Code":2.5,"Msg":""})") << normalTimeoutMs << "invalid_code"
        << "WARNING" << none << QJsonObject() << nothing << QStringList { "code" } << QString() << 1;
    QTest::newRow("invalid_code_null") << Target::Service << body(R"({"Code":null,"Msg":""})") << normalTimeoutMs
                                       << "invalid_code"
                                       << "WARNING" << none << QJsonObject() << nothing << QStringList { "code" }
                                       << QString() << 1;
    // 2147483648 is one more than the largest signed 32-bit integer, so it has to be refused
    // instead of wrapping to a negative code.
    QTest::newRow("invalid_code_beyond_32_bits")
        << Target::Service << body(R"({"Code":2147483648,"Msg":""})") << normalTimeoutMs << "invalid_code"
        << "WARNING" << none << QJsonObject() << nothing << QStringList { "code" } << QString() << 1;
    // Even a session-ending code that is not a plain integer does not end the session.
    QTest::newRow("invalid_code_session_end_as_text")
        << Target::Service << body(R"({"Code":"22","Msg":"x"})") << normalTimeoutMs << "invalid_code"
        << "WARNING" << none << QJsonObject() << nothing << QStringList { "code" } << QString() << 1;
}

void TestPostJsonRequest::resultByOutcome()
{
    QFETCH(Target, target);
    QFETCH(QJsonObject, reply);
    QFETCH(int, timeoutMs);
    QFETCH(QString, status);
    QFETCH(QString, level);
    QFETCH(QJsonObject, result);
    QFETCH(QJsonObject, fields);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QFETCH(QString, tip);
    QFETCH(int, received);

    // Without a script the service gives its default answer, which is what rows with an empty
    // reply want.
    if (!reply.isEmpty())
        script(checkRunPath, reply);
    QString origin = m_service->origin();
    if (target == Target::ClosedPort)
        origin = QStringLiteral("https://127.0.0.1:%1").arg(closedPort());
    else if (target == Target::Untrusted)
        origin = m_untrusted->origin();

    PostJsonRequest client(origin);
    addCommonFields(client);
    quint64 id = 0;
    QStringList tips;
    bool resultLoggedBeforeTip = false;
    // Its lifetime bounds the connection below: it is destroyed before the tips and id that the
    // lambda refers to, so a later signal cannot reach them.
    QObject receiver;
    connect(ComSig::getInstance(), &ComSig::sigErrorTip, &receiver, [&](const QString &message) {
        tips.append(message);
        // Receiver and request share this thread, so the signal calls the lambda directly, inside
        // getPostObject. Reading the log at that moment shows whether the result was written
        // before the tip was emitted, and id must already be set for the lookup to find it.
        resultLoggedBeforeTip = !resultEventOf(id).fields.isEmpty();
    });

    const QJsonObject answer = client.getPostObject(checkRunPath, timeoutMs, &id);

    QCOMPARE(answer, result);
    // Comes back empty if the request logged no result or more than one, and then the status check
    // fails.
    const LoggedEvent event = resultEventOf(id);
    QCOMPARE(event.fields.value(QStringLiteral("status")).toString(), status);
    QCOMPARE(event.level, level);
    QCOMPARE(event.fields.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(event.fields.value(QStringLiteral("url")).toString(), origin + checkRunPath);
    QCOMPARE(event.fields.value(QStringLiteral("timeoutMs")).toInt(), timeoutMs);
    QVERIFY(event.fields.value(QStringLiteral("elapsedMs")).isDouble());
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        // A field that was not logged yields an undefined value, which equals none of the expected
        // ones, so absence fails here too.
        const QJsonValue logged = event.fields.value(it.key());
        QVERIFY2(
            logged == it.value(), qPrintable(it.key() + QStringLiteral(" logged as ") + logged.toVariant().toString()));
    }
    for (const QString &key : present)
        QVERIFY2(event.fields.contains(key), qPrintable(key));
    for (const QString &key : absent)
        QVERIFY2(!event.fields.contains(key), qPrintable(key));

    // A null tip means that no signal may come at all, which differs from expecting an empty
    // message.
    if (tip.isNull()) {
        QVERIFY(tips.isEmpty());
    } else {
        // Comparing the whole list also fails when the same tip is emitted twice.
        QCOMPARE(tips, QStringList { tip });
        QVERIFY(resultLoggedBeforeTip);
    }

    if (received >= 0)
        QCOMPARE(requestsSeen().size(), received);
    if (target == Target::Untrusted) {
        // No request may have been handled, and at least one handshake must have failed; without
        // the second check a client that never connected would pass.
        const QJsonObject stats = m_untrusted->control(QStringLiteral("stats")).toObject();
        QCOMPARE(stats.value(QStringLiteral("handled")).toInt(-1), 0);
        QVERIFY(stats.value(QStringLiteral("handshakeFailures")).toInt() >= 1); // it did try
    }
}

void TestPostJsonRequest::waitEndedFromOutsideIsInterrupted()
{
    // The service's delay is shorter than the client's 10000 ms limit, so an early end can come
    // from neither an answer nor a timeout.
    script(checkRunPath, { { QStringLiteral("delayMs"), 5000 } });
    const QString origin = m_service->origin();
    quint64 id = 0;
    // Filled beforehand, so that an empty object afterwards proves that the call returned one.
    QJsonObject answer { { QStringLiteral("unset"), true } };
    // The worker writes id and answer by reference. This thread reads them only after wait has
    // succeeded, so they need no lock.
    std::unique_ptr<QThread> worker(QThread::create([&origin, &id, &answer]() {
        PostJsonRequest client(origin);
        addCommonFields(client);
        answer = client.getPostObject(checkRunPath, normalTimeoutMs, &id);
    }));
    QElapsedTimer clock;
    clock.start();
    worker->start();
    // Ends the wait only once the service has the request; a quit before that could hit the worker
    // before it waits for a reply.
    QTRY_COMPARE(requestsSeen().size(), 1);
    worker->quit(); // what a worker thread's shutdown does to the loop the request waits in

    QVERIFY(worker->wait(30000));
    // 5000 ms is the service's delay, so a shorter time means that the quit ended the wait.
    QVERIFY(clock.elapsed() < 5000); // it did not wait for the answer
    QCOMPARE(answer, QJsonObject());
    const LoggedEvent event = resultEventOf(id);
    QCOMPARE(event.fields.value(QStringLiteral("status")).toString(), QStringLiteral("interrupted"));
    QCOMPARE(event.level, QStringLiteral("WARNING"));
    QVERIFY(!event.fields.contains(QStringLiteral("httpStatus")));
}

void TestPostJsonRequest::postsAreAnsweredAsTheyCome()
{
    // Named after how they are answered: at once, after 300 ms with code 7, after 4000 ms, and
    // after 6000 ms against a limit of 2000 ms. The expected order is therefore quick, refused,
    // late, slow.
    const QString slow = QStringLiteral("/kvs/GtPho/DownloadCompleted");
    const QString quick = QStringLiteral("/kvs/GtPho/UploadCompleted");
    const QString refused = QStringLiteral("/kvs/GtAbm/GetPhotographerFolder");
    const QString late = checkRunPath;
    // Far enough apart that a busy machine's slower connection set-up cannot change their order.
    script(slow, { { QStringLiteral("delayMs"), 4000 } });
    script(refused, { { QStringLiteral("delayMs"), 300 }, { QStringLiteral("code"), 7 } });
    script(late, { { QStringLiteral("delayMs"), 6000 } });
    PostJsonRequest client(m_service->origin());

    QVector<quint64> answeredIds;
    QHash<quint64, QJsonObject> answers;
    // Runs once per finished request and records both order and content, since the ids are the
    // only link between a reply and its request.
    const auto note = [&](const QJsonObject &reply, quint64 httpId) {
        answeredIds << httpId;
        answers.insert(httpId, reply);
    };
    QElapsedTimer clock;
    clock.start();
    QVector<quint64> ids;
    for (const QString &path : { slow, quick, refused, late }) {
        // post takes the pending parameters with it, so each round has to add them again, and a
        // later request must not change an earlier one's body.
        addCommonFields(client);
        // The body names the path it was sent to, which lets the check at the end detect fields
        // that went out with the wrong request.
        client.addPostParameter(QStringLiteral("path"), path);
        ids << client.post(path, path == late ? 2000 : normalTimeoutMs, note);
    }
    QVERIFY(clock.elapsed() < 1000); // nothing waited for an answer
    QVERIFY(answeredIds.isEmpty()); // answers come only from the event loop

    // The slowest answer needs 4000 ms, close to the five seconds QTRY_COMPARE allows by default,
    // so the limit is set higher. The waiting also runs the event loop that delivers the answers.
    QTRY_COMPARE_WITH_TIMEOUT(answeredIds.size(), 4, 20000);
    // Each request was answered once, in the order the answers came, with its own fields sent.
    QCOMPARE(answeredIds, (QVector<quint64> { ids[1], ids[2], ids[3], ids[0] }));
    QCOMPARE(answers.value(ids[0]).value(QStringLiteral("Code")).toInt(-1), 0);
    QCOMPARE(answers.value(ids[1]).value(QStringLiteral("Code")).toInt(-1), 0);
    QCOMPARE(answers.value(ids[2]).value(QStringLiteral("Code")).toInt(-1), 7);
    // The request that timed out gets its callback too, with an empty object.
    QCOMPARE(answers.value(ids[3]), QJsonObject());
    QCOMPARE(resultEventOf(ids[2]).fields.value(QStringLiteral("status")).toString(),
        QStringLiteral("business_rejected"));
    QCOMPARE(resultEventOf(ids[3]).fields.value(QStringLiteral("status")).toString(), QStringLiteral("timeout"));
    for (const QJsonValue &request : requestsSeen()) {
        const QJsonObject seen = request.toObject();
        QCOMPARE(seen.value(QStringLiteral("body")).toObject().value(QStringLiteral("path")).toString(),
            seen.value(QStringLiteral("path")).toString());
    }
    // Keeps the event loop running a little longer, so that a second callback for a finished
    // request would show in the count.
    QTest::qWait(300);
    QCOMPARE(answeredIds.size(), 4);
}

void TestPostJsonRequest::serverRequestId_data()
{
    QTest::addColumn<QJsonValue>("header"); // null: no header
    QTest::addColumn<QString>("logged"); // null: no field

    // Two different halves show which part is kept: the first 128 characters are 100 times "a" and
    // 28 times "b".
    const QString longId = QString(100, QLatin1Char('a')) + QString(100, QLatin1Char('b'));
    QTest::newRow("short") << QJsonValue(QStringLiteral("req-42")) << QStringLiteral("req-42");
    QTest::newRow("cut_to_128") << QJsonValue(longId) << longId.left(128);
    QTest::newRow("absent") << QJsonValue() << QString();
    // An empty header is treated like a missing one, so no field is expected in the log.
    QTest::newRow("empty") << QJsonValue(QString()) << QString();
}

void TestPostJsonRequest::serverRequestId()
{
    QFETCH(QJsonValue, header);
    QFETCH(QString, logged);

    QJsonObject reply { { QStringLiteral("code"), 0 } };
    // Leaves the header out entirely for a null value, which is a different case from sending it
    // empty.
    if (!header.isNull())
        reply.insert(QStringLiteral("headers"), QJsonObject { { QStringLiteral("x-request-id"), header } });
    script(checkRunPath, reply);
    PostJsonRequest client(m_service->origin());
    addCommonFields(client);
    quint64 id = 0;
    client.getPostObject(checkRunPath, normalTimeoutMs, &id);

    const QJsonObject fields = resultEventOf(id).fields;
    QCOMPARE(fields.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    if (logged.isNull())
        QVERIFY(!fields.contains(QStringLiteral("serverRequestId")));
    else
        QCOMPARE(fields.value(QStringLiteral("serverRequestId")).toString(), logged);
}

void TestPostJsonRequest::requestIdsRiseAcrossThreads()
{
    constexpr int threadCount = 4;
    constexpr int requestsPerThread = 6;
    // The id of a request finished before the threads start; theirs must all lie above it.
    quint64 before = 0;
    {
        PostJsonRequest client(m_service->origin());
        addCommonFields(client);
        client.getPostObject(checkRunPath, normalTimeoutMs, &before);
    }

    const QString origin = m_service->origin();
    // Has its full size before any thread starts and is not resized afterwards. Each thread
    // appends only to its own inner vector, so no lock is needed.
    std::vector<std::vector<quint64>> ids(threadCount);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([&origin, &ids, t]() {
            // Each thread uses a client of its own, so pending parameters are not shared; the id
            // counter is what the threads have in common.
            PostJsonRequest client(origin);
            for (int i = 0; i < requestsPerThread; ++i) {
                quint64 id = 0;
                addCommonFields(client);
                // Every third request fails: failed requests take ids too.
                client.getPostObject(
                    i % 3 == 2 ? QStringLiteral("/kvs/GtSys/NoSuchOperation") : checkRunPath, normalTimeoutMs, &id);
                ids[t].push_back(id);
            }
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));

    QSet<quint64> all;
    for (const auto &perThread : ids) {
        QCOMPARE(int(perThread.size()), requestsPerThread);
        for (size_t i = 0; i < perThread.size(); ++i) {
            QVERIFY(perThread[i] > before);
            // Within one thread the ids must rise in the order of the requests, though other
            // threads may take ids in between.
            if (i > 0)
                QVERIFY(perThread[i] > perThread[i - 1]);
            all.insert(perThread[i]);
        }
    }
    // The set drops duplicates, so a size of 4 * 6 = 24 means that no id was given out twice.
    QCOMPARE(all.size(), threadCount * requestsPerThread);
    // Ids are handed out without gaps: the block is exactly the next ids after the main thread's request.
    QCOMPARE(*std::max_element(all.begin(), all.end()), before + threadCount * requestsPerThread);
    // Index 2 is the first round with i % 3 == 2, so this id belongs to a request for the unknown
    // operation.
    const QString failed = resultEventOf(ids[0][2]).fields.value(QStringLiteral("status")).toString();
    QCOMPARE(failed, QStringLiteral("http_error"));
}

void TestPostJsonRequest::firstValueOfAKeyWins()
{
    PostJsonRequest client(m_service->origin());
    addCommonFields(client);
    client.addPostParameter(QStringLiteral("AlbumID"), QStringLiteral("first"));
    client.addPostParameter(QStringLiteral("AlbumID"), QStringLiteral("second"));
    // addCommonFields has already set "ct" to "8", so this later value has to be ignored as well.
    client.addPostParameter(QStringLiteral("ct"), QStringLiteral("9"));
    QCOMPARE(client.getPostObject(checkRunPath, normalTimeoutMs).value(QStringLiteral("Code")).toInt(-1), 0);

    const QJsonObject body = requestsSeen().first().toObject().value(QStringLiteral("body")).toObject();
    QCOMPARE(body.value(QStringLiteral("AlbumID")).toString(), QStringLiteral("first"));
    QCOMPARE(body.value(QStringLiteral("ct")).toString(), QStringLiteral("8"));
}

void TestPostJsonRequest::onlyBooleansIntegersAndTextsAreSent()
{
    PostJsonRequest client(m_service->origin());
    addCommonFields(client);
    client.addPostParameter(QStringLiteral("IsOnlySign"), true);
    client.addPostParameter(QStringLiteral("IsHasRetouch"), false);
    client.addPostParameter(QStringLiteral("DownloadType"), 2);
    client.addPostParameter(QStringLiteral("AlbumID"), QStringLiteral("A-17"));
    // An empty text is still a text and is sent as "", unlike the invalid QVariant added below.
    client.addPostParameter(QStringLiteral("Empty"), QString());
    // This and the two values after it have types the client leaves out: a fraction, a list and an
    // invalid value.
    client.addPostParameter(QStringLiteral("Ratio"), 2.5);
    client.addPostParameter(QStringLiteral("Ids"), QVariantList { 1, 2 });
    client.addPostParameter(QStringLiteral("Nothing"), QVariant());
    client.getPostObject(checkRunPath, normalTimeoutMs);

    const QJsonObject request = requestsSeen().first().toObject();
    const QJsonObject body = request.value(QStringLiteral("body")).toObject();
    const QJsonObject expected { { QStringLiteral("ct"), QStringLiteral("8") },
        { QStringLiteral("cv"), QStringLiteral("37") }, { QStringLiteral("IsOnlySign"), true },
        { QStringLiteral("IsHasRetouch"), false }, { QStringLiteral("DownloadType"), 2 },
        { QStringLiteral("AlbumID"), QStringLiteral("A-17") }, { QStringLiteral("Empty"), QString() } };
    // Compares the whole object, so a rejected value that was sent as null or as text would fail
    // as an extra key.
    QCOMPARE(body, expected);
    // The integer must go out as an integer, not as 2.0.
    const QString raw = request.value(QStringLiteral("raw")).toString();
    // The parsed body cannot tell 2 from 2.0, so the raw text is searched. The number is followed
    // by a comma, or by a line break if it is the last member.
    QVERIFY2(
        raw.contains(QStringLiteral("\"DownloadType\": 2\n")) || raw.contains(QStringLiteral("\"DownloadType\": 2,")),
        qPrintable(raw));
}

void TestPostJsonRequest::bodyKeysAreSortedAndHeadersSet()
{
    PostJsonRequest client(m_service->origin());
    // Added out of order on purpose, so the order in the body cannot come from the order of the
    // calls.
    client.addPostParameter(QStringLiteral("cv"), QStringLiteral("37"));
    client.addPostParameter(QStringLiteral("Zeta"), QStringLiteral("z"));
    client.addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
    client.addPostParameter(QStringLiteral("AlbumID"), QStringLiteral("a"));
    client.addPostParameter(QStringLiteral("Mobile"), QStringLiteral("m"));
    client.getPostObject(checkRunPath, normalTimeoutMs);

    const QJsonObject request = requestsSeen().first().toObject();
    const QString raw = request.value(QStringLiteral("raw")).toString();
    // Sorting is by character code, so upper-case letters come before lower-case ones and "Zeta"
    // precedes "ct".
    const QStringList order { "AlbumID", "Mobile", "Zeta", "ct", "cv" };
    int last = -1;
    for (const QString &key : order) {
        // The quotes keep a key from matching inside another word. A missing key gives -1, which
        // is not above last and therefore fails.
        const int at = raw.indexOf(QLatin1Char('"') + key + QLatin1Char('"'));
        QVERIFY2(at > last, qPrintable(key + QStringLiteral(" out of order in ") + raw));
        last = at;
    }
    QCOMPARE(request.value(QStringLiteral("method")).toString(), QStringLiteral("POST"));
    QCOMPARE(headerOf(request, QStringLiteral("Content-Type")), QStringLiteral("application/json;charset=UTF-8"));
    QCOMPARE(headerOf(request, QStringLiteral("accept")), QStringLiteral("application/json"));
}

void TestPostJsonRequest::getLeavesPendingParametersForTheNextPost()
{
    const QString logoutPath = QStringLiteral("/kvs/GtSys/Logout");
    PostJsonRequest client(m_service->origin());
    addCommonFields(client);
    client.addPostParameter(QStringLiteral("AlbumID"), QStringLiteral("A-3"));
    // The parameters added above are still pending here; the GET must neither send them nor clear
    // them.
    QCOMPARE(client.getGetObject(logoutPath, normalTimeoutMs).value(QStringLiteral("Code")).toInt(-1), 0);
    QCOMPARE(client.getPostObject(checkRunPath, normalTimeoutMs).value(QStringLiteral("Code")).toInt(-1), 0);
    // The POST cleared them: the next one carries only what was added after it.
    client.addPostParameter(QStringLiteral("Mobile"), QStringLiteral("m"));
    client.getPostObject(checkRunPath, normalTimeoutMs);

    const QJsonArray requests = requestsSeen();
    QCOMPARE(requests.size(), 3);
    const QJsonObject get = requests.at(0).toObject();
    QCOMPARE(get.value(QStringLiteral("method")).toString(), QStringLiteral("GET"));
    QCOMPARE(get.value(QStringLiteral("path")).toString(), logoutPath);
    // An empty raw body shows that the pending parameters did not leak into the GET.
    QCOMPARE(get.value(QStringLiteral("raw")).toString(), QString());
    const QJsonObject post = requests.at(1).toObject().value(QStringLiteral("body")).toObject();
    QCOMPARE(post.value(QStringLiteral("AlbumID")).toString(), QStringLiteral("A-3"));
    QCOMPARE(post.value(QStringLiteral("ct")).toString(), QStringLiteral("8"));
    const QJsonObject next = requests.at(2).toObject().value(QStringLiteral("body")).toObject();
    // Exact equality is needed: "ct", "cv" or "AlbumID" left over from the previous POST would
    // show up as extra keys.
    QCOMPARE(next, (QJsonObject { { QStringLiteral("Mobile"), QStringLiteral("m") } }));
}

void TestPostJsonRequest::connectionsSendWithoutNagleDelay()
{
    // A service of its own, never reached by the test's control requests: every connection to it is the client's.
    PeerProcess service(QStringLiteral("service.py"), m_certs.path());
    QVERIFY(service.start());
    // The port tells the client's connections to this service apart from all other sockets of the
    // process.
    const quint16 port = quint16(QUrl(service.origin()).port());
    PostJsonRequest client(service.origin());
    addCommonFields(client);
    QCOMPARE(client.getPostObject(checkRunPath, normalTimeoutMs).value(QStringLiteral("Code")).toInt(-1), 0);
    // The second request gives the client the chance to use its open connection again before the
    // sockets are inspected.
    addCommonFields(client);
    QCOMPARE(client.getPostObject(checkRunPath, normalTimeoutMs).value(QStringLiteral("Code")).toInt(-1), 0);

    // The connection stays open for the next request; with Nagle's algorithm on, that request's body would wait
    // for the service to acknowledge its headers.
    const QList<PeerSocket> sockets = socketsToPort(port);
    // Without this check the loop below would pass with nothing to look at, for instance if the
    // connection had been closed.
    QVERIFY(!sockets.isEmpty());
    for (const PeerSocket &socket : sockets)
        QVERIFY2(socket.noDelay, qPrintable(QStringLiteral("descriptor %1 still delays small writes").arg(socket.fd)));
}

void TestPostJsonRequest::sessionEndFromWorkerThreadArrivesOnReceiverThread()
{
    const QString message = QStringLiteral("登录已失效，请重新登录");
    script(checkRunPath, { { QStringLiteral("code"), 22 }, { QStringLiteral("msg"), message } });

    // Lives on this thread, so a signal emitted on the worker is queued for this thread's event
    // loop and not delivered at once.
    QObject receiver;
    QStringList messages;
    QList<QThread *> deliveredOn;
    connect(ComSig::getInstance(), &ComSig::sigErrorTip, &receiver, [&](const QString &text) {
        messages.append(text);
        deliveredOn.append(QThread::currentThread());
    });

    const QString origin = m_service->origin();
    QJsonObject answer;
    std::unique_ptr<QThread> worker(QThread::create([&origin, &answer]() {
        PostJsonRequest client(origin);
        addCommonFields(client);
        answer = client.getPostObject(checkRunPath, normalTimeoutMs);
    }));
    worker->start();
    // This thread runs no events while it waits, so nothing can arrive before the worker is done.
    QVERIFY(worker->wait(30000));
    // A session-ending code in a normal reply still reaches the caller; the signal comes in
    // addition to the answer.
    QCOMPARE(answer.value(QStringLiteral("Code")).toInt(), 22);
    // An entry here would mean that the lambda had run on the worker's thread, since this thread
    // has processed no events yet.
    QVERIFY(messages.isEmpty());

    // Runs the event loop until the queued signal arrives; the thread recorded with it must then
    // be this one.
    QTRY_COMPARE(messages, QStringList { message });
    QCOMPARE(deliveredOn, QList<QThread *> { QThread::currentThread() });
}

void TestPostJsonRequest::secretsNeverReachTheLog()
{
    // The three values are distinctive texts that nothing else would write to the log, so a match
    // can only come from the request or its answer.
    const QString password = QStringLiteral("Pw-never-logged-7c1e");
    const QString token = QStringLiteral("Token-never-logged-a94d");
    const QString tt = QStringLiteral("Tt-never-logged-52b0");
    const QJsonObject account { { QStringLiteral("mobile"), QStringLiteral("13900000001") },
        { QStringLiteral("password"), password }, { QStringLiteral("token"), token },
        { QStringLiteral("id"), QStringLiteral("20002") }, { QStringLiteral("name"), QStringLiteral("修图师") } };
    // Gives the service an account that the login below matches, so that it returns the token and
    // the answer carries a secret too.
    m_service->control(QStringLiteral("config"), { { QStringLiteral("accounts"), QJsonArray { account } } });

    PostJsonRequest client(m_service->origin());
    addCommonFields(client);
    client.addPostParameter(QStringLiteral("Mobile"), QStringLiteral("13900000001"));
    client.addPostParameter(QStringLiteral("Password"), password);
    client.addPostParameter(QStringLiteral("IsAutoLogin"), true);
    const QJsonObject login = client.getPostObject(QStringLiteral("/kvs/GtSys/Login"), normalTimeoutMs);
    // Shows that the token really came back; otherwise its absence from the log would prove
    // nothing.
    QCOMPARE(login.value(QStringLiteral("Data")).toObject().value(QStringLiteral("Token")).toString(), token);

    addCommonFields(client);
    client.addPostParameter(QStringLiteral("tt"), tt);
    QCOMPARE(client.getPostObject(checkRunPath, normalTimeoutMs).value(QStringLiteral("Code")).toInt(-1), 0);

    // The values did travel, so their absence from the log means something.
    const QJsonArray requests = requestsSeen();
    QCOMPARE(requests.at(0).toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("Password")),
        QJsonValue(password));
    QCOMPARE(
        requests.at(1).toObject().value(QStringLiteral("body")).toObject().value(QStringLiteral("tt")), QJsonValue(tt));
    const QByteArray log = wholeLog();
    // Guards against an empty or unread log, in which the three searches below would succeed
    // without having checked anything.
    QVERIFY(log.contains("http.result"));
    QVERIFY(!log.contains(password.toUtf8()));
    QVERIFY(!log.contains(token.toUtf8()));
    QVERIFY(!log.contains(tt.toUtf8()));
}

// Runs the tests with a QCoreApplication: timers and network replies need its event loop, but no
// display is required.
QTEST_GUILESS_MAIN(TestPostJsonRequest)
#include "tst_PostJsonRequest.moc"
