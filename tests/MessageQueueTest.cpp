// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "MessageQueue.h"
#include "TestKit.h"

using namespace testkit;

namespace {
// The queue is tested on its own, without sockets: entries of a buffer and a length go in with
// Push(), are looked at with WaitFront() and released with PopFront() or Drain(). Buffers come
// from new[] and belong to the queue once pushed, so no test deletes one. Blocking calls run on a
// second thread, where a short timeout shows that they wait and a later push, pop or wake-up shows
// what ends the wait.
unsigned char* Buffer(unsigned char fill, size_t size = 8)
{
    auto* buffer = new unsigned char[size];
    std::fill(buffer, buffer + size, fill);
    return buffer;
}
}  // namespace

TEST(MessageQueue, WaitFrontBlocksUntilPushAndReturnsThatEntry)
{
    MessageQueue queue;
    // The async policy forces a thread of its own; a deferred call would never report a timeout
    // below.
    auto front = std::async(std::launch::async, [&] {
        int length = 0;
        unsigned char* buffer = queue.WaitFront(&length);
        return std::make_pair(buffer, length);
    });
    EXPECT_EQ(front.wait_for(milliseconds(100)), std::future_status::timeout);
    unsigned char* pushed = Buffer(7);
    // The length differs from the 8 bytes allocated: the queue hands it back as given.
    queue.Push(pushed, 5);
    auto [buffer, length] = front.get();
    EXPECT_EQ(buffer, pushed);
    EXPECT_EQ(length, 5);
    // WaitFront() left the entry queued, so it still has to be released.
    queue.Drain();
}

TEST(MessageQueue, WaitFrontKeepsTheEntryAndPopFrontReleasesOnlyIt)
{
    MessageQueue queue;
    unsigned char* first = Buffer(1);
    unsigned char* second = Buffer(2);
    queue.Push(first, 3);
    queue.Push(second, -1);
    int length = 0;
    EXPECT_EQ(queue.WaitFront(&length), first);
    EXPECT_EQ(queue.WaitFront(&length), first);
    EXPECT_EQ(length, 3);
    // Releases `first`, which must not be read from here on.
    queue.PopFront();
    EXPECT_EQ(queue.WaitFront(&length), second);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(queue.buffers.size(), queue.lengths.size());
    queue.PopFront();
    EXPECT_TRUE(queue.buffers.empty());
}

TEST(MessageQueue, TwoProducersKeepEachLengthWithItsBufferInPushOrder)
{
    MessageQueue queue;
    constexpr int kPerProducer = 2000;
    auto produce = [&](unsigned char tag) {
        // For tag 2 and i 37 the length is 200037; dividing by 100000 gives back 2 and the
        // remainder 37. With i at most 2000 the two parts never mix.
        for (int i = 1; i <= kPerProducer; ++i)
            queue.Push(Buffer(tag), tag * 100000 + i);
    };
    std::thread a(produce, 1), b(produce, 2);
    int lastOf[3] = {0, 0, 0};
    // Takes exactly the 4000 entries pushed; one more WaitFront() would block for good.
    for (int taken = 0; taken < 2 * kPerProducer; ++taken) {
        int length = 0;
        unsigned char* buffer = queue.WaitFront(&length);
        int tag = length / 100000;
        // Read before PopFront() releases the buffer.
        ASSERT_EQ(buffer[0], tag) << "length travelled with another buffer";
        ASSERT_EQ(length % 100000, lastOf[tag] + 1) << "entries of one producer out of order";
        lastOf[tag] = length % 100000;
        queue.PopFront();
    }
    a.join();
    b.join();
    EXPECT_TRUE(queue.buffers.empty());
}

TEST(MessageQueue, DrainReleasesEveryEntryAndSkipsTheLockWhenEmpty)
{
    MessageQueue queue;
    // Lengths 10, 3 and -1 do not match the allocated sizes, so the release cannot depend on them.
    queue.Push(Buffer(1, 1024), 10);
    queue.Push(Buffer(0, 255), 3);
    queue.Push(new unsigned char[10](), -1);
    queue.Drain();  // the leak checker of the sanitizer build verifies the release
    EXPECT_TRUE(queue.buffers.empty());
    EXPECT_TRUE(queue.lengths.empty());

    // With the mutex held elsewhere, draining an empty queue still returns.
    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard<std::mutex> lock(queue.mutex);
        locked.set_value();
        release.get_future().wait();
    });
    // Without this wait Drain() might run before the mutex is held, and the test would prove
    // nothing.
    locked.get_future().wait();
    auto drained = std::async(std::launch::async, [&] { queue.Drain(); });
    EXPECT_EQ(drained.wait_for(milliseconds(2000)), std::future_status::ready);
    // Must come before the join, as the holder waits for it. It also frees a Drain() that did
    // block.
    release.set_value();
    holder.join();
}

// The bounded use the client threads make of the queue: a producer waits
// for room below the limit, each PopFront gives it room, and a wake-up ends
// both kinds of wait without an entry.
TEST(MessageQueue, BoundedProducerWaitsForRoomThatPopFrontGives)
{
    MessageQueue queue;
    queue.limit = 2;
    std::atomic<bool> woken{false};
    // Empty, with 0 of 2 entries, so there is room at once.
    EXPECT_TRUE(queue.WaitForRoom(woken, milliseconds(10)));
    queue.Push(Buffer(1), 1);
    queue.Push(Buffer(2), 1);
    EXPECT_EQ(queue.Size(), 2u);
    EXPECT_FALSE(queue.WaitForRoom(woken, milliseconds(50))) << "full: the slice runs out";
    auto room = std::async(std::launch::async, [&] { return queue.WaitForRoom(woken, milliseconds(10000)); });
    EXPECT_EQ(room.wait_for(milliseconds(100)), std::future_status::timeout);
    queue.PopFront();
    EXPECT_TRUE(room.get()) << "PopFront gave the waiting producer room";
    // Back to two entries, so the next producer has to wait again.
    queue.Push(Buffer(3), 1);
    auto woke = std::async(std::launch::async, [&] { return queue.WaitForRoom(woken, milliseconds(10000)); });
    EXPECT_EQ(woke.wait_for(milliseconds(100)), std::future_status::timeout);
    // The flag is set before the wake-up; in the other order a waiter could wake, find it unset
    // and go back to sleep.
    woken = true;
    queue.Wake();
    EXPECT_FALSE(woke.get()) << "woken while still full";
    queue.Drain();
}

TEST(MessageQueue, WaitFrontUnlessWokenReturnsEntriesFirstThenNull)
{
    MessageQueue queue;
    std::atomic<bool> woken{false};
    auto front = std::async(std::launch::async, [&] {
        int length = 0;
        return queue.WaitFrontUnlessWoken(woken, &length);
    });
    EXPECT_EQ(front.wait_for(milliseconds(100)), std::future_status::timeout);
    woken = true;
    queue.Wake();
    EXPECT_EQ(front.get(), nullptr);
    // An entry still queued is handed over even once woken.
    unsigned char* pushed = Buffer(4);
    // `woken` is still true here, so the entry takes precedence over the flag.
    queue.Push(pushed, 6);
    int length = 0;
    EXPECT_EQ(queue.WaitFrontUnlessWoken(woken, &length), pushed);
    EXPECT_EQ(length, 6);
    queue.Drain();
}
