// SPDX-License-Identifier: MIT
#include "ConnectedClientObj.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ClientThreadSupport.h"

namespace {
// How long the destructor lets woken threads end by themselves before it
// cancels them: longer than one 2-second socket wait, so a thread that is
// merely waiting always ends on its own.
constexpr std::chrono::milliseconds kEndGrace(3000);
} // namespace

ConnectedClientObj::ConnectedClientObj(int socket, DaemonObj* daemonObj)
    : self(this),
      daemon(daemonObj),
      rxListenerThread(0),
      rxServicerThread(0),
      txServicerThread(0),
      clientSocket(socket),
      rxQueue(nullptr),
      txQueue(nullptr),
      running(false),
      liveThreads(0),
      socketClosed(false),
      deleting(false),
      forcedWake(false)
{
    rxQueue = new MessageQueue();
    try {
        txQueue = new MessageQueue();
    } catch (...) {
        delete rxQueue;
        throw;
    }
}

void ConnectedClientObj::SpawnThread(std::atomic<pthread_t>& handle, unsigned bit, void* (*entry)(void*))
{
    pthread_t thread;
    int createError = pthread_create(&thread, nullptr, entry, self);
    if (createError != 0) {
        // Nobody would serve this client: end it like a disconnected one.
        // The threads that did start see the flag and end by themselves.
        running = false;
        ClientLog().error("Error creating a client thread %d\n", createError);
        return;
    }
    // lifeMutex is held, so the thread cannot clear its handle before it is
    // stored. Detach through the local copy, never through the field.
    handle = thread;
    liveThreads |= bit;
    pthread_detach(thread);
}

void ConnectedClientObj::StartClient()
{
    running = true;
    std::lock_guard<std::mutex> lock(lifeMutex);
    SpawnThread(rxListenerThread, kRxListener, &RxListenerCaller);
    SpawnThread(rxServicerThread, kRxServicer, &RxServicerCaller);
    SpawnThread(txServicerThread, kTxServicer, &TxServicerCaller);
}

void ConnectedClientObj::ClearHandle(std::atomic<pthread_t>& handle)
{
    std::lock_guard<std::mutex> lock(lifeMutex);
    handle = 0;
}

void ConnectedClientObj::ThreadEnded(unsigned bit, std::atomic<pthread_t>& handle)
{
    std::lock_guard<std::mutex> lock(lifeMutex);
    handle = 0;
    if ((liveThreads & bit) == 0)
        return; // a body run directly, not started by StartClient()
    liveThreads &= ~bit;
    if (liveThreads == 0 && !socketClosed) {
        // Last one out: no thread can use the socket any more.
        close(clientSocket);
        socketClosed = true;
    }
    lifeCond.notify_all();
}

void ConnectedClientObj::WakeServicers()
{
    forcedWake = true;
    // Each notification under its queue's lock: a thread that found the flag
    // clear is then already waiting and cannot miss it.
    for (auto [queue, room] : {std::make_pair(rxQueue, &rxRoom), std::make_pair(txQueue, &txRoom)}) {
        std::lock_guard<std::mutex> lock(queue->mutex);
        queue->cond.notify_all();
        room->notify_all();
    }
}

void ConnectedClientObj::BeginDestroy()
{
    {
        std::lock_guard<std::mutex> lock(lifeMutex);
        if (liveThreads == 0 || deleting)
            return;
        // The receive listener and the transmit servicer wake from their
        // socket waits on the shut socket; the request servicer from its
        // queue waits or, after a handler call, at its next test of the flag.
        deleting = true;
        running = false;
        if (!socketClosed)
            shutdown(clientSocket, SHUT_RDWR);
    }
    WakeServicers();
}

bool ConnectedClientObj::ThreadsEnded()
{
    std::lock_guard<std::mutex> lock(lifeMutex);
    return liveThreads == 0;
}

ConnectedClientObj::~ConnectedClientObj()
{
    BeginDestroy();
    {
        std::unique_lock<std::mutex> lock(lifeMutex);
        if (!lifeCond.wait_for(lock, kEndGrace, [this] { return liveThreads == 0; })) {
            // Cancellation is enabled only inside the socket waits, so this
            // ends only a thread stuck there; the request servicer is never
            // cancelled and ends after its handler call.
            for (std::atomic<pthread_t>* handle : {&rxListenerThread, &txServicerThread}) {
                pthread_t thread = *handle;
                if (thread != 0)
                    pthread_cancel(thread);
            }
            lifeCond.wait(lock, [this] { return liveThreads == 0; });
        }
    }
    if (txQueue != nullptr) {
        txQueue->Drain();
        delete txQueue;
    }
    if (rxQueue != nullptr) {
        rxQueue->Drain();
        delete rxQueue;
    }
    if (!socketClosed && clientSocket >= 0)
        close(clientSocket);
}
