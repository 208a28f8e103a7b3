#include "OssAdaptation.h"

#include "ClientConfiguration.h"
#include "DownloadRetry.h"
#include "Error.h"
#include "LowSpeedInterceptor.h"
#include "OssTimeout.h"

#include <QRegularExpressionMatch>

#include <curl/curl.h>

namespace {

// Transport failures of the storage client: "ClientError:" + (200000 + libcurl result code).
const QString ClientErrorPrefix = QLatin1String(oss::Error::ClientErrorPrefix);
constexpr qlonglong FirstClientStatus = 200001;
constexpr qlonglong LastClientStatus = 200100;

// The status exactly as the storage client writes it: decimal digits only, no sign, blanks or leading zero;
// -1 for anything else.
qlonglong clientStatus(const QStringRef &text)
{
    // A longer number is out of range anyway; stopping here keeps the sum far from overflow.
    constexpr int maxDigits = 7;
    if (text.isEmpty() || text.size() > maxDigits || text.at(0) == QLatin1Char('0'))
        return -1;
    qlonglong status = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return -1;
        status = status * 10 + (c.unicode() - '0');
    }
    return status;
}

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
    const qlonglong status = clientStatus(code.midRef(ClientErrorPrefix.size()));
    if (status < FirstClientStatus || status > LastClientStatus)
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
