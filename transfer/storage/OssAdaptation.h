#pragma once

#include <QString>

namespace oss {
struct ClientConfiguration;
}

// How the download worker's storage clients differ from the client library's defaults, and the only form in which
// a storage failure reaches the log.
namespace OssDownload {

// Installs the low-speed hook (replacing any hook present) and wraps the retry strategy the configuration holds,
// if any, so that low-speed aborts are not retried. Call on a fresh configuration before building the client.
void configure(oss::ClientConfiguration &configuration);

// The loggable text for a failed storage outcome: never the server's own message; transport failures by
// libcurl's short text; time-outs classified as low-speed, connection-stage or stage unknown.
QString messageForLog(const QString &code, const QString &message);

} // namespace OssDownload
