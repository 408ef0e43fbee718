// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_REFUSAL_LOG_H
#define TARNLINKD_REFUSAL_LOG_H

// Which refusals by the grants get a log line: at most one per client (its
// address, port and role) and minute, so that a master polling what it may
// not cannot fill the log. The refusals in between are counted, and the
// client's next line says how many there were. At most kMaxClients are
// remembered: with that many refused within a minute, a new one's
// refusals are counted in the statistics only.
//
// Not thread safe: the forwarder calls it under the daemon's mutex.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "protocol/Grants.h"

class RefusalLog {
public:
    static constexpr int64_t kIntervalNs = 60 * int64_t{1000000000};
    static constexpr size_t kMaxClients = 1024;

    // Whether a refusal of `client` at `nowNs` (monotonic) gets a line; if
    // so, *unlogged is how many of its refusals had none since its last.
    bool Admit(const AccessClient& client, int64_t nowNs, uint64_t* unlogged);

private:
    using Key = std::tuple<bool, uint32_t, uint16_t, std::string>;
    struct Entry {
        int64_t loggedNs = 0;
        uint64_t unlogged = 0;
    };
    std::map<Key, Entry> clients_;  // caller's lock (the daemon's mutex)
};

#endif
