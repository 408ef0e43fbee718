// SPDX-License-Identifier: MIT
#ifndef TARNLINK_THREAD_LATCH_H
#define TARNLINK_THREAD_LATCH_H

// The lifetime of a client's threads and of its socket: which of the
// threads are still running, and whether the socket has been closed. The
// last thread out closes the socket; the destructor waits here until none
// is left. Everything under one mutex, so that a thread that ends, a
// destroyer that shuts the socket and the destructor agree on who closes it.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>

#include "Mutex.h"

class ThreadLatch {
public:
    explicit ThreadLatch(int socket) : socket_(socket) {}

    // Starts one detached thread and records it under `bit`, its handle
    // stored before the thread can end. 0 or pthread_create's error.
    int Spawn(std::atomic<pthread_t>& handle, unsigned bit, void* (*entry)(void*), void* argument) EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        pthread_t thread;
        int error = pthread_create(&thread, nullptr, entry, argument);
        if (error != 0)
            return error;
        handle = thread;
        live_ |= bit;
        // Through the local copy: the field may already be 0 again after
        // the lock is released.
        pthread_detach(thread);
        return 0;
    }

    // The one place where a thread's handle is cleared: its very last
    // access to the client. A body run directly (not spawned) has no bit.
    void Ended(unsigned bit, std::atomic<pthread_t>& handle) EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        handle = 0;
        if ((live_ & bit) == 0)
            return;
        live_ &= ~bit;
        if (live_ == 0 && !closed_) {
            // Last one out: no thread can use the socket any more.
            close(socket_);
            closed_ = true;
        }
        cond_.notify_all();
    }

    // If a thread still runs and `first` is clear, sets it and shuts the
    // socket (waking both socket waits) under the lock; true then.
    bool ShutOnce(std::atomic<bool>& first) EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        if (live_ == 0 || first)
            return false;
        first = true;
        if (!closed_)
            shutdown(socket_, SHUT_RDWR);
        return true;
    }

    bool AllEnded() EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        return live_ == 0;
    }

    // Waits up to `grace` for every thread to end; if some have not,
    // `onLate` runs with the lock held (the handles are then stable) and the
    // wait goes on without a limit.
    template <typename OnLate>
    void WaitAllEnded(std::chrono::milliseconds grace, OnLate onLate) EXCLUDES(mutex_)
    {
        UniqueLock lock(mutex_);
        auto allEnded = [this]() REQUIRES(mutex_) { return live_ == 0; };
        if (!lock.WaitFor(cond_, grace, allEnded)) {
            onLate();
            lock.Wait(cond_, allEnded);
        }
    }

    // Closes the socket now if no thread runs (none was started, or all have
    // ended) and nobody closed it yet; else the last one out does.
    void CloseIfNoneRunning() EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        if (live_ == 0 && !closed_ && socket_ >= 0) {
            close(socket_);
            closed_ = true;
        }
    }

    ThreadLatch(const ThreadLatch&) = delete;
    ThreadLatch& operator=(const ThreadLatch&) = delete;

private:
    const int socket_;
    Mutex mutex_;
    std::condition_variable cond_;  // notified under mutex_ as each thread ends
    // Guarded by mutex_: bits of the spawned threads still running, and
    // whether socket_ has been closed.
    unsigned live_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

#endif
