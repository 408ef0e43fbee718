// SPDX-License-Identifier: MIT
#ifndef TARNLINK_CONNECTED_CLIENT_OBJ_H
#define TARNLINK_CONNECTED_CLIENT_OBJ_H

// One accepted TCP connection and the three detached threads that serve it.
//
// DESIGN
// - The receive listener owns the read side of clientSocket. Without a
//   request rule each receive (1..1024 bytes) becomes one request on
//   rxQueue. With one (see RequestFraming) the bytes gather in a held buffer
//   of 1024 bytes, and each complete request at its front is queued on its
//   own; a partial one that gets no further byte in time is dropped.
// - The request servicer is rxQueue's only consumer. It hands each request
//   to the daemon's HandleRequest under the daemon's mutex and pushes every
//   non-empty response onto txQueue, so answers leave in request order.
// - Turns: the handler calls of one listener's clients run in rounds, one
//   call each per round, in the order their requests became ready within a
//   round (see TurnQueue), so a client that floods or pipelines waits behind
//   the others. Each servicer makes its own call, on its own thread, and
//   queues the answer before it takes the next request.
// - The transmit servicer is txQueue's only consumer and owns the write side
//   of clientSocket: one send per response.
// - Shutdown: whoever clears `running` (a disconnect, a failed send, the
//   listener's Stop, the destructor) ends the client. The receive listener
//   sees it within one 2-second wait, then pushes a wake-up marker onto both
//   queues so that the two servicers, blocked on their queues, wake and end.
//   A client that is being destroyed (by the listener or by its destructor)
//   is woken at once instead: its socket is shut, both servicers are woken
//   without an entry, also out of the turn order, and the request servicer
//   hands nothing more to the daemon, so only a handler call already under
//   way is waited for.
// - Back-pressure: the receive listener reads no further bytes while rxQueue
//   holds 16 requests, and the request servicer takes none while txQueue
//   holds 16 answers; TCP's flow control then holds the client back. A
//   client's memory stays bounded: 16 requests of 1024 bytes, 16 answers of
//   maxResponseLength bytes (255 by default: 4 KiB) and the 1024-byte held
//   buffer of a request rule, about 21 KiB with the default answer size.
// - Faults: an exception out of the handler costs that request its answer
//   (logged); a failed allocation in a client thread ends the client.
// - Lifetime (ThreadLatch): each thread reports its end as its very last
//   act, which is the one place its handle is cleared; the last one out
//   closes clientSocket. The destructor wakes what is still running, waits
//   until no thread is left (cancelling only a thread that has not ended in
//   time), and only then frees the queues.
// - Cancellation is disabled in the threads except inside the two socket
//   waits, so a cancel never lands in a log call, a queue lock or the
//   daemon's handler with its mutex held.

#include <pthread.h>

#include <atomic>

#include "MessageQueue.h"
#include "RequestFraming.h"
#include "TarnlinkExport.h"

class DaemonObj;
class ThreadLatch;
class TurnQueue;

class TARNLINK_EXPORT ConnectedClientObj {
public:
    // Set by the constructor, never changed.
    ConnectedClientObj* self;
    // Set by the constructor, never changed; not owned, may be null.
    DaemonObj* daemon;
    // Thread handles: written by StartClient() and by their own thread as it
    // ends (both under the latch's lock), read by the destructor under it;
    // 0 means no thread runs under that field.
    std::atomic<pthread_t> rxListenerThread;
    std::atomic<pthread_t> rxServicerThread;
    std::atomic<pthread_t> txServicerThread;
    // Set by the constructor, never changed. Read by the receive listener and
    // the transmit servicer; closed once, by the last thread out or by the
    // destructor (see latch).
    int clientSocket;
    // Owned; created by the constructor, freed by the destructor. Internally
    // locked and bounded; see MessageQueue.
    MessageQueue* rxQueue;
    MessageQueue* txQueue;
    // Written by StartClient(), the receive listener, the transmit servicer,
    // the listener's Stop() and the destructor; read by the three threads and
    // the accept loop. Once cleared, never set again.
    std::atomic<bool> running;
    // The host's request rule and answer size (see RequestFraming). Set by
    // the thread that constructed the object before StartClient(), never
    // changed afterwards; read by the receive listener and request servicer.
    RequestFraming framing;

    // Called by the accept loop. Starts nothing, does not touch the socket.
    ConnectedClientObj(int socket, DaemonObj* daemon);

    // Frees the client. Waits until none of its threads can touch it any
    // more: at most for a handler call under way. Must not be called from
    // one of the client's own threads (HandleRequest included).
    virtual ~ConnectedClientObj();

    // Sets `running` and starts the three threads. Called once, by the
    // thread that constructed the object.
    void StartClient();

    // Thread bodies; entered through the Caller routines below.
    void RxListenerThread();
    void RxServicerThread();
    void TxServicerThread();

    // On a request servicer thread, and so inside HandleRequest: the socket
    // of the client whose request is being handled, for a host that wants
    // the client's address (getpeername). -1 on every other thread. The
    // socket stays the library's: the host only looks at it.
    static int CallingClientSocket();

    static void* RxListenerCaller(void* object)
    {
        static_cast<ConnectedClientObj*>(object)->RxListenerThread();
        return nullptr;
    }
    static void* RxServicerCaller(void* object)
    {
        static_cast<ConnectedClientObj*>(object)->RxServicerThread();
        return nullptr;
    }
    static void* TxServicerCaller(void* object)
    {
        static_cast<ConnectedClientObj*>(object)->TxServicerThread();
        return nullptr;
    }

    ConnectedClientObj(const ConnectedClientObj&) = delete;
    ConnectedClientObj& operator=(const ConnectedClientObj&) = delete;

private:
    enum : unsigned { kRxListener = 1, kRxServicer = 2, kTxServicer = 4 };
    // Owned; created by the constructor, freed by the destructor. Which
    // threads still run and whether clientSocket is closed; internally
    // locked, touched by StartClient(), the three threads, BeginDestroy()
    // and the destructor.
    ThreadLatch* latch;
    // The listener's turn order for the daemon's mutex; not owned, outlives
    // the client. Set by the listener before StartClient(), never changed
    // afterwards; null for a client constructed alone, whose servicer then
    // locks the mutex directly. Internally locked.
    TurnQueue* turns;
    // Set once by BeginDestroy() before it wakes the threads; read by the
    // three threads: the wake-up it causes is no client failure, and nothing
    // taken afterwards reaches the daemon.
    std::atomic<bool> deleting;
    // Set once, only after `running` has been cleared, when the servicers
    // must end without a wake-up marker (being destroyed, or a marker that
    // could not be allocated); read by them under the queue locks.
    std::atomic<bool> forcedWake;

    friend class ClientThreadScope;
    friend class TcpConnectionListener;
    // Starts the end of a client that is to be deleted, without waiting:
    // clears `running`, sets `deleting`, shuts the socket and wakes both
    // servicers, also out of the turn order. Thread safe; called by the
    // destructor, by the listener and by StartClient() when a thread could
    // not be created.
    void BeginDestroy();
    // True once every thread that StartClient() created has ended; the
    // object may then be deleted without waiting. Thread safe.
    bool ThreadsEnded();
    // Sets forcedWake and wakes every thread waiting on either queue. Needs
    // no memory. Call only after `running` has been cleared.
    void WakeServicers();
};

#endif
