// SPDX-License-Identifier: MIT
#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <new>

#include "ClientThreadSupport.h"
#include "TurnQueue.h"

namespace {
// Holds the daemon's mutex for one handler call, released however the call
// ends; taken in the listener's turn order when there is one. Not taken
// (owns() false) once the client is being destroyed.
class DaemonLock {
public:
    DaemonLock(ConnectedClientObj* client, TurnQueue* turns, pthread_mutex_t& mutex, const std::atomic<bool>& deleting)
        : mutex_(mutex)
    {
        if (turns == nullptr) {
            owns_ = TurnQueue::LockUnlessDeleting(mutex_, deleting);
        } else {
            TurnQueue::Ticket ticket{client, &deleting, {}};
            owns_ = turns->Lock(ticket, mutex_);
        }
    }
    ~DaemonLock()
    {
        if (owns_)
            pthread_mutex_unlock(&mutex_);
    }
    bool owns() const { return owns_; }
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;

private:
    pthread_mutex_t& mutex_;
    bool owns_ = false;
};

struct HandlerCall {
    unsigned char* request;
    int requestLength;
    unsigned char* response;
    int* responseLength;
};

// One handler call under the daemon's mutex. An exception out of the handler
// releases the mutex and costs the request its answer; the client goes on.
// False when nothing is to be sent.
bool CallHandler(ConnectedClientObj* client, TurnQueue* turns, const std::atomic<bool>& deleting,
                 const HandlerCall& call)
{
    DaemonObj* daemonObj = client->daemon;
    // No room for a turn ticket throws std::bad_alloc from here: that ends
    // the client, like any failed allocation in its threads.
    DaemonLock lock(client, turns, daemonObj->mutex, deleting);
    if (!lock.owns())
        return false;  // being destroyed: the answer could not be delivered
    try {
        daemonObj->HandleRequest(call.request, call.requestLength, call.response, call.responseLength);
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& error) {
        ClientLog().error("HandleRequest threw an exception: %s", error.what());
    } catch (...) {
        ClientLog().error("HandleRequest threw an exception");
    }
    return false;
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
                int responseLength = 0;
                std::unique_ptr<unsigned char[]> response(new unsigned char[responseSize]);
                if (!daemonObj->IsConnected()) {
                    cTarnlog::getLog("DaemonObj")
                        .error("A connection to the serial device has not yet been established");
                } else if (CallHandler(self, self->turns, self->deleting,
                                       {request, requestLength, response.get(), &responseLength}) &&
                           responseLength >= 1 && responseLength <= responseSize) {
                    // A length past the buffer is a handler fault; sending part
                    // of the answer would hand the client a corrupt one, so
                    // none goes.
                    self->txQueue->Push(response.get(), responseLength);
                    response.release();  // the queue owns it now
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
