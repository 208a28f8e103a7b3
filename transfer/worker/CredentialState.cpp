/*
 * Decides from caller-supplied times when a stored credential may be used, when a new one should
 * be requested, and which tokens count as already known or rejected.
 */
#include "CredentialState.h"

#include <algorithm>

namespace OssDownload {

namespace {

// A credential is renewed at half its lifetime, but never earlier than this before it expires.
constexpr qint64 maxRenewalLeadMs = 600000;

} // namespace

bool CredentialState::refreshDue(qint64 now) const
{
    return now >= notBefore && (!current || now >= refreshAt);
}

std::shared_ptr<const Source> CredentialState::available(qint64 now) const
{
    return now < expiresAt ? current : nullptr;
}

bool CredentialState::isNewToken(const QByteArray &digest) const
{
    if (digest == lastInvalidDigest)
        return false;
    return !(current && digest == current->tokenDigest);
}

void CredentialState::replace(std::shared_ptr<const Source> source, int expireMinutes, qint64 now)
{
    current = std::move(source);
    const qint64 minutes = expireMinutes == 0 ? oneYearMinutes : expireMinutes;
    expiresAt = now + minutes * 60000;
    // With 60 minutes the lead is capped at 600000 ms, so renewal falls due after 50 minutes; with
    // 10 minutes it is half, so after 5.
    refreshAt = expiresAt - std::min(minutes * 30000, maxRenewalLeadMs);
    notBefore = 0;
}

bool CredentialState::invalidate(const std::shared_ptr<const Source> &source)
{
    if (!source || source != current)
        return false;
    // Remembered so that isNewToken refuses this token if it is handed out again.
    lastInvalidDigest = source->tokenDigest;
    current.reset();
    return true;
}

void CredentialState::backOff(qint64 now)
{
    notBefore = now + backOffMs;
}

} // namespace OssDownload
