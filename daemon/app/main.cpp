// SPDX-License-Identifier: MIT
// tarnlinkd: shares one device (serial, on the network, or the built-in
// simulated one) with any number of TCP clients through libtarnlink. This
// file wires the parts together; the main loop is in MainLoop.
//
// Threads: the main thread parses the command line and sets up the log
// while SIGINT/SIGTERM still stop the process at once; it then blocks them
// and SIGHUP before any other thread exists, and runs the main loop on a
// signalfd. The listener thread runs the library's accept loop; the library
// adds three threads per client; the serial daemon adds its reconnect thread.

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <log4cpp/Category.hh>
#include <memory>
#include <string>

#include "TcpConnectionListener.h"
#include "app/MainLoop.h"
#include "app/Notifier.h"
#include "app/Startup.h"
#include "cTarnlog.h"
#include "config/Options.h"
#include "host/DaemonFactory.h"
#include "log/Logging.h"
#include "stats/Stats.h"
#include "trace/Trace.h"
#include "util/ErrorText.h"
#include "util/HandlerWatch.h"
#include "util/UniqueFd.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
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

// The --trace writer, or null without the option (and with the reason in
// *error when the file cannot be opened).
std::unique_ptr<trace::Writer> OpenTrace(const Options& options, Stats* stats, std::string* error)
{
    if (options.traceFile.empty())
        return nullptr;
    trace::Settings settings;
    settings.path = options.traceFile;
    settings.maxBytes = uint64_t(options.traceMaxMb) << 20;
    switch (options.protocol) {
        case Protocol::Raw:
            break;
        case Protocol::ModbusRtu:
            settings.clients = trace::Carries::ModbusRtu;
            break;
        case Protocol::ModbusTcp:
            settings.clients = trace::Carries::ModbusTcp;
            break;
    }
    if (options.device.empty()) {
        settings.line = settings.clients == trace::Carries::Raw ? trace::Carries::Raw : trace::Carries::ModbusRtu;
        settings.lineName = "the simulated device";
    } else {
        settings.line = options.deviceKind == DeviceKind::ModbusTcp ? trace::Carries::ModbusTcp
                        : settings.clients == trace::Carries::Raw   ? trace::Carries::Raw
                                                                    : trace::Carries::ModbusRtu;
        settings.lineName = options.device;
    }
    std::unique_ptr<trace::Writer> writer = trace::Writer::Open(settings, stats, error);
    if (writer)
        Log().info("Tracing to %s (at most %d MiB, then it becomes %s.1)", options.traceFile.c_str(),
                   options.traceMaxMb, options.traceFile.c_str());
    return writer;
}

// Everything up to a daemon that may serve: false with the exit status.
bool Start(int argc, char** argv, Options* options, UniqueFd* signalFd, int* status)
{
    StopAtOnceWhileStarting();
    ParseResult parsed = ParseOptions(argc, argv, options);
    if (parsed.outcome != ParseResult::Run) {
        bool help = parsed.outcome == ParseResult::ExitSuccess;
        if (help)
            std::fputs(parsed.message.c_str(), stdout);
        else
            std::fprintf(stderr, "%s%s\n", StartErrorPrefix(), parsed.message.c_str());
        *status = help ? 0 : kExitUsage;
        return false;
    }
    std::string error;
    if (!SetDefaultThreadStack(options->threadStackKib, &error) || !SetUpLogging(*options, &error)) {
        std::fprintf(stderr, "%starnlinkd: %s\n", StartErrorPrefix(), error.c_str());
        *status = kExitUsage;
        return false;
    }
    // Before any lasting thread exists: every thread inherits the blocked
    // set, so the signals reach only the signalfd.
    if (!ReceiveSignalsThroughFd(signalFd, &error)) {
        Log().error("%s", error.c_str());
        ShutDownLogging();
        *status = kExitFailure;
        return false;
    }
    return true;
}

// The device by its kind, as the device's own log lines name it.
std::string DeviceLabel(const Options& options)
{
    if (options.device.empty())
        return "the simulated device";
    return (IsNetworkDevice(options.deviceKind) ? "network device " : "serial device ") + options.device;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    UniqueFd signalFd;
    int status = 0;
    if (!Start(argc, argv, &options, &signalFd, &status))
        return status;
    UniqueFd endedFd(eventfd(0, EFD_CLOEXEC));
    if (!endedFd.Valid()) {
        int saved = errno;
        Log().error("Cannot create the event descriptor: %s", ErrorText(saved).c_str());
        ShutDownLogging();
        return kExitFailure;
    }

    Stats stats;
    HandlerWatch watch;
    std::string error;
    std::unique_ptr<trace::Writer> traceWriter = OpenTrace(options, &stats, &error);
    if (!traceWriter && !options.traceFile.empty()) {
        Log().error("Cannot trace: %s", error.c_str());
        ShutDownLogging();
        return kExitFailure;
    }
    trace::Install(traceWriter.get());
    RequestFraming framing;
    Reloader reloader;
    std::unique_ptr<DaemonObj> daemon = MakeDaemon(options, &stats, &watch, &framing, &error, &reloader);
    if (!daemon) {
        Log().error("Cannot use %s: %s", DeviceLabel(options).c_str(), error.c_str());
        ShutDownLogging();
        return kExitFailure;
    }

    auto* listener = new TcpConnectionListener(options.port, daemon.get());
    listener->framing = framing;
    ListenerRun run{listener, endedFd.Get()};
    pthread_t listenerThread;
    int createError = pthread_create(&listenerThread, nullptr, &ListenerMain, &run);
    if (createError != 0) {
        Log().error("Cannot start the listener thread: %s", ErrorText(createError).c_str());
        delete listener;
        daemon.reset();
        ShutDownLogging();
        return kExitFailure;
    }
    listener->listenerThread = listenerThread;

    Notifier notifier;
    MainLoop loop(options, stats, watch, notifier);
    // The same command line again, with the config file read anew.
    loop.OnReload([&reloader, argc, argv]() { reloader.Reload(argc, argv); });
    status = loop.Run(*listener, signalFd.Get(), endedFd.Get());

    notifier.Send("STOPPING=1");
    // The library's orderly shutdown: every client and the accept loop end.
    delete listener;
    pthread_join(listenerThread, nullptr);
    daemon.reset();  // the serial daemon stops its reconnect thread first
    trace::Install(nullptr);
    // What is still buffered is written; a write stuck on a hung file
    // system must not keep the daemon from stopping.
    if (traceWriter && !traceWriter->Stop(std::chrono::seconds(5))) {
        Log().error("The trace file %s takes no more writes; stopping without it", options.traceFile.c_str());
        traceWriter.release();  // still in use by its stuck thread, which ends with the process
    }
    traceWriter.reset();
    loop.Finish();
    Log().info("tarnlinkd stopped");
    ShutDownLogging();
    return status;
}
