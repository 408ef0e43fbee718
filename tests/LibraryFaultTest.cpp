// SPDX-License-Identifier: MIT
// Faults of the host's environment that the library must survive: resource
// limits, connection churn, and threads that cannot be created.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <limits>
#include <memory>

#include "TcpConnectionListener.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;

TEST(LibraryFaults, ThousandConnectDisconnectCyclesLeaveNoDescriptorOrThread)
{
    CapturingAppender::Instance().Clear();
    int descriptors = OpenDescriptorCount();
    int threads = ThreadCount();
    TestDaemon daemon;
    RunningListener running = StartListener(&daemon);
    const int cycles = 1000;
    int peakDescriptors = 0;
    for (int i = 0; i < cycles; ++i) {
        TcpClient client(running.port);
        if (i % 10 == 0) {
            EXPECT_EQ(client.RoundTrip("cycle"), Bytes({'c', 'y', 'c', 'l', 'e'}));
        }
        if (i % 100 == 0)
            peakDescriptors = std::max(peakDescriptors, OpenDescriptorCount());
    }
    // Finished clients close their sockets as their threads end, so churn
    // does not pile up descriptors until the next prune.
    EXPECT_LT(peakDescriptors, descriptors + 40);
    delete running.listener;
    EXPECT_TRUE(ResourcesBackTo(descriptors, threads))
        << OpenDescriptorCount() << " descriptors, " << ThreadCount() << " threads";
    // Connections still in the backlog at the destruction are never accepted.
    int accepted = ListenerLines(Priority::INFO, "Received connection from 127.0.0.1");
    EXPECT_GT(accepted, cycles * 9 / 10);
    EXPECT_EQ(ClientLines(Priority::DEBUG, "Ending RxListenerThread"), accepted);
}

// With no thread to serve it, a client must end like a disconnected one
// instead of staying registered as running for ever, and its socket is
// closed at once: nobody else would close it before the next accept, and
// the peer's unread bytes would keep the connection half open meanwhile.
// Ten rounds, since the close used to race with nothing but the prune.
TEST(LibraryFaults, ClientWhoseThreadsCannotBeCreatedIsClosedAtOnceAndPruned)
{
    CapturingAppender::Instance().Clear();
    TestDaemon daemon;
    RunningListener running = StartListener(&daemon);
    TcpClient served(running.port);
    EXPECT_EQ(served.RoundTrip("before"), Bytes({'b', 'e', 'f', 'o', 'r', 'e'}));

    // A default stack larger than any address space makes every new thread
    // fail, in this process only.
    pthread_attr_t original, huge;
    pthread_getattr_default_np(&original);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::numeric_limits<size_t>::max() / 4 * 3);
    pthread_setattr_default_np(&huge);
    pthread_t probe;
    int creationError = pthread_create(
        &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    bool creationFails = creationError != 0;
    if (!creationFails) {
        pthread_join(probe, nullptr);
        pthread_setattr_default_np(&original);
        delete running.listener;
        GTEST_SKIP() << "thread creation cannot be made to fail here";
    }
    const int descriptors = OpenDescriptorCount();
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int waiting = WaitingLines();
        TcpClient starved(running.port);
        starved.Send("never read");
        ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
        // No further connection comes, so no prune: the close is the
        // client's own.
        EXPECT_TRUE(starved.WaitClosedByPeer()) << "the socket stays open until the next accept";
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == descriptors + 1; }))
            << OpenDescriptorCount() << " descriptors with the starved client connected, " << descriptors
            << " before it";
        ConnectedClientObj* starvedObject = running.listener->clients.back();
        EXPECT_FALSE(starvedObject->running) << "a client nobody serves must not stay running";
    }
    // Each failed creation is logged once, with its error number.
    TcpConnectionListener unstarted(0, &daemon);
    unstarted.Start();
    pthread_setattr_default_np(&original);
    const std::string number = std::to_string(creationError) + "\n";
    EXPECT_EQ(ClientLines(Priority::ERROR, "Error creating a client thread " + number), 3 * kRounds);
    EXPECT_EQ(ListenerLines(Priority::ERROR, "Error creating the listener thread " + number), 1);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&original);
    EXPECT_EQ(served.RoundTrip("during"), Bytes({'d', 'u', 'r', 'i', 'n', 'g'}));

    // The next connection prunes them, and is served normally. Once the
    // loop waits again, the registry is read without racing its changes.
    int waiting = WaitingLines();
    TcpClient next(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    EXPECT_EQ(next.RoundTrip("after"), Bytes({'a', 'f', 't', 'e', 'r'}));
    EXPECT_EQ(running.listener->clients.size(), 2u) << "the served client and the next one";
    EXPECT_EQ(served.RoundTrip("still"), Bytes({'s', 't', 'i', 'l', 'l'}));
    EXPECT_EQ(daemon.Calls(), 4) << "nothing a starved client sent reached the handler";
    delete running.listener;
}
