// SPDX-License-Identifier: MIT
#ifndef TARNLINK_MESSAGE_QUEUE_H
#define TARNLINK_MESSAGE_QUEUE_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>

// A locked FIFO of byte buffers with their lengths, handing requests or
// responses from one thread of a client to another.
//
// Thread contract: any number of producers may Push; exactly one consumer
// calls WaitFront, works on the buffer with no lock held, then PopFront.
// Because only that consumer removes entries, the buffer WaitFront returned
// stays valid until its PopFront. Drain is for the owner, once no other
// thread can use the queue.
//
// The queue owns every buffer it holds (allocated with new[]) and releases
// it with delete[] when the entry is removed. A length of -1 marks a wake-up
// marker; the queue never interprets lengths.
struct MessageQueue {
    // All four fields: guarded by mutex, touched by the producers, the
    // consumer and (in Drain) the owner.
    std::queue<unsigned char*, std::deque<unsigned char*>> buffers;
    std::queue<int, std::deque<int>> lengths;
    std::mutex mutex;
    std::condition_variable cond;

    // Appends one entry and wakes the consumer. Thread safe.
    void Push(unsigned char* buffer, int length)
    {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.push(buffer);
        lengths.push(length);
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

    // Removes the front entry and releases its buffer, blocking while the
    // queue is empty. Consumer only.
    void PopFront()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (buffers.empty())
            cond.wait(lock);
        unsigned char* front = buffers.front();
        buffers.pop();
        delete[] front;
        lengths.pop();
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
