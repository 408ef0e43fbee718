// SPDX-License-Identifier: MIT
#include "TurnQueue.h"

#include <cerrno>
#include <ctime>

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
    if (!held_ && front_ == nullptr) {
        held_ = true;
        return true;
    }
    waiter.previous_ = back_;
    (back_ != nullptr ? back_->next_ : front_) = &waiter;
    back_ = &waiter;
    waiter.wake_.wait(lock, [&] { return waiter.granted_ || waiter.deleting_; });
    if (waiter.granted_)
        return true;  // the caller sees `deleting` and leaves the turn at once
    if (Queued(waiter))
        Unlink(waiter);  // else Leave() has taken it out already
    return false;
}

void TurnQueue::Leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Notified under the lock: once it is released, a waiter may be gone.
    while (front_ != nullptr && front_->deleting_) {
        Waiter* leaving = front_;
        Unlink(*leaving);
        leaving->wake_.notify_one();
    }
    Waiter* next = front_;
    if (next == nullptr) {
        held_ = false;
        return;
    }
    Unlink(*next);
    next->granted_ = true;
    next->wake_.notify_one();
}

void TurnQueue::Wake(const void* owner)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waiter* waiter = front_; waiter != nullptr; waiter = waiter->next_)
        if (waiter->owner_ == owner)
            waiter->wake_.notify_one();
}

void TurnQueue::RecordCall(long long ns)
{
    // A mean over about the last 32 calls, each counted as at most 1 ms: a
    // call that the scheduler held up now and then does not turn the queue
    // on, while a device that takes a millisecond or more does so within a
    // few calls. A racing update loses a sample.
    constexpr long long kLongestSampleNs = 1000 * 1000;
    long long sample = ns < kLongestSampleNs ? ns : kLongestSampleNs;
    long long mean = meanCallNs_.load(std::memory_order_relaxed);
    meanCallNs_.store(mean + (sample - mean) / 32, std::memory_order_relaxed);
}

void TurnQueue::Unlink(Waiter& waiter)
{
    (waiter.previous_ != nullptr ? waiter.previous_->next_ : front_) = waiter.next_;
    (waiter.next_ != nullptr ? waiter.next_->previous_ : back_) = waiter.previous_;
    waiter.previous_ = waiter.next_ = nullptr;
}
