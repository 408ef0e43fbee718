// SPDX-License-Identifier: MIT
#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <new>

#include "ClientThreadSupport.h"
#include "TurnQueue.h"

namespace {
// One handler call and the delivery of its answer. Made under the daemon's
// mutex by whichever servicer runs the turns (see TurnQueue), so it touches
// only what it is given: the request, the response buffer and the client's
// txQueue, which takes producers from any thread.
struct HandlerCall {
    DaemonObj* daemon;
    unsigned char* request;
    int requestLength;
    unsigned char* response;
    int responseSize;
    MessageQueue* answers;
    // Written by the call, read by the servicer once the call is made.
    bool answered = false;  // the response is queued: txQueue owns it
    bool outOfMemory = false;
};

// An exception out of the handler costs the request its answer and is
// logged; the client goes on. A length past the buffer is a handler fault:
// sending part of the answer would hand the client a corrupt one, so none
// goes. Throws nothing.
void MakeCall(void* argument)
{
    auto* call = static_cast<HandlerCall*>(argument);
    int responseLength = 0;
    try {
        call->daemon->HandleRequest(call->request, call->requestLength, call->response, &responseLength);
    } catch (abi::__forced_unwind&) {
        throw;  // not reached: cancellation is disabled in the servicers
    } catch (const std::exception& error) {
        ClientLog().error("HandleRequest threw an exception: %s", error.what());
        return;
    } catch (...) {
        ClientLog().error("HandleRequest threw an exception");
        return;
    }
    if (responseLength < 1 || responseLength > call->responseSize)
        return;
    try {
        call->answers->Push(call->response, responseLength);
        call->answered = true;
    } catch (const std::bad_alloc&) {
        call->outOfMemory = true;
    }
}

// Makes the call in the listener's turn order, or, for a client constructed
// alone, under the mutex taken directly. False when it was not made: the
// client is being destroyed, and the answer could not be delivered.
bool CallInTurn(ConnectedClientObj* client, TurnQueue* turns, const std::atomic<bool>& deleting, HandlerCall& call)
{
    pthread_mutex_t& mutex = call.daemon->mutex;
    if (turns == nullptr) {
        if (!TurnQueue::LockUnlessDeleting(mutex, deleting))
            return false;
        MakeCall(&call);
        pthread_mutex_unlock(&mutex);
        return true;
    }
    // No room for a ticket throws std::bad_alloc from here: that ends the
    // client, like any failed allocation in its threads.
    TurnQueue::Ticket ticket{client, &deleting, &MakeCall, &call, {}};
    return turns->Run(ticket, mutex);
}
}  // namespace

void ConnectedClientObj::RxServicerThread()
{
    ClientThreadScope scope(self, kRxServicer, self->rxServicerThread);
    ClientLog().debug("Starting RxServicerThread");
    const int responseSize = ResponseBufferSize(self->framing);
    // Each pass handles exactly the front entry of rxQueue and removes it
    // last, so its response is queued before the request leaves.
    while (self->running) {
        // Back-pressure: no further request while txQueue is full.
        if (!self->txQueue->WaitForRoom(self->forcedWake, kRoomWait))
            continue;
        int requestLength = 0;
        unsigned char* request = self->rxQueue->WaitFrontUnlessWoken(self->forcedWake, &requestLength);
        if (request == nullptr)
            continue;  // woken without an entry: `running` is clear
        DaemonObj* daemonObj = self->daemon;
        try {
            if (self->deleting) {
                // Being destroyed: nothing taken from now on reaches the daemon.
            } else if (daemonObj == nullptr) {
                ClientLog().error("DaemonObj has not been initialized");
            } else {
                std::unique_ptr<unsigned char[]> response(new unsigned char[responseSize]);
                if (!daemonObj->IsConnected()) {
                    cTarnlog::getLog("DaemonObj")
                        .error("A connection to the serial device has not yet been established");
                } else {
                    HandlerCall call{daemonObj, request, requestLength, response.get(), responseSize, self->txQueue};
                    if (CallInTurn(self, self->turns, self->deleting, call) && call.answered)
                        response.release();  // the queue owns it now
                    if (call.outOfMemory)
                        throw std::bad_alloc();
                }
            }
        } catch (const std::bad_alloc&) {
            self->running = false;
            ClientLog().error("Out of memory, ending the client");
        }
        self->rxQueue->PopFront();
    }
    ClientLog().debug("Ending RxServicerThread");
}
