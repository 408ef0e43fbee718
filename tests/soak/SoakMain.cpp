// SPDX-License-Identifier: MIT
// tarnlink_soak: hundreds of closed-loop clients and a crowd of hostile ones
// against a listener that is destroyed and replaced on the same port again
// and again, while the daemon answers slowly, emptily, or not at all.
// Exits 0 only if no answer went to the wrong client, no owed answer was
// lost, nothing stalled, and the process is back to its descriptor and
// thread counts (and, without sanitizers, its heap in use) once the last
// listener is gone.

#include <getopt.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Category.hh>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "SoakClients.h"
#include "SoakDaemon.h"
#include "TcpConnectionListener.h"
#include "TestKit.h"

namespace {

using soak::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts log lines by category and text; keeps nothing else, so that a long
// run does not grow with its log.
class CountingAppender : public log4cpp::AppenderSkeleton {
public:
    CountingAppender() : log4cpp::AppenderSkeleton("soak-count") {}
    // Matches the whole line, category, colon and text, not a part of it. A line that has not been
    // logged yet gives 0, and `find` is used so that asking for it does not insert an empty entry.
    uint64_t Count(const std::string& category, const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = counts_.find(category + ": " + message);
        return it == counts_.end() ? 0 : it->second;
    }
    // Returns a copy, so Report can walk and print it without holding the mutex while other
    // threads go on logging.
    std::map<std::string, uint64_t> Snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }
    void close() override {}
    // `_append` reads the event's raw message and formats nothing, so the appender works with no
    // layout set.
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override
    {
        // StartListener looks messages up by exact text, so trailing newlines are stripped first.
        // Otherwise the same message logged with and without one would be counted under two keys.
        std::string message = event.message;
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[event.categoryName + ": " + message];
    }

private:
    std::mutex mutex_;  // guards counts_; taken by every logging thread and the main thread
    // Keyed by "category: message". It grows with the number of distinct texts, not with the
    // number of lines logged.
    std::map<std::string, uint64_t> counts_;
};

// Defaults for a run. Parse overwrites them in place, and its closing check holds the ranges that
// the rest of the program relies on.
struct Options {
    int seconds = 45;
    // ThreadSanitizer keeps at most ~8k threads alive; each client has 3.
    int clients = testkit::UnderThreadSanitizer() ? 128 : 256;
    int hostile = testkit::UnderThreadSanitizer() ? 12 : 16;
    int rounds = 0;  // 0: as many as fit in the time
    int minRoundMs = 100;
    int maxRoundMs = 1000;
    int watchdogSeconds = 60;
    // Seeds the round lengths in Run, and with 1 added the on and off times in Toggle, so the two
    // sequences differ. The daemon and the clients' context get it too.
    unsigned seed = 1;
    bool verbose = false;
};

void Usage(const char* program)
{
    std::printf(
        "usage: %s [--seconds N] [--clients N] [--hostile N] [--rounds N] [--round-ms MIN,MAX]\n"
        "          [--watchdog N] [--seed N] [--verbose]\n"
        "  --seconds   run time (default 45); the run then stops by itself\n"
        "  --clients   well-behaved closed-loop clients (default 256, 128 under TSan)\n"
        "  --hostile   hostile client threads (default 16, 12 under TSan)\n"
        "  --rounds    stop after this many listener replacements (default: no limit)\n"
        "  --round-ms  how long each listener lives before it is destroyed (default 100,1000;\n"
        "              every fifth lives three times the longest)\n"
        "  --watchdog  fail if nothing progresses for this many seconds (default 60)\n"
        "  --seed      random seed (default 1)\n"
        "  --verbose   a line for every listener replacement\n",
        program);
}

// Returns false for an unknown option, `--help`, a malformed pair or a value out of range; main
// then prints the usage and exits with 2. `atoi` turns text that is not a number into 0, which the
// closing check refuses for the run time, the clients and the watchdog.
bool Parse(int argc, char** argv, Options& options)
{
    // Each long name maps to the letter of its short form, so one switch serves both. The capitals
    // H and S keep `--hostile` and `--seed` apart from help and seconds.
    static const option longOptions[] = {
        {"seconds", required_argument, nullptr, 's'},  {"clients", required_argument, nullptr, 'c'},
        {"hostile", required_argument, nullptr, 'H'},  {"rounds", required_argument, nullptr, 'r'},
        {"round-ms", required_argument, nullptr, 'm'}, {"watchdog", required_argument, nullptr, 'w'},
        {"seed", required_argument, nullptr, 'S'},     {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
    int choice;
    while ((choice = getopt_long(argc, argv, "s:c:H:r:m:w:S:vh", longOptions, nullptr)) != -1) {
        switch (choice) {
            case 's':
                options.seconds = std::atoi(optarg);
                break;
            case 'c':
                options.clients = std::atoi(optarg);
                break;
            case 'H':
                options.hostile = std::atoi(optarg);
                break;
            case 'r':
                options.rounds = std::atoi(optarg);
                break;
            case 'm':
                // Both numbers are required: "200,500" converts two and is accepted, while "200"
                // converts one and is refused.
                if (std::sscanf(optarg, "%d,%d", &options.minRoundMs, &options.maxRoundMs) != 2)
                    return false;
                break;
            case 'w':
                options.watchdogSeconds = std::atoi(optarg);
                break;
            case 'S':
                options.seed = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
                break;
            case 'v':
                options.verbose = true;
                break;
            default:
                return false;
        }
    }
    // `optind == argc` refuses leftover words. A maximum no smaller than the minimum keeps the
    // span that Run takes the modulo of at 1 or more, so an equal pair such as 500,500 gives
    // rounds of a fixed length.
    return optind == argc && options.seconds > 0 && options.clients >= 1 && options.hostile >= 0 &&
           options.minRoundMs >= 1 && options.maxRoundMs >= options.minRoundMs && options.watchdogSeconds >= 5;
}

// Scans for the line that starts with `field`; `atol` then skips the padding and stops at the "
// kB" suffix. The colon belongs to the name passed in. Gives -1 if no line matches. Report's
// caller also uses it with "VmHWM:" for the peak.
long ResidentKb(const char* field = "VmRSS:")
{
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0)
            return std::atol(line.c_str() + length);
    return -1;
}

// Bytes the C library's allocator has handed out and not got back. Under the
// sanitizers their own allocator serves the program and this stays small.
long HeapInUseKb()
{
    // `uordblks` covers blocks carved from the arenas and `hblkhd` the large ones that were mapped
    // on their own, so both are needed for the total. The fields of `mallinfo2` are `size_t`, so
    // they do not wrap at 2 GB as the older `int` ones do.
    struct mallinfo2 info = mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Holds everything that outlives a single listener: the options, the counters, the daemon and the
// log counter. Run replaces listeners on the main thread while client threads, the toggler and the
// watchdog work beside it.
class Soak {
public:
    explicit Soak(const Options& options)
        : options_(options), daemon_(options.clients, stats_, options.seed, !testkit::UnderThreadSanitizer())
    {
        appender_ = new CountingAppender();  // owned by the root category
        log4cpp::Category& root = log4cpp::Category::getRoot();
        // The root category is shared by the whole process. Emptying it leaves the counter as its
        // one appender, and DEBUG priority keeps the root from filtering out the lines that
        // StartListener waits for.
        root.removeAllAppenders();
        root.setPriority(log4cpp::Priority::DEBUG);
        root.addAppender(appender_);
    }

    // Takes the baselines, starts a listener and then the load, replaces the listener until time
    // or rounds run out, stops the clients, deletes the last listener, and compares what is left
    // with the baselines. Returns 0 for a pass and 1 for a failure; the ways out through `_Exit`
    // use 2 and 3.
    int Run()
    {
        // Started before the baselines are read, and joined only after the final readings, so this
        // thread is counted on both sides of the comparison.
        std::thread watchdog([this] { Watchdog(); });
        int startDescriptors = testkit::OpenDescriptorCount();
        int startThreads = testkit::ThreadCount();
        long startHeap = HeapInUseKb();
        auto start = Clock::now();
        auto end = start + seconds(options_.seconds);

        // Port 0 lets the kernel choose a free port. StartListener stores the choice in `port_`,
        // and later rounds ask for that same port.
        TcpConnectionListener* listener = StartListener(0);
        if (listener == nullptr) {
            std::printf("soak: no listener could be started\n");
            // Leaves without unwinding: the watchdog thread is still joinable, and destroying a
            // joinable `std::thread` would call `std::terminate`.
            std::_Exit(2);
        }
        // Built after the first listener is up, because `port_` is 0 until then. The threads below
        // hold it by reference, so they must be joined before Run returns.
        soak::Context context{daemon_, stats_, port_, options_.seed};
        std::vector<std::thread> threads;
        std::thread toggler([&] { Toggle(context); });
        for (int i = 0; i < options_.clients; ++i)
            threads.emplace_back([&context, i] { soak::RunWellBehaved(context, static_cast<uint32_t>(i)); });
        for (int i = 0; i < options_.hostile; ++i)
            threads.emplace_back([&context, i] { soak::RunHostile(context, i); });
        std::printf("soak: %d s, %d clients, %d hostile, port %d, seed %u, %s\n", options_.seconds, options_.clients,
                    options_.hostile, port_, options_.seed, Build());
        std::fflush(stdout);

        std::mt19937 random(options_.seed);
        long warmRss = -1;
        long warmHeap = -1;
        // A quarter of the run, but at most 10 s: a run of 45 s samples after 10 s, one of 20 s
        // after 5 s.
        auto warmAt = start + std::min(seconds(10), seconds(options_.seconds) / 4);
        int round = 0;
        while (Clock::now() < end && (options_.rounds == 0 || round < options_.rounds)) {
            // Both ends are included: with 100 and 1000 the span is 901, so the result lies in 100
            // to 1000 ms. The longer life replaces this draw in rounds 4, 9, 14 and so on, counted
            // from 0, and is 3000 ms by default. The draw is made in those rounds too.
            int live =
                options_.minRoundMs +
                static_cast<int>(random() % static_cast<unsigned>(options_.maxRoundMs - options_.minRoundMs + 1));
            // Every fifth listener lives longer, so that slow hostile clients
            // (those that stop reading for seconds) see their answers dropped
            // and not only their connection ended.
            if (round % 5 == 4)
                live = 3 * options_.maxRoundMs;
            auto until = std::min(end, Clock::now() + milliseconds(live));
            while (Clock::now() < until)
                std::this_thread::sleep_for(milliseconds(10));
            if (warmRss < 0 && Clock::now() >= warmAt) {
                warmRss = ResidentKb();
                warmHeap = HeapInUseKb();
            }
            // When time runs out here the current listener is kept, so that the clients wind down
            // against a live one and it is deleted after they are joined.
            if (Clock::now() >= end)
                break;
            // Mid-load: destroy the listener with every client on it, then
            // a new one on the same port.
            daemon_.roundState = 2 * static_cast<uint64_t>(round) + 1;
            auto stopAt = Clock::now();
            delete listener;
            auto deletedAt = Clock::now();
            listener = StartListener(port_);
            if (options_.verbose)
                std::printf(
                    "round %d: lived %d ms, destroyed in %lld ms, replaced in %lld ms, answers %llu, rss %ld kB\n",
                    round, live,
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(deletedAt - stopAt).count()),
                    static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - deletedAt).count()),
                    U(stats_.answersChecked), ResidentKb());
            // Client threads are still running and joinable at this point, so the process ends at
            // once instead of returning through their destructors.
            if (listener == nullptr) {
                std::printf("soak: listener on port %d could not be started again\n", port_);
                std::_Exit(2);
            }
            ++round;
            // The state is odd while a listener is being destroyed and replaced, even while one is
            // up, and it only rises. Round 3 sets 7 before the delete and 8 once the replacement
            // listens, so two equal even readings mean that no stop began in between.
            daemon_.roundState = 2 * static_cast<uint64_t>(round);
            rounds_ = round;
        }
        // A run that reached its round limit before the warm-up time has no sample yet, so one is
        // taken now. These figures are printed and do not decide the result.
        if (warmRss < 0) {
            warmRss = ResidentKb();
            warmHeap = HeapInUseKb();
        }

        // The clients and the toggler are stopped and joined while the last listener still runs.
        // Only then is it deleted, so this last destruction happens with no client thread left.
        context.stop = true;
        for (std::thread& thread : threads)
            thread.join();
        toggler.join();
        daemon_.roundState = 2 * static_cast<uint64_t>(round) + 1;
        delete listener;
        // The listener's threads and sockets may take a moment to go after the delete, so the
        // counts get up to 20 s to return before the result is taken. The single readings below
        // are for the report.
        bool resourcesBack = testkit::ResourcesBackTo(startDescriptors, startThreads, milliseconds(20000));
        int endDescriptors = testkit::OpenDescriptorCount();
        int endThreads = testkit::ThreadCount();
        long endRss = ResidentKb();
        long endHeap = HeapInUseKb();
        // What of the resident size is only kept by the allocator for reuse.
        malloc_trim(0);
        long trimmedRss = ResidentKb();
        // Set only after the last delete and the wait for resources, so a hang in either is still
        // caught. Joining before the report keeps the watchdog from printing its own in the middle
        // of it.
        done_ = true;
        watchdog.join();

        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        Report(elapsed);
        std::printf("descriptors          start %d, end %d\n", startDescriptors, endDescriptors);
        std::printf("threads              start %d, end %d\n", startThreads, endThreads);
        std::printf(
            "resident             after warm-up %ld kB, at the end %ld kB (%ld kB after malloc_trim), peak %ld kB\n",
            warmRss, endRss, trimmedRss, ResidentKb("VmHWM:"));
        if (Sanitized())
            std::printf("heap in use          not measured: the sanitizer's allocator serves the program\n");
        else
            std::printf("heap in use          at the start %ld kB, after warm-up %ld kB, at the end %ld kB\n",
                        startHeap, warmHeap, endHeap);
        // Everything is torn down: what the allocator still hands out is what
        // the run kept. Only the C library's allocator reports it.
        bool heapBack = Sanitized() || endHeap - startHeap <= kHeapSlackKb;
        if (!heapBack)
            std::printf("heap NOT back: %ld kB more in use than at the start\n", endHeap - startHeap);
        // Resident size has no part in the verdict, since the allocator may keep freed pages. The
        // heap in use is judged instead, where it can be measured.
        bool pass = stats_.Failures() == 0 && resourcesBack && heapBack;
        std::printf("%s: %d passed, %d failed\n", pass ? "soak PASSED" : "soak FAILED", pass ? 1 : 0, pass ? 0 : 1);
        return pass ? 0 : 1;
    }

private:
    // Growth of up to 4096 kB over the start passes: 3000 kB more is accepted, 5000 kB more fails
    // the run.
    static constexpr long kHeapSlackKb = 4096;  // log counters, first-use allocations of the libraries

    static bool Sanitized()
    {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
    }

    static const char* Build()
    {
#if defined(__SANITIZE_THREAD__)
        return "ThreadSanitizer";
#elif defined(__SANITIZE_ADDRESS__)
        return "AddressSanitizer";
#else
        return "no sanitizer";
#endif
    }

    // A listener that is listening, or null. A bind can fail for a moment
    // while a connection made in the gap still holds the port.
    TcpConnectionListener* StartListener(int port)
    {
        // Between failed attempts there is a pause of 50 ms, so null is returned only after at
        // least 10 s of pauses, plus the waits for each attempt.
        for (int attempt = 0; attempt < 200; ++attempt) {
            // The log counts cover the whole run, so both are read before Start and only a rise
            // tells about this attempt. After 7 "Waiting" lines, the 8th means that this listener
            // is up. This relies on there being one listener at a time.
            uint64_t waiting = appender_->Count("TcpConnectionListener", "Waiting for a connection");
            uint64_t failed = appender_->Count("TcpConnectionListener", "ClientListener could not be set up");
            auto* listener = new TcpConnectionListener(port, &daemon_);
            listener->Start();
            testkit::WaitUntil(
                [&] {
                    return appender_->Count("TcpConnectionListener", "Waiting for a connection") > waiting ||
                           appender_->Count("TcpConnectionListener", "ClientListener could not be set up") > failed;
                },
                milliseconds(20000));
            // Reaching the time limit with neither message counts as a failure too: the listener
            // is deleted and the next attempt begins.
            if (appender_->Count("TcpConnectionListener", "Waiting for a connection") > waiting) {
                sockaddr_in bound{};
                socklen_t length = sizeof bound;
                // Asks the socket for the port it really has, which turns the first call's 0 into
                // a number. For later calls it is the port they asked for.
                getsockname(listener->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length);
                port_ = ntohs(bound.sin_port);
                return listener;
            }
            delete listener;
            ++stats_.rebindRetries;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return nullptr;
    }

    // Switches the daemon's `connected` off for a moment now and then.
    void Toggle(soak::Context& context)
    {
        std::mt19937 random(options_.seed + 1);
        while (!context.stop) {
            // On for 300 to 1999 ms, then off for 20 to 299 ms. The wait is cut into 10 ms steps
            // so that a stop is noticed quickly.
            auto on = Clock::now() + milliseconds(300 + random() % 1700);
            while (!context.stop && Clock::now() < on)
                std::this_thread::sleep_for(milliseconds(10));
            if (context.stop)
                break;
            // The stop flag is checked before switching off and not again until the daemon is back
            // on, so this thread never ends with the daemon left off.
            daemon_.SwitchOff();
            std::this_thread::sleep_for(milliseconds(20 + random() % 280));
            daemon_.SwitchOn();
        }
    }

    // One number for the watchdog, which only asks whether it changed. Rounds are included, so
    // replacing listeners counts as progress even when no client gets an answer.
    uint64_t Progress() const
    {
        return stats_.requestsServed + stats_.answersChecked + stats_.clientsChurned + rounds_;
    }

    // Fails the run if nothing moves for the watchdog's time, or if the run
    // overstays its time by far (a hang in a listener's destruction).
    void Watchdog()
    {
        auto started = Clock::now();
        // The run time plus 120 s plus the watchdog's own time: 225 s with the defaults. It
        // catches a run that still makes some progress but never ends.
        auto limit = started + seconds(options_.seconds) + seconds(120) + seconds(options_.watchdogSeconds);
        uint64_t last = Progress();
        auto lastChange = started;
        while (!done_) {
            std::this_thread::sleep_for(milliseconds(200));
            auto now = Clock::now();
            uint64_t progress = Progress();
            if (progress != last) {
                last = progress;
                lastChange = now;
            }
            // The first condition is silence, measured from the last change and not from the
            // start; the second is the overall limit.
            if (now - lastChange > seconds(options_.watchdogSeconds) || now > limit) {
                std::printf("soak WATCHDOG: no progress for %lld s (or far past the run's time)\n",
                            static_cast<long long>(std::chrono::duration_cast<seconds>(now - lastChange).count()));
                Report(std::chrono::duration<double>(now - started).count());
                std::printf("soak FAILED: 0 passed, 1 failed\n");
                std::fflush(stdout);
                // The main thread may be stuck in a delete and could not be joined, so the process
                // ends here. `_Exit` does not flush stdio, hence the flush before it.
                std::_Exit(3);
            }
        }
    }

    // Called by Run at the end, or by the watchdog while the other threads are still counting, in
    // which case the figures may not agree exactly with each other.
    void Report(double elapsed)
    {
        const soak::Stats& s = stats_;
        std::printf("elapsed              %.1f s\n", elapsed);
        std::printf("requests served      %llu (%.0f/s; record answers %llu, empty %llu, raw chunks %llu)\n",
                    U(s.requestsServed), static_cast<double>(s.requestsServed) / elapsed, U(s.recordsAnswered),
                    U(s.emptyAnswers), U(s.rawChunks));
        std::printf("answers checked      %llu\n", U(s.answersChecked));
        std::printf("clients churned      %llu (hostile %llu)\n", U(s.clientsChurned), U(s.hostileConnections));
        std::printf("rounds survived      %d\n", rounds_.load());
        std::printf("misrouted            %llu\n", U(s.misrouted));
        std::printf("lost                 %llu\n", U(s.lost));
        std::printf("corrupt              %llu (requests %llu, padding %llu, markers %llu, hostile %llu)\n",
                    U(s.corrupt), U(s.corruptRequests), U(s.badPadding), U(s.badMarkers), U(s.hostileWrong));
        std::printf("out of order         %llu\n", U(s.outOfOrder));
        std::printf("handler overlapped   %llu\n", U(s.overlapped));
        std::printf("unhandled            %llu\n", U(s.unhandled));
        std::printf("unexpected closes    %llu (not closed after a stop %llu)\n", U(s.unexpectedCloses),
                    U(s.notClosedAfterStop));
        std::printf(
            "in flight at a stop  %llu delivered, %llu dropped (answers produced before the listener's\n"
            "                     destruction began, still queued when it ended the client)%s\n",
            U(s.deliveredAfterStop), U(s.shutdownDropped), s.StopDropsTooMany() ? " TOO MANY" : "");
        std::printf("given up, link off   %llu; stale handled %llu; markers %llu\n", U(s.givenUp), U(s.staleHandled),
                    U(s.markers));
        std::printf("connects refused     %llu; self-connects refused %llu; rebind retries %llu\n",
                    U(s.refusedConnects), U(s.selfConnects), U(s.rebindRetries));
        std::printf("pile-up gaps         %llu (runs of answers dropped while a client stopped reading)\n",
                    U(s.pileUpGaps));
        std::printf("never accepted       %llu (handshake overflowed the backlog of 10; reset or abandoned)\n",
                    U(s.unaccepted));
        std::printf("library log lines:\n");
        for (const auto& entry : appender_->Snapshot()) {
            // Lines about threads starting and ending and about accepted connections are counted
            // but not printed, so that the unusual ones stand out.
            const std::string& line = entry.first;
            if (line.find("Starting ") != std::string::npos || line.find("Ending ") != std::string::npos ||
                line.find("Received connection") != std::string::npos)
                continue;
            std::printf("  %8llu  %s\n", U(entry.second), line.c_str());
        }
        std::fflush(stdout);
    }

    // `uint64_t` is `unsigned long` on 64-bit Linux, while `%llu` needs `unsigned long long`; a
    // variadic call does not convert it by itself.
    static unsigned long long U(uint64_t value)
    {
        return static_cast<unsigned long long>(value);
    }

    Options options_;
    soak::Stats stats_;
    // Must stay declared after `stats_`, which its constructor is given: members are built in
    // order of declaration and destroyed in reverse.
    soak::SoakDaemon daemon_;
    // Not deleted here, since the root category owns it. The pointer holds as long as nobody
    // removes the root's appenders during the run.
    CountingAppender* appender_;
    int port_ = 0;                // main thread; copied into the clients' context before they start
    std::atomic<int> rounds_{0};  // written by the main thread, read by the watchdog
    // Set by the main thread once teardown has been measured; ends the watchdog's loop within
    // about 200 ms.
    std::atomic<bool> done_{false};
};

}  // namespace

// Exit codes: 0 passed, 1 failed, 2 bad arguments or no listener, 3 ended by the watchdog.
int main(int argc, char** argv)
{
    Options options;
    if (!Parse(argc, argv, options)) {
        Usage(argv[0]);
        return 2;
    }
    // Line buffering makes each line appear at once in a pipe or file, and gets the messages
    // printed just before `_Exit(2)` out, as that call flushes nothing. It has to come before the
    // first output of the run.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Hundreds of clients with three threads each fit a 32-bit address space
    // only with small stacks, as in the daemon. ThreadSanitizer needs more.
    if (!testkit::UnderThreadSanitizer()) {
        // The default applies only to threads created later, so it is set before Soak starts any.
        // At 256 clients with three threads each, 768 stacks of 256 kB take 192 MB of address
        // space; at the usual 8 MB each they would take 6 GB.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 256 * 1024);
        pthread_setattr_default_np(&attributes);
        pthread_attr_destroy(&attributes);
    }
    return Soak(options).Run();
}
