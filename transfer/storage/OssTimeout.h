#pragma once

#include <QRegularExpressionMatch>
#include <QString>

// How a storage time-out is told apart: by the detail libcurl wrote after its short text for result 28. Shared
// by the download retry rule and the log form of storage failures; nothing else needs it.
namespace OssDownload {

// The message cut to its first 2048 characters, without libcurl's "<short text for 28>." in front, trimmed.
QString timeoutDetail(const QString &message);

// The detail matched from its start against the low-speed pattern; capture 1 is the byte rate, capture 2 the
// seconds, both empty when libcurl named no numbers.
QRegularExpressionMatch lowSpeedMatch(const QString &detail);

// Whether the detail names a time-out while resolving or connecting.
bool isConnectionStage(const QString &detail);

} // namespace OssDownload
