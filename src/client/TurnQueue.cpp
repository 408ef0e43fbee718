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
    UniqueLock lock(mutex_);
    // A free turn with waiters is one whose front waiter is waking up. A
    // client that has had no turn in this round nor in the one before takes
    // it meanwhile: it has had no call during any waiter's wait, so it is
    // still at most one call of each client while one waits. (A client that
    // had its turn in the round before may have had it while a waiter of
    // this round already waited.)
    const bool nobodyWaits = current_.front == nullptr && following_.front == nullptr;
    if (!held_ && (nobodyWaits || waiter.round_ + 1 < round_)) {
        StartTurn(waiter);
        return true;
    }
    Append(waiter.round_ == round_ ? following_ : current_, waiter);
    lock.Wait(waiter.wake_,
              [&]() REQUIRES(mutex_) { return (!held_ && current_.front == &waiter) || waiter.deleting_; });
    const bool front = current_.front == &waiter;
    if (waiter.line_ != nullptr)
        Unlink(waiter);  // else Advance() has sent it away already
    if (!waiter.deleting_) {
        StartTurn(waiter);
        return true;
    }
    if (front && !held_)
        Advance();  // the turn was free for this waiter: the next one's now
    return false;
}

void TurnQueue::Leave()
{
    MutexLock lock(mutex_);
    held_ = false;
    Advance();
}

void TurnQueue::Wake(const void* owner)
{
    MutexLock lock(mutex_);
    for (Line* line : {&current_, &following_})
        for (Waiter* waiter = line->front; waiter != nullptr; waiter = waiter->next_)
            if (waiter->owner_ == owner)
                waiter->wake_.notify_one();
}

void TurnQueue::StartTurn(Waiter& waiter)
{
    held_ = true;
    // A client that had its turn in this round already, taking the turn
    // while nobody waits, opens the next round.
    if (waiter.round_ == round_)
        ++round_;
    waiter.round_ = round_;
}

void TurnQueue::Advance()
{
    // Notified under the lock: once it is released, a waiter may be gone.
    for (;;) {
        if (current_.front == nullptr) {
            if (following_.front == nullptr)
                return;
            // The next round: its waiters' clients have not had a turn in it.
            ++round_;
            std::swap(current_, following_);
            for (Waiter* waiter = current_.front; waiter != nullptr; waiter = waiter->next_)
                waiter->line_ = &current_;
        }
        Waiter* front = current_.front;
        if (!front->deleting_)
            break;
        Unlink(*front);
        front->wake_.notify_one();  // it leaves; the turn passes over it
    }
    current_.front->wake_.notify_one();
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
