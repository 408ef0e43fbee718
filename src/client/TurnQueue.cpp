// SPDX-License-Identifier: MIT
#include "TurnQueue.h"

#include <cerrno>
#include <ctime>

namespace {
// How often the front looks at `deleting` while the mutex is held by
// someone else: the longest that a client being destroyed waits here.
constexpr long kLockSliceNs = 50L * 1000 * 1000;
}  // namespace

bool TurnQueue::LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting)
{
    for (;;) {
        if (deleting)
            return false;
        timespec until{};
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += kLockSliceNs;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        int result = pthread_mutex_clocklock(&daemonMutex, CLOCK_MONOTONIC, &until);
        if (result == 0) {
            if (!deleting)
                return true;
            pthread_mutex_unlock(&daemonMutex);
            return false;
        }
        if (result != ETIMEDOUT)
            return false;
    }
}

bool TurnQueue::Lock(Ticket& ticket, pthread_mutex_t& daemonMutex)
{
    std::list<Ticket*>::iterator place;
    {
        // The node is allocated here; a std::bad_alloc leaves the queue as
        // it was.
        std::unique_lock<std::mutex> lock(mutex_);
        place = waiting_.insert(waiting_.end(), &ticket);
        ticket.turn.wait(lock, [&] { return waiting_.front() == &ticket || *ticket.deleting; });
        if (*ticket.deleting) {
            Leave(place);
            return false;
        }
    }
    // The front: nobody else of this queue competes for the mutex now.
    bool locked = LockUnlessDeleting(daemonMutex, *ticket.deleting);
    std::lock_guard<std::mutex> lock(mutex_);
    // With the mutex held the next one may start to wait for it, so that it
    // takes it the moment this handler call ends.
    Leave(place);
    return locked;
}

void TurnQueue::Leave(std::list<Ticket*>::iterator ticket)
{
    bool wasFront = ticket == waiting_.begin();
    waiting_.erase(ticket);
    if (wasFront && !waiting_.empty())
        waiting_.front()->turn.notify_one();
}

void TurnQueue::Wake(const void* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Ticket* ticket : waiting_)
        if (ticket->owner == owner)
            ticket->turn.notify_one();
}
