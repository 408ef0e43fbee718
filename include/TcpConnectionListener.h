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
// the listener is destroyed. Its clients take their turns at the daemon's
// mutex in one order that the listener owns and frees after them.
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
class TurnQueue;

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
    // A std::mutex without thread-safety annotations: the annotated mutex is not installed.
    std::mutex clientsMutex;
    // Finished clients whose threads had not yet ended when they were pruned;
    // woken, no longer in `clients`. Listener thread (prune), then the
    // destructor once the loop has ended.
    std::list<ConnectedClientObj*> retired;
    // Where the accept loop is. Guarded by lifeMutex; written by the
    // listener thread, read by Start() and the destructor.
    enum class LoopState {
        NotEntered,
        Entered,    // running, setting up the socket
        Listening,  // listenSocket published: the destructor may shut it
        Ended,      // returned (or entered after the destructor began)
    };
    LoopState loopState;
    // What Start() did. Guarded by lifeMutex; written by Start() and by its
    // thread as it leaves the object, read by the destructor.
    enum class StartState {
        NotCalled,
        Creating,  // Start() is creating the thread
        Running,   // its thread runs: the only thread that may be cancelled
        Left,      // its thread has left the object
        Failed,    // the thread could not be created
    };
    StartState startState;
    // The destructor has begun. Written under lifeMutex, also read without
    // it by the accept loop between its passes.
    std::atomic<bool> closing;
    // listenSocket is open and still ours to close: written by the listener
    // thread in SetUpServer(), read by the destructor once the loop has ended.
    bool socketOpen;
    // Owned: the order in which the clients' request servicers take the
    // daemon's mutex. Created by the constructor, freed by the destructor
    // after every client; internally locked.
    TurnQueue* turns;
    std::mutex lifeMutex;  // not annotated either (see clientsMutex)
    std::condition_variable lifeCond;

    friend class ListenerLoopScope;
    static void* ListenerCaller(void* object);
    // Takes finished clients out of `clients`; deletes those and earlier
    // retired ones whose threads have all ended, wakes and keeps the others.
    // Never waits for a client thread. Listener thread.
    void PruneFinished();
};

#endif
