#include "PostJsonRequest.h"

#include "ComSig.h"
#include "Diagnostics.h"
#include "Globals.h"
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

QString PostJsonRequest::serviceBaseUrl()
{
    const QString &value = baseUrlOverride();
    return value.isEmpty() ? QStringLiteral(GLIMTIDE_SERVICE_URL) : value;
}

void PostJsonRequest::setServiceBaseUrlForTesting(const QString &baseUrl)
{
    baseUrlOverride() = baseUrl;
}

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

QJsonObject PostJsonRequest::getGetObject(const QString &path, int timeoutMs)
{
    return request(QByteArrayLiteral("GET"), path, timeoutMs, nullptr);
}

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

QJsonObject PostJsonRequest::request(const QByteArray &operation, const QString &path, int timeoutMs, quint64 *httpId)
{
    const quint64 id = requestCounter.fetch_add(1) + 1;
    if (httpId)
        *httpId = id;

    const QUrl url(m_baseUrl + path, QUrl::TolerantMode);
    const QString logUrl = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();

    QNetworkRequest networkRequest(url);
    networkRequest.setRawHeader("Content-Type", "application/json;charset=UTF-8");
    networkRequest.setRawHeader("accept", "application/json");

    QElapsedTimer stopwatch;
    stopwatch.start();

    QJsonObject fields { { QStringLiteral("httpId"), QString::number(id) },
        { QStringLiteral("method"), QString::fromLatin1(operation) }, { QStringLiteral("url"), logUrl },
        { QStringLiteral("timeoutMs"), timeoutMs } };
    Diagnostics::event("http.start", fields);

    QNetworkReply *reply = nullptr;
    if (operation == "POST") {
        const QByteArray body = QJsonDocument(jsonRequest(m_parameters)).toJson(QJsonDocument::Indented);
        // Cleared before sending: a request started from the nested loop below must not see these fields.
        m_parameters.clear();
        reply = m_manager.post(networkRequest, body);
    } else {
        reply = m_manager.get(networkRequest);
    }

    bool timedOut = false;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&]() {
        if (!reply->isFinished()) {
            timedOut = true;
            reply->abort();
        }
        loop.quit();
    });
    if (!reply->isFinished()) {
        timer.start(qMax(timeoutMs, 0));
        loop.exec();
    }
    timer.stop();

    if (timedOut || !reply->isFinished()) {
        logResult(fields, timedOut ? "timeout" : "interrupted", stopwatch);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
        return QJsonObject();
    }

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError networkError = reply->error();
    const QByteArray body = reply->readAll();
    const QByteArray serverRequestId = reply->rawHeader("x-request-id").left(serverRequestIdLimit);
    reply->deleteLater();

    fields.insert(QStringLiteral("httpStatus"), httpStatus);
    fields.insert(QStringLiteral("networkError"), int(networkError));
    fields.insert(QStringLiteral("responseBytes"), body.size());
    if (!serverRequestId.isEmpty())
        fields.insert(QStringLiteral("serverRequestId"), QString::fromLatin1(serverRequestId.constData()));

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

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        fields.insert(QStringLiteral("jsonOffset"), parseError.offset);
        logResult(fields, "invalid_json", stopwatch);
        return QJsonObject();
    }

    const QJsonObject object = document.object();
    const auto codeIt = object.constFind(QStringLiteral("Code"));
    if (codeIt == object.constEnd()) {
        logResult(fields, "missing_code", stopwatch);
        return QJsonObject();
    }
    int code = 0;
    if (!wholeNumber(codeIt.value(), &code)) {
        logResult(fields, "invalid_code", stopwatch);
        return QJsonObject();
    }

    fields.insert(QStringLiteral("code"), code);
    logResult(fields, successful ? (code == 0 ? "ok" : "business_rejected") : "http_error", stopwatch);
    if (isSessionEndingCode(code))
        emit ComSig::getInstance()->sigErrorTip(object.value(QStringLiteral("Msg")).toString());
    return successful ? object : QJsonObject();
}
