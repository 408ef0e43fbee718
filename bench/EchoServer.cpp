// SPDX-License-Identifier: MIT
// tarnbench-echo: the floors the service is measured against.
//
// Default: a bare single-threaded epoll echo server on 127.0.0.1; each
// receive is sent straight back. It is the least a loopback round trip
// costs, the baseline for the library's own cost.
//
// --pty: an echo device on the master side of a new pseudo-terminal; the
// slave's path is printed and whatever is written to the slave comes back.
// It stands for a serial device, reached directly or through the daemon.
//
// First line on stdout: "port=N" or "device=PATH", then it serves until
// SIGTERM/SIGINT or --max-seconds (default 3600), and exits 0.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "BenchTool.h"

namespace {

// Reads errno for its message, so call it directly after the failing call, before anything else
// can overwrite errno. Exits with status 1; Usage uses 2 for a bad command line.
[[noreturn]] void Die(const char* what)
{
    std::fprintf(stderr, "tarnbench-echo: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A null problem means help was asked for: the text goes to stdout and the status is 0. Otherwise
// the problem and the text go to stderr and the status is 2.
[[noreturn]] void Usage(const char* problem)
{
    if (problem != nullptr)
        std::fprintf(stderr, "tarnbench-echo: %s\n", problem);
    std::fprintf(problem != nullptr ? stderr : stdout,
                 "usage: tarnbench-echo [-p PORT] [--pty] [--max-seconds N]\n"
                 "  -p, --port N        TCP port on 127.0.0.1 (default 0: any free port)\n"
                 "      --pty           echo device on a new pseudo-terminal instead of TCP\n"
                 "      --max-seconds N exit by itself after N seconds (default 3600)\n");
    std::exit(problem != nullptr ? 2 : 0);
}

// Pending output of one connection, kept only while the socket is full.
struct Connection {
    std::string pending;
};

int RunTcp(int port, std::chrono::steady_clock::time_point end)
{
    const char* failed = nullptr;
    int listenFd = tarnbench::ListenOnLoopback(port, &failed);
    if (listenFd < 0)
        Die(failed);

    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        Die("epoll_create1");
    tarnbench::WatchInput(epollFd, listenFd);

    std::unordered_map<int, Connection> connections;
    char buffer[65536];
    epoll_event events[256];
    auto closeConnection = [&](int fd) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections.erase(fd);
    };
    while (!tarnbench::stopRequested && std::chrono::steady_clock::now() < end) {
        int count = epoll_wait(epollFd, events, 256, 200);
        if (count < 0 && errno != EINTR)
            Die("epoll_wait");
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFd) {
                tarnbench::AcceptWaiting(listenFd, epollFd, [&](int clientFd) { connections[clientFd]; });
                continue;
            }
            Connection& connection = connections[fd];
            if (events[i].events & EPOLLOUT) {
                ssize_t sent = send(fd, connection.pending.data(), connection.pending.size(), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN) {
                    closeConnection(fd);
                    continue;
                }
                if (sent > 0)
                    connection.pending.erase(0, static_cast<size_t>(sent));
                if (connection.pending.empty()) {
                    epoll_event clientEvent{};
                    clientEvent.events = EPOLLIN;
                    clientEvent.data.fd = fd;
                    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &clientEvent);
                }
                continue;
            }
            if (!connection.pending.empty())
                continue;  // the peer is not reading; wait for EPOLLOUT first
            ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
            if (received < 0 && errno == EAGAIN)
                continue;
            if (received <= 0) {
                closeConnection(fd);
                continue;
            }
            ssize_t sent = send(fd, buffer, static_cast<size_t>(received), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN) {
                closeConnection(fd);
                continue;
            }
            if (sent < received) {
                connection.pending.assign(buffer + (sent > 0 ? sent : 0), buffer + received);
                epoll_event clientEvent{};
                clientEvent.events = EPOLLOUT;
                clientEvent.data.fd = fd;
                epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &clientEvent);
            }
        }
    }
    for (auto& entry : connections)
        close(entry.first);
    close(listenFd);
    close(epollFd);
    return 0;
}

int RunPty(std::chrono::steady_clock::time_point end)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        Die("posix_openpt");
    const char* path = ptsname(master);
    if (path == nullptr)
        Die("ptsname");
    // Holding the slave open keeps the master from reporting a hang-up
    // while no one else has the device open; this end is never read.
    int slave = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        Die("open slave");
    termios settings{};
    tcgetattr(slave, &settings);
    cfmakeraw(&settings);
    tcsetattr(slave, TCSANOW, &settings);
    std::printf("device=%s\n", path);
    std::fflush(stdout);

    char buffer[4096];
    while (!tarnbench::stopRequested && std::chrono::steady_clock::now() < end) {
        pollfd pfd{master, POLLIN, 0};
        int ready = poll(&pfd, 1, 200);
        if (ready < 0 && errno != EINTR)
            Die("poll");
        if (ready <= 0)
            continue;
        ssize_t received = read(master, buffer, sizeof(buffer));
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO))
            continue;
        if (received <= 0)
            Die("read master");
        ssize_t done = 0;
        while (done < received) {
            ssize_t written = write(master, buffer + done, static_cast<size_t>(received - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                Die("write master");
            done += written;
        }
    }
    close(slave);
    close(master);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    enum { kPty = 256, kMaxSeconds };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},
        {"pty", no_argument, nullptr, kPty},
        {"max-seconds", required_argument, nullptr, kMaxSeconds},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int port = 0;
    bool pty = false;
    long maxSeconds = 3600;
    int opt;
    while ((opt = getopt_long(argc, argv, "p:h", longOptions, nullptr)) != -1) {
        long value = 0;
        switch (opt) {
            case 'p':
                if (!tarnbench::ParseBounded(optarg, 0, 65535, &value))
                    Usage("bad value for --port");
                port = static_cast<int>(value);
                break;
            case kPty:
                pty = true;
                break;
            case kMaxSeconds:
                if (!tarnbench::ParseBounded(optarg, 1, 86400, &maxSeconds))
                    Usage("bad value for --max-seconds");
                break;
            case 'h':
                Usage(nullptr);
            default:
                Usage("bad option");
        }
    }
    if (optind != argc)
        Usage("unexpected argument");

    tarnbench::CatchStopSignals();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    return pty ? RunPty(end) : RunTcp(port, end);
}
