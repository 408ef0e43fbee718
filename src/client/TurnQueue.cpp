// SPDX-License-Identifier: MIT
#include "TurnQueue.h"

#include <cerrno>
#include <chrono>
#include <ctime>

namespace {
// How often the runner looks at `deleting` while the mutex is held by
// someone else: the longest that a client being destroyed waits here.
constexpr long kLockSliceNs = 50L * 1000 * 1000;
// After its own call the runner makes at most this many more, and only
// while they are short: passing the role wakes a sleeping thread, which
// costs more than a short call, while a long call hides that wake-up.
constexpr int kExtraCalls = 16;
constexpr std::chrono::microseconds kShortCall(200);

// One slice's wait for the mutex; 0 once it is held, ETIMEDOUT after the
// slice. On the monotonic clock, so that a change of the wall clock neither
// stretches nor cuts the slice. ThreadSanitizer knows no clocked lock and
// would take the mutex as never locked, so its builds wait on the wall clock.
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

bool TurnQueue::LockUnlessDeleting(pthread_mutex_t& daemonMutex, const std::atomic<bool>& deleting)
{
    for (;;) {
        if (deleting)
            return false;
        int result = LockForOneSlice(daemonMutex);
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

bool TurnQueue::Run(Ticket& ticket, pthread_mutex_t& daemonMutex)
{
    std::unique_lock<TurnLock> lock(mutex_);
    // The node is allocated here; a std::bad_alloc leaves the queue as it was.
    waiting_.push_back(&ticket);
    for (;;) {
        if (ticket.state == Ticket::State::Done)
            return true;
        if (ticket.state == Ticket::State::Dropped)
            return false;
        if (ticket.state == Ticket::State::Waiting && *ticket.deleting) {
            waiting_.remove(&ticket);
            if (heir_ == &ticket) {
                heir_ = nullptr;
                running_ = false;
                PassRole();
            }
            return false;
        }
        if (!running_ || heir_ == &ticket) {
            running_ = true;
            heir_ = nullptr;
            RunCalls(ticket, daemonMutex, lock);
            continue;
        }
        // A call under way is waited for, also once the client is being
        // destroyed: it holds the client's request and response.
        ticket.wake.wait(lock);
    }
}

void TurnQueue::RunCalls(Ticket& own, pthread_mutex_t& daemonMutex, std::unique_lock<TurnLock>& lock)
{
    int extra = 0;
    bool lastShort = true;
    while (!waiting_.empty() && !*own.deleting) {
        if (own.state == Ticket::State::Done && (extra >= kExtraCalls || !lastShort))
            break;
        lock.unlock();
        bool locked = LockUnlessDeleting(daemonMutex, *own.deleting);
        lock.lock();
        if (!locked)
            break;
        Ticket* next = waiting_.empty() ? nullptr : waiting_.front();
        if (next == nullptr || *next->deleting) {
            pthread_mutex_unlock(&daemonMutex);
            if (next == nullptr)
                break;
            waiting_.pop_front();
            next->state = Ticket::State::Dropped;
            next->wake.notify_one();
            continue;
        }
        waiting_.pop_front();
        next->state = Ticket::State::Running;
        lock.unlock();
        auto started = std::chrono::steady_clock::now();
        next->call(next->argument);
        auto took = std::chrono::steady_clock::now() - started;
        lastShort = took < kShortCall;
        RecordCall(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        // After every call, so that the host's own threads get the mutex.
        pthread_mutex_unlock(&daemonMutex);
        lock.lock();
        bool wasDone = own.state == Ticket::State::Done;
        next->state = Ticket::State::Done;
        if (next != &own) {
            next->wake.notify_one();  // `next` may be gone once the lock is released
            if (wasDone)
                ++extra;
        }
    }
    running_ = false;
    PassRole();
}

void TurnQueue::RecordCall(long long ns)
{
    // A mean over about the last 32 calls, each counted as at most 1 ms: a
    // call that the scheduler held up now and then does not turn the order
    // on, while a device that takes a millisecond or more does so within a
    // few calls. A racing update loses a sample.
    constexpr long long kLongestSampleNs = 1000 * 1000;
    long long sample = ns < kLongestSampleNs ? ns : kLongestSampleNs;
    long long mean = meanCallNs_.load(std::memory_order_relaxed);
    meanCallNs_.store(mean + (sample - mean) / 32, std::memory_order_relaxed);
}

void TurnQueue::PassRole()
{
    if (running_ || waiting_.empty())
        return;
    running_ = true;
    heir_ = waiting_.front();
    heir_->wake.notify_one();
}

void TurnQueue::Wake(const void* owner)
{
    std::lock_guard<TurnLock> lock(mutex_);
    for (Ticket* ticket : waiting_)
        if (ticket->owner == owner)
            ticket->wake.notify_one();
}
