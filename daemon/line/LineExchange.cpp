// SPDX-License-Identifier: MIT
#include "line/LineExchange.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "trace/Trace.h"
#include "util/Clock.h"
#include "util/ErrorText.h"

namespace {
constexpr int64_t kNsPerMs = 1000000;
// A silence no line keeps: a drain with it ends only at its bound.
constexpr int64_t kNeverQuietNs = INT64_MAX / 4;

std::string Describe(const char* what, int savedErrno)
{
    return std::string(what) + ": " + ErrorText(savedErrno);
}

// A read or write that found the device's end of the connection closed, in
// order or by a reset.
bool EndedByDevice(long result, int savedErrno)
{
    return result == 0 || (result < 0 && (savedErrno == ECONNRESET || savedErrno == EPIPE));
}
}  // namespace

LineExchange::LineExchange(Device* port, Timing timing, LinePolicy policy)
    : port_(port),
      timing_(timing),
      policy_(policy),
      requestWireNs_(0),
      dirty_(false),
      lastActivityNs_(0),
      lateUntilNs_(0),
      lineFreeNs_(0),
      connection_(Connection::Keep)
{
}

void LineExchange::NoteEnded(long result, int savedErrno)
{
    if (port_->EndsConnections() && EndedByDevice(result, savedErrno))
        connection_ = Connection::SendAgain;
}

void LineExchange::Reset()
{
    dirty_ = false;
    lastActivityNs_ = MonotonicNs();
    lateUntilNs_ = 0;
    lineFreeNs_ = 0;
}

int LineExchange::DeviceFd() const
{
    return port_->fd();
}

LineExchange::Wait LineExchange::DrainUntilQuiet(int64_t quietNs, int64_t boundNs, const char* where,
                                                 uint64_t* lateBytes, std::string* error)
{
    int64_t quietAt = MonotonicNs() + quietNs;
    unsigned char scratch[256];
    for (;;) {
        Wait wait = WaitFor(POLLIN, std::min(quietAt, boundNs));
        if (wait == Wait::Lost) {
            *error = std::string("hang-up ") + where;
            return wait;
        }
        int64_t now = MonotonicNs();
        if (wait == Wait::Timeout)
            return now >= quietAt ? Wait::Ready : Wait::Timeout;
        ssize_t got = read(port_->fd(), scratch, sizeof scratch);
        if (got > 0) {
            trace::LineReceived(port_->fd(), scratch, static_cast<int>(got), "tarnlinkd: read away, late or unasked");
            *lateBytes += static_cast<uint64_t>(got);
            lastActivityNs_ = now;
            quietAt = now + quietNs;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // Nothing of an answer is under way here: an end is the device's idle close.
            NoteEnded(got, errno);
            *error = got == 0 ? std::string("end of file ") + where : Describe("read", errno);
            return Wait::Lost;
        }
    }
}

// The late window after a timeout: whatever comes in it is read away,
// however quiet the line is meanwhile. Then, after a timeout or an unused
// answer, a late answer may still be on its way: read it away until the
// line is quiet. A line that never goes quiet gets no request (Timeout).
LineExchange::Wait LineExchange::SettleLine(uint64_t* lateBytes, std::string* error)
{
    if (lateUntilNs_ > 0) {
        const int64_t windowEndNs = lateUntilNs_;
        lateUntilNs_ = 0;
        if (DrainUntilQuiet(kNeverQuietNs, windowEndNs, "in the late window", lateBytes, error) == Wait::Lost)
            return Wait::Lost;
    }
    if (!dirty_)
        return Wait::Ready;
    const int64_t gapNs = int64_t(timing_.gapMs) * kNsPerMs;
    Wait drained = DrainUntilQuiet(gapNs, MonotonicNs() + int64_t(timing_.timeoutMs) * kNsPerMs + gapNs,
                                   "while draining", lateBytes, error);
    if (drained == Wait::Ready)
        dirty_ = false;
    return drained;
}

// Some devices need a pause before they listen again; a Modbus line needs
// its inter-frame silence after the last byte, and after a broadcast the
// turnaround that lets every slave act on it.
void LineExchange::WaitForTurn()
{
    int64_t freeAt = lastActivityNs_ + policy_.interFrameSilenceNs;
    if (!policy_.turnaroundAfterBroadcastOnly)
        freeAt = std::max(freeAt, lastActivityNs_ + int64_t(policy_.turnaroundMs) * kNsPerMs);
    freeAt = std::max(freeAt, lineFreeNs_);
    if (freeAt > MonotonicNs())
        SleepUntilNs(freeAt);
}

// Whatever arrived unasked belongs to no one.
void LineExchange::DiscardUnasked(uint64_t* lateBytes)
{
    *lateBytes += port_->DiscardInput();
}

// The whole request, bounded by twice its wire time plus the timeout.
LineExchange::Wait LineExchange::WriteRequest(const unsigned char* request, int length, std::string* error)
{
    const int64_t writeDeadline = MonotonicNs() + 2 * requestWireNs_ + int64_t(timing_.timeoutMs) * kNsPerMs;
    int saved = 0;
    Wait wait = WriteAllToDevice(port_, request, length, writeDeadline, &saved);
    if (wait == Wait::Lost) {
        if (saved)
            NoteEnded(-1, saved);
        *error = saved ? Describe("write", saved) : "hang-up while writing";
        return Wait::Lost;
    }
    if (wait == Wait::Timeout) {
        // Flow control or a stuck driver: drop the rest and start clean.
        port_->DiscardOutput();
        dirty_ = true;
        lastActivityNs_ = MonotonicNs();
        return Wait::Timeout;
    }
    trace::LineSent(port_->fd(), request, length);
    return Wait::Ready;
}

// The echo, as many bytes as the request, within the timeout after the
// request left the wire; read no further, so the answer stays for
// ReadAnswer. What differs is read away with the rest later.
LineExchange::Wait LineExchange::ReadEcho(const unsigned char* request, int length, uint64_t* lateBytes,
                                          std::string* error)
{
    const int64_t deadline = MonotonicNs() + requestWireNs_ + int64_t(timing_.timeoutMs) * kNsPerMs;
    unsigned char echo[256];
    int got = 0;
    while (got < length) {
        Wait wait = WaitFor(POLLIN, deadline);
        if (wait == Wait::Lost) {
            *error = "hang-up while reading the echo";
            return wait;
        }
        if (wait == Wait::Timeout)
            break;
        const int want = std::min(length - got, static_cast<int>(sizeof echo));
        ssize_t n = read(port_->fd(), echo, static_cast<size_t>(want));
        if (n > 0) {
            lastActivityNs_ = MonotonicNs();
            if (std::memcmp(echo, request + got, static_cast<size_t>(n)) != 0) {
                got += static_cast<int>(n);
                break;
            }
            got += static_cast<int>(n);
            if (got == length)
                return Wait::Ready;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            *error = n == 0 ? "end of file while reading the echo" : Describe("read", errno);
            return Wait::Lost;
        }
    }
    *lateBytes += static_cast<uint64_t>(got);
    dirty_ = true;
    lastActivityNs_ = MonotonicNs();
    return Wait::Timeout;
}

// The first byte within the timeout after the request left the wire; the
// rest until it is complete or the gap, never beyond the overall deadline.
Line::Outcome LineExchange::ReadAnswer(unsigned char* answer, int* answerLength, uint64_t* lateBytes,
                                       std::string* error)
{
    const int64_t gapNs = int64_t(timing_.gapMs) * kNsPerMs;
    const int maxAnswer = std::min(policy_.maxAnswer, kMaxAnswer);
    const int64_t firstDeadline = MonotonicNs() + requestWireNs_ + int64_t(timing_.timeoutMs) * kNsPerMs;
    const int64_t overallDeadline = firstDeadline + port_->WireTimeNs(maxAnswer) + gapNs;
    int64_t deadline = firstDeadline;
    int got = 0;
    int complete = 0;  // length by the answer's own rule, once known
    bool cut = false;
    for (;;) {
        Wait wait = WaitFor(POLLIN, deadline);
        if (wait == Wait::Lost) {
            *error = "hang-up while reading";
            return Outcome::Lost;
        }
        if (wait == Wait::Timeout) {
            // Still dripping at the overall deadline: the device holds the line.
            cut = got > 0 && deadline == overallDeadline && MonotonicNs() < lastActivityNs_ + gapNs;
            break;
        }
        ssize_t n = read(port_->fd(), answer + got, static_cast<size_t>(maxAnswer - got));
        if (n > 0) {
            got += static_cast<int>(n);
            lastActivityNs_ = MonotonicNs();
            if (policy_.answerLength != nullptr) {
                complete = policy_.answerLength(answer, got);
                if (complete > 0 && got >= complete)
                    break;
            }
            if (got == maxAnswer) {
                dirty_ = true;  // the device may not be done
                break;
            }
            deadline = std::min(lastActivityNs_ + gapNs, overallDeadline);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            if (got == 0)
                NoteEnded(n, errno);  // before any byte of the answer
            *error = n == 0 ? "end of file while reading" : Describe("read", errno);
            return Outcome::Lost;
        }
    }
    if (got > 0)
        trace::LineReceived(port_->fd(), answer, got);
    if (got == 0) {
        dirty_ = true;
        lastActivityNs_ = MonotonicNs();
        if (timing_.lateMs > 0)
            lateUntilNs_ = lastActivityNs_ + int64_t(timing_.lateMs) * kNsPerMs;
        return Outcome::NoAnswer;
    }
    // Truncated at the gap, longer than any answer can be, or cut at the
    // overall deadline: dropped.
    const bool byRule = policy_.answerLength != nullptr && complete != -1;
    if (cut || (byRule && (complete <= 0 || complete > got))) {
        dirty_ = true;
        *lateBytes += static_cast<uint64_t>(got);
        return Outcome::Cut;
    }
    if (byRule && got > complete) {
        // Bytes after a complete answer belong to no one.
        *lateBytes += static_cast<uint64_t>(got - complete);
        dirty_ = true;
        got = complete;
    }
    *answerLength = got;
    return Outcome::Answered;
}

Line::Outcome LineExchange::Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                                     int* answerLength, uint64_t* lateBytes, std::string* error)
{
    *answerLength = 0;
    connection_ = Connection::Keep;
    if (!port_->IsOpen() || length <= 0)
        return Outcome::NoAnswer;
    requestWireNs_ = port_->WireTimeNs(length) + int64_t(timing_.sendDelayMs) * kNsPerMs;
    Wait settled = SettleLine(lateBytes, error);
    if (settled != Wait::Ready)
        return settled == Wait::Lost ? Outcome::Lost : Outcome::NoAnswer;
    WaitForTurn();
    DiscardUnasked(lateBytes);
    Wait written = WriteRequest(request, length, error);
    if (written != Wait::Ready)
        return written == Wait::Lost ? Outcome::Lost : Outcome::NoAnswer;
    if (timing_.echo) {
        Wait echoed = ReadEcho(request, length, lateBytes, error);
        if (echoed != Wait::Ready)
            return echoed == Wait::Lost ? Outcome::Lost : Outcome::EchoMismatch;
    }
    if (!awaitAnswer) {
        // Nothing comes back; the line is busy until the request has left
        // the wire and the slaves have had the turnaround to act on it.
        lastActivityNs_ = MonotonicNs() + requestWireNs_;
        lineFreeNs_ = lastActivityNs_ + int64_t(policy_.turnaroundMs) * kNsPerMs;
        return Outcome::Sent;
    }
    return ReadAnswer(answer, answerLength, lateBytes, error);
}
