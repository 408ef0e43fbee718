#ifndef TARNLINK_TCP_CONNECTION_LISTENER_H
#define TARNLINK_TCP_CONNECTION_LISTENER_H

// The service on one TCP port: the listening socket, the accept loop, and
// the registry of connected clients.
//
// The host constructs the listener with a port and its DaemonObj, calls
// Start() (or runs ClientListenerThread() on a thread of its own and stores
// that thread's handle in listenerThread), and deletes the listener to stop
// everything. Finished clients are deleted when the next connection is
// accepted, the rest when the listener is destroyed.

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

#include "ConnectedClientObj.h"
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

    // Opens nothing, starts nothing, logs nothing.
    TcpConnectionListener(int port, DaemonObj* daemon);
    // Stops the loop and every client, then frees them all. Call from a host
    // thread, never from the listener thread or a client thread.
    virtual ~TcpConnectionListener();

    // Creates the listener thread running ClientListenerThread() and stores
    // its handle in listenerThread. Call once, from a host thread.
    void Start();
    // The accept loop. Runs on the listener thread, once.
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
    // Loop bookkeeping, guarded by lifeMutex: the accept loop has been
    // entered and has not yet ended; it has published listenSocket as
    // listening; the destructor has begun to close the listener.
    bool loopActive;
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
};

#endif
