// SPDX-License-Identifier: MIT
// What the bench programs share: bounded numbers on the command line, the
// stop signals, and the listening socket and accept loop of the servers.
// Header only, so that each program stays one file to build.
#ifndef TARNBENCH_BENCH_TOOL_H
#define TARNBENCH_BENCH_TOOL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tarnbench {

// Whether text is a whole decimal number from low to high; if so, *value
// holds it.
inline bool ParseBounded(const char* text, long low, long high, long* value)
{
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

inline volatile sig_atomic_t stopRequested = 0;  // set by the signal handler, read by the loop

inline void OnStopSignal(int)
{
    stopRequested = 1;
}

// SIGTERM and SIGINT set stopRequested; a peer that is gone fails a send
// instead of raising SIGPIPE.
inline void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// A non-blocking TCP socket listening on 127.0.0.1:port (0: any free port);
// prints "port=N" on stdout once it listens. On failure returns -1, with
// *failed naming the call and errno saying why.
inline int ListenOnLoopback(int port, const char** failed)
{
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) {
        *failed = "socket";
        return -1;
    }
    int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        *failed = "bind";
        return -1;
    }
    if (listen(listenFd, SOMAXCONN) != 0) {
        *failed = "listen";
        return -1;
    }
    socklen_t addressLength = sizeof(address);
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &addressLength);
    std::printf("port=%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return listenFd;
}

// Adds fd to epollFd, watched for input.
inline void WatchInput(int epollFd, int fd)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

// Accepts every connection waiting on listenFd: each is non-blocking,
// without Nagle's delay (answers are small), watched for input on epollFd,
// and handed to onAccept(fd).
template <typename OnAccept>
void AcceptWaiting(int listenFd, int epollFd, OnAccept onAccept)
{
    int one = 1;
    for (;;) {
        int clientFd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (clientFd < 0)
            break;
        setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        WatchInput(epollFd, clientFd);
        onAccept(clientFd);
    }
}

}  // namespace tarnbench

#endif
