// SPDX-License-Identifier: MIT
// tarnlink-capacity: how many clients one daemon process can serve at once.
//
// Starts the daemon command given after "--" with "-p PORT" appended (a free
// loopback port), then opens clients one after another and keeps them all
// open. Each new client sends one request and must get exactly its answer
// (the simulated device answers with the request itself) within the answer
// timeout; the first client that cannot connect, or gets no or a wrong
// answer, ends the count, as does the bound --max. Then every client still
// open sends a second request, to show that all of them are still served
// together. Prints the count, why it stopped, and the daemon's resident
// memory (VmRSS) before and after, per client. Stops the daemon (SIGTERM,
// SIGKILL after a grace) and exits 0 when the measurement ran.
//
//   tarnlink-capacity [--max N] [--timeout-ms N] [--grace-s N] -- DAEMON [ARGS...]
//
// Single-threaded, with non-blocking sockets and poll, so that the measuring
// side needs only one descriptor per client and no threads of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    int maxClients = 4000;
    int timeoutMs = 10000;  // per answer; the emulated daemon can be slow
    int graceS = 120;       // for the daemon's orderly shutdown
    std::vector<std::string> daemon;
};

[[noreturn]] void Usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--max N] [--timeout-ms N] [--grace-s N] -- DAEMON [ARGS...]\n"
                 "  Starts DAEMON ARGS -p PORT and opens clients against it until one\n"
                 "  is not served or N (default 4000) are open.\n",
                 program);
    std::exit(status);
}

int PositiveOrDie(const char* option, const char* text)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 1000000) {
        std::fprintf(stderr, "tarnlink-capacity: bad value for --%s: %s\n", option, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

Settings ParseOrDie(int argc, char** argv)
{
    static const option options[] = {{"max", required_argument, nullptr, 'm'},
                                     {"timeout-ms", required_argument, nullptr, 't'},
                                     {"grace-s", required_argument, nullptr, 'g'},
                                     {"help", no_argument, nullptr, 'h'},
                                     {nullptr, 0, nullptr, 0}};
    Settings settings;
    int c;
    while ((c = getopt_long(argc, argv, "+h", options, nullptr)) != -1) {
        switch (c) {
            case 'm':
                settings.maxClients = PositiveOrDie("max", optarg);
                break;
            case 't':
                settings.timeoutMs = PositiveOrDie("timeout-ms", optarg);
                break;
            case 'g':
                settings.graceS = PositiveOrDie("grace-s", optarg);
                break;
            case 'h':
                Usage(argv[0], 0);
            default:
                Usage(argv[0], 2);
        }
    }
    for (int i = optind; i < argc; ++i)
        settings.daemon.emplace_back(argv[i]);
    if (settings.daemon.empty())
        Usage(argv[0], 2);
    return settings;
}

// A port that was free a moment ago: bind port 0, read it back, close.
int FreePortOrDie()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("tarnlink-capacity: free port");
        std::exit(1);
    }
    close(fd);
    return ntohs(address.sin_port);
}

long ResidentKib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

bool DaemonAlive(pid_t pid, int* status)
{
    return waitpid(pid, status, WNOHANG) == 0;
}

// A non-blocking connect to 127.0.0.1:port that completes within the
// deadline; -1 on failure, with the reason in `why`.
int ConnectWithin(int port, Clock::time_point deadline, std::string* why)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        *why = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    for (;;) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            *why = "connect: timed out";
            close(fd);
            return -1;
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0)
            break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
        *why = std::string("connect: ") + std::strerror(error);
        close(fd);
        return -1;
    }
    return fd;
}

// The request of client `index` in round `round`: distinct per client, so
// that an answer delivered to the wrong client is caught.
std::string RequestFor(int index, int round)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, "capacity client %d round %d", index, round);
    return std::string(text, static_cast<size_t>(n));
}

// Sends one request on each of `fds` (all at once) and waits until each has
// received exactly its answer; returns how many did. `why` names the first
// failure.
int RoundTrip(const std::vector<int>& fds, int firstIndex, int round, Clock::time_point deadline, std::string* why)
{
    struct Pending {
        size_t slot;
        std::string expected;
        std::string received;
    };
    std::vector<Pending> pending;
    int served = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        std::string request = RequestFor(firstIndex + static_cast<int>(i), round);
        ssize_t sent = send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
        if (sent != static_cast<ssize_t>(request.size())) {
            if (why->empty())
                *why = std::string("send: ") + (sent < 0 ? std::strerror(errno) : "short");
            continue;
        }
        pending.push_back({i, request, std::string()});
    }
    while (!pending.empty()) {
        int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) {
            if (why->empty())
                *why = "no answer within the timeout";
            break;
        }
        std::vector<pollfd> entries;
        for (const Pending& p : pending)
            entries.push_back({fds[p.slot], POLLIN, 0});
        int ready = poll(entries.data(), entries.size(), left);
        if (ready < 0 && errno != EINTR) {
            *why = std::string("poll: ") + std::strerror(errno);
            break;
        }
        std::vector<Pending> still;
        for (size_t k = 0; k < pending.size(); ++k) {
            Pending& p = pending[k];
            if (entries[k].revents == 0) {
                still.push_back(std::move(p));
                continue;
            }
            char buffer[512];
            ssize_t n = recv(fds[p.slot], buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (why->empty())
                    *why = n == 0 ? "closed by the daemon" : std::string("recv: ") + std::strerror(errno);
                continue;
            }
            p.received.append(buffer, static_cast<size_t>(n));
            if (p.received.size() < p.expected.size()) {
                still.push_back(std::move(p));
            } else if (p.received == p.expected) {
                ++served;
            } else if (why->empty()) {
                *why = "wrong answer";
            }
        }
        pending = std::move(still);
    }
    return served;
}

pid_t SpawnOrDie(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        std::fprintf(stderr, "tarnlink-capacity: cannot start %s: %s\n", argv[0], std::strerror(error));
        std::exit(1);
    }
    return pid;
}

// The daemon listens once a connection is accepted and answered.
bool WaitUntilServing(pid_t pid, int port, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (Clock::now() < deadline && DaemonAlive(pid, &status)) {
        std::string why;
        int fd = ConnectWithin(port, Clock::now() + std::chrono::seconds(1), &why);
        if (fd >= 0) {
            bool served = RoundTrip({fd}, -1, 0, Clock::now() + std::chrono::milliseconds(timeoutMs), &why) == 1;
            close(fd);
            if (served)
                return true;
            std::fprintf(stderr, "tarnlink-capacity: first client not served: %s\n", why.c_str());
            return false;
        }
        usleep(100 * 1000);  // the daemon is still starting up
    }
    return false;
}

int StopDaemon(pid_t pid, int graceS)
{
    int status = 0;
    if (!DaemonAlive(pid, &status))
        return status;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::seconds(graceS);
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(50 * 1000);  // polling a child's exit has no wait-with-deadline
    }
    std::fprintf(stderr, "tarnlink-capacity: daemon still running after %d s, killing it\n", graceS);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

std::string DescribeStatus(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "unknown status";
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings = ParseOrDie(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    // One descriptor per client here and in the daemon: the daemon inherits
    // the raised limit.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    rlim_t wanted = static_cast<rlim_t>(settings.maxClients) + 256;
    if (files.rlim_cur < wanted) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < wanted)
        std::fprintf(stderr, "tarnlink-capacity: descriptor limit %lu bounds the count\n",
                     static_cast<unsigned long>(files.rlim_cur));

    int port = FreePortOrDie();
    std::vector<std::string> command = settings.daemon;
    command.emplace_back("-p");
    command.push_back(std::to_string(port));
    std::string shown;
    for (const std::string& word : command)
        shown += (shown.empty() ? "" : " ") + word;
    std::printf("daemon: %s\n", shown.c_str());
    std::fflush(stdout);

    pid_t pid = SpawnOrDie(command);
    if (!WaitUntilServing(pid, port, settings.timeoutMs)) {
        int status = StopDaemon(pid, 5);
        std::fprintf(stderr, "tarnlink-capacity: daemon did not serve (%s)\n", DescribeStatus(status).c_str());
        return 1;
    }
    long rssStart = ResidentKib(pid);

    auto started = Clock::now();
    std::vector<int> clients;
    std::string stop;
    while (static_cast<int>(clients.size()) < settings.maxClients) {
        int index = static_cast<int>(clients.size());
        auto deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
        int fd = ConnectWithin(port, deadline, &stop);
        if (fd < 0)
            break;
        if (RoundTrip({fd}, index, 1, deadline, &stop) != 1) {
            close(fd);
            break;
        }
        clients.push_back(fd);
        if ((index + 1) % 500 == 0) {
            std::printf("  %d clients served\n", index + 1);
            std::fflush(stdout);
        }
    }
    if (stop.empty())
        stop = "bound --max reached";
    int status = 0;
    if (!DaemonAlive(pid, &status))
        stop += "; daemon ended: " + DescribeStatus(status);
    double openSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    long rssEnd = ResidentKib(pid);

    // All of them together, once more.
    std::string secondWhy;
    int stillServed = clients.empty() ? 0
                                      : RoundTrip(clients, 0, 2,
                                                  Clock::now() + std::chrono::milliseconds(settings.timeoutMs) +
                                                      std::chrono::milliseconds(10) * static_cast<int>(clients.size()),
                                                  &secondWhy);

    int count = static_cast<int>(clients.size());
    std::printf("clients: %d served at once (stopped: %s), opened in %.1f s\n", count, stop.c_str(), openSeconds);
    std::printf("second request: %d of %d answered%s%s\n", stillServed, count,
                secondWhy.empty() ? "" : ", first failure: ", secondWhy.c_str());
    if (rssStart > 0 && rssEnd > 0 && count > 0)
        std::printf("resident memory: %ld KiB at start, %ld KiB with %d clients: %.1f KiB per client\n", rssStart,
                    rssEnd, count, static_cast<double>(rssEnd - rssStart) / count);

    for (int fd : clients)
        close(fd);
    status = StopDaemon(pid, settings.graceS);
    std::printf("daemon stopped: %s\n", DescribeStatus(status).c_str());
    // The summary line that scripts read.
    std::printf("capacity clients=%d second=%d rss_start_kib=%ld rss_end_kib=%ld\n", count, stillServed, rssStart,
                rssEnd);
    return 0;
}
