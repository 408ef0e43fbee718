// SPDX-License-Identifier: MIT
// Allocation failures inside the library's threads. This binary replaces the
// global operator new so that a test can make one allocation of a chosen
// size fail, wherever in the process it happens.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "TcpConnectionListener.h"
#include "TestKit.h"

namespace {

// Size of the next allocation to fail, 0 for none; disarmed by the failure.
std::atomic<size_t> failScalarSize{0};
std::atomic<size_t> failArraySize{0};

void* Allocate(size_t size, std::atomic<size_t>& failSize)
{
    size_t armed = failSize.load(std::memory_order_relaxed);
    if (armed != 0 && armed == size && failSize.compare_exchange_strong(armed, 0))
        throw std::bad_alloc();
    void* memory = std::malloc(size != 0 ? size : 1);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(size_t size)
{
    return Allocate(size, failScalarSize);
}
void* operator new[](size_t size)
{
    return Allocate(size, failArraySize);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, size_t) noexcept
{
    std::free(memory);
}

using namespace testkit;
using log4cpp::Priority;

namespace {

using AllocationFixture = ListenerTest;

struct ThreadCase {
    const char* name;
    size_t arraySize;  // the buffer whose allocation fails
};

// Test names and failure messages show the row by its name.
void PrintTo(const ThreadCase& row, std::ostream* out)
{
    *out << row.name;
}

struct ClientThreadAllocation : ListenerTest, testing::WithParamInterface<ThreadCase> {};

}  // namespace

// A failed allocation in a client thread ends that client like a disconnect,
// with one error line; the host and the other clients go on.
TEST_P(ClientThreadAllocation, EndsOnlyThatClient)
{
    running = StartListener(&daemon);
    int waiting = WaitingLines();
    TcpClient victim(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    waiting = WaitingLines();
    TcpClient other(running.port);
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
    EXPECT_EQ(other.RoundTrip("before"), Bytes({'b', 'e', 'f', 'o', 'r', 'e'}));

    failArraySize = GetParam().arraySize;
    victim.Send("x");
    EXPECT_TRUE(victim.WaitClosedByPeer()) << "the client was not ended";
    failArraySize = 0;
    EXPECT_TRUE(CapturingAppender::Instance().WaitForCount("ConnectedClientObj", Priority::ERROR,
                                                           "Out of memory, ending the client", 1));
    EXPECT_EQ(other.RoundTrip("after"), Bytes({'a', 'f', 't', 'e', 'r'}));
}

INSTANTIATE_TEST_SUITE_P(Table, ClientThreadAllocation,
                         testing::Values(ThreadCase{"RequestBuffer", 1024}, ThreadCase{"ResponseBuffer", 255}),
                         [](const testing::TestParamInfo<ThreadCase>& row) { return row.param.name; });

// In the accept loop a failed allocation closes that connection, is logged,
// and the loop goes on accepting.
TEST_F(AllocationFixture, InTheAcceptLoopClosesTheConnectionAndGoesOn)
{
    running = StartListener(&daemon);
    failScalarSize = sizeof(ConnectedClientObj);
    TcpClient refused(running.port);
    EXPECT_TRUE(refused.WaitClosedByPeer()) << "the connection was not closed";
    failScalarSize = 0;
    EXPECT_TRUE(CapturingAppender::Instance().WaitForCount("TcpConnectionListener", Priority::ERROR,
                                                           "Out of memory, connection closed", 1));
    TcpClient next(running.port);
    EXPECT_EQ(next.RoundTrip("next"), Bytes({'n', 'e', 'x', 't'}));
    // At the start, after the refused connection, after the next one.
    ASSERT_TRUE(WaitUntil([&] { return WaitingLines() == 3; }));
    EXPECT_EQ(running.listener->clients.size(), 1u) << "only the next connection is registered";
    EXPECT_EQ(ListenerLines(Priority::ERROR, ""), 1);
}
