// SPDX-License-Identifier: MIT
#include <sys/socket.h>

#include <cerrno>

#include "ClientThreadSupport.h"

void ConnectedClientObj::TxServicerThread()
{
    ClientThreadScope scope(self, kTxServicer, self->txServicerThread);
    ClientLog().debug("Starting TxServicerThread");
    // Each pass takes the front entry of txQueue, makes one attempt to send
    // it, and removes it whatever happened.
    while (self->running) {
        int length = 0;
        unsigned char* buffer = self->txQueue->WaitFrontUnlessWoken(self->forcedWake, &length);
        if (buffer == nullptr)
            continue;  // woken without an entry: `running` is clear
        if (length >= 1 && PollCancellable(self->clientSocket, POLLOUT, kSocketWaitMs) >= 1) {
            // MSG_NOSIGNAL: a peer that has gone fails the send instead of
            // raising SIGPIPE in the host.
            if (send(self->clientSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) == -1) {
                int sendErrno = errno;
                if (!self->deleting)
                    ClientLog().error("Error sending data %d\n", sendErrno);
                self->running = false;
            }
        }
        self->txQueue->PopFront();
    }
    ClientLog().debug("Ending TxServicerThread");
}
