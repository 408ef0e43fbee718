// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_FRAMER_H
#define TARNLINKD_MODBUS_FRAMER_H

// What both Modbus framers share: their settings (the grants, which
// --read-only is one of, and the unit map), the RTU line's policy, which
// requests the grants refuse, and how a line outcome for an RTU frame is
// judged. RtuFramer and TcpFramer add only the
// client's framing and the replies of their own.

#include <string>

#include "line/Line.h"
#include "line/LineSettings.h"
#include "protocol/Framer.h"
#include "protocol/UnitMap.h"

class ModbusFramer : public Framer {
public:
    // Answers end by their function code's length; 3.5 characters of silence
    // (1.75 ms above 19200 baud) before a request; the turnaround only after
    // a broadcast.
    LinePolicy Policy(const LineSettings& line, int turnaroundMs) const final;
    bool LineSpeaksModbusRtu() const final { return true; }
    // The settings a reload changes, for the next request on; called with
    // the daemon's mutex held, as every request is, so that a request sees
    // the old ones or the new ones whole.
    void Reload(const Grants& grants, const UnitMap& units)
    {
        grants_ = grants;
        units_ = units;
    }

protected:
    ModbusFramer(const Grants& grants, const UnitMap& units) : grants_(grants), units_(units) {}

    // An RTU request frame (the client's unit, before the unit map) that
    // no grant of `client` covers, refused with 01: ReadOnly when
    // --read-only's grant is the only one, else NotGranted; Answered
    // for a request the grants allow.
    Handled Refusal(const AccessClient& client, const unsigned char* frame, int length) const;
    // What an RTU request frame asks for, for the log.
    static std::string DescribeRtuAccess(const unsigned char* frame, int length);
    // The outcome of one RTU frame on the line: Answered only for an answer
    // that belongs to the frame.
    static FrameResult Judge(const unsigned char* frame, int frameLength, Line::Outcome outcome,
                             const unsigned char* answer, int answerLength);
    // "unit 1, function 3".
    static std::string DescribeRtu(const unsigned char* frame);

    const UnitMap& Units() const { return units_; }

private:
    Grants grants_;  // guarded by the daemon's mutex: read by each request, written by Reload
    UnitMap units_;  // guarded by the daemon's mutex: read by each request, written by Reload
};

#endif
