// SPDX-License-Identifier: MIT
#ifndef TARNLINK_MUTEX_H
#define TARNLINK_MUTEX_H

// A std::mutex that clang's thread-safety analysis knows as a lock, and its
// two scoped holders. libstdc++'s std::mutex carries no capability
// attribute, so a field cannot be GUARDED_BY one. Each is a std::mutex or a
// std::unique_lock and nothing else, and every call is inline: the code is
// the same as with the standard types.
//
//   Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//
//   { MutexLock lock(mutex_); ++count_; }           // as std::lock_guard
//   UniqueLock lock(mutex_);                        // as std::unique_lock,
//   lock.Wait(cond_, [this]() REQUIRES(mutex_) { return count_ > 0; });
//
// A condition variable is a plain std::condition_variable, waited on through
// the UniqueLock. Its waits release and retake the mutex inside the call, so
// to the analysis the lock is held throughout, as it is whenever the
// caller's own code runs. A wait's predicate is a lambda, which the analysis
// checks as a function of its own: it says REQUIRES(the mutex), as above, to
// read what the mutex guards.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ThreadSafety.h"

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds the mutex for its scope, as std::lock_guard.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() { mutex_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex for its scope, as std::unique_lock: it can be released and
// taken again within it, and a std::condition_variable is waited on through
// it.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // As std::condition_variable's wait and wait_for with the lock.
    void Wait(std::condition_variable& cond) { cond.wait(lock_); }
    template <typename Predicate>
    void Wait(std::condition_variable& cond, Predicate done)
    {
        cond.wait(lock_, done);
    }
    template <typename Rep, typename Period, typename Predicate>
    bool WaitFor(std::condition_variable& cond, const std::chrono::duration<Rep, Period>& timeout, Predicate done)
    {
        return cond.wait_for(lock_, timeout, done);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

#endif
