// SPDX-License-Identifier: MIT
#ifndef TARNLINK_DAEMON_OBJ_H
#define TARNLINK_DAEMON_OBJ_H

// The host's object for its serial device, as the library sees it.
//
// The library reads `connected` before every request (without `mutex`),
// and calls HandleRequest with `mutex` held, one call at a time across all
// clients; the clients of one listener take their turns in the order their
// requests became ready. A host thread that locks `mutex` itself simply
// waits for it, outside that order. The host owns the object; it must outlive the listener.

#include <pthread.h>

#include <cstdint>

class DaemonObj {
public:
    DaemonObj();
    virtual ~DaemonObj();

    // Opens the host's connection to its device; returns whether it is up.
    // The library never calls it.
    virtual bool Connect();

    // Called with `mutex` held. `request` holds requestLength bytes (1..1024)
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
    pthread_mutex_t mutex;

    bool IsConnected() const { return __atomic_load_n(&connected, __ATOMIC_ACQUIRE); }
    void SetConnected(bool value) { __atomic_store_n(&connected, value, __ATOMIC_RELEASE); }

    DaemonObj(const DaemonObj&) = delete;
    DaemonObj& operator=(const DaemonObj&) = delete;
};

#endif
