// SPDX-License-Identifier: MIT
#ifndef TARNLINK_CLIENT_THREAD_SUPPORT_H
#define TARNLINK_CLIENT_THREAD_SUPPORT_H

// Helpers shared by the three client thread bodies.

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "ConnectedClientObj.h"
#include "ThreadLatch.h"

// The host's classes keep the host's (default) visibility, so that their
// type information is the one the host defines.
#pragma GCC visibility push(default)
#include "DaemonObj.h"
#include "cTarnlog.h"
#pragma GCC visibility pop

inline log4cpp::Category& ClientLog()
{
    return cTarnlog::getLog("ConnectedClientObj");
}

// Opened first in each thread body, so that it is destroyed last. A client
// thread runs with cancellation disabled: log4cpp's calls are declared
// throw(), so a cancellation unwinding through one would terminate the host,
// and one landing in the handler would leave the daemon's mutex locked. On
// leaving (normally or by cancellation) it reports the thread's end to the
// object, the thread's last access to it.
class ClientThreadScope {
public:
    ClientThreadScope(ConnectedClientObj* client, unsigned bit, std::atomic<pthread_t>& handle)
        : client_(client), bit_(bit), handle_(handle)
    {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &savedCancelState_);
    }
    ~ClientThreadScope()
    {
        client_->latch->Ended(bit_, handle_);
        pthread_setcancelstate(savedCancelState_, nullptr);
    }
    ClientThreadScope(const ClientThreadScope&) = delete;
    ClientThreadScope& operator=(const ClientThreadScope&) = delete;

private:
    ConnectedClientObj* client_;
    unsigned bit_;
    std::atomic<pthread_t>& handle_;
    int savedCancelState_ = PTHREAD_CANCEL_ENABLE;
};

// The request servicer's client socket, for CallingClientSocket(); -1 for
// none.
void SetCallingClientSocket(int socket);

// Names the socket for the servicer body's scope: opened after its
// ClientThreadScope, so the name is gone before the thread ends and the
// socket may be closed. A thread that ran the body directly goes on without
// it.
class CallingClientSocketScope {
public:
    explicit CallingClientSocketScope(int socket) { SetCallingClientSocket(socket); }
    ~CallingClientSocketScope() { SetCallingClientSocket(-1); }
    CallingClientSocketScope(const CallingClientSocketScope&) = delete;
    CallingClientSocketScope& operator=(const CallingClientSocketScope&) = delete;
};

// Waits on one descriptor; the only place where a client thread can be
// cancelled. poll, unlike an fd_set, serves descriptors of any number.
inline int PollCancellable(int fd, short events, int timeoutMs)
{
    pollfd entry{fd, events, 0};
    int saved;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &saved);
    int result = poll(&entry, 1, timeoutMs);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved);
    return result;
}

// The 10 zero bytes with the length -1 that wake a consumer of the queue.
constexpr int kWakeMarkerSize = 10;
constexpr int kWakeMarkerLength = -1;
inline void PushWakeMarker(MessageQueue* queue)
{
    queue->Push(new unsigned char[kWakeMarkerSize](), kWakeMarkerLength);
}

constexpr int kRequestBufferSize = 1024;
constexpr int kSocketWaitMs = 2000;
constexpr std::chrono::milliseconds kRoomWait(kSocketWaitMs);

// The response buffer's size: the host's maxResponseLength, within 255..1024.
inline int ResponseBufferSize(const RequestFraming& framing)
{
    constexpr int kSmallest = 255;
    constexpr int kLargest = 1024;
    return std::clamp(framing.maxResponseLength, kSmallest, kLargest);
}

// Queue bounds. The device serves one request at a time, so a few queued
// requests keep the request servicer busy while the receive listener reads;
// more only add latency and memory. 16 requests (16 KiB) and 16 answers
// (4 KiB) bound a client's queues to about 20 KiB, so 1000 clients that
// flood or never read stay within 20 MiB, also on a 32-bit target.
constexpr size_t kRxQueueLimit = 16;
constexpr size_t kTxQueueLimit = 16;

#endif
