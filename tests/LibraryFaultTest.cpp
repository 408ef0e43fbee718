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
// instead of staying registered as running for ever.
TEST(LibraryFaults, ClientWhoseThreadsCannotBeCreatedIsEndedAndPruned)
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
    int waiting = WaitingLines();
    auto starved = std::make_unique<TcpClient>(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    // Each failed creation is logged once, with its error number.
    TcpConnectionListener unstarted(0, &daemon);
    unstarted.Start();
    pthread_setattr_default_np(&original);
    const std::string number = std::to_string(creationError) + "\n";
    EXPECT_EQ(ClientLines(Priority::ERROR, "Error creating a client thread " + number), 3);
    EXPECT_EQ(ListenerLines(Priority::ERROR, "Error creating the listener thread " + number), 1);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&original);

    ConnectedClientObj* starvedObject = running.listener->clients.back();
    EXPECT_FALSE(starvedObject->running) << "a client nobody serves must not stay running";
    EXPECT_EQ(served.RoundTrip("during"), Bytes({'d', 'u', 'r', 'i', 'n', 'g'}));

    // The next connection prunes it, and is served normally.
    TcpClient next(running.port);
    EXPECT_EQ(next.RoundTrip("after"), Bytes({'a', 'f', 't', 'e', 'r'}));
    EXPECT_TRUE(starved->WaitClosedByPeer());
    EXPECT_EQ(served.RoundTrip("still"), Bytes({'s', 't', 'i', 'l', 'l'}));
    delete running.listener;
}
