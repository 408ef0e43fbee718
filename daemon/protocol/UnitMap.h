// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_UNIT_MAP_H
#define TARNLINKD_UNIT_MAP_H

// --unit-map: a client's unit FROM reaches the device as TO. Applied to the
// RTU frame a Modbus framer plans for the line, whatever the client's
// framing and whatever carries the line; the framer answers under the
// client's own unit, so the answer goes back with FROM. Units without an
// entry pass unchanged, also one that is some entry's TO: the device unit
// is then reachable under both.
//
// Immutable after construction: safe from any thread.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

class UnitMap {
public:
    UnitMap();  // every unit to itself
    // Pairs FROM, TO (checked by the option: each FROM and each TO once).
    explicit UnitMap(const std::vector<std::pair<uint8_t, uint8_t>>& pairs);

    uint8_t DeviceUnit(uint8_t clientUnit) const { return device_[clientUnit]; }
    // Rewrites the unit of the RTU frame (unit, PDU, CRC) in place to the
    // device's, with its CRC recomputed; a frame whose unit has no entry is
    // left as it is.
    void ToDevice(unsigned char* frame, int length) const;

private:
    std::array<uint8_t, 256> device_;  // set by the constructor: client unit -> device unit
};

#endif
