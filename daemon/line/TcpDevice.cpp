// SPDX-License-Identifier: MIT
#include "line/TcpDevice.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "util/Clock.h"
#include "util/ErrorText.h"

namespace {
constexpr int64_t kNsPerMs = 1000000;
// Keepalive: the first probe after 10 s of silence, then every 5 s; 3
// unanswered probes end the connection, so a device that lost power is
// noticed within half a minute while nobody asks it anything.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;

void SetOption(int fd, int level, int name, int value)
{
    // A refused option leaves the connection as it is; it still works.
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// One non-blocking connect to `address`, waited for until `deadlineNs`.
// A connected descriptor, or -1 with errno's text in *error.
int ConnectOne(const addrinfo& address, int64_t deadlineNs, std::string* error)
{
    UniqueFd fd(socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (!fd.Valid()) {
        *error = "socket: " + ErrorText(errno);
        return -1;
    }
    SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    if (connect(fd.Get(), address.ai_addr, address.ai_addrlen) == 0)
        return fd.Release();
    if (errno != EINPROGRESS) {
        *error = ErrorText(errno);
        return -1;
    }
    for (;;) {
        timespec timeout = ToTimespec(deadlineNs - MonotonicNs());
        pollfd entry{fd.Get(), POLLOUT, 0};
        int ready = ppoll(&entry, 1, &timeout, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            *error = "poll: " + ErrorText(errno);
            return -1;
        }
        if (ready == 0) {
            *error = "no connection within the timeout";
            return -1;
        }
        break;
    }
    int failure = 0;
    socklen_t size = sizeof failure;
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
        failure = errno;
    if (failure != 0) {
        *error = ErrorText(failure);
        return -1;
    }
    return fd.Release();
}
}  // namespace

TcpDevice::TcpDevice(Settings settings) : settings_(std::move(settings)) {}

Device::OpenResult TcpDevice::Open(std::string* error)
{
    Close();
    const int64_t deadline = MonotonicNs() + int64_t(settings_.connectTimeoutMs) * kNsPerMs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings_.port);
    int resolved = getaddrinfo(settings_.host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        *error = "cannot resolve " + settings_.host + ": " +
                 (resolved == EAI_SYSTEM ? ErrorText(errno) : std::string(gai_strerror(resolved)));
        return OpenResult::Absent;
    }
    std::string why = "no address";
    for (addrinfo* address = found; address != nullptr && !fd_.Valid(); address = address->ai_next)
        fd_.Reset(ConnectOne(*address, deadline, &why));
    freeaddrinfo(found);
    if (!fd_.Valid()) {
        *error = "connect: " + why;
        return OpenResult::Absent;
    }
    if (settings_.connectDelayMs > 0)
        SleepUntilNs(MonotonicNs() + int64_t(settings_.connectDelayMs) * kNsPerMs);
    return OpenResult::Opened;
}

// Readable with nothing to read is the device's end of the connection: in
// order (end of file) or by a reset, either way a device that may well
// take a new connection now. Unasked bytes are left to the exchange.
Device::Health TcpDevice::Check()
{
    if (!fd_.Valid())
        return Health::Lost;
    pollfd entry{fd_.Get(), POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) <= 0)
        return Health::Up;
    unsigned char byte;
    ssize_t peeked = recv(fd_.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0)
        return Health::Up;
    if (peeked == 0 || errno == ECONNRESET || errno == EPIPE)
        return Health::ClosedByPeer;
    if (errno == EAGAIN || errno == EINTR)
        return (entry.revents & (POLLHUP | POLLERR)) != 0 ? Health::Lost : Health::Up;
    return Health::Lost;
}

long TcpDevice::Write(const unsigned char* bytes, int length)
{
    return send(fd_.Get(), bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
}

uint64_t TcpDevice::DiscardInput()
{
    uint64_t discarded = 0;
    unsigned char scratch[512];
    for (;;) {
        ssize_t got = recv(fd_.Get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (got <= 0)
            return discarded;  // drained; an end of file is for the exchange to find
        discarded += static_cast<uint64_t>(got);
    }
}
