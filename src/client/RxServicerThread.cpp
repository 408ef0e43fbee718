#include <pthread.h>

#include "ClientThreadSupport.h"

namespace {
// Holds the daemon's mutex for one handler call.
class DaemonLock {
public:
    explicit DaemonLock(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~DaemonLock() { pthread_mutex_unlock(&mutex_); }
    DaemonLock(const DaemonLock&) = delete;
    DaemonLock& operator=(const DaemonLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};
} // namespace

void ConnectedClientObj::RxServicerThread()
{
    ClientThreadScope scope(self, kRxServicer, self->rxServicerThread);
    ClientLog().debug("Starting RxServicerThread");
    // Each pass handles exactly the front entry of rxQueue and removes it
    // last, so its response is queued before the request leaves.
    while (self->running) {
        int requestLength = 0;
        unsigned char* request = self->rxQueue->WaitFront(&requestLength);
        DaemonObj* daemonObj = self->daemon;
        if (daemonObj == nullptr) {
            ClientLog().error("DaemonObj has not been initialized");
        } else {
            int responseLength = 0;
            unsigned char* response = new unsigned char[kResponseBufferSize];
            if (!daemonObj->IsConnected()) {
                cTarnlog::getLog("DaemonObj").error("A connection to the serial device has not yet been established");
                delete[] response;
            } else {
                {
                    DaemonLock lock(daemonObj->mutex);
                    daemonObj->HandleRequest(request, requestLength, response, &responseLength);
                }
                // A length past the buffer is a handler fault; sending part of
                // the answer would hand the client a corrupt one, so none goes.
                if (responseLength >= 1 && responseLength <= kResponseBufferSize)
                    self->txQueue->Push(response, responseLength);
                else
                    delete[] response;
            }
        }
        self->rxQueue->PopFront();
    }
    ClientLog().debug("Ending RxServicerThread");
    self->ClearHandle(self->rxServicerThread);
}
