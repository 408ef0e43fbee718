// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_TEST_FRAMES_H
#define TARNLINKD_MODBUS_TEST_FRAMES_H

// Building Modbus RTU frames in tests, a loopback client for them, and the
// slave's end of a pseudo-terminal line.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "DaemonTestKit.h"
#include "protocol/ModbusFrame.h"

namespace daemontest {

using Bytes = std::vector<unsigned char>;

// `body` with its CRC appended.
inline Bytes Frame(Bytes body)
{
    body.resize(body.size() + 2);
    modbus::AppendCrc(body.data(), static_cast<int>(body.size()) - 2);
    return body;
}

inline int Size(const Bytes& bytes)
{
    return static_cast<int>(bytes.size());
}

// An MBAP request or answer: transaction id, protocol 0, length, then
// unit and PDU.
inline Bytes Mbap(int transaction, const Bytes& unitAndPdu)
{
    Bytes mbap(6 + unitAndPdu.size());
    mbap[0] = static_cast<unsigned char>(transaction >> 8);
    mbap[1] = static_cast<unsigned char>(transaction);
    mbap[4] = static_cast<unsigned char>(unitAndPdu.size() >> 8);
    mbap[5] = static_cast<unsigned char>(unitAndPdu.size());
    for (size_t i = 0; i < unitAndPdu.size(); ++i)
        mbap[6 + i] = unitAndPdu[i];
    return mbap;
}

inline Bytes Join(const Bytes& a, const Bytes& b)
{
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// A plain TCP client for binary requests and answers (TCP_NODELAY: each
// Send leaves as its own segment).
class ByteClient {
public:
    explicit ByteClient(int port, uint32_t from = 0x7F000001) : fd_(ConnectLoopback(port, true, from)) {}
    ~ByteClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ByteClient(const ByteClient&) = delete;
    ByteClient& operator=(const ByteClient&) = delete;

    bool Send(const Bytes& bytes)
    {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything that arrives until `count` bytes or `window` passes.
    Bytes Receive(size_t count, milliseconds window = milliseconds(5000))
    {
        Bytes got;
        auto end = std::chrono::steady_clock::now() + window;
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd entry{fd_, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
                break;
            unsigned char buffer[512];
            ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // True once the daemon has closed the connection (end of file).
    bool Closed(milliseconds window)
    {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(window.count())) <= 0)
            return false;
        unsigned char byte;
        return recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int fd_ = -1;
};

// The slave's end of a pseudo-terminal line: the test plays the slave.
class LineEnd {
public:
    explicit LineEnd(int master) : master_(master) {}
    ~LineEnd()
    {
        if (master_ >= 0)
            close(master_);
    }
    LineEnd(const LineEnd&) = delete;
    LineEnd& operator=(const LineEnd&) = delete;

    // The next frame the daemon wrote (by its function code's length, or
    // whatever came before 50 ms of quiet); empty if none within `timeout`.
    Bytes ReadFrame(milliseconds timeout = milliseconds(3000))
    {
        Bytes frame;
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int need = modbus::RequestLength(frame.data(), static_cast<int>(frame.size()));
            if (need > 0 && static_cast<int>(frame.size()) >= need)
                return frame;
            auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (!frame.empty())
                left = 50;
            pollfd entry{master_, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) <= 0)
                return frame;
            unsigned char byte;
            if (read(master_, &byte, 1) != 1)
                return frame;
            frame.push_back(byte);
        }
    }
    // True if nothing reaches the line within `window`.
    bool Quiet(milliseconds window) { return ReadFrame(window).empty(); }
    void Write(const Bytes& bytes) { EXPECT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

private:
    int master_;
};

}  // namespace daemontest

#endif
