// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MAIN_LOOP_H
#define TARNLINKD_MAIN_LOOP_H

// The main thread's loop once the daemon serves: it waits on the signalfd
// (SIGINT, SIGTERM, SIGHUP), on the word that the accept loop has ended and
// on the log's wake-up, and on the way logs the stats line, rewrites the
// metrics file, refreshes the systemd status and feeds systemd's watchdog
// while the service is alive.
//
// Main thread only; the other threads are seen through the listener's
// `running` flag, the HandlerWatch and Stats, all safe to read from here.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/Notifier.h"
#include "config/Options.h"
#include "stats/Metrics.h"
#include "stats/Stats.h"
#include "util/HandlerWatch.h"

class TcpConnectionListener;

class MainLoop {
public:
    // All must outlive the loop.
    MainLoop(const Options& options, const Stats& stats, const HandlerWatch& watch, const Notifier& notifier);

    // What SIGHUP does besides reopening the log files and the trace.
    void OnReload(std::function<void()> reload) { reload_ = std::move(reload); }

    // Until a stop signal once the port listens, or until the accept loop
    // ends (the port cannot be opened). Returns the exit status: 0, or 1
    // when the port cannot be opened or poll fails.
    int Run(const TcpConnectionListener& listener, int signalFd, int listenerEndedFd);

    // After the listener and its clients are gone: the last stats line and
    // metrics file.
    void Finish();

private:
    void OnListening(int port);
    void OnStatsDue();
    void OnWatchdogDue(bool acceptLoopRunning);
    std::string Status() const;
    // The poll timeout up to the earliest timer, at most `limitMs` (-1: none).
    int TimeoutMs(int limitMs) const;

    // A periodic task of the loop; a period of 0 switches it off.
    struct Timer {
        const int64_t periodNs;
        int64_t nextNs = 0;
        bool Due(int64_t nowNs) const { return periodNs > 0 && nowNs >= nextNs; }
        int64_t NextNs() const { return periodNs > 0 ? nextNs : INT64_MAX; }
    };

    const Options& options_;
    const Stats& stats_;
    const HandlerWatch& watch_;
    const Notifier& notifier_;
    std::unique_ptr<MetricsFile> metrics_;  // null without --metrics-file
    int port_ = -1;                         // the port listened on, once known
    Timer statsLine_;                       // off: the stats line only at exit
    Timer status_;                          // off: no systemd status
    Timer watchdog_;                        // off: no watchdog
    const int64_t handlerDeadlineNs_;
    bool stuckLogged_ = false;      // the watchdog is starved and that was logged
    std::function<void()> reload_;  // main thread only; empty: none
};

#endif
