#include <sys/socket.h>

#include "ClientThreadSupport.h"

void ConnectedClientObj::RxListenerThread()
{
    ClientThreadScope scope(self, kRxListener, self->rxListenerThread);
    ClientLog().debug("Starting RxListenerThread");
    // Each pass: one wait of at most 2 s, then at most one receive, which
    // becomes one request. A clear of `running` by any thread ends the loop
    // at the next pass.
    while (self->running) {
        if (PollCancellable(self->clientSocket, POLLIN, kSocketWaitMs) <= 0)
            continue;
        unsigned char* buffer = new unsigned char[kRequestBufferSize]();
        ssize_t received = recv(self->clientSocket, buffer, kRequestBufferSize, 0);
        if (received >= 1) {
            self->rxQueue->Push(buffer, static_cast<int>(received));
            continue;
        }
        delete[] buffer;
        self->running = false;
        // The destructor shuts the socket to wake this thread; that is not
        // the client's doing.
        if (!self->deleting)
            ClientLog().error("Client disconnected/Msg receive generated an error");
    }
    ClientLog().debug("Ending RxListenerThread");
    PushWakeMarker(self->rxQueue);
    PushWakeMarker(self->txQueue);
    self->ClearHandle(self->rxListenerThread);
}
