// SPDX-License-Identifier: MIT
#include "app/Startup.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/ErrorText.h"

namespace {

// Async-signal-safe calls only.
void StopWhileStarting(int signalNumber)
{
    static const char kSigint[] = "tarnlinkd: received SIGINT while starting, stopped\n";
    static const char kSigterm[] = "tarnlinkd: received SIGTERM while starting, stopped\n";
    // The size less 1 leaves out the terminating NUL.
    ssize_t ignored = signalNumber == SIGINT ? write(STDERR_FILENO, kSigint, sizeof kSigint - 1)
                                             : write(STDERR_FILENO, kSigterm, sizeof kSigterm - 1);
    (void)ignored;
    // Skips exit handlers and static destructors, which must not run inside a signal handler. A
    // requested stop counts as success.
    _exit(0);
}

void* ProbeThread(void*)
{
    return nullptr;
}

// ThreadSanitizer keeps its own state on each thread's stack and cannot
// start threads with less than about 1 MiB.
#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerMinStackKib = 1024;
#else
// With 0 the std::max in SetDefaultThreadStack changes nothing.
constexpr int kSanitizerMinStackKib = 0;
#endif

}  // namespace

void StopAtOnceWhileStarting()
{
    struct sigaction stopAction;
    std::memset(&stopAction, 0, sizeof stopAction);
    stopAction.sa_handler = &StopWhileStarting;
    sigemptyset(&stopAction.sa_mask);
    sigaction(SIGINT, &stopAction, nullptr);
    sigaction(SIGTERM, &stopAction, nullptr);
    // Blocked, not ignored: a SIGHUP that arrives now stays pending and can be read from the
    // signalfd later.
    sigset_t hangUp;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

bool SetDefaultThreadStack(int kib, std::string* error)
{
    if (kib == 0)
        return true;
    kib = std::max(kib, kSanitizerMinStackKib);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Fails with an error number for a size below the system's minimum. Each later step runs only
    // if the one before succeeded, so result keeps the first error.
    int result = pthread_attr_setstacksize(&attr, static_cast<size_t>(kib) * 1024);
    if (result == 0)
        result = pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    pthread_t probe;
    // A size can be accepted as an attribute and still fail when a thread is created. The probe is
    // joined only if it was started.
    if (result == 0 && (result = pthread_create(&probe, nullptr, &ProbeThread, nullptr)) == 0)
        pthread_join(probe, nullptr);
    if (result != 0) {
        *error = "invalid value '" + std::to_string(kib) + "' for --thread-stack-kib: " + ErrorText(result);
        return false;
    }
    return true;
}

bool ReceiveSignalsThroughFd(UniqueFd* signalFd, std::string* error)
{
    sigset_t handled;
    sigemptyset(&handled);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&handled, signalNumber);
    // Blocking comes before signalfd(), so a signal between the two stays pending and is read
    // later. From here on the handlers set by StopAtOnceWhileStarting no longer run in this
    // thread.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signalFd->Reset(signalfd(-1, &handled, SFD_CLOEXEC));
    if (!signalFd->Valid()) {
        // Saved first, because building the message may change errno.
        int saved = errno;
        *error = "Cannot create the signal descriptor: " + ErrorText(saved);
        return false;
    }
    return true;
}
