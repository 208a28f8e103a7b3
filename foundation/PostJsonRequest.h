#pragma once

#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// The client of the photo-album service API. One instance per request channel, used by one thread. A request
// either waits in a nested event loop or is sent and answered later through the thread's event loop; either way the
// result is the service's answer object, or an empty object when the request failed (already logged as
// "http.result").
class PostJsonRequest
{
public:
    using Answer = std::function<void(const QJsonObject &reply, quint64 httpId)>;

    explicit PostJsonRequest(const QString &baseUrl);

    void addPostParameter(const QString &key, const QVariant &value);
    // "ct" = "8" and "cv" = appVersionId, which every request names.
    void addClientFields();
    // The common fields of every request made for a session: addClientFields and "tt" = token.
    void addCommonFields(const QString &token);
    QJsonObject getPostObject(const QString &path, int timeoutMs, quint64 *httpId = nullptr);
    // Sends the POST and returns at once; answer runs on this thread, from its event loop, exactly once: with the
    // reply, or with an empty object after a failure or timeoutMs without a reply. The fields added so far go with
    // this request, as with getPostObject. Returns the request id, which answer receives too.
    quint64 post(const QString &path, int timeoutMs, Answer answer);
    QJsonObject getGetObject(const QString &path, int timeoutMs);

    static QJsonObject jsonRequest(const QMap<QString, QVariant> &parameters);
    // Whether value is a JSON number that is a whole number in the 32-bit range, as the service's codes and counts
    // must be; number receives it.
    static bool wholeNumber(const QJsonValue &value, int *number);

    // No answer is read beyond this size: a larger one is cut off and taken for a body that is not JSON.
    static constexpr int maxAnswerBytes = 16 * 1024 * 1024;

    // The answer code of a refusal the service does not want shown to the retoucher.
    static constexpr int silentRefusalCode = 1000;

    // The origin every channel talks to: the build setting, unless a test pointed the process elsewhere.
    static QString serviceBaseUrl();
    static void setServiceBaseUrlForTesting(const QString &baseUrl);

private:
    struct Pending;
    QJsonObject request(const QByteArray &operation, const QString &path, int timeoutMs, quint64 *httpId);
    // Sends the request and arms its time-out; answer runs once it is settled.
    std::shared_ptr<Pending> start(const QByteArray &operation, const QString &path, int timeoutMs, Answer answer);

    QMap<QString, QVariant> m_parameters;
    const QString m_baseUrl;
    QNetworkAccessManager m_manager;
};
