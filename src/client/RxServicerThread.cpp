// SPDX-License-Identifier: MIT
#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <exception>
#include <memory>
#include <new>

#include "ClientThreadSupport.h"
#include "TurnQueue.h"

namespace {
// One handler call. Made under the daemon's mutex by whichever servicer
// runs the turns (see TurnQueue), so it touches only what it is given; the
// servicer that waits for it delivers the answer itself afterwards.
struct HandlerCall {
    DaemonObj* daemon;
    unsigned char* request;
    int requestLength;
    unsigned char* response;
    // Written by the call, read by the servicer once the call is made.
    int responseLength = 0;
};

// An exception out of the handler costs the request its answer and is
// logged; the client goes on. Throws nothing.
void MakeCall(void* argument)
{
    auto* call = static_cast<HandlerCall*>(argument);
    try {
        call->daemon->HandleRequest(call->request, call->requestLength, call->response, &call->responseLength);
        return;
    } catch (abi::__forced_unwind&) {
        throw;  // not reached: cancellation is disabled in the servicers
    } catch (const std::exception& error) {
        ClientLog().error("HandleRequest threw an exception: %s", error.what());
    } catch (...) {
        ClientLog().error("HandleRequest threw an exception");
    }
    call->responseLength = 0;
}

// Makes the call in the listener's turn order, or under the mutex taken
// directly: for a client constructed alone, and while calls are short.
// False when it was not made: the client is being destroyed, and the
// answer could not be delivered.
bool CallInTurn(ConnectedClientObj* client, TurnQueue* turns, const std::atomic<bool>& deleting, HandlerCall& call)
{
    pthread_mutex_t& mutex = call.daemon->mutex;
    if (turns == nullptr || turns->CallsAreShort()) {
        if (!TurnQueue::LockUnlessDeleting(mutex, deleting))
            return false;
        auto started = std::chrono::steady_clock::now();
        MakeCall(&call);
        auto took = std::chrono::steady_clock::now() - started;
        pthread_mutex_unlock(&mutex);
        if (turns != nullptr)
            turns->RecordCall(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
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
                    HandlerCall call{daemonObj, request, requestLength, response.get()};
                    // A length past the buffer is a handler fault; sending
                    // part of the answer would hand the client a corrupt one,
                    // so none goes.
                    if (CallInTurn(self, self->turns, self->deleting, call) && call.responseLength >= 1 &&
                        call.responseLength <= responseSize) {
                        self->txQueue->Push(response.get(), call.responseLength);
                        response.release();  // the queue owns it now
                    }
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
