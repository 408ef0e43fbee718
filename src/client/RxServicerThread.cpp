// SPDX-License-Identifier: MIT
#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <new>

#include "ClientThreadSupport.h"

namespace {
// A waiter for the daemon's mutex looks at `deleting` this often, so that a
// client being destroyed never waits for a mutex that the host holds.
constexpr long kDaemonLockSliceNs = 200L * 1000 * 1000;

// Holds the daemon's mutex for one handler call, released however the call
// ends. Not taken (owns() false) once the client is being destroyed.
class DaemonLock {
public:
    DaemonLock(pthread_mutex_t& mutex, const std::atomic<bool>& deleting) : mutex_(mutex)
    {
        for (;;) {
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += kDaemonLockSliceNs;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            int result = pthread_mutex_timedlock(&mutex_, &until);
            if (result == 0) {
                owns_ = true;
                break;
            }
            if (result != ETIMEDOUT || deleting)
                break;
        }
        if (owns_ && deleting) {
            pthread_mutex_unlock(&mutex_);
            owns_ = false;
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

// One handler call under the daemon's mutex. An exception out of the handler
// releases the mutex and costs the request its answer; the client goes on.
// False when nothing is to be sent.
bool CallHandler(DaemonObj* daemonObj, const std::atomic<bool>& deleting, unsigned char* request, int requestLength,
                 unsigned char* response, int* responseLength)
{
    try {
        DaemonLock lock(daemonObj->mutex, deleting);
        if (!lock.owns())
            return false;  // being destroyed: the answer could not be delivered
        daemonObj->HandleRequest(request, requestLength, response, responseLength);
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
    // Each pass handles exactly the front entry of rxQueue and removes it
    // last, so its response is queued before the request leaves.
    while (self->running) {
        // Back-pressure: no further request while txQueue is full.
        if (!WaitForRoom(self->txQueue, self->txRoom, kTxQueueLimit, self->forcedWake))
            continue;
        int requestLength = 0;
        unsigned char* request = WaitFrontOrWoken(self->rxQueue, self->forcedWake, &requestLength);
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
                std::unique_ptr<unsigned char[]> response(new unsigned char[kResponseBufferSize]);
                if (!daemonObj->IsConnected()) {
                    cTarnlog::getLog("DaemonObj")
                        .error("A connection to the serial device has not yet been established");
                } else if (CallHandler(daemonObj, self->deleting, request, requestLength, response.get(),
                                       &responseLength) &&
                           responseLength >= 1 && responseLength <= kResponseBufferSize) {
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
        PopFrontSignalRoom(self->rxQueue, self->rxRoom);
    }
    ClientLog().debug("Ending RxServicerThread");
    self->ClearHandle(self->rxServicerThread);
}
