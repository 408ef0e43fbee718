// SPDX-License-Identifier: MIT
#include "protocol/ModbusTcpLine.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "protocol/ModbusFrame.h"
#include "trace/Trace.h"
#include "util/Clock.h"
#include "util/ErrorText.h"

namespace {
constexpr int64_t kNsPerMs = 1000000;
}  // namespace

UpstreamFrame ScanUpstream(const unsigned char* bytes, int available, uint16_t transaction, int* length)
{
    *length = 0;
    int whole = 0;
    switch (modbus::SplitMbap(bytes, available, &whole)) {
        case modbus::Verdict::Good:
            break;
        case modbus::Verdict::Incomplete:
            // The header's checks need its first 6 bytes only.
            if (available >= 6 &&
                modbus::SplitMbap(bytes, modbus::kMbapHeader + 1, &whole) == modbus::Verdict::Malformed)
                return UpstreamFrame::Garbled;
            return UpstreamFrame::Incomplete;
        default:
            return UpstreamFrame::Garbled;
    }
    *length = whole;
    const uint16_t id = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    return id == transaction ? UpstreamFrame::Ours : UpstreamFrame::Stale;
}

int RtuToMbapRequest(uint16_t transaction, const unsigned char* rtu, int rtuLength, unsigned char* out)
{
    const unsigned char ids[4] = {static_cast<unsigned char>(transaction >> 8),
                                  static_cast<unsigned char>(transaction & 0xFF), 0, 0};
    return modbus::RtuToMbap(ids, rtu, rtuLength, out);
}

ModbusTcpLine::ModbusTcpLine(Device* device, Timing timing)
    : device_(device),
      timing_(timing),
      transaction_(0),
      buffer_(),
      buffered_(0),
      lastByteNs_(0),
      receivedSinceWrite_(0),
      closed_(false),
      connection_(Connection::Keep)
{
}

void ModbusTcpLine::Reset()
{
    buffered_ = 0;
    closed_ = false;
}

int ModbusTcpLine::DeviceFd() const
{
    return device_->fd();
}

ModbusTcpLine::Wait ModbusTcpLine::Receive(bool block, int64_t deadlineNs, std::string* error)
{
    if (block) {
        Wait wait = WaitFor(POLLIN, deadlineNs);
        if (wait != Wait::Ready) {
            if (wait == Wait::Lost)
                *error = "hang-up while reading";
            return wait;
        }
    }
    ssize_t got = recv(device_->fd(), buffer_ + buffered_, static_cast<size_t>(kBuffer - buffered_), MSG_DONTWAIT);
    if (got > 0) {
        buffered_ += static_cast<int>(got);
        receivedSinceWrite_ += static_cast<int>(got);
        lastByteNs_ = MonotonicNs();
        return Wait::Ready;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return Wait::Timeout;
    closed_ = got == 0 || errno == ECONNRESET || errno == EPIPE;
    *error = got == 0 ? "the device closed the connection" : "read: " + ErrorText(errno);
    return Wait::Lost;
}

void ModbusTcpLine::Consume(int count)
{
    buffered_ -= count;
    std::memmove(buffer_, buffer_ + count, static_cast<size_t>(buffered_));
}

void ModbusTcpLine::DropBuffered(uint64_t* lateBytes)
{
    *lateBytes += static_cast<uint64_t>(buffered_);
    buffered_ = 0;
}

UpstreamFrame ModbusTcpLine::DropStale(bool whateverTheId, uint64_t* lateBytes, int* length)
{
    for (;;) {
        UpstreamFrame frame = ScanUpstream(buffer_, buffered_, transaction_, length);
        if (frame != UpstreamFrame::Stale && !(whateverTheId && frame == UpstreamFrame::Ours))
            return frame;
        trace::LineReceived(device_->fd(), buffer_, *length, "tarnlinkd: read away, an answer to an earlier request");
        *lateBytes += static_cast<uint64_t>(*length);
        Consume(*length);
    }
}

Line::Outcome ModbusTcpLine::Lose(bool beforeAnswer, uint64_t* lateBytes)
{
    if (beforeAnswer && closed_)
        connection_ = Connection::SendAgain;
    DropBuffered(lateBytes);
    return Outcome::Lost;
}

Line::Outcome ModbusTcpLine::Exchange(const unsigned char* request, int length, bool, unsigned char* answer,
                                      int* answerLength, uint64_t* lateBytes, std::string* error)
{
    *answerLength = 0;
    connection_ = Connection::Keep;
    closed_ = false;
    if (!device_->IsOpen() || length < modbus::kMinFrame || length > modbus::kMaxFrame)
        return Outcome::NoAnswer;
    const int64_t start = MonotonicNs();
    const int64_t timeoutNs = int64_t(timing_.timeoutMs) * kNsPerMs;
    const int64_t gapNs = int64_t(timing_.gapMs) * kNsPerMs;
    ++transaction_;
    int frameLength = 0;

    // Whatever came unasked answers no request now: every whole frame is
    // read away, whatever its id (one under the id this request is about to
    // carry would otherwise be taken for its answer). Part of a frame would
    // take the answer's bytes for its rest: the stream is out of step, and
    // a new connection carries the request.
    for (;;) {
        if (DropStale(true, lateBytes, &frameLength) == UpstreamFrame::Garbled) {
            *error = "not Modbus TCP from the device";
            return Outcome::Lost;
        }
        Wait unasked = Receive(false, 0, error);
        if (unasked == Wait::Lost)
            return Lose(true, lateBytes);
        if (unasked == Wait::Timeout)
            break;
    }
    if (buffered_ > 0) {
        *error = "part of an unasked frame before the request";
        connection_ = Connection::SendAgain;
        DropBuffered(lateBytes);
        return Outcome::Lost;
    }

    unsigned char mbap[modbus::kMaxFrame + 4];
    const int mbapLength = RtuToMbapRequest(transaction_, request, length, mbap);
    int saved = 0;
    Wait sent = WriteAllToDevice(device_, mbap, mbapLength, start + timeoutNs, &saved);
    if (sent == Wait::Lost && saved) {
        *error = "write: " + ErrorText(saved);
        closed_ = saved == EPIPE || saved == ECONNRESET;
        return Lose(true, lateBytes);
    }
    if (sent != Wait::Ready) {
        // A device that takes no request, or half of one, has lost the
        // thread of the stream.
        *error = "the device takes no request";
        return Outcome::Lost;
    }
    receivedSinceWrite_ = 0;

    trace::LineSent(device_->fd(), mbap, mbapLength);
    int64_t deadline = start + timeoutNs;
    bool extended = false;
    for (;;) {
        UpstreamFrame frame = DropStale(false, lateBytes, &frameLength);
        if (frame == UpstreamFrame::Garbled) {
            *error = "not Modbus TCP from the device";
            return Outcome::Lost;
        }
        if (frame == UpstreamFrame::Ours) {
            trace::LineReceived(device_->fd(), buffer_, frameLength);
            *answerLength = modbus::MbapToRtu(buffer_, frameLength, answer);
            Consume(frameLength);
            return Outcome::Answered;
        }
        Wait wait = Receive(true, deadline, error);
        if (wait == Wait::Lost)
            return Lose(receivedSinceWrite_ == 0, lateBytes);
        if (wait == Wait::Ready)
            continue;
        // The timeout: an answer that has begun gets one gap after its last
        // byte.
        const bool begun = buffered_ >= 2 && (buffer_[0] << 8 | buffer_[1]) == transaction_;
        if (begun && !extended && lastByteNs_ + gapNs > MonotonicNs()) {
            deadline = lastByteNs_ + gapNs;
            extended = true;
            continue;
        }
        // Part of a frame left now (one whose length claims more than it
        // carries, or one cut off) would take the next answers for its
        // rest: it is dropped with the connection.
        if (buffered_ > 0) {
            DropBuffered(lateBytes);
            connection_ = Connection::Renew;
        }
        return begun ? Outcome::Cut : Outcome::NoAnswer;
    }
}
