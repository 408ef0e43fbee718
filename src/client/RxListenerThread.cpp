// SPDX-License-Identifier: MIT
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "ClientThreadSupport.h"

namespace {
using Clock = std::chrono::steady_clock;

// Why the receive loop ended the client.
enum class RxEnd {
    None,          // the loop goes on, or `running` was cleared elsewhere
    Disconnected,  // a receive of 0 bytes or fewer
    RuleClosed,    // the request rule said Close
    RuleFault,     // the rule gave a length it cannot mean
    OutOfMemory,
};

// One receive's outcome: false for a receive of 0 bytes or fewer, with its
// errno kept (0 for an orderly end) for the debug line after the error line.
bool Received(ssize_t received, int* recvErrno)
{
    if (received >= 1)
        return true;
    *recvErrno = received == -1 ? errno : 0;
    return false;
}

// Without a rule: each receive becomes one request.
RxEnd ReceiveWhole(ConnectedClientObj* client, int* recvErrno)
{
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kRequestBufferSize]());
    ssize_t received = recv(client->clientSocket, buffer.get(), kRequestBufferSize, 0);
    if (!Received(received, recvErrno))
        return RxEnd::Disconnected;
    client->rxQueue->Push(buffer.get(), static_cast<int>(received));
    buffer.release();  // the queue owns it now
    return RxEnd::None;
}

// With a rule: the bytes of one client held until they form requests.
class RequestAssembler {
public:
    RequestAssembler(ConnectedClientObj* client, const std::atomic<bool>& woken)
        : client_(client), woken_(woken), framing_(client->framing), held_(new unsigned char[kRequestBufferSize])
    {
    }

    // How long the next socket wait may take: until a held partial request
    // times out, at most one socket wait.
    int WaitMs() const
    {
        if (heldLength_ == 0 || framing_.partialTimeoutMs <= 0)
            return kSocketWaitMs;
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastByte_).count();
        return static_cast<int>(std::clamp<long long>(framing_.partialTimeoutMs - idle, 0, kSocketWaitMs));
    }

    // After a socket wait without bytes: drops a partial request whose time
    // is up, tells the host and logs it.
    void Idle()
    {
        if (heldLength_ == 0 || framing_.partialTimeoutMs <= 0 || WaitMs() > 0)
            return;
        int dropped = heldLength_;
        heldLength_ = 0;
        ClientLog().debug("Dropped a partial request of %d bytes", dropped);
        if (framing_.partialDropped != nullptr)
            framing_.partialDropped(dropped, framing_.context);
    }

    // One receive into the room left, then every complete request queued.
    RxEnd Receive(int* recvErrno)
    {
        ssize_t received = recv(client_->clientSocket, held_.get() + heldLength_,
                                static_cast<size_t>(kRequestBufferSize - heldLength_), 0);
        if (!Received(received, recvErrno))
            return RxEnd::Disconnected;
        heldLength_ += static_cast<int>(received);
        lastByte_ = Clock::now();
        return Split();
    }

private:
    RxEnd Split()
    {
        int offset = 0;
        RxEnd end = RxEnd::None;
        while (offset < heldLength_ && end == RxEnd::None) {
            int available = heldLength_ - offset;
            RequestSplit split = framing_.requestLength(held_.get() + offset, available, framing_.context);
            bool inRange = split.length >= 1 && split.length <= available;
            if (split.kind == RequestSplit::Complete && inRange) {
                if (!QueueRequest(held_.get() + offset, split.length))
                    return RxEnd::None;  // `running` cleared meanwhile
                offset += split.length;
            } else if (split.kind == RequestSplit::Discard && inRange) {
                offset += split.length;
            } else if (split.kind == RequestSplit::NeedMore && available < kRequestBufferSize) {
                break;
            } else if (split.kind == RequestSplit::Close) {
                end = RxEnd::RuleClosed;
            } else {
                end = RxEnd::RuleFault;
            }
        }
        std::memmove(held_.get(), held_.get() + offset, static_cast<size_t>(heldLength_ - offset));
        heldLength_ -= offset;
        return end;
    }

    // Waits for room (the queue's bound holds for every request of one
    // receive), then queues a zeroed copy. False once `running` is clear.
    bool QueueRequest(const unsigned char* bytes, int length)
    {
        while (!client_->rxQueue->WaitForRoom(woken_, kRoomWait))
            if (!client_->running)
                return false;
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kRequestBufferSize]());
        std::memcpy(buffer.get(), bytes, static_cast<size_t>(length));
        client_->rxQueue->Push(buffer.get(), length);
        buffer.release();  // the queue owns it now
        return true;
    }

    ConnectedClientObj* client_;
    const std::atomic<bool>& woken_;  // the client's forcedWake
    const RequestFraming& framing_;
    std::unique_ptr<unsigned char[]> held_;
    int heldLength_ = 0;
    Clock::time_point lastByte_;
};

const char* EndReason(RxEnd end)
{
    switch (end) {
        case RxEnd::RuleClosed:
            return "The request rule closed the connection";
        case RxEnd::RuleFault:
            return "The request rule gave a length it cannot mean, closing the connection";
        default:
            return nullptr;
    }
}
}  // namespace

void ConnectedClientObj::RxListenerThread()
{
    ClientThreadScope scope(self, kRxListener, self->rxListenerThread);
    ClientLog().debug("Starting RxListenerThread");
    RxEnd end = RxEnd::None;
    int recvErrno = 0;
    try {
        std::unique_ptr<RequestAssembler> assembler;
        if (self->framing.requestLength != nullptr)
            assembler.reset(new RequestAssembler(self, self->forcedWake));
        // Each pass: room in rxQueue, one wait of at most 2 s, then at most
        // one receive. A clear of `running` by any thread ends the loop at
        // the next pass.
        while (self->running && end == RxEnd::None) {
            // Back-pressure: while rxQueue is full the socket is not read,
            // and TCP's flow control holds the client back.
            if (!self->rxQueue->WaitForRoom(self->forcedWake, kRoomWait))
                continue;
            int waitMs = assembler ? assembler->WaitMs() : kSocketWaitMs;
            if (PollCancellable(self->clientSocket, POLLIN, waitMs) <= 0) {
                if (assembler)
                    assembler->Idle();
                continue;
            }
            end = assembler ? assembler->Receive(&recvErrno) : ReceiveWhole(self, &recvErrno);
        }
    } catch (const std::bad_alloc&) {
        end = RxEnd::OutOfMemory;
    }
    if (end != RxEnd::None) {
        self->running = false;
        if (end == RxEnd::OutOfMemory) {
            ClientLog().error("Out of memory, ending the client");
        } else if (!self->deleting) {
            // The destructor shuts the socket to wake this thread; that is
            // not the client's doing.
            if (const char* reason = EndReason(end))
                ClientLog().debug("%s", reason);
            ClientLog().error("Client disconnected/Msg receive generated an error");
            if (recvErrno != 0)
                ClientLog().debug("recv failed, errno %d", recvErrno);
        }
    }
    ClientLog().debug("Ending RxListenerThread");
    try {
        PushWakeMarker(self->rxQueue);
        PushWakeMarker(self->txQueue);
    } catch (const std::bad_alloc&) {
        // No memory for a marker: wake the servicers without one.
        self->WakeServicers();
    }
}
