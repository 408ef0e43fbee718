// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_LINE_H
#define TARNLINKD_LINE_H

// One request/answer exchange at a time with the device, whatever carries
// it (a serial port, or the simulated slave), and the policy a protocol
// gives the exchange.
//
// Not thread safe: the owner calls every method under one lock (the
// daemon's mutex).

#include <cstdint>
#include <string>

// How an exchange on the line behaves; chosen by the protocol's framer.
struct LinePolicy {
    // Where an answer ends by its own content: its length, 0 while more
    // bytes are needed, -1 if only silence can tell. Null: the gap alone.
    int (*answerLength)(const unsigned char* answer, int available) = nullptr;
    // Quiet time after the last byte before the next request may go out.
    int64_t interFrameSilenceNs = 0;
    // The pause before the next request: after every exchange (false), or
    // only after a request that awaits no answer (true).
    bool turnaroundAfterBroadcastOnly = false;
    int turnaroundMs = 0;
    // The longest answer read from the line.
    int maxAnswer = 255;
};

class Line {
public:
    static constexpr int kMaxAnswer = 256;  // the answer buffer an Exchange gets

    enum class Outcome {
        Answered,      // 1..maxAnswer bytes in the answer
        NoAnswer,      // nothing within the timeout; the line is dirty now
        Lost,          // read/write error or hang-up; the owner closes the device
        Cut,           // an answer cut off by the gap, the size limit or the overall
                       // deadline before it was complete; dropped, the line is dirty
        Sent,          // a request that awaits no answer (broadcast) was written
        EchoMismatch,  // --echo: the adapter's echo differed from the request or
                       // did not come whole; fails like a garbled answer, the line is dirty
    };

    virtual ~Line() = default;
    // Writes the request and reads its answer (`awaitAnswer`) into `answer`
    // (kMaxAnswer bytes). *lateBytes gets the bytes thrown away on the way;
    // on Lost, *error says why.
    virtual Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                             int* answerLength, uint64_t* lateBytes, std::string* error) = 0;
    // The last answer was not used: whatever else comes is read away first.
    virtual void MarkDirty() = 0;
    // Called after each open of the device: a fresh line owes nothing.
    virtual void Reset() {}

    // What the connection to a network device needs after the last
    // exchange; always Keep on a serial port.
    enum class Connection {
        Keep,
        // With Lost: the device ended the connection (end of file or a
        // reset) before any byte of the answer, or its stream held part of
        // an unasked frame before the request went out. Nothing was
        // answered: an idle close that crossed the request. Connect again
        // and send the request once more.
        SendAgain,
        // With NoAnswer or Cut: the timeout left part of a frame in the
        // stream, and the frames after it cannot be found. Connect again
        // before the next request.
        Renew,
    };
    virtual Connection AfterExchange() const { return Connection::Keep; }
    // False where every request is answered, unit 0 included (Modbus TCP):
    // a frame that awaits no answer is then no broadcast.
    virtual bool HasBroadcast() const { return true; }
};

#endif
