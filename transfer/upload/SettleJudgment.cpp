#include "SettleJudgment.h"

#include "Timing.h"

#include <algorithm>

namespace {
constexpr int settleIntervalMs = 2000;
}

int SettleJudgment::intervalMs()
{
    return Timing::ms(settleIntervalMs);
}

bool SettleJudgment::settled(const QString &path, const FileLook &look)
{
    const qint64 now = Timing::monotonicMs();
    // A volume that may answer a look from its caches: two looks tell of a quiet file only when they lie further apart
    // than the caches live.
    const qint64 interval = std::max<qint64>(intervalMs(), look.cacheLifetimeMs);
    auto seen = m_seen.find(path);
    if (seen == m_seen.end() || seen->look != look)
        seen = m_seen.insert(path, Seen { look, now });
    if (look.size <= 0)
        return false;
    // A change time in the future (a clock set back) tells nothing; the two looks still can.
    const qint64 quietNs = FileLook::nowNs() - look.changedNs;
    if (look.changeTimeKept && quietNs >= qint64(interval) * 1000000)
        return true;
    return now - seen->sinceMs >= interval;
}

void SettleJudgment::keepOnly(const QSet<QString> &paths)
{
    for (auto it = m_seen.begin(); it != m_seen.end();) {
        if (paths.contains(it.key()))
            ++it;
        else
            it = m_seen.erase(it);
    }
}
