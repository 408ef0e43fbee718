// SPDX-License-Identifier: MIT
#include "app/Notifier.h"

#include <cstdlib>

#ifdef TARNLINK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

// Passes state strings to systemd if NOTIFY_SOCKET is set and not empty, which the constructor
// checks once. It also halves the watchdog interval, so 30 s gives a period of 15 s, leaving slack
// for a late wake-up.
Notifier::Notifier()
{
#ifdef TARNLINK_HAVE_SYSTEMD
    // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, nothing sets the environment
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active_ = socket != nullptr && *socket != '\0';
    uint64_t usec = 0;
    if (active_ && sd_watchdog_enabled(0, &usec) > 0)
        watchdogPeriodNs_ = static_cast<int64_t>(usec) * 1000 / 2;
#endif
}

void Notifier::Send(const std::string& state) const
{
#ifdef TARNLINK_HAVE_SYSTEMD
    if (active_)
        sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}
