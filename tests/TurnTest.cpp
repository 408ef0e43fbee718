// SPDX-License-Identifier: MIT
// Turns at the daemon's mutex: every client with a request waiting gets one
// handler call per round, whatever the calls take, a client that floods or
// pipelines does not crowd out the others, and a client being destroyed
// while it waits for its turn leaves at once. The bounds are loose; bench/run.py's fairness row measures them.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "TcpConnectionListener.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;
using Clock = std::chrono::steady_clock;

namespace {

// Handler calls per client: every request starts with its client's tag.
class CallCounter {
public:
    // Counts a call as it starts; `slow` counts it among the slow ones too.
    void Count(const unsigned char* request, int length, bool slow = false)
    {
        if (length < 2)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_[std::string(reinterpret_cast<const char*>(request), 2)];
            ++total_;
            slowTotal_ += slow ? 1 : 0;
        }
        changed_.notify_all();
    }
    // Every call so far, each counted as it starts.
    int Total()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }
    int SlowTotal()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return slowTotal_;
    }
    // Waits until `total` calls have started; false after `timeout`.
    bool WaitForTotal(int total, milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return total_ >= total; });
    }
    std::map<std::string, int> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;  // guards the counts: the servicers and the test threads
    std::condition_variable changed_;
    std::map<std::string, int> calls_;
    int total_ = 0;
    int slowTotal_ = 0;
};

// One client that waits for each answer before it sends the next request,
// until `until`; keeps each round trip and, given a counter, how many
// handler calls began while it waited (its own among them).
struct ClosedLoopClient {
    std::string tag;
    std::vector<long long> latenciesMs;
    int mostCallsWaited = 0;
    bool allAnswered = true;

    void Run(int port, Clock::time_point until, CallCounter* counter = nullptr)
    {
        TcpClient client(port);
        for (int sequence = 0; Clock::now() < until; ++sequence) {
            std::string request = tag + " request " + std::to_string(sequence);
            const int callsBefore = counter != nullptr ? counter->Total() : 0;
            auto sent = Clock::now();
            Bytes answer = client.RoundTrip(request, milliseconds(10000));
            if (std::string(answer.begin(), answer.end()) != request) {
                allAnswered = false;
                return;
            }
            latenciesMs.push_back(std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count());
            // The first requests meet clients still connecting.
            if (counter != nullptr && sequence > 0)
                mostCallsWaited = std::max(mostCallsWaited, counter->Total() - callsBefore);
        }
    }
};

// Sends as fast as the service lets it until `until` or `stop`, reading
// the answers as they come, so that its servicer always has a request ready.
void Flood(int port, Clock::time_point until, const std::atomic<bool>* stop = nullptr)
{
    TcpClient client(port);
    const std::string request = "FL flooding request";
    unsigned char sink[4096];
    while (Clock::now() < until && (stop == nullptr || !*stop)) {
        pollfd entry{client.fd(), POLLIN | POLLOUT, 0};
        if (poll(&entry, 1, 10) <= 0)
            continue;
        if (entry.revents & POLLIN)
            (void)recv(client.fd(), sink, sizeof sink, MSG_DONTWAIT);
        if (entry.revents & POLLOUT)
            (void)send(client.fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

struct TurnFixture : ListenerTest {
    CallCounter counter;

    void CountingHandler(milliseconds each)
    {
        daemon.SetRecording(false);
        daemon.SetHandler(
            [this, each](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
                counter.Count(request, length);
                std::this_thread::sleep_for(each);
                TestDaemon::Echo(request, length, response, responseLength);
            });
    }
};

}  // namespace

// Three clients that wait for each answer beside one that floods: the three
// get close to their fair share of 3/4 of the handler calls, since the
// flooder's servicer gets one call a round like theirs.
TEST_F(TurnFixture, AFlooderDoesNotCrowdOutClientsThatWaitForTheirAnswers)
{
    CountingHandler(milliseconds(2));
    running = StartListener(&daemon);
    const auto until = Clock::now() + milliseconds(2500);
    std::vector<ClosedLoopClient> polite(3);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { Flood(running.port, until); });
    for (size_t i = 0; i < polite.size(); ++i) {
        polite[i].tag = "P" + std::to_string(i);
        threads.emplace_back([&, i] { polite[i].Run(running.port, until); });
    }
    for (auto& thread : threads)
        thread.join();

    std::map<std::string, int> calls = counter.Calls();
    int total = 0;
    for (const auto& entry : calls)
        total += entry.second;
    ASSERT_GT(total, 0);
    int politeCalls = 0;
    for (const ClosedLoopClient& client : polite) {
        EXPECT_TRUE(client.allAnswered) << client.tag;
        politeCalls += calls[client.tag];
        // Fair: 1/4 each.
        EXPECT_GE(calls[client.tag], total * 15 / 100) << client.tag << " of " << total << " calls";
    }
    std::cout << "[ figure   ] polite share " << politeCalls << "/" << total << " (fair 0.75)\n";
    EXPECT_GE(politeCalls, total * 60 / 100) << "the three polite clients' calls of " << total;
}

// Three clients that think between their requests beside one that
// pipelines, counted in calls: each polite client sends its next request
// once two more calls have begun after its answer, so it comes back while
// the round it has had its turn in still runs. In first-come order the
// pipelining client, whose next request is always ready first, then gets a
// third of the calls; in rounds it gets its share, a quarter.
TEST_F(TurnFixture, AClientThatPipelinesGetsNoMoreThanItsShareBesideClientsThatThink)
{
    CountingHandler(milliseconds(5));
    running = StartListener(&daemon);
    constexpr int kCalls = 240;
    const auto until = Clock::now() + milliseconds(30000);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::atomic<int> unanswered{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            TcpClient client(running.port);
            const std::string tag = "P" + std::to_string(i);
            for (int sequence = 0; !done && Clock::now() < until; ++sequence) {
                std::string request = tag + " thinks " + std::to_string(sequence);
                Bytes answer = client.RoundTrip(request, milliseconds(10000));
                if (std::string(answer.begin(), answer.end()) != request) {
                    ++unanswered;
                    return;
                }
                counter.WaitForTotal(counter.Total() + 2, milliseconds(1000));
            }
        });
    // The flooder joins once the polite clients have begun.
    ASSERT_TRUE(counter.WaitForTotal(3, milliseconds(10000)));
    threads.emplace_back([&] { Flood(running.port, until, &done); });
    EXPECT_TRUE(counter.WaitForTotal(kCalls, milliseconds(30000)));
    std::map<std::string, int> calls = counter.Calls();
    done = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(unanswered, 0);

    // The flooder's receives need not start at its tag; every call that is
    // no polite client's is its.
    int total = 0;
    for (const auto& entry : calls)
        total += entry.second;
    ASSERT_GT(total, 0);
    const int politeCalls = calls["P0"] + calls["P1"] + calls["P2"];
    std::cout << "[ figure   ] polite share " << politeCalls << "/" << total << " (fair 0.75)\n";
    EXPECT_GE(politeCalls, total * 72 / 100) << "the polite clients' calls of " << total;
}

// The turns have no mode that bypasses them: after a burst of instant calls
// (a device that is away, answered at once with an exception), calls that
// take long (the device back, then silent) still go in rounds. Six clients
// that wait for each answer, handler calls alternating between 400 instant
// ones and 36 slow ones; a request answered by the slow calls waits for at
// most one slow call of each other client, counted in calls.
TEST_F(TurnFixture, AfterABurstOfInstantCallsSlowCallsStillGoInRounds)
{
    constexpr int kClients = 6;
    constexpr int kInstant = 400;
    constexpr int kSlow = 36;
    constexpr int kCycles = 3;
    const milliseconds slowCall(20);
    std::atomic<int> started{0};
    daemon.SetRecording(false);
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        bool slow = length >= 2 && started++ % (kInstant + kSlow) >= kInstant;
        counter.Count(request, length, slow);
        if (slow)
            std::this_thread::sleep_for(slowCall);
        TestDaemon::Echo(request, length, response, responseLength);
    });
    running = StartListener(&daemon);
    std::atomic<bool> done{false};
    struct Probe {
        int mostSlowCallsWaited = 0;
        long long slowestMs = 0;
        bool allAnswered = true;
    };
    std::vector<Probe> probes(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            TcpClient client(running.port);
            const std::string tag = "Q" + std::to_string(i);
            for (int sequence = 0; !done; ++sequence) {
                std::string request = tag + " probe " + std::to_string(sequence);
                const int slowBefore = counter.SlowTotal();
                auto sent = Clock::now();
                Bytes answer = client.RoundTrip(request, milliseconds(10000));
                if (std::string(answer.begin(), answer.end()) != request) {
                    probes[i].allAnswered = false;
                    return;
                }
                const int slowWaited = counter.SlowTotal() - slowBefore;
                probes[i].mostSlowCallsWaited = std::max(probes[i].mostSlowCallsWaited, slowWaited);
                if (slowWaited > 0)
                    probes[i].slowestMs = std::max<long long>(
                        probes[i].slowestMs, std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count());
            }
        });
    EXPECT_TRUE(counter.WaitForTotal(kCycles * (kInstant + kSlow), milliseconds(60000)));
    done = true;
    for (auto& thread : threads)
        thread.join();

    int mostWaited = 0;
    long long slowest = 0;
    for (const Probe& probe : probes) {
        EXPECT_TRUE(probe.allAnswered);
        mostWaited = std::max(mostWaited, probe.mostSlowCallsWaited);
        slowest = std::max(slowest, probe.slowestMs);
    }
    std::cout << "[ figure   ] most slow calls waited " << mostWaited << " (own and one round: " << kClients
              << "), slowest " << slowest << " ms (a round: " << kClients * slowCall.count() << " ms)\n";
    // Its own call, one of each other client, and the next call, which
    // begins as soon as its own ends, before its answer has gone out; and one
    // more for a client thread that a loaded machine holds up between
    // reading the count and sending. First come, first served waited 12 or
    // more.
    EXPECT_LE(mostWaited, kClients + 2);
    EXPECT_LE(slowest, 5 * (kClients + 1) * slowCall.count() + TimeSlackMs());
}

// Sixteen clients that wait for each answer, with a slow handler: each
// request waits about one round of 16 calls, none waits many rounds, and
// every client is served about as often as the others.
TEST_F(TurnFixture, SixteenClientsWithASlowHandlerAreServedInRounds)
{
    const int clients = 16;
    const int handlerMs = 20;
    CountingHandler(milliseconds(handlerMs));
    running = StartListener(&daemon);
    const auto until = Clock::now() + milliseconds(4000);
    std::vector<ClosedLoopClient> closedLoop(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        closedLoop[i].tag = (i < 10 ? "C" : "D") + std::to_string(i % 10);
        threads.emplace_back([&, i] { closedLoop[i].Run(running.port, until, &counter); });
    }
    for (auto& thread : threads)
        thread.join();

    long long slowest = 0;
    int mostCallsWaited = 0;
    size_t fewest = SIZE_MAX, served = 0;
    for (const ClosedLoopClient& client : closedLoop) {
        EXPECT_TRUE(client.allAnswered) << client.tag;
        for (long long latency : client.latenciesMs)
            slowest = std::max(slowest, latency);
        mostCallsWaited = std::max(mostCallsWaited, client.mostCallsWaited);
        fewest = std::min(fewest, client.latenciesMs.size());
        served += client.latenciesMs.size();
    }
    double mean = static_cast<double>(served) / clients;
    std::cout << "[ figure   ] slowest answer " << slowest << " ms (a round: " << clients * handlerMs
              << " ms), most calls waited " << mostCallsWaited << ", fewest answers " << fewest << " (mean " << mean
              << ")\n";
    // A request waits for at most 15 other calls and its own, plus any
    // that overtake it on its way to the queue; counted in calls, so that a
    // loaded machine's longer sleeps do not count. Twice a round is loose.
    EXPECT_LE(mostCallsWaited, 2 * clients);
    // Only a loose bound in time: many rounds would be a stall.
    EXPECT_LE(slowest, 5 * clients * handlerMs + TimeSlackMs());
    EXPECT_GE(static_cast<double>(fewest), 0.6 * mean);
}

// Clients that wait for their turn behind a handler call that takes long
// are destroyed without waiting for it: both the one at the front of the
// turn order and the one behind it leave at once.
TEST_F(TurnFixture, ClientsDestroyedWhileWaitingForTheirTurnAreNotWaitedFor)
{
    std::mutex gateMutex;
    std::condition_variable gateCond;
    bool release = false;  // guarded by gateMutex
    std::atomic<bool> holding{false};
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        if (length >= 4 && std::string(reinterpret_cast<const char*>(request), 4) == "hold") {
            holding = true;
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCond.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        } else if (length >= 1) {
            std::this_thread::sleep_for(milliseconds(2));
        }
        TestDaemon::Echo(request, length, response, responseLength);
    });
    running = StartListener(&daemon);
    int waiting = WaitingLines();
    TcpClient holder(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    holder.Send("hold");
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

    std::vector<std::unique_ptr<TcpClient>> queued;
    for (int i = 0; i < 2; ++i) {
        waiting = WaitingLines();
        queued.push_back(std::make_unique<TcpClient>(running.port));
        ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
        queued.back()->Send("queued behind the holder");
    }
    std::vector<ConnectedClientObj*> registry(running.listener->clients.begin(), running.listener->clients.end());
    ASSERT_EQ(registry.size(), 3u);
    ASSERT_TRUE(WaitUntil([&] { return registry[1]->rxQueue->Size() == 1 && registry[2]->rxQueue->Size() == 1; }));
    // Both have taken their place by now; they end as peers that hung up,
    // and the next connection's prune destroys them.
    std::this_thread::sleep_for(milliseconds(100));
    int endedBefore = ClientLines(Priority::DEBUG, "Ending RxServicerThread");
    queued.clear();
    ASSERT_TRUE(WaitUntil([&] { return !registry[1]->running && !registry[2]->running; }));
    auto pruned = Clock::now();
    waiting = WaitingLines();
    TcpClient next(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    bool ended = WaitUntil([&] { return ClientLines(Priority::DEBUG, "Ending RxServicerThread") >= endedBefore + 2; },
                           milliseconds(2000 + TimeSlackMs()));
    long long took = std::chrono::duration_cast<milliseconds>(Clock::now() - pruned).count();
    EXPECT_TRUE(holding.load());
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gateCond.notify_all();
    EXPECT_TRUE(ended) << "the destroyed clients waited for the handler call";
    std::cout << "[ figure   ] two waiting clients ended " << took << " ms after the prune began\n";
    EXPECT_EQ(holder.Receive(4), Bytes({'h', 'o', 'l', 'd'}));
    EXPECT_EQ(next.RoundTrip("next"), Bytes({'n', 'e', 'x', 't'}));
    EXPECT_EQ(daemon.Calls(), 2) << "nothing the destroyed clients sent reached the handler";
}

namespace {

// A handler whose calls of one kind ("hold", "long") each wait until the
// test lets them go, and whose other calls answer after a set time.
struct GatedHandler {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, bool> released;  // guarded by mutex, by kind
    std::map<std::string, int> inside;     // guarded by mutex: calls of each kind under way

    void Install(TestDaemon& daemon, milliseconds otherCalls)
    {
        daemon.SetHandler(
            [this, otherCalls](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
                std::string kind(reinterpret_cast<const char*>(request), length > 4 ? 4 : (length > 0 ? length : 0));
                if (kind == "hold" || kind == "long") {
                    std::unique_lock<std::mutex> lock(mutex);
                    ++inside[kind];
                    changed.notify_all();
                    changed.wait_for(lock, std::chrono::seconds(20), [&] { return released[kind]; });
                    --inside[kind];
                } else if (length >= 1) {
                    std::this_thread::sleep_for(otherCalls);
                }
                TestDaemon::Echo(request, length, response, responseLength);
            });
    }
    bool WaitInside(const std::string& kind)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside[kind] > 0; });
    }
    int Inside(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return inside[kind];
    }
    void Release(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        released[kind] = true;
        changed.notify_all();
    }
};

// Connects a client, sends `request`, and returns once its request waits
// for its turn: queued, and the client's three threads asleep.
std::unique_ptr<TcpClient> ConnectAndQueue(int port, ConnectedClientObj*& object, TcpConnectionListener& listener,
                                           const std::string& request)
{
    std::unique_ptr<TcpClient> client;
    std::vector<int> threads = ThreadsStartedBy([&] {
        int waiting = WaitingLines();
        client = std::make_unique<TcpClient>(port);
        EXPECT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    });
    EXPECT_EQ(threads.size(), 3u) << "the client's threads";
    object = listener.clients.back();
    client->Send(request);
    EXPECT_TRUE(WaitUntil([&] { return object->rxQueue->Size() == 1 && ThreadsAsleep(threads); }))
        << request << " waits for its turn";
    return client;
}

}  // namespace

// A call's answer goes out as soon as the call is made, also when the call
// queued behind it takes long: the servicer that made it makes no other
// client's call first.
TEST_F(TurnFixture, AnAnswerIsQueuedBeforeTheNextCallBeginsWhateverThatCallTakes)
{
    struct Case {
        const char* name;
        milliseconds ownCall;
    };
    // An instant call is what a refusal or an absent device's exception is.
    for (const Case& test : {Case{"instant own call", milliseconds(0)}, Case{"3 ms own call", milliseconds(3)}}) {
        SCOPED_TRACE(test.name);
        GatedHandler gates;
        TestDaemon gatedDaemon;
        gates.Install(gatedDaemon, test.ownCall);
        RunningListener listener = StartListener(&gatedDaemon);
        {
            int waiting = WaitingLines();
            TcpClient holder(listener.port);
            ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
            holder.Send("hold");
            ASSERT_TRUE(gates.WaitInside("hold"));
            ConnectedClientObj *shortObject = nullptr, *longObject = nullptr;
            auto shortClient = ConnectAndQueue(listener.port, shortObject, *listener.listener, "short");
            auto longClient = ConnectAndQueue(listener.port, longObject, *listener.listener, "long call");

            gates.Release("hold");
            EXPECT_EQ(holder.Receive(4), Bytes({'h', 'o', 'l', 'd'}));
            EXPECT_EQ(shortClient->Receive(5, milliseconds(5000)), Bytes({'s', 'h', 'o', 'r', 't'}))
                << "the answer waited for the long call";
            // The long call cannot end before it is let go.
            EXPECT_TRUE(gates.WaitInside("long")) << "the long call follows";
            gates.Release("long");
            EXPECT_EQ(longClient->Receive(9).size(), 9u);
        }
        delete listener.listener;
    }
}

// The first round after the start goes in order of arrival too: the turns
// hold from the first call on, with no warm-up.
TEST_F(TurnFixture, TheFirstRoundAfterTheStartGoesInOrderOfArrival)
{
    GatedHandler gates;
    gates.Install(daemon, milliseconds(1));
    running = StartListener(&daemon);
    int waiting = WaitingLines();
    TcpClient holder(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    holder.Send("hold");
    ASSERT_TRUE(gates.WaitInside("hold"));
    const std::string names = "ABCDEFGHIJKL";
    std::vector<std::unique_ptr<TcpClient>> queued;
    for (char name : names) {
        ConnectedClientObj* object = nullptr;
        queued.push_back(ConnectAndQueue(running.port, object, *running.listener, std::string(1, name) + " queued"));
    }
    gates.Release("hold");
    for (size_t i = 0; i < queued.size(); ++i)
        EXPECT_EQ(queued[i]->Receive(8).size(), 8u) << names[i];
    std::string order;
    for (const Bytes& request : daemon.Requests())
        if (request.size() == 8)
            order += static_cast<char>(request[0]);
    EXPECT_EQ(order, names);
}

// A mutex that fails to lock (here a robust one whose holder died, and then
// one broken for good) costs each request its answer with one error line;
// the servicer does not retry in a loop, and the client goes on once the
// host has mended its mutex.
TEST_F(TurnFixture, ALockErrorEndsThatRequestsWaitWithOneLine)
{
    running = StartListener(&daemon);
    std::unique_ptr<TcpClient> client;
    std::vector<int> threads = ThreadsStartedBy([&] {
        int waiting = WaitingLines();
        client = std::make_unique<TcpClient>(running.port);
        ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    });
    EXPECT_EQ(client->RoundTrip("zero"), Bytes({'z', 'e', 'r', 'o'}));
    const int callsBefore = daemon.Calls();
    // No call is under way: the host replaces its mutex with a robust one
    // and a thread of its own dies holding it.
    pthread_mutex_destroy(&daemon.mutex);
    if (!InitRobustMutex(&daemon.mutex))
        GTEST_SKIP() << "no robust mutexes here";
    DieHolding(&daemon.mutex);

    auto errorLines = [] { return CapturingAppender::Instance().Count("DaemonObj", Priority::ERROR, ""); };
    auto lockLines = [](int error) {
        return CapturingAppender::Instance().Count(
            "DaemonObj", Priority::ERROR,
            "Error locking the mutex " + std::to_string(error) + ", the request gets no answer");
    };
    struct Case {
        const char* request;
        int error;
    };
    for (const Case& test : {Case{"one", EOWNERDEAD}, Case{"two", ENOTRECOVERABLE}}) {
        SCOPED_TRACE(test.request);
        int before = errorLines();
        client->Send(test.request);
        ASSERT_TRUE(WaitUntil([&] { return errorLines() > before; }));
        // A servicer that retried in a loop would never be seen asleep.
        EXPECT_TRUE(WaitUntil([&] { return ThreadsAsleep(threads); })) << "the client's threads are parked";
        EXPECT_EQ(lockLines(test.error), 1);
    }
    EXPECT_EQ(daemon.Calls(), callsBefore) << "the handler ran without its mutex";
    pthread_mutex_destroy(&daemon.mutex);
    pthread_mutex_init(&daemon.mutex, nullptr);
    EXPECT_EQ(client->RoundTrip("three"), Bytes({'t', 'h', 'r', 'e', 'e'})) << "nothing came for one and two";
    EXPECT_EQ(errorLines(), 2) << "one line for each request";
}
