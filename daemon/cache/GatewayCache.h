// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_GATEWAY_CACHE_H
#define TARNLINKD_GATEWAY_CACHE_H

// The read cache on the forwarder's road, between the framer and the line:
// it sees each RTU frame as it is about to go to the line (after every
// rewrite of the request, so keyed by the unit the device answers as) and
// the answer that came back.
//
// Before a frame goes to the line:
//   a read of functions 1 to 4 with a fresh entry  -> answered from it, no line
//   a read the policy caches, without one          -> a miss: to the line, its good answer kept
//   a write (5, 6, 15, 16, 22, 23's write part)    -> drops the unit's entries of that table it overlaps
//   a broadcast                                    -> drops every entry
//   device identification (43/14), a read          -> nothing
//     the policy does not cache
//   any other function, known or not (7, 8, 11,    -> drops the unit's entries:
//     12, 17, 20, 21, a vendor's own)                 what it changes is not known
// After the exchange, the device going away drops every entry; so does
// DeviceLost(), for a loss found outside an exchange and for every new
// connection to the device (it may have restarted). Invariants of the
// entries themselves: ReadCache.
//
// Not thread safe: the forwarder calls it under the daemon's mutex.

#include <memory>

#include "cache/CachePolicy.h"
#include "cache/ReadCache.h"
#include "line/Line.h"
#include "protocol/Framer.h"
#include "stats/Stats.h"

class GatewayCache {
public:
    // `stats` must outlive it.
    GatewayCache(CachePolicy policy, size_t maxEntries, Stats* stats);

    // What Before found out about one frame, for After.
    struct Visit {
        bool keep = false;  // a cacheable read: its good answer is kept
        ReadCache::Read read{};
        int ageMs = 0;
        int64_t askedNs = 0;  // set by the caller as the frame goes to the line
    };
    // For the RTU frame about to go to the line, a broadcast if no answer
    // is awaited (unit 0 of a Modbus TCP device is a unit like another):
    // drops what it makes stale and returns the fresh cached answer to it,
    // or null (then *visit says what After does). A hit is counted and
    // logged at debug level.
    const ReadCache::Entry* Before(const unsigned char* frame, int length, bool broadcast, Visit* visit);
    // The exchange's outcome as the framer judged it: a good answer to a
    // cacheable read is kept; a lost device drops everything.
    void After(const Visit& visit, const FrameResult& result, const unsigned char* answer, int answerLength);
    // The device went away outside an exchange, or is connected again.
    void DeviceLost();
    // The rules a reload gives, for the next read on. Every entry goes: each
    // was kept for the age its rule gave then.
    void Reload(CachePolicy policy);

private:
    void Dropped(size_t count);

    std::unique_ptr<const CachePolicy> policy_;  // caller's lock (the daemon's mutex); replaced by Reload
    Stats* const stats_;                         // set by the constructor; internally locked
    ReadCache entries_;                          // caller's lock (the daemon's mutex)
};

// The cache the options ask for, or null for none.
std::unique_ptr<GatewayCache> MakeGatewayCache(int cacheMs, const std::vector<CacheRule>& rules, int maxEntries,
                                               Stats* stats);

#endif
