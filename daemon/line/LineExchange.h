// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_LINE_EXCHANGE_H
#define TARNLINKD_LINE_EXCHANGE_H

// One request/answer exchange at a time on an open serial port, or on a
// network stream that carries what a serial line would (a serial device
// server): the same phases, with the carrier's wire time (none on a
// network).
//
// DESIGN
// - An exchange runs in phases: settle the line (the late window after a
//   timeout, then a drain until quiet), wait for the line's turn (the
//   policy's inter-frame silence and turnaround), discard unasked input,
//   write the request, read its echo (--echo), read the answer until it is complete by the policy's
//   rule or the gap, and judge what was read.
// - Every wait is bounded by a monotonic deadline; the whole answer by the
//   timeout, plus the wire time of a full answer, plus one gap after the
//   request left the wire, however the device drips bytes.
// - On a device that ends connections (tcp://), an end of file or a reset
//   before any byte of the answer is its idle close crossing the request:
//   Connection::SendAgain.
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex), the same that guards the port.

#include <cstdint>
#include <string>

#include "line/Device.h"
#include "line/Line.h"

class LineExchange : public Line {
public:
    struct Timing {
        int timeoutMs = 1000;
        int gapMs = 20;
        // After a timeout, bytes arriving this long are read away before
        // the next request goes out (0: off).
        int lateMs = 0;
        // RS-485: the kernel holds RTS this long before and after each
        // request (delay_rts_before_send + delay_rts_after_send); it adds
        // to the request's time on the line.
        int sendDelayMs = 0;
        // The adapter hands back what was sent: after each write, the
        // request's echo is read and compared before the answer.
        bool echo = false;
    };

    // `port` must outlive the exchange.
    LineExchange(Device* port, Timing timing, LinePolicy policy);

    void Reset() override;

    Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                     int* answerLength, uint64_t* lateBytes, std::string* error) override;
    void MarkDirty() override { dirty_ = true; }
    Connection AfterExchange() const override { return connection_; }
    // True after a timeout or an unused answer until the line has been drained.
    bool Dirty() const { return dirty_; }

private:
    using Wait = DeviceWait;
    Wait WaitFor(short events, int64_t deadlineNs) { return WaitOnDevice(DeviceFd(), events, deadlineNs); }
    int DeviceFd() const;
    // A read's or write's result (and errno) that may be the device ending
    // the connection, before any byte of the answer.
    void NoteEnded(long result, int savedErrno);
    // Reads and counts bytes until the line has been quiet for quietNs
    // (Ready); gives up (Timeout) at boundNs. `where` ends a loss's reason.
    Wait DrainUntilQuiet(int64_t quietNs, int64_t boundNs, const char* where, uint64_t* lateBytes, std::string* error);

    // The phases of one exchange, in order.
    Wait SettleLine(uint64_t* lateBytes, std::string* error);
    void WaitForTurn();
    void DiscardUnasked(uint64_t* lateBytes);
    Wait WriteRequest(const unsigned char* request, int length, std::string* error);
    // Ready when the echo matched; Timeout when it differed or did not come
    // whole (the line is dirty then).
    Wait ReadEcho(const unsigned char* request, int length, uint64_t* lateBytes, std::string* error);
    Outcome ReadAnswer(unsigned char* answer, int* answerLength, uint64_t* lateBytes, std::string* error);

    Device* const port_;       // set by the constructor
    const Timing timing_;      // set by the constructor
    const LinePolicy policy_;  // set by the constructor
    int64_t requestWireNs_;    // the request being exchanged on the line: its wire time and the RS-485 delays
    // The last answer ran into a timeout, was cut or not used: bytes may
    // still be coming, and must not reach the next request.
    bool dirty_;
    int64_t lastActivityNs_;  // last byte read, or end of the last wait
    int64_t lateUntilNs_;     // end of the late window after a timeout
    int64_t lineFreeNs_;      // no request before this (after a broadcast)
    Connection connection_;   // what the last exchange leaves the connection needing
};

#endif
