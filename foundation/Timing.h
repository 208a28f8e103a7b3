#pragma once

#include <QtGlobal>

// The one seam through which tests shorten the program's long timers (poll, upload cycle, avatar, pauses), and the
// one clock that stamps transferred bytes. The product never sets a divisor, so every timer runs with the value it
// is given.
class Timing
{
public:
    static int ms(int productMs);
    static void setDivisorForTesting(int divisor);

    // Milliseconds of the monotonic clock (an elapsed timer's reference time), the same on every thread: the
    // workers stamp their byte counts with it and the transfer panel measures its speed window against it.
    static qint64 monotonicMs();
};
