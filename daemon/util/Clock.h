// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_CLOCK_H
#define TARNLINKD_CLOCK_H

// Monotonic time in nanoseconds, for deadlines that wall-clock steps cannot move.

#include <time.h>

#include <cerrno>
#include <cstdint>

inline int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline timespec ToTimespec(int64_t ns)
{
    if (ns < 0)
        ns = 0;
    timespec value;
    value.tv_sec = static_cast<time_t>(ns / 1000000000);
    value.tv_nsec = static_cast<long>(ns % 1000000000);
    return value;
}

// Sleeps until the monotonic deadline, also across signals.
inline void SleepUntilNs(int64_t deadlineNs)
{
    timespec deadline = ToTimespec(deadlineNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

#endif
