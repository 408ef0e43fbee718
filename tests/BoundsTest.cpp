// SPDX-License-Identifier: MIT
// The service bounded in time and memory at any number of clients: stopping
// and pruning wait for at most one handler call, the queues hold a bounded
// number of entries, and the host's own threads are never cancelled.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "TcpConnectionListener.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;
using Clock = std::chrono::steady_clock;

namespace {

// The queue bounds of a client: 16 requests and 16 answers.
constexpr size_t kQueueBound = 16;

size_t QueueSize(MessageQueue* queue)
{
    std::lock_guard<std::mutex> lock(queue->mutex);
    return queue->buffers.size();
}

bool EveryClientHasARequestWaiting(const std::vector<ConnectedClientObj*>& registry)
{
    for (ConnectedClientObj* client : registry)
        if (QueueSize(client->rxQueue) == 0)
            return false;
    return true;
}

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

struct BoundsFixture : ListenerTest {
    // Connects `count` clients, each registered before the next connects.
    std::vector<std::unique_ptr<TcpClient>> ConnectRegistered(int count)
    {
        std::vector<std::unique_ptr<TcpClient>> connected;
        for (int i = 0; i < count; ++i) {
            int waiting = WaitingLines();
            connected.push_back(std::make_unique<TcpClient>(running.port));
            EXPECT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
        }
        return connected;
    }
    // The registry may be read while the loop waits in accept.
    std::vector<ConnectedClientObj*> Registry() const
    {
        return {running.listener->clients.begin(), running.listener->clients.end()};
    }
    // A handler that takes `ms` for every request, and answers the marker
    // with nothing.
    void SlowHandler(int ms)
    {
        daemon.SetHandler([ms](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
            if (length < 1)
                return;
            std::this_thread::sleep_for(milliseconds(ms));
            TestDaemon::Echo(request, length, response, responseLength);
        });
    }
};

// Small default stacks while it lives: hundreds of clients with three
// threads each fit a 32-bit address space only so, as in the daemon.
// ThreadSanitizer needs the default ones.
class SmallThreadStacks {
public:
    SmallThreadStacks()
    {
        pthread_getattr_default_np(&saved_);
        if (UnderThreadSanitizer())
            return;
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, 256 * 1024);
        pthread_setattr_default_np(&small);
        pthread_attr_destroy(&small);
    }
    ~SmallThreadStacks()
    {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    SmallThreadStacks(const SmallThreadStacks&) = delete;
    SmallThreadStacks& operator=(const SmallThreadStacks&) = delete;

private:
    pthread_attr_t saved_{};
};

// Every error line logged so far, one a line.
std::string ErrorLines()
{
    std::string text;
    for (const LogLine& line : CapturingAppender::Instance().Lines())
        if (line.priority == Priority::ERROR)
            text += line.category + ": " + line.message + "\n";
    return text;
}

// Runs a host thread that calls ClientListenerThread() and then reaches a
// cancellation point: a cancellation requested meanwhile ends it there, and
// pthread_join reports PTHREAD_CANCELED.
struct HostLoopThread {
    TcpConnectionListener* listener;
    std::atomic<bool>* enterAfter;  // the loop is entered once this is set (null: at once)
    // Set just before the loop is entered and just after it returned: the
    // listener is left between the two, so a destructor that waited for the
    // loop may return before `returned` is set, never before `entering`.
    std::atomic<bool> entering{false};
    std::atomic<bool> returned{false};
    pthread_t thread{};

    static void* Run(void* object)
    {
        auto* self = static_cast<HostLoopThread*>(object);
        if (self->enterAfter != nullptr) {
            while (!*self->enterAfter)
                std::this_thread::sleep_for(milliseconds(1));
            std::this_thread::sleep_for(milliseconds(1300));  // later than the destructor's pause
        }
        self->entering = true;
        self->listener->ClientListenerThread();
        self->returned = true;
        pthread_testcancel();
        return nullptr;
    }
};

}  // namespace

// Stopping takes one handler call, not one per client: the one under way
// when the destructor wakes the clients is waited for, and no request that
// a client being destroyed takes afterwards reaches the daemon.
TEST_F(BoundsFixture, DestroyingTheListenerWaitsForOneHandlerCallWhateverTheClientCount)
{
    const int handlerMs = 500;
    SlowHandler(handlerMs);
    SmallThreadStacks stacks;
    for (int clients : {1, 30, 200}) {
        SCOPED_TRACE(std::to_string(clients) + " clients");
        running = StartListener(&daemon);
        auto connected = ConnectRegistered(clients);
        for (auto& client : connected)
            client->Send("request in flight");
        std::vector<ConnectedClientObj*> registry = Registry();
        ASSERT_TRUE(WaitUntil([&] { return EveryClientHasARequestWaiting(registry); }))
            << "every client has a request waiting";
        int callsBefore = daemon.Calls();
        auto started = Clock::now();
        delete running.listener;
        running.listener = nullptr;
        long long took = MillisecondsSince(started);
        // The pause, the call under way, and each client's threads ending,
        // which a loaded machine stretches: far less than one call each.
        const long long bound = 1000 + handlerMs + 500 + 5LL * clients;
        std::cout << "[ figure   ] destruction with " << clients << " clients and a " << handlerMs
                  << " ms handler: " << took << " ms (bound " << bound << " ms)\n";
        EXPECT_LE(took, bound + TimeSlackMs());
        // The 1-second pause lets a few calls finish; the rest never start.
        EXPECT_LE(daemon.Calls() - callsBefore, 1000 / handlerMs + 2);
        EXPECT_EQ(pthread_mutex_trylock(&daemon.mutex), 0);
        pthread_mutex_unlock(&daemon.mutex);
        for (auto& client : connected)
            EXPECT_TRUE(client->WaitClosedByPeer(milliseconds(1000)));
    }
    EXPECT_EQ(ErrorLines(), "");
}

// A client that ends by itself still completes its last pass: the wake-up
// marker reaches the handler, also while other clients are being served.
TEST_F(BoundsFixture, AClientEndingByItselfStillHandsTheMarkerToTheHandler)
{
    running = StartListener(&daemon);
    std::vector<std::unique_ptr<TcpClient>> connected;
    std::vector<std::vector<int>> threads;
    for (int i = 0; i < 2; ++i)
        threads.push_back(ThreadsStartedBy([&] { connected.push_back(std::move(ConnectRegistered(1).front())); }));
    EXPECT_EQ(connected[0]->RoundTrip("one"), Bytes({'o', 'n', 'e'}));
    // The request servicer ends at its first test of `running` after the
    // end, and takes the marker only if it waits for an entry by then: its
    // answer is out before its pass is over, so the client waits for that.
    ConnectedClientObj* first = Registry().front();
    ASSERT_TRUE(WaitUntil([&] { return first->rxQueue->Size() == 0 && ThreadsAsleep(threads[0]); }));
    connected[0]->Close();
    ASSERT_TRUE(WaitUntil([&] { return daemon.MarkerCalls() == 1; }));
    // Likewise a servicer that starts only after Stop() ends at once.
    ASSERT_TRUE(WaitUntil([&] { return ThreadsAsleep(threads[1]); }));
    running.listener->Stop();
    EXPECT_TRUE(WaitUntil([&] { return daemon.MarkerCalls() == 2; })) << "Stop() alone keeps the marker";
}

// A prune takes a finished client out of the registry but never waits for
// its handler: the next connections are accepted at once.
TEST_F(BoundsFixture, APruneNeverStallsTheAcceptLoop)
{
    SlowHandler(2500);
    running = StartListener(&daemon);
    auto a = ConnectRegistered(1);
    ConnectedClientObj* aObject = Registry().front();
    a[0]->Send("slow");
    ASSERT_TRUE(WaitUntil([&] { return daemon.Calls() == 1; }));
    a[0]->Close();
    ASSERT_TRUE(WaitUntil([&] { return !aObject->running; }));
    auto receivedLines = [] { return ListenerLines(Priority::INFO, "Received connection from 127.0.0.1"); };
    // B's accept prunes A, whose handler runs on; C connects right after it.
    TcpClient b(running.port);
    ASSERT_TRUE(WaitUntil([&] { return receivedLines() == 2; }));
    auto started = Clock::now();
    TcpClient c(running.port);
    ASSERT_TRUE(WaitUntil([&] { return receivedLines() == 3; }));
    long long took = MillisecondsSince(started);
    std::cout << "[ figure   ] accept logged " << took << " ms after the connect (goal 50 ms)\n";
    EXPECT_LT(took, 500 + TimeSlackMs());
    EXPECT_EQ(daemon.Calls(), 1) << "A's handler call is still the only one";
    // Each call takes the slow handler's time: C's answer comes after A's
    // call and its own, B's after C's.
    const milliseconds twoCalls(2 * 2500 + 5000);
    EXPECT_EQ(c.RoundTrip("c", twoCalls), Bytes({'c'}));
    EXPECT_EQ(b.RoundTrip("b", twoCalls), Bytes({'b'}));
    ASSERT_TRUE(WaitUntil([] { return WaitingLines() == 4; })) << "C is registered";
    EXPECT_EQ(Registry().size(), 2u) << "A has left the registry";
}

// The library never cancels a thread that the host runs the loop on, even
// when the loop is slow to end.
TEST_F(BoundsFixture, AHostRunLoopIsNeverCancelled)
{
    SlowHandler(6000);
    running.listener = new TcpConnectionListener(0, &daemon);
    HostLoopThread host{running.listener, nullptr};
    ASSERT_EQ(pthread_create(&host.thread, nullptr, &HostLoopThread::Run, &host), 0);
    running.listener->listenerThread = host.thread;
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > 0; }));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(running.listener->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length);
    running.port = ntohs(bound.sin_port);
    // A's request sits in the handler while the next accept prunes A.
    auto a = ConnectRegistered(1);
    a[0]->Send("slow");
    ASSERT_TRUE(WaitUntil([&] { return daemon.Calls() == 1; }));
    a[0]->Close();
    ASSERT_TRUE(WaitUntil([&] { return !Registry().front()->running; }));
    int received = ListenerLines(Priority::INFO, "Received connection from 127.0.0.1");
    TcpClient b(running.port);
    ASSERT_TRUE(
        WaitUntil([&] { return ListenerLines(Priority::INFO, "Received connection from 127.0.0.1") > received; }));
    delete running.listener;
    running.listener = nullptr;
    EXPECT_TRUE(WaitUntil([&] { return host.returned.load(); })) << "the host's loop returned";
    void* result = nullptr;
    ASSERT_EQ(pthread_join(host.thread, &result), 0);
    EXPECT_NE(result, PTHREAD_CANCELED) << "the host's thread was cancelled";
}

// A host thread that stored its handle but enters the loop only after the
// destructor's pause is waited for, and finds nothing to do.
TEST_F(BoundsFixture, AHostThreadEnteringTheLoopLateIsWaitedFor)
{
    running.listener = new TcpConnectionListener(0, &daemon);
    std::atomic<bool> destroying{false};
    HostLoopThread host{running.listener, &destroying};
    ASSERT_EQ(pthread_create(&host.thread, nullptr, &HostLoopThread::Run, &host), 0);
    running.listener->listenerThread = host.thread;
    destroying = true;
    delete running.listener;
    running.listener = nullptr;
    EXPECT_TRUE(host.entering) << "the destructor returned before the host's thread had come to the listener";
    EXPECT_TRUE(WaitUntil([&] { return host.returned.load(); })) << "the host's loop returned";
    void* result = nullptr;
    ASSERT_EQ(pthread_join(host.thread, &result), 0);
    EXPECT_NE(result, PTHREAD_CANCELED);
    EXPECT_EQ(WaitingLines(), 0) << "a loop entered after the destructor began accepts nothing";
}

TEST_F(BoundsFixture, ASecondStartDoesNothing)
{
    running = StartListener(&daemon);
    int threads = ThreadCount();
    running.listener->Start();
    int listenSocket = running.listener->listenSocket;
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(WaitingLines(), 1) << "a second accept loop was started";
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(running.listener->listenSocket, listenSocket);
    TcpClient client(running.port);
    EXPECT_EQ(client.RoundTrip("once"), Bytes({'o', 'n', 'c', 'e'}));
}

// The host may delete the listener while it holds the daemon's mutex: the
// request servicers waiting for it give up.
TEST_F(BoundsFixture, DeletingTheListenerWhileHoldingTheDaemonMutexEnds)
{
    running = StartListener(&daemon);
    auto connected = ConnectRegistered(3);
    ASSERT_EQ(pthread_mutex_lock(&daemon.mutex), 0);
    for (auto& client : connected)
        client->Send("waits for the mutex");
    std::vector<ConnectedClientObj*> registry = Registry();
    ASSERT_TRUE(WaitUntil([&] { return EveryClientHasARequestWaiting(registry); }));
    TcpConnectionListener* listener = running.listener;
    running.listener = nullptr;
    auto deleted = std::async(std::launch::async, [listener] { delete listener; });
    bool ended = deleted.wait_for(std::chrono::seconds(5 + TimeSlackMs() / 1000)) == std::future_status::ready;
    pthread_mutex_unlock(&daemon.mutex);  // lets a deadlocked destructor finish
    deleted.wait();
    EXPECT_TRUE(ended) << "deleting the listener deadlocked on the daemon's mutex";
    EXPECT_EQ(daemon.Calls(), 0);
}

// Back-pressure: a client that sends as fast as it can is held back by TCP
// once rxQueue is full; nothing it sent is lost or reordered.
TEST_F(BoundsFixture, AFloodingClientIsHeldBackAndLosesNothing)
{
    daemon.SetHandler([](const unsigned char*, int length, unsigned char* response, int* responseLength) {
        if (length < 1)
            return;
        std::this_thread::sleep_for(milliseconds(1));
        response[0] = 'k';
        *responseLength = 1;
    });
    running = StartListener(&daemon);
    auto connected = ConnectRegistered(1);
    ConnectedClientObj* object = Registry().front();
    int fd = connected[0]->fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The answers are read all along, so only rxQueue can fill.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop)
            ReceiveFrom(fd, 1 << 20, milliseconds(20));
    });
    std::string sent;
    size_t maxRx = 0, maxTx = 0;
    auto started = Clock::now();
    while (Clock::now() - started < milliseconds(1500)) {
        // The stream continues where the last send stopped.
        char chunk[4096];
        for (size_t i = 0; i < sizeof chunk; ++i)
            chunk[i] = static_cast<char>('a' + (sent.size() + i) % 26);
        ssize_t n = send(fd, chunk, sizeof chunk, MSG_NOSIGNAL);
        if (n > 0)
            sent.append(chunk, static_cast<size_t>(n));
        else
            std::this_thread::sleep_for(milliseconds(1));
        maxRx = std::max(maxRx, QueueSize(object->rxQueue));
        maxTx = std::max(maxTx, QueueSize(object->txQueue));
    }
    EXPECT_LE(maxRx, kQueueBound);
    EXPECT_LE(maxTx, kQueueBound);
    // Everything sent reaches the handler, in order, once the flood stops.
    EXPECT_TRUE(WaitUntil(
        [&] {
            size_t total = 0;
            for (const Bytes& request : daemon.Requests())
                total += request.size();
            return total == sent.size();
        },
        milliseconds(60000)));
    stop = true;
    reader.join();
    std::string handled;
    for (const Bytes& request : daemon.Requests())
        handled.append(request.begin(), request.end());
    EXPECT_TRUE(handled == sent) << "requests lost or reordered";
}

// A client that never reads its answers costs one blocked client: txQueue
// and rxQueue stop at their bounds, and other clients keep their latency.
TEST_F(BoundsFixture, ANeverReadingClientStopsAtTheBoundsAndOthersAreServed)
{
    running = StartListener(&daemon);
    auto connected = ConnectRegistered(2);
    ConnectedClientObj* object = Registry().front();
    int fd = connected[0]->fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string request(100, 'r');
    size_t maxRx = 0, maxTx = 0;
    long long sent = 0;
    auto started = Clock::now();
    while (Clock::now() - started < milliseconds(2500)) {
        ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (n > 0)
            sent += n;
        else
            std::this_thread::sleep_for(milliseconds(2));
        maxRx = std::max(maxRx, QueueSize(object->rxQueue));
        maxTx = std::max(maxTx, QueueSize(object->txQueue));
    }
    EXPECT_GT(sent, 100000) << "the flood did not get going";
    EXPECT_LE(maxRx, kQueueBound);
    EXPECT_LE(maxTx, kQueueBound);
    auto roundTrip = Clock::now();
    EXPECT_EQ(connected[1]->RoundTrip("other"), Bytes({'o', 't', 'h', 'e', 'r'}));
    EXPECT_LT(MillisecondsSince(roundTrip), 500 + TimeSlackMs());
}
