// SPDX-License-Identifier: MIT
#include "TurnQueue.h"

#include <cerrno>
#include <ctime>
#include <utility>

namespace {
// How often a servicer that waits for the mutex looks at `deleting`: the
// longest that a client being destroyed waits for a host thread's hold.
constexpr long kLockSliceNs = 50L * 1000 * 1000;

// One slice's wait for the mutex: 0 once it is held, ETIMEDOUT after the
// slice, or the lock's error. On the monotonic clock, so that a change of
// the wall clock neither stretches nor cuts the slice. ThreadSanitizer knows
// no clocked lock and would take the mutex as never locked, so its builds
// wait on the wall clock.
int LockForOneSlice(pthread_mutex_t& mutex)
{
#if defined(__SANITIZE_THREAD__)
    constexpr clockid_t kClock = CLOCK_REALTIME;
#else
    constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
    timespec until{};
    clock_gettime(kClock, &until);
    until.tv_nsec += kLockSliceNs;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
#if defined(__SANITIZE_THREAD__)
    return pthread_mutex_timedlock(&mutex, &until);
#else
    return pthread_mutex_clocklock(&mutex, kClock, &until);
#endif
}
}  // namespace

TurnQueue::LockResult TurnQueue::LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting,
                                                    int* error)
{
    // No trylock: glibc's leaves a robust mutex that is not recoverable
    // locked for good.
    int result = ETIMEDOUT;
    while (result == ETIMEDOUT) {
        if (deleting)
            return LockResult::Deleting;
        result = LockForOneSlice(daemonMutex);
    }
    if (result == EOWNERDEAD) {
        // A robust mutex whose holder died: it is ours now, but what it
        // guards may be half changed, and only the host can tell. Left as it
        // is, the mutex then reports ENOTRECOVERABLE to everyone.
        pthread_mutex_unlock(&daemonMutex);
    }
    if (result != 0) {
        *error = result;
        return LockResult::Failed;
    }
    if (deleting) {
        pthread_mutex_unlock(&daemonMutex);
        return LockResult::Deleting;
    }
    return LockResult::Locked;
}

bool TurnQueue::Enter(Waiter& waiter)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Nobody waits while the turn is free.
    if (!held_) {
        held_ = true;
        StartTurn(waiter);
        return true;
    }
    Append(waiter.round_ == round_ ? following_ : current_, waiter);
    waiter.wake_.wait(lock, [&] { return waiter.granted_ || waiter.deleting_; });
    if (waiter.granted_) {
        waiter.granted_ = false;
        return true;  // the caller sees `deleting` and leaves the turn at once
    }
    if (waiter.line_ != nullptr)
        Unlink(waiter);  // else Leave() has taken it out already
    return false;
}

void TurnQueue::Leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified under the lock: once it is released, a waiter may be gone.
    Waiter* next = TakeNext();
    if (next == nullptr) {
        held_ = false;
        return;
    }
    StartTurn(*next);
    next->granted_ = true;
    next->wake_.notify_one();
}

void TurnQueue::Wake(const void* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Line* line : {&current_, &following_})
        for (Waiter* waiter = line->front; waiter != nullptr; waiter = waiter->next_)
            if (waiter->owner_ == owner)
                waiter->wake_.notify_one();
}

void TurnQueue::StartTurn(Waiter& waiter)
{
    // A client that had its turn in this round already, taking the turn
    // while nobody waits, opens the next round.
    if (waiter.round_ == round_)
        ++round_;
    waiter.round_ = round_;
}

TurnQueue::Waiter* TurnQueue::TakeNext()
{
    for (;;) {
        if (current_.front == nullptr) {
            if (following_.front == nullptr)
                return nullptr;
            // The next round: its waiters' clients have not had a turn in it.
            ++round_;
            std::swap(current_, following_);
            for (Waiter* waiter = current_.front; waiter != nullptr; waiter = waiter->next_)
                waiter->line_ = &current_;
        }
        Waiter* front = current_.front;
        Unlink(*front);
        if (!front->deleting_)
            return front;
        front->wake_.notify_one();  // it leaves; the turn passes over it
    }
}

void TurnQueue::Append(Line& line, Waiter& waiter)
{
    waiter.line_ = &line;
    waiter.previous_ = line.back;
    waiter.next_ = nullptr;
    (line.back != nullptr ? line.back->next_ : line.front) = &waiter;
    line.back = &waiter;
}

void TurnQueue::Unlink(Waiter& waiter)
{
    Line& line = *waiter.line_;
    (waiter.previous_ != nullptr ? waiter.previous_->next_ : line.front) = waiter.next_;
    (waiter.next_ != nullptr ? waiter.next_->previous_ : line.back) = waiter.previous_;
    waiter.previous_ = waiter.next_ = nullptr;
    waiter.line_ = nullptr;
}
