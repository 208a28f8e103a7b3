#include "Timing.h"

#include <QElapsedTimer>

#include <atomic>

namespace {
std::atomic<int> divisor{1};
}

int Timing::ms(int productMs)
{
    return productMs / divisor.load(std::memory_order_relaxed);
}

qint64 Timing::monotonicMs()
{
    QElapsedTimer clock;
    clock.start();
    return clock.msecsSinceReference();
}

void Timing::setDivisorForTesting(int value)
{
    divisor.store(value > 0 ? value : 1, std::memory_order_relaxed);
}
