// SPDX-License-Identifier: MIT
#include "line/TcpDevice.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "Mutex.h"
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
int ConnectOne(const SocketAddress& address, int64_t deadlineNs, std::string* error)
{
    UniqueFd fd(socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.Valid()) {
        *error = "socket: " + ErrorText(errno);
        return -1;
    }
    SetOption(fd.Get(), IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
    SetOption(fd.Get(), IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0)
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

bool ResolveWithSystem(const std::string& host, int port, std::vector<SocketAddress>* found, std::string* error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (resolved != 0) {
        *error = resolved == EAI_SYSTEM ? ErrorText(errno) : std::string(gai_strerror(resolved));
        return false;
    }
    found->clear();
    for (addrinfo* address = list; address != nullptr; address = address->ai_next) {
        if (address->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        SocketAddress entry{};
        std::memcpy(&entry.storage, address->ai_addr, address->ai_addrlen);
        entry.length = address->ai_addrlen;
        found->push_back(entry);
    }
    freeaddrinfo(list);
    if (found->empty()) {
        *error = "no address";
        return false;
    }
    return true;
}

// One lookup, shared by the thread that runs it and the Open that waits for
// it: whichever lets go last frees it.
struct TcpDevice::Lookup {
    Mutex mutex;  // taken by the lookup's thread and by Open
    std::condition_variable done;
    bool finished GUARDED_BY(mutex) = false;
    bool resolved GUARDED_BY(mutex) = false;
    std::vector<SocketAddress> addresses GUARDED_BY(mutex);
    std::string error GUARDED_BY(mutex);
};

TcpDevice::TcpDevice(Settings settings) : settings_(std::move(settings)) {}

bool TcpDevice::Resolve(int64_t deadlineNs, std::string* error)
{
    if (!pending_) {
        auto lookup = std::make_shared<Lookup>();
        try {
            std::thread([lookup, resolve = settings_.resolve, host = settings_.host, port = settings_.port] {
                std::vector<SocketAddress> found;
                std::string why;
                const bool resolved = resolve(host, port, &found, &why);
                MutexLock lock(lookup->mutex);
                lookup->finished = true;
                lookup->resolved = resolved;
                lookup->addresses = std::move(found);
                lookup->error = std::move(why);
                lookup->done.notify_all();
            }).detach();
        } catch (const std::system_error& failure) {
            *error = "cannot resolve " + settings_.host + ": no thread for the lookup (" + failure.what() + ")";
            return false;
        }
        pending_ = std::move(lookup);
    }
    UniqueLock lock(pending_->mutex);
    const int64_t waitNs = std::max<int64_t>(deadlineNs - MonotonicNs(), 0);
    if (!lock.WaitFor(pending_->done, std::chrono::nanoseconds(waitNs),
                      [&]() REQUIRES(pending_->mutex) { return pending_->finished; })) {
        *error = "cannot resolve " + settings_.host + ": no answer within the timeout";
        return false;  // the same lookup is waited for next time
    }
    const bool resolved = pending_->resolved;
    if (resolved)
        addresses_ = std::move(pending_->addresses);
    else
        *error = "cannot resolve " + settings_.host + ": " + pending_->error;
    lock.Unlock();
    pending_.reset();
    return resolved;
}

Device::OpenResult TcpDevice::ConnectTo(int64_t deadlineNs, std::string* error)
{
    std::string why = "no address";
    for (const SocketAddress& address : addresses_) {
        fd_.Reset(ConnectOne(address, deadlineNs, &why));
        if (fd_.Valid())
            break;
    }
    if (!fd_.Valid()) {
        *error = "connect: " + why;
        return OpenResult::Absent;
    }
    if (settings_.connectDelayMs > 0)
        SleepUntilNs(MonotonicNs() + int64_t(settings_.connectDelayMs) * kNsPerMs);
    return OpenResult::Opened;
}

Device::OpenResult TcpDevice::Open(std::string* error)
{
    Close();
    const int64_t deadline = MonotonicNs() + int64_t(settings_.connectTimeoutMs) * kNsPerMs;
    if (!Resolve(deadline, error))
        return OpenResult::Absent;
    return ConnectTo(deadline, error);
}

Device::OpenResult TcpDevice::Reopen(std::string* error)
{
    Close();
    return ConnectTo(MonotonicNs() + int64_t(settings_.connectTimeoutMs) * kNsPerMs, error);
}

// The device's end of the connection closed, in order (end of file) or by
// a reset: either way a device that may well take a new connection now.
// Bytes still unread before the close (a late answer) do not hide it; they
// are no one's. An error of the connection itself (keepalive unanswered,
// unreachable) is a loss.
Device::Health TcpDevice::Check()
{
    if (!fd_.Valid())
        return Health::Lost;
    pollfd entry{fd_.Get(), POLLIN | POLLRDHUP, 0};
    if (poll(&entry, 1, 0) <= 0)
        return Health::Up;
    if (entry.revents & POLLERR) {
        int failure = 0;
        socklen_t size = sizeof failure;
        if (getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0)
            return Health::Lost;
        return failure == ECONNRESET || failure == EPIPE ? Health::ClosedByPeer : Health::Lost;
    }
    if (entry.revents & (POLLRDHUP | POLLHUP))
        return Health::ClosedByPeer;
    return Health::Up;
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
