// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_FRAMER_H
#define TARNLINKD_FRAMER_H

// What clients send and the line speaks, one implementation per protocol
// (raw bytes, Modbus RTU, Modbus TCP), picked once by MakeFramer.
//
// A framer gives the line exchange its policy (how an answer ends, the
// inter-frame silence, the turnaround) and the library its request rule;
// it turns a client request into a line frame or a reply of its own, and
// the line's outcome into the client's reply. It returns what became of
// the request and never calls back into the daemon, which counts and logs.
//
// Safe from any thread. Only the modbus-rtu framer keeps state: which
// units have answered, in atomic bits (RtuFramer.h).

#include <memory>

#include "RequestFraming.h"
#include "line/Line.h"
#include "line/LineSettings.h"
#include "protocol/Grants.h"
#include "protocol/ModbusFrame.h"
#include "protocol/Protocol.h"
#include "protocol/UnitMap.h"

// What became of one client request.
enum class Handled {
    Answered,      // the device's answer is the reply
    Broadcast,     // written, nothing comes back
    NoAnswer,      // nothing within the timeout
    Cut,           // an incomplete answer, dropped
    BadCrc,        // an answer with a bad CRC, dropped
    Mismatch,      // an answer that does not belong to the request, dropped
    EchoMismatch,  // --echo: the adapter's echo was not the request, the exchange failed
    Malformed,     // no request: refused before the line
    Unanswerable,  // its answer could not come back whole: refused before the line
    NoRoom,        // an answer too long for the client's protocol, dropped
    ReservedUnit,  // addressed to the gateway itself, which has no data
    ReadOnly,      // no read, refused under --read-only
    NotGranted,    // no --grant covers it, refused
    Unavailable,   // the device is away
    Lost,          // the device went away during the exchange
};

struct FrameResult {
    Handled handled = Handled::Answered;
    modbus::Verdict verdict = modbus::Verdict::Good;  // why, for Malformed, BadCrc, Mismatch
    uint8_t exception = 0;                            // the exception code sent back, 0 if none
};

// One request on its way to the line: the frame to write and whether an
// answer comes back; or, when `toLine` is false, a reply ready at once.
struct FramePlan {
    bool toLine = false;
    bool awaitAnswer = true;
    const unsigned char* frame = nullptr;
    int frameLength = 0;
    uint8_t clientUnit = 0;  // Modbus: the unit the client asked, before any unit map
    FrameResult refused;     // when !toLine
};

class Framer {
public:
    // The reply buffer Prepare, Finish and Unavailable write to, at most.
    static constexpr int kMaxReply = 260;
    // A line frame: the longest Modbus RTU frame.
    static constexpr int kMaxFrame = modbus::kMaxFrame;

    virtual ~Framer() = default;

    virtual LinePolicy Policy(const LineSettings& line, int turnaroundMs) const = 0;
    // The library's request rule and answer size; the host sets the
    // context, the partial timeout and the drop callback.
    virtual RequestFraming Framing() const = 0;
    // A request whose answer may come while the line is away: the host keeps
    // the library's `connected` on so that Unavailable can answer.
    virtual bool AnswersWhileAway() const { return false; }
    // The line speaks Modbus RTU: the simulated slave can stand in for it.
    virtual bool LineSpeaksModbusRtu() const { return false; }

    // `scratch` holds kMaxFrame bytes; the plan's frame may point into it or
    // into `request`. A refusal's reply goes to `reply` (`*replyLength`,
    // 0 for none). `client` sent the request (the grants apply to it).
    virtual FramePlan Prepare(const unsigned char* request, int length, const AccessClient& client,
                              unsigned char* scratch, unsigned char* reply, int* replyLength) const = 0;
    // The line's outcome for the planned frame, turned into the reply.
    virtual FrameResult Finish(const unsigned char* request, int length, const FramePlan& plan, Line::Outcome outcome,
                               const unsigned char* answer, int answerLength, unsigned char* reply,
                               int* replyLength) const = 0;
    // The reply while the device is away.
    virtual FrameResult Unavailable(const unsigned char* request, int length, unsigned char* reply,
                                    int* replyLength) const;
    // "unit 1, function 3" or "a request of 5 bytes", for the log.
    virtual std::string Describe(const unsigned char* request, int length) const = 0;
    // What a request refused by the grants asks for, for the log: "unit 1,
    // function 16, holding registers 99-101" (DescribeAccessRequest).
    virtual std::string DescribeAccess(const unsigned char* request, int length) const
    {
        return Describe(request, length);
    }

protected:
    // What the line's outcome alone tells of the request, for every
    // framer: Answered for an answer, which the framer may still find not
    // to be the request's.
    static Handled HandledBy(Line::Outcome outcome);
};

// `grants`: in the Modbus modes, who may send which request (protocol/Grants.h);
// every other request is refused with exception 01 without touching the
// line. `units`: in the Modbus modes, the unit each client unit reaches on
// the line.
std::unique_ptr<Framer> MakeFramer(Protocol protocol, const Grants& grants, const UnitMap& units = UnitMap());
// The same with `readOnly`: --read-only's grant alone (every client reads).
std::unique_ptr<Framer> MakeFramer(Protocol protocol, bool readOnly = false, const UnitMap& units = UnitMap());

#endif
