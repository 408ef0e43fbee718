// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_GATEWAY_CACHE_H
#define TARNLINKD_GATEWAY_CACHE_H

// The read cache on the forwarder's road, between the framer and the line:
// it sees each RTU frame as it is about to go to the line (after every
// rewrite of the request: entries belong to the unit the device answers
// as), with the unit its master asked (the rules name that one), and the
// answer that came back.
//
// Before a frame goes to the line:
//   a read of functions 1 to 4 that a kept answer  -> answered from it, no line (Route::Cached)
//     covers, young enough for the read's rule
//   a read the rules cache, inside a kept block    -> the whole block goes to the line instead, and the
//     whose age has passed                            read is answered from its new answer (Route::Block)
//   a read the rules cache, otherwise              -> a miss: to the line, its good answer kept
//   a write (5, 6, 15, 16, 22, 23's write part)    -> drops the unit's entries of that table it overlaps
//   a broadcast                                    -> drops every entry
//   device identification (43/14), a read          -> nothing
//     the rules do not cache
//   any other function, known or not (7, 8, 11,    -> drops the unit's entries:
//     12, 17, 20, 21, a vendor's own)                 what it changes is not known
// "The block" of a read is the kept answer with the most addresses among
// those that cover it (ReadCache::Block). It is read again only if the
// master's rules would keep it, so the line sees one exchange per block per
// age, however many parts of it the masters read. A block that the device
// refuses with an exception is forgotten and the read goes to the line on
// its own; one that gets no good answer is forgotten too, and the read gets
// the outcome the line gave (no second wait).
// After the exchange, the device going away drops every entry; so does
// DeviceLost(), for a loss found outside an exchange and for every new
// connection to the device (it may have restarted). Invariants of the
// entries themselves: ReadCache.
//
// Not thread safe: the forwarder calls it under the daemon's mutex.

#include <array>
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

    enum class Route {
        Line,    // the frame goes to the line as it is
        Cached,  // answered from the cache
        Block,   // the block goes to the line in its place (Visit::blockFrame)
    };
    // What Before found out about one frame, for After and AfterBlock.
    struct Visit {
        bool keep = false;          // a cacheable read: the good answer to what goes to the line is kept
        ReadCache::Read read{};     // the read, under the device's unit
        int readAgeMs = 0;          // its rule's age bound
        ReadCache::Read fetched{};  // what goes to the line: the read, or its block
        int ageMs = 0;              // fetched's rule's age bound
        int64_t askedNs = 0;        // set by the caller as the frame goes to the line
        std::array<unsigned char, 8> blockFrame{};  // Route::Block: the block's request, CRC included
    };
    // For the RTU frame about to go to the line, a broadcast if no answer
    // is awaited (unit 0 of a Modbus TCP device is a unit like another),
    // whose master asked `clientUnit`: drops what it makes stale and says
    // where the frame goes. Cached: the answer to it (RTU, under the
    // device's unit) is in `answer` (ReadCache::kMaxAnswer bytes,
    // *answerLength). A hit is counted and logged at debug level with its
    // age.
    Route Before(const unsigned char* frame, int length, uint8_t clientUnit, bool broadcast, Visit* visit,
                 unsigned char* answer, int* answerLength);
    // The exchange's outcome as the framer judged it: a good answer to a
    // cacheable read is kept; a lost device drops everything.
    void After(const Visit& visit, const FrameResult& result, const unsigned char* answer, int answerLength);

    // What became of a block read in a read's place.
    enum class BlockOutcome {
        Window,   // kept; the read's answer is cut out of it
        Refused,  // an exception: forgotten, and *visit is now the read's own miss
        Failed,   // no good answer: forgotten (or everything, for a lost device)
    };
    // After for Route::Block: the block's exchange as the framer judged it
    // against the block's frame. Window: the read's answer (RTU, under the
    // device's unit) is in `window` (ReadCache::kMaxAnswer bytes).
    BlockOutcome AfterBlock(Visit* visit, const FrameResult& result, const unsigned char* answer, int answerLength,
                            unsigned char* window, int* windowLength);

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
