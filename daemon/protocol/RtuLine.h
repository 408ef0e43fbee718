// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_RTU_LINE_H
#define TARNLINKD_RTU_LINE_H

// What both Modbus framers share: the RTU line's policy, which requests
// are reads, and how a line outcome for an RTU frame is judged.

#include "line/Line.h"
#include "line/LineSettings.h"
#include "protocol/Framer.h"

namespace rtuline {

// Answers end by their function code's length; 3.5 characters of silence
// (1.75 ms above 19200 baud) before a request; the turnaround only after a
// broadcast.
LinePolicy Policy(const LineSettings& line, int turnaroundMs);
// A function the function table calls a read: 1, 2, 3, 4, or 43 / 14
// (device identification).
bool IsRead(const unsigned char* frame, int length);
// The outcome of one RTU frame on the line: Answered only for an answer
// that belongs to the frame.
FrameResult Judge(const unsigned char* frame, int frameLength, Line::Outcome outcome, const unsigned char* answer,
                  int answerLength);
// "unit 1, function 3".
std::string Describe(const unsigned char* frame);

}  // namespace rtuline

#endif
