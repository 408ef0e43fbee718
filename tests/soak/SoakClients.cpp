// SPDX-License-Identifier: MIT
#include "SoakClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "SoakProtocol.h"

namespace soak {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGiveUpAfter(300);       // a request the disconnected daemon may have dropped
constexpr milliseconds kAnswerDeadline(10000);  // an answer produced but not received by then is lost
constexpr milliseconds kHandleDeadline(20000);  // a request not handled by then, the daemon connected, is lost
constexpr milliseconds kCloseDeadline(20000);   // a stopped listener must have closed the connection by then
constexpr milliseconds kLimboWait(3000);        // how long to wait on a connection the listener may never have taken
constexpr int kMaxGivenUp = 6;                  // requests presumed dropped that may still be queued

void SleepMs(int ms)
{
    std::this_thread::sleep_for(milliseconds(ms));
}

// Waits for a listener that is up; returns its round state, or an odd value
// once the run stops.
uint64_t WaitForRunningRound(Context& context)
{
    for (;;) {
        uint64_t state = context.daemon.roundState.load();
        if (context.stop)
            return 1;
        if ((state & 1) == 0)
            return state;
        SleepMs(5);
    }
}

// A connected loopback socket, or -1. Connects only while a listener is up;
// a connect made in the gap between two listeners could pick the service's
// port as its own and connect to itself, so that case is refused as well.
int OpenConnection(Context& context, int receiveBuffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // single bytes stay single
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(context.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ++context.stats.refusedConnects;
        close(fd);
        return -1;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (ntohs(local.sin_port) == context.port) {
        ++context.stats.selfConnects;
        close(fd);
        return -1;
    }
    ++context.stats.clientsChurned;
    return fd;
}

void CloseWithReset(int fd)
{
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close(fd);
}

struct SentRequest {
    Request request;
    bool empty;
    bool givenUp;
};

class WellBehavedClient {
public:
    WellBehavedClient(Context& context, uint32_t index)
        : context_(context), index_(index), slot_(context.daemon.slot(index)), random_(context.seed * 7919u + index)
    {
    }

    void Run()
    {
        while (!context_.stop) {
            if (!Connect()) {
                SleepMs(5 + static_cast<int>(random_() % 15));
                continue;
            }
            Serve(1 + static_cast<int>(random_() % 300));
            Finish();
        }
    }

private:
    bool Connect()
    {
        uint64_t state = WaitForRunningRound(context_);
        if ((state & 1) != 0)
            return false;
        if (state != lastState_) {
            // A new listener: spread the reconnects a little, as real clients
            // with their own timers would.
            lastState_ = state;
            SleepMs(static_cast<int>(random_() % 200));
        }
        int fd = OpenConnection(context_, 0);
        if (fd < 0)
            return false;
        {
            std::lock_guard<std::mutex> lock(slot_.mutex);
            gen_ = ++slot_.gen;
            slot_.roundState = state;
            slot_.closing = false;
            slot_.lastHandledSeq = 0;
            slot_.produced.clear();
        }
        fd_ = fd;
        state_ = state;
        seq_ = 0;
        lastAnswered_ = 0;
        pending_.clear();
        input_.clear();
        serverEnded_ = false;
        endedByStop_ = false;
        failed_ = false;
        accepted_ = false;
        return true;
    }

    bool RoundChanged() const { return context_.daemon.roundState.load() != state_; }

    // Whether the server side of this connection exists: the listener's
    // backlog holds only 10 connections, and the kernel leaves a client whose
    // handshake overflowed it believing it is connected until a retry
    // succeeds or is reset. Such a connection is not the library's yet. It
    // is the library's once a request of it was handled, or once the kernel
    // acknowledged the bytes sent on it (then it is accepted or waiting in
    // the accept queue of a listener that is up).
    bool Accepted()
    {
        if (accepted_)
            return true;
        {
            std::lock_guard<std::mutex> lock(slot_.mutex);
            accepted_ = slot_.gen == gen_ && slot_.lastHandledSeq > 0;
        }
        if (!accepted_ && seq_ > 0 && !serverEnded_) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
                accepted_ = info.tcpi_state == TCP_ESTABLISHED && info.tcpi_unacked == 0;
        }
        return accepted_;
    }

    // Reads what arrives within timeoutMs and checks it; false once the
    // server has ended the connection.
    bool Pump(int timeoutMs)
    {
        if (serverEnded_)
            return false;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) <= 0)
            return true;
        unsigned char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        if (n <= 0) {
            serverEnded_ = true;
            endedByStop_ = RoundChanged();
            return false;
        }
        input_.insert(input_.end(), buffer, buffer + n);
        size_t offset = 0;
        while (!failed_ && input_.size() - offset >= static_cast<size_t>(kAnswerSize)) {
            Accept(input_.data() + offset);
            offset += kAnswerSize;
        }
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(offset));
        return true;
    }

    // Checks one answer record: for this connection, for a request still
    // outstanding, in order, with the right tag, and produced by the handler.
    void Accept(const unsigned char* bytes)
    {
        Answer answer;
        if (!DecodeAnswer(bytes, &answer) || answer.slot != index_ || answer.gen != gen_) {
            ++context_.stats.misrouted;
            failed_ = true;
            return;
        }
        while (!pending_.empty() && pending_.front().request.seq < answer.seq)
            pending_.pop_front();
        if (pending_.empty() || pending_.front().request.seq != answer.seq || pending_.front().empty ||
            AnswerTag(pending_.front().request) != answer.tag) {
            ++context_.stats.corrupt;
            failed_ = true;
            return;
        }
        pending_.pop_front();
        lastAnswered_ = answer.seq;
        std::lock_guard<std::mutex> lock(slot_.mutex);
        // Every answer produced before this one must have arrived before it.
        while (!slot_.produced.empty() && slot_.produced.front().seq < answer.seq) {
            if (slot_.produced.front().owed)
                ++context_.stats.lost;
            slot_.produced.pop_front();
        }
        if (slot_.produced.empty() || slot_.produced.front().seq != answer.seq) {
            ++context_.stats.corrupt;
            failed_ = true;
            return;
        }
        if (slot_.produced.front().owed && RoundChanged())
            ++context_.stats.deliveredAfterStop;
        slot_.produced.pop_front();
        ++context_.stats.answersChecked;
    }

    int OpenGivenUp()
    {
        std::lock_guard<std::mutex> lock(slot_.mutex);
        int open = 0;
        for (const SentRequest& sent : pending_)
            if (sent.givenUp && sent.request.seq > slot_.lastHandledSeq)
                ++open;
        return open;
    }

    void Serve(int plan)
    {
        for (int i = 0; i < plan && !context_.stop && !failed_ && !serverEnded_; ++i) {
            if (RoundChanged()) {
                AwaitServerClose();
                return;
            }
            if (OpenGivenUp() >= kMaxGivenUp)
                return;
            SentRequest sent{};
            sent.request.slot = index_;
            sent.request.gen = gen_;
            sent.request.seq = ++seq_;
            sent.empty = random_() % 10 == 0;
            sent.request.flags = sent.empty ? kFlagEmpty : 0;
            sent.request.payloadA = static_cast<uint32_t>(random_());
            sent.request.payloadB = static_cast<uint32_t>(random_());
            unsigned char bytes[kRequestSize];
            EncodeRequest(sent.request, bytes);
            pending_.push_back(sent);
            uint64_t link = context_.daemon.linkWord.load();
            if (send(fd_, bytes, sizeof bytes, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof bytes)) {
                // The server ended the connection; reading tells why.
                AwaitServerClose();
                return;
            }
            Resolve(link);
        }
    }

    // Waits until the request just sent is answered, known to be handled
    // with an empty answer, or presumed dropped by the disconnected daemon.
    void Resolve(uint64_t link)
    {
        const SentRequest sent = pending_.back();
        uint32_t seq = sent.request.seq;
        auto sentAt = Clock::now();
        for (;;) {
            // Nothing arrives for an empty answer: look at the books often.
            if (!Pump(sent.empty ? 1 : 5) || failed_ || lastAnswered_ >= seq)
                return;
            if (RoundChanged()) {
                AwaitServerClose();
                return;
            }
            bool handled;
            bool produced = false;
            Clock::time_point producedAt;
            {
                std::lock_guard<std::mutex> lock(slot_.mutex);
                handled = slot_.lastHandledSeq >= seq;
                for (const Produced& entry : slot_.produced) {
                    if (entry.seq == seq) {
                        produced = true;
                        producedAt = entry.at;
                    }
                }
            }
            auto now = Clock::now();
            if (handled) {
                if (sent.empty)
                    return;
                if (!produced) {
                    ++context_.stats.corrupt;  // handled, neither answered nor empty
                    failed_ = true;
                    return;
                }
                if (now - producedAt > kAnswerDeadline) {
                    failed_ = true;  // counted as lost by Finish()
                    return;
                }
                continue;
            }
            bool mayBeDropped = (link & 1) != 0 || context_.daemon.linkWord.load() != link;
            if (mayBeDropped && now - sentAt > kGiveUpAfter) {
                pending_.back().givenUp = true;
                ++context_.stats.givenUp;
                return;
            }
            if (now - sentAt > kHandleDeadline || (now - sentAt > kLimboWait && !Accepted())) {
                if (Accepted())
                    ++context_.stats.unhandled;
                else
                    ++context_.stats.unaccepted;
                failed_ = true;
                return;
            }
            if (now - sentAt > milliseconds(20))
                Accepted();
        }
    }

    // The listener of this connection is being destroyed: read until it
    // closes the connection.
    void AwaitServerClose()
    {
        auto start = Clock::now();
        while (Pump(20)) {
            auto waited = Clock::now() - start;
            if (waited > kLimboWait && !Accepted()) {
                ++context_.stats.unaccepted;
                failed_ = true;
                return;
            }
            if (waited > kCloseDeadline) {
                ++context_.stats.notClosedAfterStop;
                failed_ = true;
                return;
            }
        }
    }

    bool OwedLeft()
    {
        std::lock_guard<std::mutex> lock(slot_.mutex);
        for (const Produced& entry : slot_.produced)
            if (entry.owed)
                return true;
        return false;
    }

    void Finish()
    {
        if (!serverEnded_ && !failed_) {
            // Closing by choice: what the handler answered before this point
            // is still owed, so wait for it first.
            {
                std::lock_guard<std::mutex> lock(slot_.mutex);
                slot_.closing = true;
            }
            auto start = Clock::now();
            while (OwedLeft() && !failed_ && Clock::now() - start < kAnswerDeadline) {
                if (RoundChanged()) {
                    AwaitServerClose();
                    break;
                }
                if (!Pump(5))
                    break;
            }
        }
        uint64_t leftOwed = 0;
        {
            std::lock_guard<std::mutex> lock(slot_.mutex);
            slot_.closing = true;
            for (const Produced& entry : slot_.produced)
                if (entry.owed)
                    ++leftOwed;
            slot_.produced.clear();
        }
        bool byStop = serverEnded_ && endedByStop_;
        if (serverEnded_ && !endedByStop_) {
            if (accepted_)
                ++context_.stats.unexpectedCloses;
            else
                ++context_.stats.unaccepted;  // reset by the kernel, never the library's
        }
        if (byStop)
            context_.stats.shutdownDropped += leftOwed;
        else
            context_.stats.lost += leftOwed;
        if (failed_ || random_() % 4 == 0)
            CloseWithReset(fd_);
        else
            close(fd_);
        fd_ = -1;
    }

    Context& context_;
    const uint32_t index_;
    Slot& slot_;
    std::mt19937 random_;
    // The current connection; this thread only.
    int fd_ = -1;
    uint32_t gen_ = 0;
    uint64_t state_ = 0;
    uint64_t lastState_ = 0;
    uint32_t seq_ = 0;
    uint32_t lastAnswered_ = 0;
    std::deque<SentRequest> pending_;
    std::vector<unsigned char> input_;
    bool serverEnded_ = false;
    bool endedByStop_ = false;
    bool failed_ = false;
    bool accepted_ = false;
};

// ---- hostile clients ----

class HostileClient {
public:
    HostileClient(Context& context, int index) : context_(context), random_(context.seed * 104729u + 7u * index) {}

    void Run()
    {
        while (!context_.stop) {
            if ((WaitForRunningRound(context_) & 1) != 0)
                return;
            int kind = static_cast<int>(random_() % 8);
            int fd = OpenConnection(context_, kind == 4 ? 4096 : 0);
            if (fd < 0) {
                SleepMs(10);
                continue;
            }
            ++context_.stats.hostileConnections;
            RawStream stream;
            switch (kind) {
                case 0:  // closes in the middle of a request, FIN
                    SendRandom(fd, 1 + Below(kRequestSize - 1), stream);
                    close(fd);
                    break;
                case 1:  // closes in the middle of a burst, RST
                    SendRandom(fd, 1 + Below(4000), stream);
                    CloseWithReset(fd);
                    break;
                case 2:  // connects and resets at once
                    CloseWithReset(fd);
                    break;
                case 3:  // connects and sends nothing
                    Read(fd, stream, 200 + Below(2800), 200 + Below(2800));
                    CloseEither(fd);
                    break;
                case 4:  // stops reading while answers pile up, then reads again
                    // Enough answers to fill both socket buffers many times over.
                    for (int i = 0, n = 1024 + Below(1024); i < n && !context_.stop; ++i)
                        if (!SendRandom(fd, 1024, stream))
                            break;
                    for (int waited = 0, idle = 2500 + Below(2500); waited < idle && !context_.stop; waited += 100)
                        SleepMs(100);
                    Read(fd, stream, 300, 1000);
                    context_.stats.pileUpGaps += stream.gaps();
                    CloseEither(fd);
                    break;
                case 5:  // one burst far over 1024 bytes
                    SendRandom(fd, 2048 + Below(62 * 1024), stream);
                    Read(fd, stream, 300, 5000);
                    close(fd);
                    break;
                case 6:  // single bytes
                    for (int i = 0, n = 20 + Below(180); i < n && !context_.stop; ++i) {
                        if (!SendRandom(fd, 1, stream))
                            break;
                        Read(fd, stream, Below(3), 3);
                    }
                    Read(fd, stream, 300, 3000);
                    close(fd);
                    break;
                default:  // every byte value, zeros included
                    AllByteValues(fd, stream);
                    Read(fd, stream, 300, 3000);
                    CloseEither(fd);
                    break;
            }
            context_.stats.answersChecked += stream.checked();
            context_.stats.hostileWrong += stream.wrong();
        }
    }

private:
    int Below(int bound) { return static_cast<int>(random_() % static_cast<unsigned>(bound)); }

    bool Send(int fd, const unsigned char* bytes, size_t length, RawStream& stream)
    {
        while (length > 0) {
            ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
            if (n <= 0)
                return false;  // the server has gone; that is allowed here
            stream.Sent(bytes, static_cast<size_t>(n));
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    bool SendRandom(int fd, int length, RawStream& stream)
    {
        std::vector<unsigned char> bytes(static_cast<size_t>(length));
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(random_());
        if (length >= 4 && Get32(bytes.data()) == kRequestMagic)
            bytes[0] ^= 0xFF;  // never look like a well-behaved record
        return Send(fd, bytes.data(), bytes.size(), stream);
    }

    void AllByteValues(int fd, RawStream& stream)
    {
        unsigned char ascending[256];
        unsigned char descending[256];
        for (int i = 0; i < 256; ++i) {
            ascending[i] = static_cast<unsigned char>(i);
            descending[i] = static_cast<unsigned char>(255 - i);
        }
        unsigned char zeros[1024] = {};
        if (!Send(fd, ascending, sizeof ascending, stream))
            return;
        Read(fd, stream, 20, 200);
        if (!Send(fd, descending, sizeof descending, stream))
            return;
        Read(fd, stream, 20, 200);
        if (!Send(fd, zeros, sizeof zeros, stream))
            return;
        Read(fd, stream, 20, 200);
        for (int i = 0; i < 256; ++i) {
            if (!Send(fd, ascending + i, 1, stream))
                return;
            Read(fd, stream, 0, 1);
        }
    }

    // Reads and checks answers until none came for quietMs, maxMs passed, or
    // the server closed the connection.
    void Read(int fd, RawStream& stream, int quietMs, int maxMs)
    {
        auto start = Clock::now();
        auto last = start;
        for (;;) {
            auto now = Clock::now();
            if (now - last >= milliseconds(quietMs) || now - start >= milliseconds(maxMs) || context_.stop)
                return;
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, 5) <= 0)
                continue;
            unsigned char buffer[8192];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return;
            stream.Received(buffer, static_cast<size_t>(n));
            last = Clock::now();
        }
    }

    void CloseEither(int fd)
    {
        if (random_() % 2 == 0)
            CloseWithReset(fd);
        else
            close(fd);
    }

    Context& context_;
    std::mt19937 random_;
};

}  // namespace

void RunWellBehaved(Context& context, uint32_t slot)
{
    WellBehavedClient(context, slot).Run();
}

void RunHostile(Context& context, int index)
{
    HostileClient(context, index).Run();
}

}  // namespace soak
