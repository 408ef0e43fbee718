// SPDX-License-Identifier: MIT
#include "ConnectedClientObj.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "ClientThreadSupport.h"
#include "ThreadLatch.h"
#include "TurnQueue.h"

namespace {
// How long the destructor lets woken threads end by themselves before it
// cancels them: longer than one 2-second socket wait, so a thread that is
// merely waiting always ends on its own.
constexpr std::chrono::milliseconds kEndGrace(3000);
}  // namespace

namespace {
// Each request servicer's client socket, plus one (so that no value, null,
// is no servicer). A thread-specific key rather than thread_local: the
// library's TLS would make it need the dynamic loader's __tls_get_addr.
// Created once, by the first servicer; never deleted.
pthread_once_t callingSocketOnce = PTHREAD_ONCE_INIT;
pthread_key_t callingSocketKey;
bool callingSocketKeyMade = false;  // written once under callingSocketOnce

void MakeCallingSocketKey()
{
    callingSocketKeyMade = pthread_key_create(&callingSocketKey, nullptr) == 0;
}
}  // namespace

void SetCallingClientSocket(int socket)
{
    pthread_once(&callingSocketOnce, &MakeCallingSocketKey);
    if (callingSocketKeyMade)
        pthread_setspecific(callingSocketKey, reinterpret_cast<void*>(static_cast<intptr_t>(socket) + 1));
}

int ConnectedClientObj::CallingClientSocket()
{
    pthread_once(&callingSocketOnce, &MakeCallingSocketKey);
    if (!callingSocketKeyMade)
        return -1;
    void* value = pthread_getspecific(callingSocketKey);
    return value == nullptr ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(value) - 1);
}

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
      latch(nullptr),
      turns(nullptr),
      deleting(false),
      forcedWake(false)
{
    std::unique_ptr<MessageQueue> requests(new MessageQueue());
    std::unique_ptr<MessageQueue> answers(new MessageQueue());
    latch = new ThreadLatch(socket);
    requests->limit = kRxQueueLimit;
    answers->limit = kTxQueueLimit;
    rxQueue = requests.release();
    txQueue = answers.release();
}

void ConnectedClientObj::StartClient()
{
    running = true;
    bool allStarted = true;
    struct Body {
        std::atomic<pthread_t>* handle;
        unsigned bit;
        void* (*entry)(void*);
    };
    for (Body body : {Body{&rxListenerThread, kRxListener, &RxListenerCaller},
                      Body{&rxServicerThread, kRxServicer, &RxServicerCaller},
                      Body{&txServicerThread, kTxServicer, &TxServicerCaller}}) {
        int createError = latch->Spawn(*body.handle, body.bit, body.entry, self);
        if (createError != 0) {
            // Nobody would serve this client: end it like a disconnected one.
            // The threads that did start see the flag and end by themselves.
            running = false;
            allStarted = false;
            ClientLog().error("Error creating a client thread %d\n", createError);
        }
    }
    if (allStarted)
        return;
    // A client without all its threads is finished: the threads that did
    // start are woken now (a receive listener would otherwise sit in its
    // socket wait), and with none started nobody would close the socket
    // before the next prune, leaving the peer's bytes unread and its
    // connection half open.
    BeginDestroy();
    latch->CloseIfNoneRunning();
}

void ConnectedClientObj::WakeServicers()
{
    forcedWake = true;
    rxQueue->Wake();
    txQueue->Wake();
}

void ConnectedClientObj::BeginDestroy()
{
    // The receive listener and the transmit servicer wake from their socket
    // waits on the shut socket; the request servicer from its queue waits,
    // its turn or, after a handler call, at its next test of the flag.
    running = false;
    if (!latch->ShutOnce(deleting))
        return;
    WakeServicers();
    if (turns != nullptr)
        turns->Wake(this);
}

bool ConnectedClientObj::ThreadsEnded()
{
    return latch->AllEnded();
}

ConnectedClientObj::~ConnectedClientObj()
{
    BeginDestroy();
    latch->WaitAllEnded(kEndGrace, [this] {
        // Cancellation is enabled only inside the socket waits, so this ends
        // only a thread stuck there; the request servicer is never cancelled
        // and ends after its handler call.
        for (std::atomic<pthread_t>* handle : {&rxListenerThread, &txServicerThread}) {
            pthread_t thread = *handle;
            if (thread != 0)
                pthread_cancel(thread);
        }
    });
    txQueue->Drain();
    delete txQueue;
    rxQueue->Drain();
    delete rxQueue;
    latch->CloseIfNoneRunning();  // every thread has ended
    delete latch;
}
