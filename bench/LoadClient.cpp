// SPDX-License-Identifier: MIT
// tarnbench-load: a closed-loop load client for the service.
//
// N connections, each driven by its own thread: send one request, wait for
// its whole answer, check it, record the round trip, send the next. Every
// request is unique: it carries the connection's number and its sequence
// number, and the rest of its bytes are derived from both, so an answer
// delivered to the wrong client, a stale answer or a corrupted one is caught
// (the simulated device echoes). With --device the same loop runs over a
// serial line (a tty opened raw) instead of TCP, for the direct baseline.
//
// With --modbus each request is a Modbus TCP read of holding registers
// (function 3, unit 1) whose transaction id, first register and quantity
// follow from the connection and sequence numbers, and the answer must carry
// that transaction id and register A's value A & 0xFFFF, as
// tarnbench-modbus-device answers; -s is then ignored.
//
// With --flood F, F more connections send requests as fast as the service
// takes them, without waiting for answers (read and dropped unchecked), and
// end with a reset at the deadline, so that nothing they queued is served
// after it. They are not counted in the figures.
//
// Output, one line on stdout:
//   requests=N seconds=S rps=R p50_us=A p99_us=B max_us=C errors=E mismatches=M
//   min_requests=L max_requests=H
// (min/max_requests: the least and most served closed-loop connection)
// Exit status 0 only if every request got its exact answer; 1 on any error
// or mismatch; 2 for a bad command line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "BenchTool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinSize = 6;    // 2 bytes connection number + 4 bytes sequence
constexpr int kMaxSize = 255;  // the longest answer the service returns

struct Options {
    std::string host = "127.0.0.1";
    int port = 5020;
    std::string device;  // non-empty: a tty instead of TCP
    int connections = 1;
    int size = 8;
    double duration = 2.0;  // seconds; used when count is 0
    long count = 0;         // requests per connection; 0: run for duration
    int timeoutMs = 5000;   // longest wait for one whole answer
    int flood = 0;          // open-loop connections beside the closed-loop ones
    bool modbus = false;    // Modbus TCP reads instead of echoed bytes
    bool verbose = false;
};

// One connection's results. Written only by its own thread until the
// thread has been joined; read by main after the join.
struct Worker {
    int id = 0;
    int fd = -1;
    std::vector<uint32_t> rttNs;  // round trips in nanoseconds
    long errors = 0;
    long mismatches = 0;
    std::string firstProblem;
};

// The start line: every connection is open before the first request goes.
// All fields guarded by mutex; touched by main and every worker thread.
struct StartGate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    Clock::time_point deadline;
};

[[noreturn]] void Usage(const char* problem)
{
    if (problem != nullptr)
        std::fprintf(stderr, "tarnbench-load: %s\n", problem);
    std::fprintf(problem != nullptr ? stderr : stdout,
                 "usage: tarnbench-load [options]\n"
                 "  -H, --host ADDR         server address (default 127.0.0.1)\n"
                 "  -p, --port N            server port (default 5020)\n"
                 "      --device PATH       talk to a serial device (tty) instead of TCP; 1 connection\n"
                 "  -c, --connections N     concurrent connections, one thread each (default 1)\n"
                 "  -s, --size N            request size in bytes, %d..%d (default 8)\n"
                 "  -d, --duration SEC      run this long (default 2)\n"
                 "  -n, --count N           or: this many requests per connection\n"
                 "      --timeout-ms N      longest wait for one answer (default 5000)\n"
                 "      --flood N           N more connections that send without waiting (default 0)\n"
                 "      --modbus            Modbus TCP reads of holding registers, checked value by value\n"
                 "  -v, --verbose           print each connection's first problem\n"
                 "  -h, --help\n",
                 kMinSize, kMaxSize);
    std::exit(problem != nullptr ? 2 : 0);
}

long ParseLong(const char* text, long low, long high, const char* name)
{
    long value = 0;
    if (!tarnbench::ParseBounded(text, low, high, &value)) {
        std::string problem = std::string("bad value for ") + name + ": " + text;
        Usage(problem.c_str());
    }
    return value;
}

Options ParseOptions(int argc, char** argv)
{
    enum { kDevice = 256, kTimeout, kFlood, kModbus };
    static const option longOptions[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'p'},
        {"device", required_argument, nullptr, kDevice},
        {"connections", required_argument, nullptr, 'c'},
        {"size", required_argument, nullptr, 's'},
        {"duration", required_argument, nullptr, 'd'},
        {"count", required_argument, nullptr, 'n'},
        {"timeout-ms", required_argument, nullptr, kTimeout},
        {"flood", required_argument, nullptr, kFlood},
        {"modbus", no_argument, nullptr, kModbus},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int opt;
    while ((opt = getopt_long(argc, argv, "H:p:c:s:d:n:vh", longOptions, nullptr)) != -1) {
        switch (opt) {
            case 'H':
                options.host = optarg;
                break;
            case 'p':
                options.port = static_cast<int>(ParseLong(optarg, 1, 65535, "--port"));
                break;
            case kDevice:
                options.device = optarg;
                break;
            case 'c':
                options.connections = static_cast<int>(ParseLong(optarg, 1, 65535, "--connections"));
                break;
            case 's':
                options.size = static_cast<int>(ParseLong(optarg, kMinSize, kMaxSize, "--size"));
                break;
            case 'd': {
                char* end = nullptr;
                options.duration = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(options.duration > 0 && options.duration <= 3600))
                    Usage("bad value for --duration (0 < SEC <= 3600)");
                break;
            }
            case 'n':
                options.count = ParseLong(optarg, 1, 100000000, "--count");
                break;
            case kTimeout:
                options.timeoutMs = static_cast<int>(ParseLong(optarg, 1, 600000, "--timeout-ms"));
                break;
            case kFlood:
                options.flood = static_cast<int>(ParseLong(optarg, 0, 1000, "--flood"));
                break;
            case kModbus:
                options.modbus = true;
                break;
            case 'v':
                options.verbose = true;
                break;
            case 'h':
                Usage(nullptr);
            default:
                Usage("bad option");
        }
    }
    if (optind != argc)
        Usage("unexpected argument");
    if (!options.device.empty() && (options.connections != 1 || options.flood != 0))
        Usage("--device takes exactly one connection");
    return options;
}

// The request for (connection, sequence); also what its answer must be.
void FillRequest(unsigned char* buffer, int size, uint16_t id, uint32_t sequence)
{
    buffer[0] = static_cast<unsigned char>(id >> 8);
    buffer[1] = static_cast<unsigned char>(id);
    buffer[2] = static_cast<unsigned char>(sequence >> 24);
    buffer[3] = static_cast<unsigned char>(sequence >> 16);
    buffer[4] = static_cast<unsigned char>(sequence >> 8);
    buffer[5] = static_cast<unsigned char>(sequence);
    // The tail depends on both numbers, so a shifted or mixed answer shows.
    uint32_t state = (static_cast<uint32_t>(id) * 2654435761u) ^ (sequence * 40503u) ^ 0x9e3779b9u;
    for (int i = kMinSize; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        buffer[i] = static_cast<unsigned char>(state >> 16);
    }
}

// The Modbus TCP read for (connection, sequence) into request, and the
// answer it must get into answer; returns their lengths.
std::pair<int, int> FillModbusRequest(unsigned char* request, unsigned char* answer, uint16_t id, uint32_t sequence)
{
    const uint16_t transaction = static_cast<uint16_t>(sequence);
    const unsigned quantity = 1 + (id + sequence) % 4;
    const unsigned first = (id * 7919u + sequence * 13u) % 60000u;
    const unsigned char header[] = {static_cast<unsigned char>(transaction >> 8),
                                    static_cast<unsigned char>(transaction), 0, 0};
    std::memcpy(request, header, 4);
    request[4] = 0;
    request[5] = 6;
    request[6] = 1;
    request[7] = 3;
    request[8] = static_cast<unsigned char>(first >> 8);
    request[9] = static_cast<unsigned char>(first);
    request[10] = 0;
    request[11] = static_cast<unsigned char>(quantity);
    std::memcpy(answer, header, 4);
    answer[4] = 0;
    answer[5] = static_cast<unsigned char>(3 + 2 * quantity);
    answer[6] = 1;
    answer[7] = 3;
    answer[8] = static_cast<unsigned char>(2 * quantity);
    for (unsigned i = 0; i < quantity; ++i) {
        unsigned value = (first + i) & 0xFFFF;
        answer[9 + 2 * i] = static_cast<unsigned char>(value >> 8);
        answer[10 + 2 * i] = static_cast<unsigned char>(value);
    }
    return {12, static_cast<int>(9 + 2 * quantity)};
}

int ConnectOrNegative(const Options& options)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    // Each request is one small send; Nagle would hold it back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

int OpenTtyOrNegative(const std::string& path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&settings);
    cfsetspeed(&settings, B115200);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

void Note(Worker& worker, const std::string& problem)
{
    if (worker.firstProblem.empty())
        worker.firstProblem = problem;
}

bool WriteAll(int fd, const unsigned char* data, int size, bool isSocket)
{
    int done = 0;
    while (done < size) {
        ssize_t sent = isSocket ? send(fd, data + done, static_cast<size_t>(size - done), MSG_NOSIGNAL)
                                : write(fd, data + done, static_cast<size_t>(size - done));
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<int>(sent);
    }
    return true;
}

void RunWorker(Worker& worker, const Options& options, StartGate& gate)
{
    const bool isSocket = options.device.empty();
    int size = options.size;        // the request's length
    int answerSize = options.size;  // the answer's
    unsigned char request[kMaxSize];
    unsigned char expected[kMaxSize];
    // Room for more than one answer, so an extra or merged answer is seen.
    unsigned char answer[2 * kMaxSize + 64];
    worker.rttNs.reserve(options.count > 0 ? static_cast<size_t>(options.count) : 1u << 16);

    Clock::time_point deadline;
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.cond.wait(lock, [&gate] { return gate.open; });
        deadline = gate.deadline;
    }
    for (uint32_t sequence = 0;; ++sequence) {
        if (options.count > 0 ? sequence >= static_cast<uint64_t>(options.count) : Clock::now() >= deadline)
            break;
        if (options.modbus) {
            std::tie(size, answerSize) =
                FillModbusRequest(request, expected, static_cast<uint16_t>(worker.id), sequence);
        } else {
            FillRequest(request, size, static_cast<uint16_t>(worker.id), sequence);
            std::memcpy(expected, request, static_cast<size_t>(size));
        }
        Clock::time_point sentAt = Clock::now();
        if (!WriteAll(worker.fd, request, size, isSocket)) {
            ++worker.errors;
            Note(worker, std::string("send failed: ") + std::strerror(errno));
            return;
        }
        int got = 0;
        Clock::time_point answerDeadline = sentAt + std::chrono::milliseconds(options.timeoutMs);
        bool failed = false;
        while (got < answerSize) {
            int waitMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(answerDeadline - Clock::now()).count());
            pollfd pfd{worker.fd, POLLIN, 0};
            int ready = waitMs > 0 ? poll(&pfd, 1, waitMs) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                ++worker.errors;
                Note(worker, "no answer within " + std::to_string(options.timeoutMs) + " ms (got " +
                                 std::to_string(got) + " of " + std::to_string(answerSize) + " bytes, request " +
                                 std::to_string(sequence) + ")");
                failed = true;
                break;
            }
            ssize_t n = read(worker.fd, answer + got, sizeof(answer) - static_cast<size_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ++worker.errors;
                Note(worker, n == 0 ? std::string("connection closed by the server")
                                    : std::string("receive failed: ") + std::strerror(errno));
                failed = true;
                break;
            }
            got += static_cast<int>(n);
        }
        if (failed)
            return;  // the stream is out of step; nothing later can be trusted
        Clock::time_point answeredAt = Clock::now();
        if (got != answerSize || std::memcmp(answer, expected, static_cast<size_t>(answerSize)) != 0) {
            ++worker.mismatches;
            Note(worker, "answer " + std::to_string(sequence) + " differs from the one expected (" +
                             std::to_string(got) + " bytes for " + std::to_string(answerSize) + ")");
            return;
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(answeredAt - sentAt).count();
        worker.rttNs.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
    }
    // Anything still arriving after the last answer was never asked for.
    if (isSocket) {
        pollfd pfd{worker.fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) > 0) {
            ssize_t n = recv(worker.fd, answer, sizeof(answer), MSG_DONTWAIT);
            if (n > 0) {
                ++worker.mismatches;
                Note(worker, "unrequested bytes after the last answer");
            }
        }
    }
}

// An open-loop connection: keeps the socket's send buffer full until the
// deadline, reads whatever comes back, then resets the connection.
void RunFlooder(int fd, const Options& options, StartGate& gate, uint16_t id)
{
    unsigned char request[kMaxSize];
    unsigned char unused[kMaxSize];
    unsigned char sink[4096];
    Clock::time_point deadline;
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.cond.wait(lock, [&gate] { return gate.open; });
        deadline = gate.deadline;
    }
    for (uint32_t sequence = 0; Clock::now() < deadline;) {
        pollfd pfd{fd, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, 10) <= 0)
            continue;
        if ((pfd.revents & POLLIN) != 0 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
            break;
        if ((pfd.revents & POLLOUT) != 0) {
            int size = options.size;
            if (options.modbus)
                size = FillModbusRequest(request, unused, id, sequence).first;
            else
                FillRequest(request, size, id, sequence);
            if (send(fd, request, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
                ++sequence;
        }
    }
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
}

double Percentile(const std::vector<uint32_t>& sorted, double fraction)
{
    if (sorted.empty())
        return 0;
    size_t index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)] / 1000.0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = ParseOptions(argc, argv);
    std::vector<Worker> workers(static_cast<size_t>(options.connections));
    // Connections are opened one after another from here: the service's
    // listen queue is short, and a burst of connects would only measure
    // SYN retransmission.
    for (size_t i = 0; i < workers.size(); ++i) {
        workers[i].id = static_cast<int>(i);
        workers[i].fd = options.device.empty() ? ConnectOrNegative(options) : OpenTtyOrNegative(options.device);
        if (workers[i].fd < 0) {
            std::fprintf(stderr, "tarnbench-load: cannot open connection %zu to %s: %s\n", i,
                         options.device.empty() ? (options.host + ":" + std::to_string(options.port)).c_str()
                                                : options.device.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    std::vector<int> flooders;
    for (int i = 0; i < options.flood; ++i) {
        int fd = ConnectOrNegative(options);
        if (fd < 0) {
            std::fprintf(stderr, "tarnbench-load: cannot open flooding connection %d: %s\n", i, std::strerror(errno));
            return 1;
        }
        flooders.push_back(fd);
    }

    StartGate gate;
    std::vector<std::thread> threads;
    threads.reserve(workers.size() + flooders.size());
    for (Worker& worker : workers)
        threads.emplace_back(RunWorker, std::ref(worker), std::cref(options), std::ref(gate));
    for (size_t i = 0; i < flooders.size(); ++i)
        threads.emplace_back(RunFlooder, flooders[i], std::cref(options), std::ref(gate),
                             static_cast<uint16_t>(0xFFFF - i));
    Clock::time_point start;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        start = Clock::now();
        gate.deadline =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
        gate.open = true;
        gate.cond.notify_all();
    }
    for (std::thread& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<uint32_t> all;
    long errors = 0;
    long mismatches = 0;
    size_t fewest = SIZE_MAX, most = 0;
    for (Worker& worker : workers) {
        fewest = std::min(fewest, worker.rttNs.size());
        most = std::max(most, worker.rttNs.size());
        all.insert(all.end(), worker.rttNs.begin(), worker.rttNs.end());
        errors += worker.errors;
        mismatches += worker.mismatches;
        if (!worker.firstProblem.empty() && (options.verbose || errors + mismatches <= 5))
            std::fprintf(stderr, "tarnbench-load: connection %d: %s\n", worker.id, worker.firstProblem.c_str());
        close(worker.fd);
    }
    std::sort(all.begin(), all.end());
    std::printf(
        "requests=%zu seconds=%.3f rps=%.1f p50_us=%.1f p99_us=%.1f max_us=%.1f errors=%ld mismatches=%ld"
        " min_requests=%zu max_requests=%zu\n",
        all.size(), seconds, static_cast<double>(all.size()) / seconds, Percentile(all, 0.50), Percentile(all, 0.99),
        all.empty() ? 0.0 : all.back() / 1000.0, errors, mismatches, fewest, most);
    if (all.empty() && errors == 0 && mismatches == 0) {
        std::fprintf(stderr, "tarnbench-load: no request completed\n");
        return 1;
    }
    return (errors == 0 && mismatches == 0) ? 0 : 1;
}
