// SPDX-License-Identifier: MIT
#include <sys/socket.h>

#include <cerrno>

#include "ClientThreadSupport.h"

namespace {
// One attempt to send a response: sent at once while the socket has room,
// which is nearly always, so without a wait first; else after a wait of at
// most one socket wait for room, or dropped if none comes. A response that
// has begun to go out is completed, so that the client never gets part of
// one. -1 (errno set) for a failed send, else 0. MSG_NOSIGNAL: a peer that
// has gone fails the send instead of raising SIGPIPE in the host.
ssize_t SendResponse(int socket, const unsigned char* bytes, size_t length)
{
    ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return -1;
    if (sent == static_cast<ssize_t>(length))
        return 0;
    if (sent <= 0) {
        if (PollCancellable(socket, POLLOUT, kSocketWaitMs) < 1)
            return 0;  // no room in time: dropped
        sent = 0;
    }
    // The rest in one blocking send, as a send without MSG_DONTWAIT takes it.
    return send(socket, bytes + sent, length - static_cast<size_t>(sent), MSG_NOSIGNAL) == -1 ? -1 : 0;
}
}  // namespace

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
        if (length >= 1 && SendResponse(self->clientSocket, buffer, static_cast<size_t>(length)) == -1) {
            int sendErrno = errno;
            if (!self->deleting)
                ClientLog().error("Error sending data %d\n", sendErrno);
            self->running = false;
        }
        self->txQueue->PopFront();
    }
    ClientLog().debug("Ending TxServicerThread");
}
