// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "TcpConnectionListener.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;

namespace {

// Each test drives a real TcpConnectionListener over local TCP connections and judges it by its
// log lines, its public fields and the `clients` registry. The loop runs on another thread, so the
// tests step along with it by counting "Waiting for a connection" lines: note the count, act, then
// wait for it to grow. Only then has the previous connection been registered and the registry
// stopped changing. Between them the tests follow a listener from construction through setup,
// accepting, pruning and Stop() to its destruction, both with and without a running loop.
struct ListenerFixture : ListenerTest {
    // Connects a client and waits until its entry is registered: the loop
    // then logs its next "Waiting for a connection".
    std::unique_ptr<TcpClient> ConnectRegistered()
    {
        // Counted before connecting. Taken afterwards, the count might already include the line
        // for this client, and the wait would run out.
        int waiting = WaitingLines();
        auto client = std::make_unique<TcpClient>(running.port);
        EXPECT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
        return client;
    }
    // The registry may be read once the loop is back in accept.
    std::vector<ConnectedClientObj*> Registry() const
    {
        // A copy of the pointers, so a later prune does not change it. The objects still belong to
        // the listener.
        return {running.listener->clients.begin(), running.listener->clients.end()};
    }
};

// A socket bound and listening on an ephemeral port, to collide with.
int OccupiedPort(int* fd)
{
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, the address means any interface and port 0, for which the kernel picks a free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(*fd, 1);
    // Overwrites `address` with the one really bound, the only way to learn the chosen port. The
    // caller must close `*fd`.
    getsockname(*fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

TEST_F(ListenerFixture, ConstructorOpensAndStartsNothing)
{
    // The port is only stored here, so the test passes even if 5020 is in use.
    running.listener = new TcpConnectionListener(5020, &daemon);
    TcpConnectionListener& listener = *running.listener;
    EXPECT_EQ(listener.self, &listener);
    EXPECT_EQ(listener.port, 5020);
    EXPECT_EQ(listener.listenSocket, -1);
    EXPECT_EQ(listener.clientAddrLen, 0u);
    EXPECT_EQ(listener.listenerThread, 0u);
    EXPECT_FALSE(listener.running);
    EXPECT_TRUE(listener.clients.empty());
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_TRUE(CapturingAppender::Instance().Lines().empty());
}

TEST_F(ListenerFixture, SuccessfulSetupLogsOnlyTheWaitingLine)
{
    running = StartListener(&daemon);
    EXPECT_TRUE(running.listener->running);
    EXPECT_EQ(running.listener->clientAddrLen, sizeof(sockaddr_in));
    auto lines = CapturingAppender::Instance().Lines();
    // An assertion that stops the test, because the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "TcpConnectionListener");
    EXPECT_EQ(lines[0].priority, Priority::INFO);
    EXPECT_EQ(lines[0].message, "Waiting for a connection");
}

TEST_F(ListenerFixture, PortInUseFailsAtBindAndNeverClosesANumberTwice)
{
    int occupant;
    int port = OccupiedPort(&occupant);
    running.listener = new TcpConnectionListener(port, &daemon);
    running.listener->Start();
    ASSERT_TRUE(CapturingAppender::Instance().WaitForCount("TcpConnectionListener", Priority::ERROR,
                                                           "ClientListener could not be set up", 1));
    auto lines = CapturingAppender::Instance().Lines();
    // The awaited line is the second of the two, so the bind error is in the log by now.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "Error binding to socket, make sure nothing else is listening on this port " +
                                    std::to_string(EADDRINUSE) + "\n");
    EXPECT_EQ(lines[0].priority, Priority::ERROR);
    EXPECT_EQ(WaitingLines(), 0);
    EXPECT_FALSE(running.listener->running);
    // A successful setup leaves sizeof(sockaddr_in) here; 0 shows that setup stopped before that.
    EXPECT_EQ(running.listener->clientAddrLen, 0u);
    EXPECT_GE(running.listener->listenSocket, 0) << "the failed socket keeps its number";

    // The failed socket was closed; its number is free for the next open.
    // Destroying the listener must leave that new descriptor alone.
    int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open() returns the lowest free number, so `reused` can get the very number that listenSocket
    // still holds. A second close in the destructor would then hit /dev/null's descriptor, and
    // F_GETFD below would return -1.
    delete running.listener;
    running.listener = nullptr;
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "listener closed a descriptor it no longer owned";
    close(reused);
    close(occupant);
}

TEST_F(ListenerFixture, OnlyTheLowSixteenBitsOfThePortAreBound)
{
    int probe;
    int port = OccupiedPort(&probe);
    close(probe);  // a port that was free a moment ago
    // For a free port 40000 this passes 105536, whose low sixteen bits are 40000 again. The client
    // below connects to the plain port.
    running.listener = new TcpConnectionListener(port + 65536, &daemon);
    int before = WaitingLines();
    running.listener->Start();
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > before; }));
    running.port = port;
    TcpClient client(port);
    EXPECT_EQ(client.RoundTrip("sixteen"), Bytes({'s', 'i', 'x', 't', 'e', 'e', 'n'}));
}

TEST_F(ListenerFixture, AcceptedConnectionIsLoggedStartedAndRegistered)
{
    running = StartListener(&daemon);
    auto client = ConnectRegistered();
    EXPECT_EQ(ListenerLines(Priority::INFO, "Received connection from 127.0.0.1"), 1);
    auto registry = Registry();
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_TRUE(registry[0]->running);
    EXPECT_EQ(registry[0]->daemon, &daemon);
    EXPECT_EQ(client->RoundTrip("hello"), Bytes({'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(ListenerFixture, NextConnectionPrunesEveryFinishedClientAndKeepsTheOrder)
{
    running = StartListener(&daemon);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 5; ++i)
        clients.push_back(ConnectRegistered());
    auto registry = Registry();
    ASSERT_EQ(registry.size(), 5u);
    // Finish the first, the two adjacent middle ones, and keep 1 and 4.
    for (int i : {0, 2, 3})
        clients[i]->Close();
    // Pruning goes by `running`, so the three must be seen as ended first. A client still marked
    // running at the next accept would be kept.
    ASSERT_TRUE(WaitUntil([&] { return !registry[0]->running && !registry[2]->running && !registry[3]->running; }));
    EXPECT_EQ(Registry().size(), 5u) << "finished clients stay registered until the next accept";
    auto newest = ConnectRegistered();
    auto after = Registry();
    // Five registered, three pruned, one added: the old 1 and 4, then the newest.
    ASSERT_EQ(after.size(), 3u);
    // Only pointer values are compared. The pruned entries of the old copy must not be
    // dereferenced any more.
    EXPECT_EQ(after[0], registry[1]);
    EXPECT_EQ(after[1], registry[4]);
    EXPECT_TRUE(after[2]->running);
    EXPECT_EQ(newest->RoundTrip("new"), Bytes({'n', 'e', 'w'}));
    EXPECT_EQ(clients[1]->RoundTrip("kept"), Bytes({'k', 'e', 'p', 't'}));
}

TEST_F(ListenerFixture, StopWhileWaitingStillRegistersTheNextConnectionThenEndsTheLoop)
{
    running = StartListener(&daemon);
    auto first = ConnectRegistered();
    // The loop is already blocked in accept, so clearing the flag cannot end it until one more
    // connection arrives.
    running.listener->Stop();
    EXPECT_FALSE(running.listener->running);
    EXPECT_FALSE(Registry()[0]->running);
    // Stable at this point: ConnectRegistered() returned only after the loop had logged its
    // waiting line.
    int received = ListenerLines(Priority::INFO, "");
    TcpClient late(running.port);
    ASSERT_TRUE(CapturingAppender::Instance().WaitForCount("TcpConnectionListener", Priority::INFO,
                                                           "Received connection from 127.0.0.1", 2));
    // The late client is served although Stop() came first.
    EXPECT_EQ(late.RoundTrip("late"), Bytes({'l', 'a', 't', 'e'}));
    // The absence of a line cannot be waited for, so a fixed pause gives a loop that wrongly went
    // round again time to log one.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(ListenerLines(Priority::INFO, ""), received + 1) << "the loop must end after that connection";
    EXPECT_TRUE(first->WaitClosedByPeer()) << "a stopped client ends and its socket is closed";
}

TEST_F(ListenerFixture, DestroyingAnUnstartedListenerCancelsNothing)
{
    running.listener = new TcpConnectionListener(0, &daemon);
    auto started = std::chrono::steady_clock::now();
    delete running.listener;
    running.listener = nullptr;
    // The bound lies a little below the full second to leave room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(900)) << "the destructor pauses 1 s";
    EXPECT_TRUE(CapturingAppender::Instance().Lines().empty());
}

TEST_F(ListenerFixture, DestroyingWithLiveClientsEndsThemAndLogsNoFailure)
{
    running = StartListener(&daemon);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(ConnectRegistered());
    // One client has exchanged data and the other seven are idle, so the destruction meets both
    // kinds.
    EXPECT_EQ(clients[3]->RoundTrip("x"), Bytes({'x'}));
    delete running.listener;
    running.listener = nullptr;
    for (auto& client : clients)
        EXPECT_TRUE(client->WaitClosedByPeer(milliseconds(1000)));
    EXPECT_EQ(ListenerLines(Priority::INFO, "Failed Connection"), 0);
    EXPECT_EQ(CapturingAppender::Instance().Count("", Priority::ERROR, ""), 0);
    // The same port binds again at once, although its connections linger.
    TestDaemon again;
    // Declared after `again`, so it is destroyed first and its daemon outlives it.
    TcpConnectionListener second(running.port, &again);
    // The log still holds the first listener's waiting lines, so only growth shows that the second
    // one is up.
    int before = WaitingLines();
    second.Start();
    EXPECT_TRUE(WaitUntil([&] { return WaitingLines() > before; }));
    EXPECT_EQ(CapturingAppender::Instance().Count("", Priority::ERROR, ""), 0);
}

TEST_F(ListenerFixture, HostMayRunTheLoopOnItsOwnThread)
{
    running.listener = new TcpConnectionListener(0, &daemon);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* listener) -> void* {
                      static_cast<TcpConnectionListener*>(listener)->ClientListenerThread();
                      return nullptr;
                  },
                  running.listener),
              0);
    // Start() is not called in this test, so the thread's id is stored by hand, before the
    // listener is deleted.
    running.listener->listenerThread = thread;
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > 0; }));
    delete running.listener;  // must wait for the loop to leave the object
    running.listener = nullptr;
    // The test created the thread and joins it itself. Success shows that the destructor neither
    // joined nor detached it.
    EXPECT_EQ(pthread_join(thread, nullptr), 0);
}
