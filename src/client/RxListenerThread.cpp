// SPDX-License-Identifier: MIT
#include <sys/socket.h>

#include <memory>
#include <new>

#include "ClientThreadSupport.h"

void ConnectedClientObj::RxListenerThread()
{
    ClientThreadScope scope(self, kRxListener, self->rxListenerThread);
    ClientLog().debug("Starting RxListenerThread");
    // Each pass: room in rxQueue, one wait of at most 2 s, then at most one
    // receive, which becomes one request. A clear of `running` by any thread
    // ends the loop at the next pass.
    while (self->running) {
        // Back-pressure: while rxQueue is full the socket is not read, and
        // TCP's flow control holds the client back.
        if (!WaitForRoom(self->rxQueue, self->rxRoom, kRxQueueLimit, self->forcedWake))
            continue;
        if (PollCancellable(self->clientSocket, POLLIN, kSocketWaitMs) <= 0)
            continue;
        try {
            std::unique_ptr<unsigned char[]> buffer(new unsigned char[kRequestBufferSize]());
            ssize_t received = recv(self->clientSocket, buffer.get(), kRequestBufferSize, 0);
            if (received >= 1) {
                self->rxQueue->Push(buffer.get(), static_cast<int>(received));
                buffer.release();  // the queue owns it now
                continue;
            }
        } catch (const std::bad_alloc&) {
            self->running = false;
            ClientLog().error("Out of memory, ending the client");
            break;
        }
        self->running = false;
        // The destructor shuts the socket to wake this thread; that is not
        // the client's doing.
        if (!self->deleting)
            ClientLog().error("Client disconnected/Msg receive generated an error");
    }
    ClientLog().debug("Ending RxListenerThread");
    try {
        PushWakeMarker(self->rxQueue);
        PushWakeMarker(self->txQueue);
    } catch (const std::bad_alloc&) {
        // No memory for a marker: wake the servicers without one.
        self->WakeServicers();
    }
    self->ClearHandle(self->rxListenerThread);
}
