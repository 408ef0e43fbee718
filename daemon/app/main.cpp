// SPDX-License-Identifier: MIT
// tarnlinkd: shares one serial device (or the built-in simulated one) with
// any number of TCP clients through libtarnlink.
//
// Threads: the main thread parses the command line and sets up the log
// while SIGINT/SIGTERM still stop the process at once; it then blocks them
// and SIGHUP before any other thread exists, and waits on a signalfd for
// them, logging the statistics line on the way. The listener thread runs the
// library's accept loop; the library adds three threads per client; the
// serial daemon adds its reconnect thread.

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>

#ifdef TARNLINK_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "util/Clock.h"
#include "util/ErrorText.h"
#include "log/Logging.h"
#include "config/Options.h"
#include "host/SerialDaemon.h"
#include "host/SimulatedDaemon.h"
#include "stats/Stats.h"
#include "TcpConnectionListener.h"
#include "cTarnlog.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// Readiness and stopping for systemd (Type=notify); nothing without it.
void Notify(const std::string& state)
{
#ifdef TARNLINK_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

// Until the signalfd takes over, a stop signal ends the process at once:
// setting up the log can block (a --log-config file or log file that is a
// FIFO, a hung network file system). Async-signal-safe calls only.
void StopWhileStarting(int signalNumber)
{
    static const char kSigint[] = "tarnlinkd: received SIGINT while starting, stopped\n";
    static const char kSigterm[] = "tarnlinkd: received SIGTERM while starting, stopped\n";
    ssize_t ignored = signalNumber == SIGINT ? write(STDERR_FILENO, kSigint, sizeof kSigint - 1)
                                             : write(STDERR_FILENO, kSigterm, sizeof kSigterm - 1);
    (void)ignored;
    _exit(0);
}

void* ProbeThread(void*)
{
    return nullptr;
}

// ThreadSanitizer keeps its own state on each thread's stack and cannot
// start threads with less than about 1 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerMinStackKib = 1024;
#else
constexpr int kSanitizerMinStackKib = 0;
#endif

// Every later thread, the library's included, gets this stack size. A probe
// thread proves that threads can start with it: the library does not check.
bool SetDefaultThreadStack(int kib, std::string* error)
{
    if (kib == 0)
        return true;
    kib = std::max(kib, kSanitizerMinStackKib);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int result = pthread_attr_setstacksize(&attr, static_cast<size_t>(kib) * 1024);
    if (result == 0)
        result = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    pthread_t probe;
    if (result == 0 && (result = pthread_create(&probe, nullptr, &ProbeThread, nullptr)) == 0)
        pthread_join(probe, nullptr);
    if (result != 0) {
        *error = "invalid value '" + std::to_string(kib) + "' for --thread-stack-kib: " + ErrorText(result);
        return false;
    }
    return true;
}

std::string LineName(const LineSettings& line)
{
    return std::to_string(line.baud) + " " + std::to_string(line.dataBits) +
           static_cast<char>(ParityName(line.parity)[0] - 'a' + 'A') + std::to_string(line.stopBits);
}

// The listener thread: the library's accept loop, then a word to the main
// thread that it has ended (at once when the port cannot be opened).
struct ListenerRun {
    TcpConnectionListener* listener;  // set before the thread starts
    int endedFd;                      // eventfd, owned by the main thread
};

void* ListenerMain(void* argument)
{
    auto* run = static_cast<ListenerRun*>(argument);
    int endedFd = run->endedFd;
    run->listener->ClientListenerThread();
    // The listener may be freed from here on: only the eventfd is touched.
    uint64_t one = 1;
    ssize_t ignored = write(endedFd, &one, sizeof one);
    (void)ignored;
    return nullptr;
}

int BoundPort(int socketFd)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    if (getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv)
{
    // From the first moment: SIGINT/SIGTERM stop, SIGHUP waits for the log.
    struct sigaction stopAction;
    std::memset(&stopAction, 0, sizeof stopAction);
    stopAction.sa_handler = &StopWhileStarting;
    sigemptyset(&stopAction.sa_mask);
    sigaction(SIGINT, &stopAction, nullptr);
    sigaction(SIGTERM, &stopAction, nullptr);
    sigset_t handledSignals;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Options options;
    ParseResult parsed = ParseOptions(argc, argv, &options);
    if (parsed.outcome == ParseResult::ExitSuccess) {
        std::fputs(parsed.message.c_str(), stdout);
        return 0;
    }
    if (parsed.outcome == ParseResult::ExitUsage) {
        std::fprintf(stderr, "%s%s\n", StartErrorPrefix(), parsed.message.c_str());
        return kExitUsage;
    }

    std::string error;
    if (!SetDefaultThreadStack(options.threadStackKib, &error) || !SetUpLogging(options, &error)) {
        std::fprintf(stderr, "%starnlinkd: %s\n", StartErrorPrefix(), error.c_str());
        return kExitUsage;
    }
    // Before any lasting thread exists: every thread inherits the blocked
    // set, so the signals reach only the signalfd below.
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
    int signalFd = signalfd(-1, &handledSignals, SFD_CLOEXEC);
    int endedFd = eventfd(0, EFD_CLOEXEC);
    if (signalFd < 0 || endedFd < 0) {
        Log().error("Cannot create the signal and event descriptors: %s", ErrorText(errno).c_str());
        return kExitFailure;
    }

    Stats stats;
    std::unique_ptr<DaemonObj> daemon;
    SerialDaemon* serial = nullptr;
    if (options.device.empty()) {
        auto* simulated = new SimulatedDaemon(options.line, options.simDelayUs, &stats);
        daemon.reset(simulated);
        std::string delay = options.simDelayUs >= 0
                                ? std::to_string(options.simDelayUs) + " us"
                                : "the wire time at " + std::to_string(options.line.baud) + " baud (" +
                                      std::to_string(simulated->DelayUs(1)) + " us for a 1-byte request)";
        Log().info(
            "tarnlinkd %s serving the built-in simulated device (no --device given): it answers each request "
            "with its first 255 bytes after %s",
            TARNLINK_VERSION, delay.c_str());
    } else {
        SerialPort::Settings port{options.device, options.line, options.rs485};
        LineExchange::Timing timing{options.timeoutMs, options.gapMs, options.lateMs};
        serial = new SerialDaemon(port, timing, options.turnaroundMs, MakeFramer(options.protocol, options.readOnly),
                                  &stats);
        daemon.reset(serial);
        Log().info("tarnlinkd %s serving serial device %s at %s%s, protocol %s (timeout %d ms, gap %d ms, "
                   "turnaround %d ms, late window %d ms)",
                   TARNLINK_VERSION, options.device.c_str(), LineName(options.line).c_str(),
                   options.rs485 ? " RS-485" : "", ProtocolName(options.protocol).c_str(), options.timeoutMs,
                   options.gapMs, options.turnaroundMs, options.lateMs);
        // A missing device is waited for; one that can never work is an error.
        if (serial->ConnectAndTell(&error, true) == SerialPort::OpenResult::Unsuitable) {
            Log().error("Cannot use serial device %s: %s", options.device.c_str(), error.c_str());
            daemon.reset();
            ShutDownLogging();
            return kExitFailure;
        }
        serial->StartReconnecting();
    }

    auto* listener = new TcpConnectionListener(options.port, daemon.get());
    if (serial != nullptr)
        listener->framing = serial->Framing(options.frameTimeoutMs);
    ListenerRun run{listener, endedFd};
    pthread_t listenerThread;
    if (pthread_create(&listenerThread, nullptr, &ListenerMain, &run) != 0) {
        Log().error("Cannot start the listener thread");
        return kExitFailure;
    }
    listener->listenerThread = listenerThread;

    // Until the loop listens (or has failed) the listener is polled briefly;
    // afterwards the only timer is the statistics line.
    const int64_t statsPeriodNs = int64_t(options.statsIntervalS) * 1000000000;
    int64_t nextStatsNs = MonotonicNs() + statsPeriodNs;
    bool listening = false;
    bool loopEnded = false;
    bool stopRequested = false;
    int status = 0;
    while (!loopEnded && !(stopRequested && listening)) {
        if (!listening && listener->running) {
            listening = true;
            int port = BoundPort(listener->listenSocket);
            Log().info("Listening on TCP port %d", port);
            Notify("READY=1\nSTATUS=Listening on TCP port " + std::to_string(port));
        }
        if (stopRequested && listening)
            break;  // the signal came while the listener was starting
        int timeoutMs = -1;
        if (!listening)
            timeoutMs = 10;
        else if (statsPeriodNs > 0)
            timeoutMs = static_cast<int>(std::max<int64_t>(0, (nextStatsNs - MonotonicNs() + 999999) / 1000000));
        int flushMs = FlushRepeatedLogLines();
        if (flushMs >= 0 && (timeoutMs < 0 || flushMs < timeoutMs))
            timeoutMs = flushMs;
        pollfd waits[3] = {{signalFd, POLLIN, 0}, {endedFd, POLLIN, 0}, {LogWakeFd(), POLLIN, 0}};
        int ready = poll(waits, 3, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            Log().error("poll failed: %s", ErrorText(errno).c_str());
            status = kExitFailure;
            break;
        }
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info;
            bool got = read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
            if (got && info.ssi_signo == SIGHUP) {
                ReopenLogFiles();
            } else if (got) {
                Log().info("Received %s, shutting down", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
                stopRequested = true;
            }
        }
        if (waits[1].revents & POLLIN) {
            loopEnded = true;
            if (!stopRequested) {
                Log().error("Cannot listen on TCP port %d", options.port);
                status = kExitFailure;
            }
        }
        if (listening && statsPeriodNs > 0 && MonotonicNs() >= nextStatsNs) {
            Log().info("%s", Stats::Format(stats.Take()).c_str());
            nextStatsNs += statsPeriodNs;
        }
    }

    Notify("STOPPING=1");
    // The library's orderly shutdown: every client and the accept loop end.
    delete listener;
    pthread_join(listenerThread, nullptr);
    if (serial != nullptr)
        serial->StopReconnecting();
    Log().info("%s", Stats::Format(stats.Take()).c_str());
    daemon.reset();
    close(endedFd);
    close(signalFd);
    Log().info("tarnlinkd stopped");
    ShutDownLogging();
    return status;
}
