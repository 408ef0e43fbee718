// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_ADDRESS_RANGE_H
#define TARNLINKD_ADDRESS_RANGE_H

// FIRST-LAST of Modbus addresses, as --grant and --cache write it: each a
// decimal from 0 to 65535 of at most `digits` digits (no sign, no spaces),
// LAST not before FIRST.

#include <cstddef>
#include <cstdint>
#include <string>

inline bool ParseAddressRange(const std::string& text, size_t digits, uint16_t* first, uint16_t* last,
                              std::string* error)
{
    const auto address = [digits](const std::string& part, long long* value) {
        if (part.empty() || part.size() > digits || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *value = std::stoll(part);
        return *value <= 65535;
    };
    const size_t dash = text.find('-');
    long long low = 0;
    long long high = 0;
    if (dash == std::string::npos || !address(text.substr(0, dash), &low) || !address(text.substr(dash + 1), &high)) {
        *error = "'" + text + "' is not a range FIRST-LAST of addresses from 0 to 65535";
        return false;
    }
    if (high < low) {
        *error = "the range '" + text + "' ends before it starts";
        return false;
    }
    *first = static_cast<uint16_t>(low);
    *last = static_cast<uint16_t>(high);
    return true;
}

#endif
