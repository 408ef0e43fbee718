// SPDX-License-Identifier: MIT
#ifndef TARNLINK_THREAD_SAFETY_H
#define TARNLINK_THREAD_SAFETY_H

// The thread contracts of fields and calls, written so that clang's
// thread-safety analysis (-Wthread-safety, scripts/thread-safety-check.sh)
// checks them. Under any other compiler every macro is empty and the code is
// as it would be without them. Shared by the library and the daemon; never
// installed, so the public headers in include/ do not use it.
//
// A lock that the analysis can follow is a capability: an annotated type
// such as Mutex (Mutex.h). A field it guards says GUARDED_BY(lock), a
// pointer whose target it guards PT_GUARDED_BY(lock); a call that needs the
// caller to hold it says REQUIRES(lock), one that takes it itself
// EXCLUDES(lock).

#if defined(__clang__)
#define TARNLINK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARNLINK_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks ("mutex").
#define CAPABILITY(name) TARNLINK_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY TARNLINK_THREAD_ATTRIBUTE(scoped_lockable)
// Read and written only with the lock held.
#define GUARDED_BY(lock) TARNLINK_THREAD_ATTRIBUTE(guarded_by(lock))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(lock) TARNLINK_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// The caller holds the lock(s) for the call.
#define REQUIRES(...) TARNLINK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller does not hold the lock(s): the call takes them.
#define EXCLUDES(...) TARNLINK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The call takes the lock(s) and returns holding them.
#define ACQUIRE(...) TARNLINK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The call releases the lock(s) that the caller held.
#define RELEASE(...) TARNLINK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The call holds the lock(s) on return when it returns `result`.
#define TRY_ACQUIRE(...) TARNLINK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The call returns a reference to the given lock.
#define RETURN_CAPABILITY(lock) TARNLINK_THREAD_ATTRIBUTE(lock_returned(lock))
// The function is not checked: for what the analysis cannot follow, with a
// comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS TARNLINK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

#endif
