// SPDX-License-Identifier: MIT
#ifndef TARNLINK_TURN_QUEUE_H
#define TARNLINK_TURN_QUEUE_H

// The order in which the request servicers of one listener's clients take
// the daemon's mutex: first come, first served, one handler call per turn.
//
// A servicer with a request ready enters the queue and waits, parked on a
// condition variable of its own, until the turn is handed to it. Holding the
// turn, it locks the daemon's mutex, passes the turn on to the next waiter
// (who then waits for the mutex while this call runs, so its wake-up costs
// the device nothing), makes its own call and unlocks. So at most one
// servicer at a time waits for the mutex, and with K servicers waiting a
// request waits for at most K-1 calls, plus whatever the host's own threads,
// which lock the mutex directly and are not in this queue, hold it for.
// Every servicer makes only its own call, so its answer is queued before
// its thread makes any further call.
//
// While the calls take far less than a thread's wake-up (a device that
// answers at once), handing the turn over would cost more than the calls:
// the servicers then lock the mutex as they come, each its own call, and a
// waiter waits microseconds however many are ahead of it. See
// CallsAreShort().
//
// A client being destroyed is woken through Wake(): its waiter leaves the
// queue at once, and a turn already handed to it is passed on. A turn is
// never handed to a waiter whose client is flagged for destruction, even
// before that waiter has woken: when many clients go at once (the listener
// being destroyed), the turn would otherwise travel down the line one
// thread wake-up per destroyed waiter before a live one got it.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

class TurnQueue {
public:
    // One servicer's place; lives on that servicer's stack for one call.
    class Waiter {
    public:
        Waiter(const void* owner, const std::atomic<bool>& deleting) : owner_(owner), deleting_(deleting) {}
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    private:
        friend class TurnQueue;
        const void* const owner_;            // the client, for Wake()
        const std::atomic<bool>& deleting_;  // the client's flag; set once, by its destroyer
        // Guarded by the queue's mutex_: the turn has been handed to this
        // waiter; its neighbours in the queue while it waits.
        bool granted_ = false;
        Waiter* previous_ = nullptr;
        Waiter* next_ = nullptr;
        // Notified under mutex_: the turn is handed over, or the client is
        // being destroyed.
        std::condition_variable wake_;
    };

    TurnQueue() = default;
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    // Waits for the turn: true once `waiter` holds it (the caller must then
    // call Leave() exactly once), false when its client is being destroyed
    // first (the waiter has left the queue, no Leave()). Allocates nothing.
    bool Enter(Waiter& waiter);
    // Ends the turn taken by Enter(): hands it to the front waiter whose
    // client is not being destroyed, if any; the others are sent away.
    void Leave();
    // Wakes the waiter of `owner`, whose `deleting` flag has been set, so
    // that it leaves the queue at once. Thread safe; allocates nothing.
    void Wake(const void* owner);

    // Whether the recent handler calls were so short that the turns would
    // cost more than they give (see above). Thread safe.
    bool CallsAreShort() const { return meanCallNs_.load(std::memory_order_relaxed) < kShortMeanNs; }
    // Records how long one handler call took. Thread safe.
    void RecordCall(long long ns);

    enum class LockResult { Locked, Deleting, Failed };
    // Takes the daemon's mutex, looking at `deleting` every 50 ms while it
    // waits. Locked: the mutex is held. Deleting: `deleting` was set first.
    // Failed: the lock reported an error other than a timeout, given in
    // *error; the mutex is not held. Also used without a queue.
    static LockResult LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting, int* error);

private:
    // Takes `waiter` out of the waiting line. mutex_ held.
    void Unlink(Waiter& waiter);
    // Whether `waiter` is in the waiting line. mutex_ held.
    bool Queued(const Waiter& waiter) const { return waiter.previous_ != nullptr || front_ == &waiter; }

    // Taken by every servicer of the listener twice per request and by a
    // destroying thread in Wake(), each for a few instructions; parks its
    // waiters (a futex), so none spins.
    std::mutex mutex_;
    // Guarded by mutex_: a servicer holds the turn (from Enter() to
    // Leave(), or handed to the front waiter, which has not yet woken).
    bool held_ = false;
    // Guarded by mutex_: the waiting line, the next turn first. Its
    // waiters live on the stacks of the servicers of every client.
    Waiter* front_ = nullptr;
    Waiter* back_ = nullptr;
    // A moving mean of the handler calls' durations; written and read by
    // every servicer without a lock (a hint, not a guard).
    static constexpr long long kShortMeanNs = 100 * 1000;
    std::atomic<long long> meanCallNs_{0};
};

// Holds a turn from a successful Enter() until it is left, at the latest
// when the holder goes out of scope.
class HeldTurn {
public:
    explicit HeldTurn(TurnQueue* queue) : queue_(queue) {}
    ~HeldTurn() { Leave(); }
    void Leave()
    {
        if (queue_ != nullptr)
            queue_->Leave();
        queue_ = nullptr;
    }
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;

private:
    TurnQueue* queue_;
};

#endif
