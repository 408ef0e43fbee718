// SPDX-License-Identifier: MIT
#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <new>

#include "ClientThreadSupport.h"
#include "TurnQueue.h"

namespace {
// One handler call and what it reports.
struct HandlerCall {
    DaemonObj* daemon;
    unsigned char* request;
    int requestLength;
    unsigned char* response;
    int responseLength = 0;
};

// An exception out of the handler costs the request its answer and is
// logged; the client goes on. Throws nothing.
void MakeCall(HandlerCall& call)
{
    try {
        call.daemon->HandleRequest(call.request, call.requestLength, call.response, &call.responseLength);
        return;
    } catch (abi::__forced_unwind&) {
        throw;  // not reached: cancellation is disabled in the servicers
    } catch (const std::exception& error) {
        ClientLog().error("HandleRequest threw an exception: %s", error.what());
    } catch (...) {
        ClientLog().error("HandleRequest threw an exception");
    }
    call.responseLength = 0;
}

// Makes the call under the daemon's mutex, taken in the listener's turn
// order (a client constructed alone has no turns and locks it directly).
// False when it was not made: the client is being destroyed, or the mutex
// could not be locked.
bool CallInTurn(TurnQueue* turns, TurnQueue::Waiter& waiter, const std::atomic<bool>& deleting, HandlerCall& call)
{
    if (turns != nullptr && !turns->Enter(waiter))
        return false;
    HeldTurn turn(turns);
    pthread_mutex_t& mutex = call.daemon->mutex;
    int error = 0;
    TurnQueue::LockResult locked = TurnQueue::LockUnlessDeleting(mutex, deleting, &error);
    if (locked == TurnQueue::LockResult::Failed) {
        // Once per request; the next request tries the mutex afresh.
        cTarnlog::getLog("DaemonObj").error("Error locking the mutex %d, the request gets no answer", error);
        return false;
    }
    if (locked != TurnQueue::LockResult::Locked)
        return false;
    MakeCall(call);
    pthread_mutex_unlock(&mutex);
    // The next call begins while this one's answer is queued.
    turn.Leave();
    return true;
}
}  // namespace

void ConnectedClientObj::RxServicerThread()
{
    ClientThreadScope scope(self, kRxServicer, self->rxServicerThread);
    CallingClientSocketScope callingSocket(self->clientSocket);
    ClientLog().debug("Starting RxServicerThread");
    const int responseSize = ResponseBufferSize(self->framing);
    // This client's place in the turn order, kept across its calls.
    TurnQueue::Waiter waiter(self, self->deleting);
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
                    // "serial device" whatever the host's device is: hosts'
                    // log filters match these exact words, so they stay.
                    cTarnlog::getLog("DaemonObj")
                        .error("A connection to the serial device has not yet been established");
                } else {
                    HandlerCall call{daemonObj, request, requestLength, response.get()};
                    // A length past the buffer is a handler fault; sending
                    // part of the answer would hand the client a corrupt one,
                    // so none goes.
                    if (CallInTurn(self->turns, waiter, self->deleting, call) && call.responseLength >= 1 &&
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
