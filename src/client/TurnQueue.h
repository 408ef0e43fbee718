// SPDX-License-Identifier: MIT
#ifndef TARNLINK_TURN_QUEUE_H
#define TARNLINK_TURN_QUEUE_H

// The order in which the handler calls of one listener's clients run under
// the daemon's mutex: first come, first served, one call per ticket.
//
// A request servicer with a request ready takes a ticket at the back of the
// queue. One servicer at a time, the runner, holds the daemon's mutex and
// makes the calls of the tickets in their order, each on behalf of the
// servicer that waits for it; a servicer that has just been served queues
// anew behind every one that was already waiting. So with K servicers
// waiting, a request waits for at most K-1 handler calls, plus whatever the
// host's own threads, which lock the mutex directly and are not in this
// queue, hold it for. The runner releases the mutex after every call, so
// that the host's threads get it as before, and passes its role on to the
// front waiter once it has made a few calls beyond its own; a call never
// waits for a sleeping thread to wake, so the device is kept as busy as by
// servicers that take the mutex in any order. While the calls take far less
// than a thread's wake-up (a device that answers at once), the servicers
// take the mutex directly instead, see CallsAreShort().
//
// Waiters sleep on a condition variable of their own, so a finished call or
// a passed role wakes exactly one thread. A client being destroyed is woken
// through Wake(): its ticket leaves at once unless its call is under way.
// The runner waits for the mutex in short clocked slices to look at its own
// client's `deleting` flag, and passes its role on when that is set.

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

// A lock for the queue's few-instruction sections, taken by every servicer
// of the listener for each request: a waiter spins a moment, then yields,
// and never sleeps, so the thread making the calls is never put to sleep
// behind a servicer that only queues its ticket.
class TurnLock {
public:
    void lock()
    {
        for (int spins = 0; locked_.exchange(true, std::memory_order_acquire); ++spins)
            if (spins >= kSpins)
                sched_yield();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 100;
    std::atomic<bool> locked_{false};
};

class TurnQueue {
public:
    // One servicer's place; lives on that servicer's stack for one call.
    struct Ticket {
        const void* owner;  // the client, for Wake()
        const std::atomic<bool>* deleting;
        // The handler call, made by whichever thread is the runner, with
        // the daemon's mutex held; it must not throw.
        void (*call)(void* argument);
        void* argument;
        // Notified under mutex_: the call is made, or the runner's role
        // passed to this ticket's servicer, or its client is being destroyed.
        std::condition_variable_any wake;
        enum class State { Waiting, Running, Done, Dropped } state = State::Waiting;  // guarded by mutex_
    };

    // Queues the ticket and returns once its call has been made (true) or
    // will never be (false: its client is being destroyed). The ticket has
    // left the queue either way.
    bool Run(Ticket& ticket, pthread_mutex_t& daemonMutex);

    // Wakes the waiter of `owner`, whose `deleting` flag has been set, so
    // that it leaves the queue at once. Thread safe; allocates nothing.
    void Wake(const void* owner);

    // Whether the recent handler calls were so short that the turn order
    // would cost more than it gives: the runner wakes each served waiter,
    // tens of microseconds, where such a device needs a few, and a waiter
    // waits microseconds however many are ahead of it. The servicers then
    // take the mutex directly, each its own call. Thread safe.
    bool CallsAreShort() const { return meanCallNs_.load(std::memory_order_relaxed) < kShortMeanNs; }
    // Records how long one handler call took. Thread safe.
    void RecordCall(long long ns);

    // Takes the daemon's mutex in slices, looking at `deleting` between
    // them. True with the mutex held. Also used without a queue.
    static bool LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting);

private:
    // The runner's loop: makes calls in ticket order until its own call is
    // made and a few more, or its client is being destroyed; then passes the
    // role on. Entered and left with `lock` held.
    void RunCalls(Ticket& own, pthread_mutex_t& daemonMutex, std::unique_lock<TurnLock>& lock);
    // Gives the runner's role to the front ticket, if any. mutex_ held.
    void PassRole();

    TurnLock mutex_;
    // Tickets waiting, the next call first. Guarded by mutex_; changed by
    // the servicers of every client of the listener, walked by Wake() from
    // a destroying thread.
    std::list<Ticket*> waiting_;
    // A moving mean of the handler calls' durations; written and read by
    // every servicer without a lock (a hint, not a guard).
    static constexpr long long kShortMeanNs = 100 * 1000;
    std::atomic<long long> meanCallNs_{0};
    // Guarded by mutex_: a servicer is the runner, or the role has been
    // passed to the front ticket and its servicer has not yet taken it.
    bool running_ = false;
    Ticket* heir_ = nullptr;
};

#endif
