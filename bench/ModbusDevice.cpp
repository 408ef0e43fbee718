// SPDX-License-Identifier: MIT
// tarnbench-modbus-device: a Modbus TCP device on 127.0.0.1 that answers at
// once, for the rows that measure the daemon's own cost on a network line,
// and that misbehaves on purpose where a row asks it to.
//
// Function 3 (read holding registers) is answered with register A holding
// the value A & 0xFFFF, so that tarnbench-load --modbus can check every
// value; any other function gets exception 01. One thread, epoll.
//
//   --rtu               Modbus RTU frames over the stream instead (a serial
//                       device server with a slave behind it), for tcp://;
//                       only function 3 is served, each request 8 bytes
//   --close-after-ms N  close each connection N ms after its last answer
//                       (an idle close: the peer reads end-of-file), and
//                       reset it instead of answering a request that comes
//                       after N/2 ms or more (the close crossing a request
//                       on the wire: the peer sees the reset before any
//                       answer byte)
//   --stuck-frame       the first answer's MBAP length claims 254 bytes, the
//                       most a Modbus TCP frame may, for a frame of 5 or so;
//                       every later answer is right
//   SIGUSR1             from then on every request is read and left
//                       unanswered (a device that went silent)
//
// First line on stdout: "port=N"; "answers=N" when it stops, on SIGTERM,
// SIGINT or after --max-seconds (default 3600), with exit status 0.

#include <getopt.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "BenchTool.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t silent = 0;  // set by the SIGUSR1 handler, read by the loop

void OnSilentSignal(int)
{
    silent = 1;
}

[[noreturn]] void Die(const char* what)
{
    std::fprintf(stderr, "tarnbench-modbus-device: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void Usage(const char* problem)
{
    if (problem != nullptr)
        std::fprintf(stderr, "tarnbench-modbus-device: %s\n", problem);
    std::fprintf(
        problem != nullptr ? stderr : stdout,
        "usage: tarnbench-modbus-device [-p PORT] [--rtu] [--close-after-ms N] [--stuck-frame] [--max-seconds N]\n"
        "  -p, --port N           TCP port on 127.0.0.1 (default 0: any free port)\n"
        "      --rtu              Modbus RTU frames over the stream (a serial device server)\n"
        "      --close-after-ms N close each connection N ms after its last answer\n"
        "      --stuck-frame      the first answer's MBAP length claims 254 bytes\n"
        "      --max-seconds N    exit by itself after N seconds (default 3600)\n"
        "  SIGUSR1 makes it leave every later request unanswered.\n");
    std::exit(problem != nullptr ? 2 : 0);
}

struct Connection {
    std::string input;               // bytes received, not yet a whole frame
    Clock::time_point answeredAt{};  // with --close-after-ms: its last answer; zero: none yet
};

// The answer to one whole MBAP frame (7-byte header and PDU).
uint16_t Crc16(const unsigned char* data, size_t length)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string Answer(const unsigned char* frame, size_t length)
{
    unsigned char pdu[256];
    size_t pduLength = 0;
    unsigned function = length > 7 ? frame[7] : 0;
    if (function == 3 && length >= 12) {
        unsigned first = static_cast<unsigned>(frame[8] << 8 | frame[9]);
        unsigned quantity = static_cast<unsigned>(frame[10] << 8 | frame[11]);
        if (quantity >= 1 && quantity <= 125) {
            pdu[0] = 3;
            pdu[1] = static_cast<unsigned char>(2 * quantity);
            for (unsigned i = 0; i < quantity; ++i) {
                unsigned value = (first + i) & 0xFFFF;
                pdu[2 + 2 * i] = static_cast<unsigned char>(value >> 8);
                pdu[3 + 2 * i] = static_cast<unsigned char>(value);
            }
            pduLength = 2 + 2 * quantity;
        }
    }
    if (pduLength == 0) {
        pdu[0] = static_cast<unsigned char>(function | 0x80);
        pdu[1] = function == 3 ? 3 : 1;
        pduLength = 2;
    }
    std::string answer(reinterpret_cast<const char*>(frame), 4);  // transaction and protocol id
    answer += static_cast<char>((pduLength + 1) >> 8);
    answer += static_cast<char>(pduLength + 1);
    answer += static_cast<char>(frame[6]);  // unit
    answer.append(reinterpret_cast<const char*>(pdu), pduLength);
    return answer;
}

// The RTU answer to an 8-byte RTU request (its MBAP twin's, with a CRC).
std::string RtuAnswer(const unsigned char* frame)
{
    unsigned char mbap[12] = {0, 0, 0, 0, 0, 6};
    std::memcpy(mbap + 6, frame, 6);
    std::string answer = Answer(mbap, sizeof mbap).substr(6);
    if (Crc16(frame, 8) != 0)
        return std::string();  // a slave says nothing to a damaged frame
    uint16_t crc = Crc16(reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
    answer += static_cast<char>(crc & 0xFF);
    answer += static_cast<char>(crc >> 8);
    return answer;
}

int Run(int port, Clock::time_point end, int closeAfterMs, bool stuckFrame, bool rtu)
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
    long answers = 0;
    bool stuckSent = !stuckFrame;
    unsigned char buffer[4096];
    epoll_event events[64];
    auto closeConnection = [&](int fd) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        connections.erase(fd);
    };
    while (!tarnbench::stopRequested && Clock::now() < end) {
        int waitMs = 200;
        Clock::time_point now = Clock::now();
        const auto idleClose = std::chrono::milliseconds(closeAfterMs);
        for (auto& entry : connections) {
            if (entry.second.answeredAt != Clock::time_point{}) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(entry.second.answeredAt + idleClose - now)
                        .count();
                waitMs = std::min<int>(waitMs, static_cast<int>(std::max<long long>(left, 0)));
            }
        }
        int count = epoll_wait(epollFd, events, 64, waitMs);
        if (count < 0 && errno != EINTR)
            Die("epoll_wait");
        now = Clock::now();
        for (auto it = connections.begin(); it != connections.end();) {
            int fd = it->first;
            bool due = it->second.answeredAt != Clock::time_point{} && it->second.answeredAt + idleClose <= now;
            ++it;
            if (due)
                closeConnection(fd);
        }
        for (int i = 0; i < count; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFd) {
                tarnbench::AcceptWaiting(listenFd, epollFd, [&](int clientFd) { connections[clientFd]; });
                continue;
            }
            auto found = connections.find(fd);
            if (found == connections.end())
                continue;  // closed above in this round
            ssize_t received = recv(fd, buffer, sizeof(buffer), 0);
            if (received < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (received <= 0) {
                closeConnection(fd);
                continue;
            }
            Connection& connection = found->second;
            if (connection.answeredAt != Clock::time_point{} && now - connection.answeredAt >= idleClose / 2) {
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                closeConnection(fd);
                continue;
            }
            connection.input.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(received));
            std::string output;
            while (connection.input.size() >= (rtu ? 8u : 7u)) {
                const auto* frame = reinterpret_cast<const unsigned char*>(connection.input.data());
                size_t length = rtu ? 8 : 6 + static_cast<size_t>(frame[4] << 8 | frame[5]);
                if (connection.input.size() < length)
                    break;
                if (!silent) {
                    std::string answer = rtu ? RtuAnswer(frame) : Answer(frame, length);
                    if (!stuckSent && !rtu) {
                        answer[4] = 0;
                        answer[5] = static_cast<char>(254);
                        stuckSent = true;
                    }
                    if (!answer.empty()) {
                        output += answer;
                        ++answers;
                    }
                }
                connection.input.erase(0, length);
            }
            if (!output.empty()) {
                // Answers are a few bytes against a socket buffer of many
                // kilobytes: a short send means the peer is gone.
                if (send(fd, output.data(), output.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(output.size())) {
                    closeConnection(fd);
                    continue;
                }
                if (closeAfterMs > 0)
                    connection.answeredAt = Clock::now();
            }
        }
    }
    for (auto& entry : connections)
        close(entry.first);
    close(listenFd);
    close(epollFd);
    std::printf("answers=%ld\n", answers);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    enum { kCloseAfter = 256, kStuckFrame, kRtu, kMaxSeconds };
    static const option longOptions[] = {
        {"port", required_argument, nullptr, 'p'},
        {"close-after-ms", required_argument, nullptr, kCloseAfter},
        {"stuck-frame", no_argument, nullptr, kStuckFrame},
        {"rtu", no_argument, nullptr, kRtu},
        {"max-seconds", required_argument, nullptr, kMaxSeconds},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int port = 0;
    int closeAfterMs = 0;
    bool stuckFrame = false;
    bool rtu = false;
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
            case kCloseAfter:
                if (!tarnbench::ParseBounded(optarg, 1, 600000, &value))
                    Usage("bad value for --close-after-ms");
                closeAfterMs = static_cast<int>(value);
                break;
            case kStuckFrame:
                stuckFrame = true;
                break;
            case kRtu:
                rtu = true;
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
    struct sigaction action {};
    action.sa_handler = OnSilentSignal;
    sigaction(SIGUSR1, &action, nullptr);
    return Run(port, Clock::now() + std::chrono::seconds(maxSeconds), closeAfterMs, stuckFrame, rtu);
}
