// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SIMULATED_LINE_H
#define TARNLINKD_SIMULATED_LINE_H

// A Modbus RTU line with the simulated slave on it: each frame is answered
// by the slave after the time request and answer take on a wire at the
// line's rate; a unit the slave does not answer costs the timeout, as on a
// real line.
//
// Not thread safe: its owner calls it under the daemon's mutex.

#include <vector>

#include "config/Options.h"
#include "line/Line.h"
#include "protocol/ModbusSlave.h"

class SimulatedLine : public Line {
public:
    SimulatedLine(const LineSettings& line, int timeoutMs, const std::vector<uint8_t>& units);

    Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                     int* answerLength, uint64_t* lateBytes, std::string* error) override;
    void MarkDirty() override {}  // nothing comes late here

private:
    const LineSettings line_;    // set by the constructor
    const int timeoutMs_;        // set by the constructor
    modbus::ModbusSlave slave_;  // guarded by the daemon's mutex
};

#endif
