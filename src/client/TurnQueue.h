// SPDX-License-Identifier: MIT
#ifndef TARNLINK_TURN_QUEUE_H
#define TARNLINK_TURN_QUEUE_H

// The order in which the request servicers of one listener's clients take
// the daemon's mutex: in rounds over the clients, one handler call each per
// round, and within a round in the order their requests became ready.
//
// A servicer with a request ready enters the queue. With the turn free and
// nobody waiting it takes the turn at once, which costs no system call;
// otherwise it waits, parked on a condition variable of its own. Holding the
// turn, it locks the daemon's mutex, makes its own call, unlocks and leaves;
// leaving wakes the next waiter. So the next call is chosen among every
// request ready when a call ends, and every servicer makes only its own
// call: its answer is queued before its thread makes any further call.
//
// Rounds: a waiter whose client has already had its turn in the current
// round waits in the next round's line; any other waiter joins the current
// round's line. When the current line is empty, the next round begins with
// the waiters of the next line. So a client that queues its next request
// the moment its answer leaves (one that pipelines) gets one call a round,
// like a client that thinks between its requests, as long as the other's
// request comes before its round ends. While a woken waiter gets going, a
// servicer whose client has had no turn in this round nor the one before
// may take the free turn first. During one waiter's wait
// every other client has at most one call, so with K clients waiting a
// request waits for at most K-1 calls, plus whatever the host's own threads,
// which lock the mutex directly and are not in this queue, hold it for.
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
#include <cstdint>

#include "Mutex.h"

class TurnQueue {
    struct Line;

public:
    // One servicer's place. Lives on that servicer's stack, for one call or
    // for the thread's life; across calls it keeps the client's last round.
    class Waiter {
    public:
        Waiter(const void* owner, const std::atomic<bool>& deleting) : owner_(owner), deleting_(deleting) {}
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    private:
        friend class TurnQueue;
        const void* const owner_;            // the client, for Wake()
        const std::atomic<bool>& deleting_;  // the client's flag; set once, by its destroyer
        // Guarded by the queue's mutex_: the line it waits in (null when in
        // none) and its neighbours there; the round of its client's last
        // turn (0: none). Not annotated: a Waiter does not name its queue.
        Line* line_ = nullptr;
        Waiter* previous_ = nullptr;
        Waiter* next_ = nullptr;
        uint64_t round_ = 0;
        // Notified under mutex_: the turn is free and this waiter is the
        // next, or its client is being destroyed.
        std::condition_variable wake_;
    };

    TurnQueue() = default;
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    // Waits for the turn: true once `waiter` holds it (the caller must then
    // call Leave() exactly once), false when its client is being destroyed
    // first (the waiter has left the queue, no Leave()). Allocates nothing.
    bool Enter(Waiter& waiter) EXCLUDES(mutex_);
    // Ends the turn taken by Enter(): wakes the next waiter whose client is
    // not being destroyed, if any; the others are sent away.
    void Leave() EXCLUDES(mutex_);
    // Wakes the waiter of `owner`, whose `deleting` flag has been set, so
    // that it leaves the queue at once. Thread safe; allocates nothing.
    void Wake(const void* owner) EXCLUDES(mutex_);

    enum class LockResult { Locked, Deleting, Failed };
    // Takes the daemon's mutex, looking at `deleting` every 50 ms while it
    // waits. Locked: the mutex is held. Deleting: `deleting` was set first.
    // Failed: the lock reported an error other than a timeout, given in
    // *error; the mutex is not held. Also used without a queue.
    static LockResult LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting, int* error);

private:
    // One line of waiters, the next turn first. Its waiters live on the
    // stacks of the servicers of every client.
    struct Line {
        Waiter* front = nullptr;
        Waiter* back = nullptr;
    };

    // `waiter` takes the turn, in the current round, or in a new one if its
    // client had its turn in this one already.
    void StartTurn(Waiter& waiter) REQUIRES(mutex_);
    // With the turn free: wakes the next live waiter, beginning the next
    // round when the current line is empty, and sends away the waiters of
    // clients being destroyed on its way.
    void Advance() REQUIRES(mutex_);
    // Puts `waiter` at the back of `line` / takes it out of its line;
    // mutex_ held (static, so not annotated: what they touch is reached
    // through their arguments).
    static void Append(Line& line, Waiter& waiter);
    static void Unlink(Waiter& waiter);

    // Taken by every servicer of the listener twice per request and by a
    // destroying thread in Wake(), each for a few instructions; parks its
    // waiters (a futex), so none spins.
    Mutex mutex_;
    // A servicer holds the turn, from Enter() to Leave().
    bool held_ GUARDED_BY(mutex_) = false;
    // The current round (counted from 1) and its line, and the line of
    // waiters whose clients have had their turn in it.
    uint64_t round_ GUARDED_BY(mutex_) = 1;
    Line current_ GUARDED_BY(mutex_);
    Line following_ GUARDED_BY(mutex_);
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
