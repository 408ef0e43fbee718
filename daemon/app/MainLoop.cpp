// SPDX-License-Identifier: MIT
#include "app/MainLoop.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <log4cpp/Category.hh>

#include "TcpConnectionListener.h"
#include "cTarnlog.h"
#include "log/Logging.h"
#include "trace/Trace.h"
#include "util/Clock.h"
#include "util/ErrorText.h"

namespace {

// Runs the main thread while the daemon serves. Run polls the signalfd, the accept loop's eventfd
// and the log's wake-up descriptor, and TimeoutMs turns the nearest of three timers into the poll
// timeout. No timer is served until the listener's flag shows that it runs; OnListening then
// records the port, reports readiness and arms the timers. In each pass descriptors come before
// timers, and Run itself rearms a timer after its work is done. Finish is called after Run has
// returned, for one last report.
constexpr int kExitFailure = 1;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerS = 1000000000;
// systemctl status shows the counters this fresh at the worst.
constexpr int64_t kStatusPeriodNs = 5 * kNsPerS;
// Until the accept loop listens (or has failed) it is polled this often.
constexpr int kStartPollMs = 10;

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

int BoundPort(int socketFd)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    // Asks the socket, not the options, so the result is right even if the kernel picked the port;
    // -1 if the call fails.
    if (getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

}  // namespace

MainLoop::MainLoop(const Options& options, const Stats& stats, const HandlerWatch& watch, const Notifier& notifier)
    : options_(options),
      stats_(stats),
      watch_(watch),
      notifier_(notifier),
      metrics_(options.metricsFile.empty() ? nullptr : new MetricsFile(options.metricsFile, options.name)),
      statsLine_{int64_t(options.statsIntervalS) * kNsPerS},
      status_{notifier.Active() ? kStatusPeriodNs : 0},
      watchdog_{notifier.WatchdogPeriodNs()},
      handlerDeadlineNs_(HandlerDeadlineMs(options) * kNsPerMs)
{
}

std::string MainLoop::Status() const
{
    const Stats::Snapshot snapshot = stats_.Take();
    const std::string silent = Stats::FormatSilentUnits(snapshot);
    return "Listening on TCP port " + std::to_string(port_) + "; " + Stats::FormatShort(snapshot) +
           (silent.empty() ? "" : "; " + silent);
}

void MainLoop::OnListening(int port)
{
    // Must be set before Status() is called below, which prints port_.
    port_ = port;
    Log().info("Listening on TCP port %d", port);
    notifier_.Send("READY=1\nSTATUS=" + Status());
    // A scrape right after the start finds the file.
    if (metrics_)
        metrics_->Update(stats_.Take());
    int64_t now = MonotonicNs();
    statsLine_.nextNs = now + statsLine_.periodNs;
    status_.nextNs = now + status_.periodNs;
    // Due at once, so an enabled watchdog is fed in this same pass of Run; the other two timers
    // wait a full period.
    watchdog_.nextNs = now;
}

void MainLoop::OnStatsDue()
{
    // One snapshot serves both outputs, so the log line and the metrics file agree.
    Stats::Snapshot snapshot = stats_.Take();
    Log().info("%s", Stats::Format(snapshot).c_str());
    if (metrics_)
        metrics_->Update(snapshot);
}

void MainLoop::OnWatchdogDue(bool acceptLoopRunning)
{
    // Holding back WATCHDOG=1 is what lets systemd's timeout expire. stuckLogged_ limits the log
    // to one error per stall and one line on recovery.
    if (ServiceAlive(acceptLoopRunning, watch_, MonotonicNs(), handlerDeadlineNs_)) {
        notifier_.Send("WATCHDOG=1");
        if (stuckLogged_)
            Log().info("The request handler returned; telling systemd's watchdog again");
        stuckLogged_ = false;
    } else if (!stuckLogged_) {
        std::string why = acceptLoopRunning ? "A request has been in the handler for more than " +
                                                  std::to_string(handlerDeadlineNs_ / kNsPerMs) + " ms"
                                            : std::string("The accept loop has ended");
        Log().error("%s; no longer telling systemd's watchdog that the daemon is alive", why.c_str());
        stuckLogged_ = true;
    }
}

int MainLoop::TimeoutMs(int limitMs) const
{
    int64_t now = MonotonicNs();
    int64_t earliest = std::min({statsLine_.NextNs(), status_.NextNs(), watchdog_.NextNs()});
    int timeoutMs = limitMs;
    if (earliest != INT64_MAX) {
        // Rounded up: 1.2 ms left becomes 2. Rounded down, the last fraction would become 0 and
        // the loop would spin until the timer is due. An overdue timer gives 0.
        int64_t untilMs = std::max<int64_t>(0, (earliest - now + kNsPerMs - 1) / kNsPerMs);
        if (timeoutMs < 0 || untilMs < timeoutMs)
            timeoutMs = static_cast<int>(std::min<int64_t>(untilMs, INT32_MAX));
    }
    // The flush also returns a time to wait in ms; a negative value sets no bound.
    int flushMs = FlushRepeatedLogLines();
    if (flushMs >= 0 && (timeoutMs < 0 || flushMs < timeoutMs))
        timeoutMs = flushMs;
    return timeoutMs;
}

int MainLoop::Run(const TcpConnectionListener& listener, int signalFd, int listenerEndedFd)
{
    bool listening = false;
    bool stopRequested = false;
    for (;;) {
        if (!listening && listener.running) {
            listening = true;
            OnListening(BoundPort(listener.listenSocket));
        }
        if (stopRequested && listening)
            return 0;  // also a signal that came while the listener was starting
        pollfd waits[3] = {{signalFd, POLLIN, 0}, {listenerEndedFd, POLLIN, 0}, {LogWakeFd(), POLLIN, 0}};
        int ready = poll(waits, 3, TimeoutMs(listening ? -1 : kStartPollMs));
        if (ready < 0 && errno != EINTR) {
            int saved = errno;
            Log().error("poll failed: %s", ErrorText(saved).c_str());
            return kExitFailure;
        }
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info;
            bool got = read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
            if (got && info.ssi_signo == SIGHUP) {
                ReopenLogFiles();
                if (trace::Writer* writer = trace::Installed())
                    writer->Reopen();
                if (reload_)
                    reload_();
            } else if (got) {
                Log().info("Received %s, shutting down", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
                stopRequested = true;
            }
        }
        if (waits[1].revents & POLLIN) {
            if (stopRequested)
                return 0;
            Log().error("Cannot listen on TCP port %d", options_.port);
            return kExitFailure;
        }
        if (!listening)
            continue;
        int64_t now = MonotonicNs();
        if (statsLine_.Due(now)) {
            OnStatsDue();
            // After a long stall the next line comes one period from now,
            // not in a burst.
            statsLine_.nextNs += statsLine_.periodNs;
            if (statsLine_.nextNs <= now)
                statsLine_.nextNs = now + statsLine_.periodNs;
        }
        if (status_.Due(now)) {
            notifier_.Send("STATUS=" + Status());
            status_.nextNs = now + status_.periodNs;
        }
        if (watchdog_.Due(now)) {
            OnWatchdogDue(listener.running);
            watchdog_.nextNs = now + watchdog_.periodNs;
        }
    }
}

void MainLoop::Finish()
{
    // Does not look at the timer, so the totals are logged even with the periodic stats line off.
    OnStatsDue();
}
