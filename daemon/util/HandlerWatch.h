// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_HANDLER_WATCH_H
#define TARNLINKD_HANDLER_WATCH_H

// When the request handler call in progress began, so that the main thread
// can tell a busy line from a hung one and stop feeding systemd's watchdog.
//
// The handler (on the library's request servicer threads, one at a time
// under DaemonObj::mutex) enters and leaves; the main thread reads.

#include <atomic>
#include <cstdint>

#include "util/Clock.h"

class HandlerWatch {
public:
    void Enter(int64_t nowNs) { startNs_.store(nowNs == 0 ? 1 : nowNs, std::memory_order_relaxed); }
    void Leave() { startNs_.store(0, std::memory_order_relaxed); }
    // Whether a call has been in progress for longer than limitNs.
    bool Stuck(int64_t nowNs, int64_t limitNs) const
    {
        int64_t start = startNs_.load(std::memory_order_relaxed);
        return start != 0 && nowNs - start > limitNs;
    }

    // Marks one handler call, from its first line to its return; a null
    // watch marks nothing.
    class Scope {
    public:
        explicit Scope(HandlerWatch* watch) : watch_(watch)
        {
            if (watch_ != nullptr)
                watch_->Enter(MonotonicNs());
        }
        ~Scope()
        {
            if (watch_ != nullptr)
                watch_->Leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        HandlerWatch* watch_;
    };

private:
    std::atomic<int64_t> startNs_{0};  // all threads, atomic; 0: no call in progress
};

// Whether the daemon may tell systemd's watchdog that it is alive: its
// accept loop still runs and no handler call is stuck past its deadline. A
// device that is away keeps no call in progress, so it never counts.
inline bool ServiceAlive(bool acceptLoopRunning, const HandlerWatch& watch, int64_t nowNs, int64_t deadlineNs)
{
    return acceptLoopRunning && !watch.Stuck(nowNs, deadlineNs);
}

#endif
