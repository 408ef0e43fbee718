// SPDX-License-Identifier: MIT
#ifndef TARNLINK_DAEMON_OBJ_H
#define TARNLINK_DAEMON_OBJ_H

// The host's object for its device, as the library sees it.
//
// The library reads `connected` before every request (without `mutex`),
// and calls HandleRequest with `mutex` held, one call at a time across all
// clients; the clients of one listener take their turns in the order their
// requests became ready. A host thread that locks `mutex` itself simply
// waits for it, outside that order. The host owns the object; it must
// outlive the listener.
//
// Threads: HandleRequest runs on the request servicer thread of the client
// whose request it is, never on another client's thread, the listener's or
// a host thread; so calls come from as many threads as there are clients,
// one at a time. That thread has cancellation disabled and a stack of the
// process's default thread size. A failure to lock `mutex` (an error other
// than a timeout, such as EOWNERDEAD or ENOTRECOVERABLE of a robust mutex)
// is logged to "DaemonObj" and costs that request its answer; the library
// never makes a mutex consistent.

#include <pthread.h>

#include <cstdint>

class DaemonObj {
public:
    DaemonObj();
    virtual ~DaemonObj();

    // Opens the host's connection to its device; returns whether it is up.
    // The library never calls it.
    virtual bool Connect();

    // Called with `mutex` held, on the servicer thread of the client that
    // sent the request (see above). `request` holds requestLength bytes (1..1024)
    // followed by zeros up to 1024 bytes, or is a wake-up marker: 10 zero
    // bytes with the length -1. With a request rule (RequestFraming) each
    // call gets one whole request. `response` has room for the listener's
    // framing.maxResponseLength bytes (255 unless the host set more, at most
    // 1024); *responseLength is 0 on entry, and a value from 1 to that size
    // on return asks for that many bytes to be sent to the client that sent
    // the request.
    virtual void HandleRequest(unsigned char* request, int requestLength, unsigned char* response, int* responseLength);

    // The host's own; the library never uses it.
    int32_t deviceFd;
    // Written by the host, read by every request servicer without `mutex`:
    // access it through IsConnected()/SetConnected(), which are atomic.
    bool connected;
    // Serialises HandleRequest calls. Initialised by the constructor,
    // destroyed by the destructor.
    // No thread-safety annotation: a POSIX mutex (robust, if the host makes it so) taken inside the library.
    pthread_mutex_t mutex;

    bool IsConnected() const { return __atomic_load_n(&connected, __ATOMIC_ACQUIRE); }
    void SetConnected(bool value) { __atomic_store_n(&connected, value, __ATOMIC_RELEASE); }

    DaemonObj(const DaemonObj&) = delete;
    DaemonObj& operator=(const DaemonObj&) = delete;
};

#endif
