// SPDX-License-Identifier: MIT
#ifndef TARNLINK_TURN_QUEUE_H
#define TARNLINK_TURN_QUEUE_H

// The order in which the request servicers of one listener take the
// daemon's mutex: first come, first served, one handler call per turn.
//
// A servicer with a request ready takes a ticket at the back of the queue.
// Only the servicer at the front competes for the daemon's mutex, so the
// one that has just released it cannot take it again ahead of the others:
// it queues anew, behind every servicer that was already waiting. With K
// servicers waiting, a request waits for at most K-1 handler calls, plus
// whatever the host's own threads, which lock the mutex directly and are
// not in this queue, hold it for.
//
// The front waits for the mutex in short clocked slices to look at its
// client's `deleting` flag; it keeps its place meanwhile, since it stays the
// front. The others sleep on a condition variable of their own, so passing
// the turn wakes exactly one thread; Wake() wakes one client's waiter at
// once when that client is being destroyed, and it leaves the queue.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

class TurnQueue {
public:
    // One servicer's place; lives on that servicer's stack for one turn.
    struct Ticket {
        const void* owner;  // the client, for Wake()
        const std::atomic<bool>* deleting;
        std::condition_variable turn;  // notified under mutex_ when this ticket may have become the front
    };

    // Waits for this ticket's turn and then for the daemon's mutex. True
    // with the mutex held; false, without it, once `*ticket.deleting` is set.
    // The ticket has left the queue either way.
    bool Lock(Ticket& ticket, pthread_mutex_t& daemonMutex);

    // Wakes the waiter of `owner`, whose `deleting` flag has been set, so
    // that it leaves the queue at once. Thread safe; allocates nothing.
    void Wake(const void* owner);

    // Takes the daemon's mutex in slices, looking at `deleting` between
    // them. True with the mutex held. Also used without a queue.
    static bool LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting);

private:
    // Removes `ticket` and tells the new front it is its turn. mutex_ held.
    void Leave(std::list<Ticket*>::iterator ticket);

    std::mutex mutex_;
    // Waiting servicers, the front's turn first. Guarded by mutex_; changed
    // by the servicers of every client of the listener, walked by Wake()
    // from a destroying thread.
    std::list<Ticket*> waiting_;
};

#endif
