// SPDX-License-Identifier: MIT
#ifndef TARNLINK_MESSAGE_QUEUE_H
#define TARNLINK_MESSAGE_QUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <queue>

// A locked FIFO of byte buffers with their lengths, handing requests or
// responses from one thread of a client to another.
//
// Thread contract: any number of producers may Push; exactly one consumer
// calls WaitFront (or WaitFrontUnlessWoken), works on the buffer with no
// lock held, then PopFront. Because only that consumer removes entries, the
// buffer WaitFront returned stays valid until its PopFront. Drain is for the
// owner, once no other thread can use the queue.
//
// Bounded use: a producer that must not run ahead calls WaitForRoom before
// each Push; every PopFront tells it of the room. `limit` is set by the
// owner before any thread uses the queue; 0 means unbounded.
//
// The queue owns every buffer it holds (allocated with new[]) and releases
// it with delete[] when the entry is removed. A length of -1 marks a wake-up
// marker; the queue never interprets lengths.
struct MessageQueue {
    // All six fields but `limit`: guarded by mutex, touched by the
    // producers, the consumer and (in Drain) the owner.
    std::queue<unsigned char*, std::deque<unsigned char*>> buffers;
    std::queue<int, std::deque<int>> lengths;
    // A std::mutex without thread-safety annotations: the annotated mutex is not installed.
    std::mutex mutex;
    // Waited on by the consumer for an entry.
    std::condition_variable cond;
    // Waited on by a bounded producer for room.
    std::condition_variable room;
    // Set by the owner before use, never changed afterwards.
    size_t limit = 0;

    // Appends one entry and wakes the consumer. Thread safe.
    void Push(unsigned char* buffer, int length)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            buffers.push(buffer);
            lengths.push(length);
        }
        // After the unlock, so that the woken consumer does not block on the
        // mutex at once. Sound: the consumer tests for an entry under the
        // mutex before it waits, so it either sees this one or is already
        // waiting; and the queue outlives every producer.
        cond.notify_one();
    }

    // Blocks while the queue is empty, then returns the front buffer and
    // stores its length; the entry stays queued. Consumer only.
    unsigned char* WaitFront(int* length)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (buffers.empty())
            cond.wait(lock);
        *length = lengths.front();
        return buffers.front();
    }

    // WaitFront that gives up once `woken` is set (see Wake): null then, with
    // the queue empty. Consumer only.
    unsigned char* WaitFrontUnlessWoken(const std::atomic<bool>& woken, int* length)
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (buffers.empty()) {
            if (woken)
                return nullptr;
            cond.wait(lock);
        }
        *length = lengths.front();
        return buffers.front();
    }

    // Removes the front entry and releases its buffer, blocking while the
    // queue is empty; tells a producer waiting for room. Consumer only.
    void PopFront()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (buffers.empty())
            cond.wait(lock);
        unsigned char* front = buffers.front();
        buffers.pop();
        delete[] front;
        lengths.pop();
        room.notify_one();
    }

    // Waits at most `slice` for fewer than `limit` entries; true when there
    // are. Setting `woken` (see Wake) ends the wait early with false.
    bool WaitForRoom(const std::atomic<bool>& woken, std::chrono::milliseconds slice)
    {
        std::unique_lock<std::mutex> lock(mutex);
        auto hasRoom = [this] { return limit == 0 || buffers.size() < limit; };
        return room.wait_for(lock, slice, [&] { return hasRoom() || woken; }) && hasRoom();
    }

    // Wakes every waiter of both kinds, so that each looks at its `woken`
    // flag again; call after setting it. Needs no memory. Thread safe.
    void Wake()
    {
        // Under the lock: a waiter that found the flag clear is then already
        // waiting and cannot miss this.
        std::lock_guard<std::mutex> lock(mutex);
        cond.notify_all();
        room.notify_all();
    }

    // The number of entries. Thread safe.
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return buffers.size();
    }

    // Releases every entry without handing it to anyone. Owner only, once
    // no other thread can use the queue; an empty queue takes no lock.
    void Drain()
    {
        while (!buffers.empty())
            PopFront();
    }
};

#endif
