#ifndef TARNLINK_CONNECTED_CLIENT_OBJ_H
#define TARNLINK_CONNECTED_CLIENT_OBJ_H

// One accepted TCP connection and the three detached threads that serve it.
//
// DESIGN
// - The receive listener owns the read side of clientSocket: each receive
//   (1..1024 bytes) becomes one request on rxQueue.
// - The request servicer is rxQueue's only consumer. It hands each request
//   to the daemon's HandleRequest under the daemon's mutex and pushes every
//   non-empty response onto txQueue, so answers leave in request order.
// - The transmit servicer is txQueue's only consumer and owns the write side
//   of clientSocket: one send per response.
// - Shutdown: whoever clears `running` (a disconnect, a failed send, the
//   listener's Stop, the destructor) ends the client. The receive listener
//   sees it within one 2-second wait, then pushes a wake-up marker onto both
//   queues so that the two servicers, blocked on their queues, wake and end.
// - Lifetime: each thread clears its bit in liveThreads as its very last
//   act; the last one out closes clientSocket. The destructor wakes what is
//   still running, waits for liveThreads to reach 0 (cancelling only a thread
//   that has not ended in time), and only then frees the queues.
// - Cancellation is disabled in the threads except inside the two socket
//   waits, so a cancel never lands in a log call, a queue lock or the
//   daemon's handler with its mutex held.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "MessageQueue.h"
#include "TarnlinkExport.h"

class DaemonObj;

class TARNLINK_EXPORT ConnectedClientObj {
public:
    // Set by the constructor, never changed.
    ConnectedClientObj* self;
    // Set by the constructor, never changed; not owned, may be null.
    DaemonObj* daemon;
    // Thread handles: written by StartClient() and by their own thread as it
    // ends (both under lifeMutex), read by the destructor under lifeMutex;
    // 0 means no thread runs under that field.
    std::atomic<pthread_t> rxListenerThread;
    std::atomic<pthread_t> rxServicerThread;
    std::atomic<pthread_t> txServicerThread;
    // Set by the constructor, never changed. Read by the receive listener and
    // the transmit servicer; closed once, by the last thread out or by the
    // destructor (see socketClosed).
    int clientSocket;
    // Owned; created by the constructor, freed by the destructor. Internally
    // locked; see MessageQueue.
    MessageQueue* rxQueue;
    MessageQueue* txQueue;
    // Written by StartClient(), the receive listener, the transmit servicer,
    // the listener's Stop() and the destructor; read by the three threads and
    // the accept loop. Once cleared, never set again.
    std::atomic<bool> running;

    // Called by the accept loop. Starts nothing, does not touch the socket.
    ConnectedClientObj(int socket, DaemonObj* daemon);

    // Frees the client. Waits until none of its threads can touch it any
    // more. Must not be called from one of the client's own threads.
    virtual ~ConnectedClientObj();

    // Sets `running` and starts the three threads. Called once, by the
    // thread that constructed the object.
    void StartClient();

    // Thread bodies; entered through the Caller routines below.
    void RxListenerThread();
    void RxServicerThread();
    void TxServicerThread();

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
    // Lifetime bookkeeping. Bits of the threads that StartClient() created and
    // that have not yet ended; guarded by lifeMutex, touched by StartClient(),
    // the three threads and the destructor.
    enum : unsigned { kRxListener = 1, kRxServicer = 2, kTxServicer = 4 };
    unsigned liveThreads;
    // Guarded by lifeMutex: clientSocket has been closed.
    bool socketClosed;
    std::mutex lifeMutex;
    std::condition_variable lifeCond;
    // Set once by the destructor before it wakes the threads; read by the
    // receive listener and the transmit servicer so that the wake-up it
    // causes is not reported as a client failure.
    std::atomic<bool> deleting;

    friend class ClientThreadScope;
    // Starts one thread with default attributes; called by StartClient()
    // with lifeMutex held.
    void SpawnThread(std::atomic<pthread_t>& handle, unsigned bit, void* (*entry)(void*));
    // Called by a thread body as it ends (also when it is cancelled): clears
    // its handle (the bodies clear it earlier on their normal path) and its
    // bit, and closes the socket if it is the last one out.
    void ThreadEnded(unsigned bit, std::atomic<pthread_t>& handle);
    // Sets a handle field to 0 under lifeMutex.
    void ClearHandle(std::atomic<pthread_t>& handle);
};

#endif
