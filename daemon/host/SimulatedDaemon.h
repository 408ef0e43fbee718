// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SIMULATED_DAEMON_H
#define TARNLINKD_SIMULATED_DAEMON_H

// The built-in simulated device: answers each request with its first 255
// bytes after a delay, so the daemon can be tried and benchmarked anywhere.
// Always connected.

#include "DaemonObj.h"
#include "config/Options.h"
#include "stats/Stats.h"
#include "util/HandlerWatch.h"

class SimulatedDaemon : public DaemonObj {
public:
    // delayUs < 0: the wire time of request and answer at the line's rate.
    // `stats` and `watch` (may be null) must outlive the object.
    SimulatedDaemon(const LineSettings& line, long long delayUs, Stats* stats, HandlerWatch* watch = nullptr);

    // Called by the library with `mutex` held; sleeps through the delay
    // with the mutex held, as a real line would be busy.
    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                       int* responseLength) override;

    long long DelayUs(int requestLength) const;

private:
    const LineSettings line_;  // set by the constructor, never changed
    const long long delayUs_;  // set by the constructor, never changed
    Stats* stats_;             // set by the constructor; internally locked
    HandlerWatch* watch_;      // set by the constructor; atomic inside
};

#endif
