// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_RTU_FRAMER_H
#define TARNLINKD_RTU_FRAMER_H

// Modbus RTU frames over TCP: a client sends RTU frames as they go on the
// line, one request each, and gets the slave's answer as it came. The
// gateway answers only what a slave on the line would:
//   - a well-formed request (a good CRC, the length its function code
//     gives) goes to the line, whatever its values: a quantity past the
//     function's limit, or one whose answer no frame holds, is for the
//     slave to answer (03), or for nobody if no slave has that unit;
//   - a whole frame by its CRC that is shorter or longer than its function
//     code needs cannot go on the line, where the slave would take it
//     apart at the wrong place; the gateway answers it 03 itself, as a
//     slave would, and the grants' refusals (--read-only's too) 01;
//   - those answers of the gateway's own go only to a unit that has
//     answered before (through the unit map, the device's unit): on a bus
//     without that slave the master would hear nothing, and so it does;
//   - a bad CRC, bytes after the frame and a broadcast (unit 0) get silence.

#include <array>
#include <atomic>
#include <cstdint>

#include "protocol/ModbusFramer.h"

// The units of the line that have given an answer that belongs to its
// request (an exception too), one bit each. Only ever set, for the
// daemon's lifetime: a slave that answered once is taken to be there.
class AnsweredUnits {
public:
    void Mark(uint8_t unit);
    bool Has(uint8_t unit) const;

private:
    // Any thread (each client's servicer calls the framer); atomic, relaxed:
    // one bit set once, read alone.
    std::array<std::atomic<uint32_t>, 8> bits_{};
};

class RtuFramer : public ModbusFramer {
public:
    RtuFramer(const Grants& grants, const UnitMap& units) : ModbusFramer(grants, units) {}

    RequestFraming Framing() const override;
    FramePlan Prepare(const unsigned char* request, int length, const AccessClient& client, unsigned char* scratch,
                      unsigned char* reply, int* replyLength) const override;
    FrameResult Finish(const unsigned char* request, int length, const FramePlan& plan, Line::Outcome outcome,
                       const unsigned char* answer, int answerLength, unsigned char* reply,
                       int* replyLength) const override;
    std::string Describe(const unsigned char* request, int length) const override;
    std::string DescribeAccess(const unsigned char* request, int length) const override;

private:
    // A refusal of the gateway's own: the exception frame under the
    // client's unit if that unit has answered before, else nothing.
    FrameResult Refuse(Handled handled, uint8_t code, const unsigned char* request, unsigned char* reply,
                       int* replyLength) const;

    mutable AnsweredUnits answered_;  // marked in Finish, read in Prepare; thread-safe (atomic bits)
};

#endif
