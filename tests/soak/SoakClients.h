// SPDX-License-Identifier: MIT
#ifndef TARNLINK_SOAK_CLIENTS_H
#define TARNLINK_SOAK_CLIENTS_H

// The soak's clients, each a thread of its own running a closed loop on
// 127.0.0.1 until the run's stop flag is set.

#include <atomic>
#include <cstdint>

#include "SoakDaemon.h"

namespace soak {

struct Context {
    SoakDaemon& daemon;
    Stats& stats;
    int port;                       // set before any client thread starts, never changed
    unsigned seed;                  // likewise
    std::atomic<bool> stop{false};  // set by the main thread at the end of the run
};

// One request in flight at a time on one connection after another, each
// answer checked against the request and the daemon's books.
void RunWellBehaved(Context& context, uint32_t slot);

// Connections that misbehave: close mid-request (FIN and RST), connect and
// stay silent, stop reading while answers pile up, bursts far over 1024
// bytes, single bytes, every byte value.
void RunHostile(Context& context, int index);

}  // namespace soak

#endif
