/*
 * Gathers named fields, sends them as the JSON body of a POST (or sends a GET without them) and
 * turns the reply into a JSON object. The blocking and the callback form both go through start(),
 * which ties the request's state to its reply and arms a timer and a size check. A finished reply,
 * a time-out and an oversized answer all end in one settle step, guarded by the settled flag; it
 * has settledAnswer() judge and log the outcome, then calls the answer. The blocking form is the
 * callback form plus a nested event loop, so other events of the thread run while it waits.
 */
#include "PostJsonRequest.h"

#include "ComSig.h"
#include "Diagnostics.h"
#include "Globals.h"
#include "JsonAnswer.h"
#include "LowDelaySockets.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <limits>

namespace {

// Shared by all instances, which may live on different threads, hence atomic. fetch_add returns
// the old value, so start() adds 1 and the first id is 1.
std::atomic<quint64> requestCounter { 0 };

// Set only by tests, before the first channel builds its client.
QString &baseUrlOverride()
{
    static QString value;
    return value;
}

constexpr int serverRequestIdLimit = 128;

bool isSessionEndingCode(int code)
{
    return code >= 21 && code <= 23;
}

// Takes the fields by value, so the additions stay out of the caller's copy. The last argument of
// the event is true for any status but "ok".
void logResult(QJsonObject fields, const char *status, const QElapsedTimer &stopwatch)
{
    fields.insert(QStringLiteral("status"), QLatin1String(status));
    fields.insert(QStringLiteral("elapsedMs"), stopwatch.elapsed());
    Diagnostics::event("http.result", fields, qstrcmp(status, "ok") != 0);
}

} // namespace

PostJsonRequest::PostJsonRequest(const QString &baseUrl)
    : m_baseUrl(baseUrl)
{
    // Emitted on this thread while the manager's connection thread waits, right after a new connection's handshake
    // and before its first request is written: the one moment at which the connection can still be told to send
    // a request's body without waiting for the service to acknowledge its headers.
    QObject::connect(&m_manager, &QNetworkAccessManager::encrypted, &m_manager,
        [](QNetworkReply *reply) { LowDelaySockets::enableForPeerPort(quint16(reply->url().port(443))); });
}

// An empty override counts as none, so setting an empty string brings the build setting back.
QString PostJsonRequest::serviceBaseUrl()
{
    const QString &value = baseUrlOverride();
    return value.isEmpty() ? QStringLiteral(GLIMTIDE_SERVICE_URL) : value;
}

void PostJsonRequest::setServiceBaseUrlForTesting(const QString &baseUrl)
{
    baseUrlOverride() = baseUrl;
}

// The first value of a key wins: a "ct" added before addClientFields() is kept, and the "8" is
// dropped.
void PostJsonRequest::addPostParameter(const QString &key, const QVariant &value)
{
    if (!m_parameters.contains(key))
        m_parameters.insert(key, value);
}

void PostJsonRequest::addClientFields()
{
    addPostParameter(QStringLiteral("ct"), QStringLiteral("8"));
    addPostParameter(QStringLiteral("cv"), appVersionId);
}

void PostJsonRequest::addCommonFields(const QString &token)
{
    addClientFields();
    addPostParameter(QStringLiteral("tt"), token);
}

QJsonObject PostJsonRequest::getPostObject(const QString &path, int timeoutMs, quint64 *httpId)
{
    return request(QByteArrayLiteral("POST"), path, timeoutMs, httpId);
}

// Fields added so far are neither sent nor cleared by a GET; they stay for the next POST.
QJsonObject PostJsonRequest::getGetObject(const QString &path, int timeoutMs)
{
    return request(QByteArrayLiteral("GET"), path, timeoutMs, nullptr);
}

// 3.0 passes; 3.5, 2147483648 and the string "3" do not, and then number is left untouched. The
// range is checked before the cast, because converting a double that does not fit an int is
// undefined.
bool PostJsonRequest::wholeNumber(const QJsonValue &value, int *number)
{
    if (!value.isDouble())
        return false;
    const double whole = value.toDouble();
    if (!std::isfinite(whole) || std::floor(whole) != whole || whole < std::numeric_limits<qint32>::min()
        || whole > std::numeric_limits<qint32>::max())
        return false;
    *number = static_cast<int>(whole);
    return true;
}

// A value of another type, such as a qint64 or a double, is left out together with its key and
// without a log entry, so callers convert it to int or QString first.
QJsonObject PostJsonRequest::jsonRequest(const QMap<QString, QVariant> &parameters)
{
    QJsonObject object;
    for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
        const QVariant &value = it.value();
        switch (value.userType()) {
        case QMetaType::Bool:
            object.insert(it.key(), value.toBool());
            break;
        case QMetaType::QString:
            object.insert(it.key(), value.toString());
            break;
        case QMetaType::Int:
            object.insert(it.key(), value.toInt());
            break;
        default:
            break; // the service takes only these three types
        }
    }
    return object;
}

// One request on its way. The reply's connections hold it, so it lives as long as the reply does.
struct PostJsonRequest::Pending
{
    QNetworkReply *reply = nullptr;
    quint64 id = 0;
    QJsonObject fields;
    QElapsedTimer stopwatch;
    Answer answer;
    // These two flags tell why the reply was aborted; the reply itself reports the same
    // cancellation for both.
    bool timedOut = false;
    bool tooLarge = false;
    bool settled = false;
};

namespace {

// What the service answered, judged and logged once; an empty object for every kind of failure.
QJsonObject settledAnswer(
    QNetworkReply *reply, QJsonObject fields, bool timedOut, bool tooLarge, const QElapsedTimer &stopwatch)
{
    // Comes first because the reply was aborted: its error would describe the abort, not the
    // time-out.
    if (timedOut) {
        logResult(fields, "timeout", stopwatch);
        return QJsonObject();
    }

    // Without an HTTP response the attribute is missing and this gives 0, which the tests below
    // log as "network_error".
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QByteArray body = reply->readAll();
    const QByteArray serverRequestId = reply->rawHeader("x-request-id").left(serverRequestIdLimit);

    fields.insert(QStringLiteral("httpStatus"), httpStatus);
    fields.insert(QStringLiteral("networkError"), int(networkError));
    fields.insert(QStringLiteral("responseBytes"), body.size());
    if (!serverRequestId.isEmpty())
        fields.insert(QStringLiteral("serverRequestId"), QString::fromLatin1(serverRequestId.constData()));

    if (tooLarge) {
        // Cut off at the bound: no answer the program can use is that large.
        const bool usable = (httpStatus >= 200 && httpStatus <= 299) || httpStatus == 401 || httpStatus == 403;
        if (usable)
            fields.insert(QStringLiteral("jsonOffset"), PostJsonRequest::maxAnswerBytes);
        logResult(fields, usable ? "invalid_json" : httpStatus >= 300 ? "http_error" : "network_error", stopwatch);
        return QJsonObject();
    }

    // Both conditions count: a 200 whose connection broke midway carries a network error, is not
    // examined and is logged as "network_error", since 200 is below 300.
    const bool successful = httpStatus >= 200 && httpStatus <= 299 && networkError == QNetworkReply::NoError;
    // The service puts a session-ending code into 401 and 403 answers, so those bodies are read too.
    const bool examined = successful
        || (httpStatus == 401 && networkError == QNetworkReply::AuthenticationRequiredError)
        || (httpStatus == 403 && networkError == QNetworkReply::ContentAccessDenied);
    if (!examined) {
        logResult(fields, httpStatus >= 300 ? "http_error" : "network_error", stopwatch);
        return QJsonObject();
    }

    if (body.trimmed().isEmpty()) {
        logResult(fields, "empty_body", stopwatch);
        return QJsonObject();
    }

    QJsonObject object;
    int errorOffset = 0;
    if (!JsonAnswer::read(body, &object, &errorOffset)) {
        fields.insert(QStringLiteral("jsonOffset"), errorOffset);
        logResult(fields, "invalid_json", stopwatch);
        return QJsonObject();
    }

    // Looked up with find so that an absent code and one of the wrong type get different statuses.
    const auto codeIt = object.constFind(QStringLiteral("Code"));
    if (codeIt == object.constEnd()) {
        logResult(fields, "missing_code", stopwatch);
        return QJsonObject();
    }
    int code = 0;
    if (!PostJsonRequest::wholeNumber(codeIt.value(), &code)) {
        logResult(fields, "invalid_code", stopwatch);
        return QJsonObject();
    }

    fields.insert(QStringLiteral("code"), code);
    // A 200 with code 5 is logged as "business_rejected" yet its object is still returned, so
    // callers must check the code themselves. A 401 with code 22 is logged as "http_error", raises
    // the tip and returns an empty object.
    logResult(fields, successful ? (code == 0 ? "ok" : "business_rejected") : "http_error", stopwatch);
    if (isSessionEndingCode(code))
        emit ComSig::getInstance()->sigErrorTip(object.value(QStringLiteral("Msg")).toString());
    return successful ? object : QJsonObject();
}

} // namespace

std::shared_ptr<PostJsonRequest::Pending> PostJsonRequest::start(
    const QByteArray &operation, const QString &path, int timeoutMs, Answer answer)
{
    auto pending = std::make_shared<Pending>();
    pending->answer = std::move(answer);
    pending->id = requestCounter.fetch_add(1) + 1;

    const QUrl url(m_baseUrl + path, QUrl::TolerantMode);
    // Keeps user info, query and fragment out of the log.
    const QString logUrl = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();

    QNetworkRequest networkRequest(url);
    networkRequest.setRawHeader("Content-Type", "application/json;charset=UTF-8");
    networkRequest.setRawHeader("accept", "application/json");

    pending->stopwatch.start();
    pending->fields = QJsonObject { { QStringLiteral("httpId"), QString::number(pending->id) },
        { QStringLiteral("method"), QString::fromLatin1(operation) }, { QStringLiteral("url"), logUrl },
        { QStringLiteral("timeoutMs"), timeoutMs } };
    Diagnostics::event("http.start", pending->fields);

    QNetworkReply *reply = nullptr;
    if (operation == "POST") {
        const QByteArray body = QJsonDocument(jsonRequest(m_parameters)).toJson(QJsonDocument::Indented);
        // Cleared before sending: a request started before this one is answered must not see these fields.
        m_parameters.clear();
        reply = m_manager.post(networkRequest, body);
    } else {
        reply = m_manager.get(networkRequest);
    }
    pending->reply = reply;

    // Runs once: the time-out aborts the reply, and the abort finishes it.
    const auto settle = [pending]() {
        if (pending->settled)
            return;
        // Set before the tip and the answer run: either may spin an event loop in which the timer
        // or the reply fires again.
        pending->settled = true;
        const QJsonObject object = settledAnswer(
            pending->reply, pending->fields, pending->timedOut, pending->tooLarge, pending->stopwatch);
        // Deferred, because settle can be running inside one of the reply's own signals.
        pending->reply->deleteLater();
        // Moved out of the shared state, so whatever the answer captured is released after the
        // call instead of living as long as the reply.
        if (Answer answer = std::move(pending->answer))
            answer(object, pending->id);
    };
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, reply, [pending, settle]() {
        if (pending->settled)
            return;
        // The reply finished but its signal has not been handled yet: it is judged by its real
        // result, not as a time-out.
        if (pending->reply->isFinished()) {
            settle();
            return;
        }
        // Must precede abort(), which emits finished before it returns; settle reads the flag
        // there.
        pending->timedOut = true;
        pending->reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [pending](qint64 received, qint64 total) {
        // An unknown total is -1, so the received count decides; a declared length over the bound
        // ends the request at the first progress report. Exactly 16777216 bytes still pass.
        if (pending->settled || pending->tooLarge || qMax(received, total) <= maxAnswerBytes)
            return;
        pending->tooLarge = true;
        pending->reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [timer, settle]() {
        timer->stop();
        settle();
    });
    // A reply can be finished already on return; settling through the event loop keeps the answer
    // from running before start() has returned the id.
    if (reply->isFinished())
        QTimer::singleShot(0, reply, settle);
    else
        timer->start(qMax(timeoutMs, 0));
    return pending;
}

quint64 PostJsonRequest::post(const QString &path, int timeoutMs, Answer answer)
{
    return start(QByteArrayLiteral("POST"), path, timeoutMs, std::move(answer))->id;
}

QJsonObject PostJsonRequest::request(const QByteArray &operation, const QString &path, int timeoutMs, quint64 *httpId)
{
    QEventLoop loop;
    QJsonObject result;
    const std::shared_ptr<Pending> pending
        = start(operation, path, timeoutMs, [&](const QJsonObject &answer, quint64) {
              result = answer;
              loop.quit();
          });
    // Filled before the wait, so the id is known for failed requests too.
    if (httpId)
        *httpId = pending->id;
    if (!pending->settled)
        loop.exec();
    if (!pending->settled) {
        // The thread was told to quit while the request waited; its answer would come to nobody.
        pending->settled = true;
        // The answer refers to this function's locals, which are gone once it returns. With
        // settled already true, the finished signal from the abort below neither calls it nor logs
        // a second result.
        pending->answer = nullptr;
        logResult(pending->fields, "interrupted", pending->stopwatch);
        pending->reply->abort();
        pending->reply->deleteLater();
    }
    return result;
}
