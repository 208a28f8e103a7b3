#pragma once

#include "CredentialSource.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>

namespace OssDownload {

// The storage's error code for a credential whose token has run out; a credential handed out anew may succeed.
constexpr char credentialsExpiredCode[] = "SecurityTokenExpired";

// The cache of one kind of storage credential (originals, live pictures or uploads). Times are milliseconds of
// the owning worker's credential clock, passed in by the caller, so the rules below hold for any clock.
class CredentialState
{
public:
    // Whether a request for new credentials should be made now.
    bool refreshDue(qint64 now) const;
    // The source to use now, or none once it has expired.
    std::shared_ptr<const Source> available(qint64 now) const;
    // Whether a token, given by its digest, is neither the current one nor the one the storage last rejected.
    bool isNewToken(const QByteArray &digest) const;
    // Stores a new source; an expiry of 0 minutes means one year.
    void replace(std::shared_ptr<const Source> source, int expireMinutes, qint64 now);
    // Drops source if it is still the current one and remembers its token as rejected; true when it dropped it.
    bool invalidate(const std::shared_ptr<const Source> &source);
    // Holds further requests off for a while; a source that is still valid keeps being handed out.
    void backOff(qint64 now);

    static constexpr int oneYearMinutes = 525600;
    static constexpr qint64 backOffMs = 30000;

private:
    std::shared_ptr<const Source> current;
    QByteArray lastInvalidDigest;
    qint64 refreshAt = 0;
    qint64 expiresAt = 0;
    qint64 notBefore = 0;
};

} // namespace OssDownload
