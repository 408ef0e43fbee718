// SPDX-License-Identifier: MIT
#ifndef TARNLINK_TCP_CONNECTION_LISTENER_H
#define TARNLINK_TCP_CONNECTION_LISTENER_H

// The service on one TCP port: the listening socket, the accept loop, and
// the registry of connected clients.
//
// The host constructs the listener with a port and its DaemonObj, calls
// Start() (or runs ClientListenerThread() on a thread of its own and stores
// that thread's handle in listenerThread), and deletes the listener to stop
// everything. Finished clients leave the registry when the next connection
// is accepted and are deleted once their threads have ended; the rest when
// the listener is destroyed.
//
// Rules for the host:
// - A thread whose handle is stored in listenerThread must call
//   ClientListenerThread() (once); the destructor waits until it has
//   returned, however late it begins. The library never cancels it.
// - Delete the listener from a host thread of its own, never from inside
//   HandleRequest or any other thread the library runs: the destructor
//   waits for those threads. It may hold the daemon's mutex meanwhile.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "ConnectedClientObj.h"
#include "RequestFraming.h"
#include "TarnlinkExport.h"

class DaemonObj;

class TARNLINK_EXPORT TcpConnectionListener {
public:
    // Set by the constructor, never changed.
    TcpConnectionListener* self;
    // Written by the host (or Start()) on a host thread, read by the
    // destructor; 0 means none.
    std::atomic<pthread_t> listenerThread;
    // Set by the constructor, never changed; not owned.
    DaemonObj* daemon;
    // The registry, oldest first. Guarded by clientsMutex: changed by the
    // listener thread (prune, append), walked by Stop() and emptied by the
    // destructor on host threads.
    std::list<ConnectedClientObj*> clients;
    // Set by the constructor, never changed.
    int port;
    // Listener thread only, until the destructor reads it once the loop has
    // published its state under lifeMutex.
    int listenSocket;
    socklen_t clientAddrLen;
    sockaddr_in serverAddr;
    sockaddr_in clientAddr;
    // Written by the listener thread, Stop() and the destructor; read by the
    // accept loop.
    std::atomic<bool> running;
    // The request rule and answer size for every client accepted afterwards
    // (see RequestFraming). Set by the host before Start() or
    // ClientListenerThread(), never changed afterwards; read by the accept loop.
    RequestFraming framing;

    // Opens nothing, starts nothing, logs nothing.
    TcpConnectionListener(int port, DaemonObj* daemon);
    // Stops the loop and every client, then frees them all. Call from a host
    // thread, never from the listener thread or a client thread.
    virtual ~TcpConnectionListener();

    // Creates the listener thread running ClientListenerThread() and stores
    // its handle in listenerThread. From a host thread; a second call, or a
    // call once the loop has been entered, does nothing.
    void Start();
    // The accept loop. Runs on the listener thread, once; a further call, or
    // a call after the destructor has begun, returns at once.
    void ClientListenerThread();
    // Opens the listening socket; 1 on success, 0 on failure. Listener thread.
    int SetUpServer();
    // Accepts and registers one connection. Listener thread.
    void WaitForClient();
    // Clears the running flag of every client and of the listener. Thread safe.
    void Stop();

    TcpConnectionListener(const TcpConnectionListener&) = delete;
    TcpConnectionListener& operator=(const TcpConnectionListener&) = delete;

private:
    std::mutex clientsMutex;
    // Finished clients whose threads had not yet ended when they were pruned;
    // woken, no longer in `clients`. Listener thread (prune), then the
    // destructor once the loop has ended.
    std::list<ConnectedClientObj*> retired;
    // Loop bookkeeping, guarded by lifeMutex: the accept loop has been
    // entered and has not yet ended; it has been entered once; it has
    // returned; Start() has been called; it has published listenSocket as
    // listening; the destructor has begun to close the listener.
    bool loopActive;
    bool loopEntered;
    bool loopEnded;
    bool started;
    // Start()'s thread has been asked for and has not yet left the object.
    bool startPending;
    // Set by Start() when it created the listener thread: only that thread,
    // and never a host's own, may be cancelled. Guarded by lifeMutex.
    bool ownThread;
    bool listening;
    // Also read, without the lock, by the accept loop between its passes.
    std::atomic<bool> closing;
    // listenSocket is open and still ours to close: written by the listener
    // thread in SetUpServer(), read by the destructor once the loop has ended.
    bool socketOpen;
    std::mutex lifeMutex;
    std::condition_variable lifeCond;

    friend class ListenerLoopScope;
    static void* ListenerCaller(void* object);
    // Takes finished clients out of `clients`; deletes those and earlier
    // retired ones whose threads have all ended, wakes and keeps the others.
    // Never waits for a client thread. Listener thread.
    void PruneFinished();
};

#endif
