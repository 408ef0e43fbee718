// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_READ_CACHE_H
#define TARNLINKD_READ_CACHE_H

// The device's answers to reads, kept for a while so that the same read
// from another master is answered without the line.
//
// DESIGN
// - An entry is the answer to one read (functions 1 to 4) as it came from
//   the line, CRC included, keyed by unit, function, first address and
//   quantity. It also records the data table the read addresses, for the
//   writes that drop it.
// - Age bound: an entry answers only while now < asked + N, where `asked`
//   is the moment its request was handed to the line and N the age its
//   rule gives (CachePolicy). The device read its data after `asked`, so a
//   cached answer is never handed to a client N ms or more after the
//   exchange that produced it ended, nor after the data was read. Expiry
//   is checked at every lookup; nothing sweeps, and an expired entry stays
//   until a lookup, a store or the entry bound removes it.
// - What drops an entry before its time: a write of the same unit to an
//   overlapping range of the same table (DropOverlapping), a function of
//   the unit that is neither a read nor a write, known or not (DropUnit),
//   a broadcast, the device going away and every new connection to it
//   (DropAll); each before the request goes to the line. Storing a
//   new answer for the same key replaces the old one.
// - Bound: at most `maxEntries` entries; storing one more drops the least
//   recently used (a hit makes an entry the most recently used). Each
//   entry holds room for the longest answer, so the memory is bounded by
//   the count alone.
// - Only answers the daemon judged good are stored: no exception, no cut
//   answer, no CRC error, no mismatch (the caller's rule).
//
// Not thread safe: the forwarder uses it under the daemon's mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "protocol/ModbusFunctions.h"

class ReadCache {
public:
    // The longest answer kept: one RTU frame.
    static constexpr int kMaxAnswer = 256;
    // What one entry takes at most with its list node, its index node and
    // bucket and the allocator's rounding (measured in the benchmark).
    static constexpr int kEntryBytes = 400;

    struct Read {
        uint8_t unit;
        uint8_t function;
        uint16_t first;
        uint16_t quantity;
        modbus::Table table;  // the data table it addresses, for DropOverlapping
    };
    struct Entry {
        Read read;
        int64_t askedNs;    // when its request was handed to the line
        int64_t expiresNs;  // askedNs + its age bound
        int length;
        std::array<unsigned char, kMaxAnswer> answer;
    };

    // The list node's two links, the index node (a link, the key, an
    // iterator), a bucket, and the allocator's header and rounding (at most
    // 24 bytes) for each of the two nodes.
    static_assert(sizeof(Entry) + 6 * sizeof(void*) + 8 + 2 * 24 <= kEntryBytes, "kEntryBytes is the bound");

    explicit ReadCache(size_t maxEntries);

    // The fresh entry for `read` at `nowNs`, made the most recently used;
    // null if there is none (an expired one is dropped then). The pointer
    // is valid until the next call that changes the cache.
    const Entry* Find(const Read& read, int64_t nowNs);
    // Keeps `answer` (1 to kMaxAnswer bytes) for `read`, asked at
    // `askedNs`, for `ageMs` (> 0). Returns the number of fresh entries
    // dropped to stay within the bound (0 or 1).
    size_t Store(const Read& read, int64_t askedNs, int ageMs, const unsigned char* answer, int length, int64_t nowNs);

    // Each returns the number of fresh entries it dropped.
    // The entries of `unit` and `table` that share an address with
    // [first, first + quantity).
    size_t DropOverlapping(uint8_t unit, modbus::Table table, uint16_t first, uint32_t quantity, int64_t nowNs);
    size_t DropUnit(uint8_t unit, int64_t nowNs);
    size_t DropAll(int64_t nowNs);

    size_t Size() const { return entries_.size(); }

private:
    using Entries = std::list<Entry>;
    static uint64_t KeyOf(const Read& read);
    // Erases one entry; 1 if it was still fresh at `nowNs`.
    size_t Erase(Entries::iterator at, int64_t nowNs);
    template <typename Predicate>
    size_t DropIf(Predicate drop, int64_t nowNs);

    const size_t maxEntries_;  // set by the constructor, >= 1
    Entries entries_;          // the caller's lock (the daemon's mutex); most recently used first
    std::unordered_map<uint64_t, Entries::iterator> index_;  // the caller's lock; KeyOf(read) -> its entry
};

#endif
