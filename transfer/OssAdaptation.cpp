#include "OssAdaptation.h"

#include "ClientConfiguration.h"
#include "DownloadRetry.h"
#include "LowSpeedInterceptor.h"
#include "OssTimeout.h"

#include <QRegularExpressionMatch>

#include <curl/curl.h>

namespace {

// Transport failures of the storage client: "ClientError:" + (200000 + libcurl result code).
const QString ClientErrorPrefix = QStringLiteral("ClientError:");
constexpr qlonglong FirstClientStatus = 200001;
constexpr qlonglong LastClientStatus = 200100;

} // namespace

namespace OssDownload {

void configure(oss::ClientConfiguration &configuration)
{
    configuration.httpInterceptor = std::make_shared<LowSpeedInterceptor>();
    if (configuration.retryStrategy)
        configuration.retryStrategy = std::make_shared<DownloadRetry>(configuration.retryStrategy);
}

QString messageForLog(const QString &code, const QString &message)
{
    // Text from the storage server may carry anything, so it only shows that there was one.
    const QString redacted = message.isEmpty() ? QString() : QStringLiteral("[redacted]");
    if (!code.startsWith(ClientErrorPrefix))
        return redacted;
    bool isNumber = false;
    const qlonglong status = code.midRef(ClientErrorPrefix.size()).toLongLong(&isNumber, 10);
    if (!isNumber || status < FirstClientStatus || status > LastClientStatus)
        return redacted;

    const int curlCode = int(status - oss::Error::ClientErrorBase);
    if (curlCode != CURLE_OPERATION_TIMEDOUT)
        return QString::fromLatin1(curl_easy_strerror(CURLcode(curlCode)));

    const QString detail = timeoutDetail(message);
    const QRegularExpressionMatch lowSpeed = lowSpeedMatch(detail);
    if (lowSpeed.hasMatch()) {
        if (!lowSpeed.captured(1).isEmpty())
            return QStringLiteral("Low-speed timeout: below %1 B/s for %2 s")
                .arg(lowSpeed.captured(1), lowSpeed.captured(2));
        return QStringLiteral("Low-speed timeout");
    }
    if (isConnectionStage(detail))
        return QStringLiteral("Connection timed out");
    return QStringLiteral("Operation timed out (stage unknown)");
}

} // namespace OssDownload
