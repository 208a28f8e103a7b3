#pragma once

// The one seam through which tests shorten the program's long timers (poll, upload cycle, avatar, pauses).
// The product never sets a divisor, so every timer runs with the value it is given.
class Timing
{
public:
    static int ms(int productMs);
    static void setDivisorForTesting(int divisor);
};
