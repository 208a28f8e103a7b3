#include "SettleJudgment.h"

#include "Timing.h"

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
    const qint64 interval = intervalMs();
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
