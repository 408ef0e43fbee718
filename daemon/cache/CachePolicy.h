// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_CACHE_POLICY_H
#define TARNLINKD_CACHE_POLICY_H

// How long the read cache may answer a read: --cache-ms for every read,
// and --cache rules UNIT[:FUNCTION[:FIRST-LAST]]=MS for some of them.
//
// A read takes the most specific rule that covers it whole:
//   1. a rule with a range that holds every address the read asks for,
//      the narrowest range first;
//   2. a rule for its unit and function;
//   3. a rule for its unit;
// and --cache-ms when no rule covers it whole. Among rules equally
// specific, the shortest age wins. An age of 0 never caches.
//
// Built once from the options; const afterwards, safe from any thread.

#include <cstdint>
#include <string>
#include <vector>

struct CacheRule {
    uint8_t unit = 1;      // 1..247
    uint8_t function = 0;  // 0: every read function; else 1..4
    bool ranged = false;   // first..last apply
    uint16_t first = 0;    // the range's first address, as in the request
    uint16_t last = 0;     // its last address, first <= last
    int ageMs = 0;         // 0: never cached
};

// The longest age a rule or --cache-ms may give, in ms (an hour).
constexpr int kMaxCacheAgeMs = 3600000;

// One --cache value; false with what is wrong in *error.
bool ParseCacheRule(const std::string& text, CacheRule* rule, std::string* error);

class CachePolicy {
public:
    CachePolicy(int defaultAgeMs, std::vector<CacheRule> rules);

    // The age bound in ms for a read of `quantity` (>= 1) addresses from
    // `first` by `function` of `unit`; 0: not cached.
    int AgeMs(uint8_t unit, uint8_t function, uint16_t first, uint16_t quantity) const;
    // Whether any read can be cached at all.
    bool Caches() const;

private:
    const int defaultAgeMs_;              // set by the constructor
    const std::vector<CacheRule> rules_;  // set by the constructor
};

#endif
