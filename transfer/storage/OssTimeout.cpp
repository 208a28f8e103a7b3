#include "OssTimeout.h"

#include <QRegularExpression>

#include <curl/curl.h>

namespace {

// Messages are cut before matching so that a long error text costs no more than a short one.
constexpr int MaxMatchedChars = 2048;

// Built once for the life of the process; compiling inside the guarded initialisation means the download
// threads that share them afterwards only ever read them.
QRegularExpression compiled(const QString &pattern)
{
    QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    expression.optimize();
    return expression;
}

const QRegularExpression &lowSpeedPattern()
{
    static const QRegularExpression pattern = compiled(QStringLiteral(
        R"(^operation too slow(?:\.\s*less than ([0-9]{1,10}) bytes/sec transferred the last ([0-9]{1,10}) seconds)?\b)"));
    return pattern;
}

const QRegularExpression &connectionStagePattern()
{
    static const QRegularExpression pattern = compiled(QStringLiteral(
        R"(^(?:(?:SSL )?connection (?:timed out|timeout)|resolving timed out|failed to connect to|proxy CONNECT aborted due to timeout)\b)"));
    return pattern;
}

} // namespace

namespace OssDownload {

QString timeoutDetail(const QString &message)
{
    static const QString timeoutPrefix
        = QString::fromLatin1(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + QLatin1Char('.');
    QString detail = message.left(MaxMatchedChars);
    if (detail.startsWith(timeoutPrefix))
        detail.remove(0, timeoutPrefix.size());
    return detail.trimmed();
}

QRegularExpressionMatch lowSpeedMatch(const QString &detail)
{
    return lowSpeedPattern().match(detail);
}

bool isConnectionStage(const QString &detail)
{
    return connectionStagePattern().match(detail).hasMatch();
}

} // namespace OssDownload
