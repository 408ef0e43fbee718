// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_READ_CACHE_H
#define TARNLINKD_READ_CACHE_H

// The device's answers to reads, kept for a while so that a read from
// another master of the same addresses, or of any part of them, is
// answered without the line.
//
// DESIGN
// - An entry is the answer to one read (functions 1 to 4) as it came from
//   the line, CRC included, keyed by unit, function, first address and
//   quantity. It also records the data table the read addresses, for the
//   writes that drop it.
// - An entry covers a read of the same unit and function whose addresses
//   all lie within its own; the read's answer is cut out of the entry's
//   (WindowAnswer: registers copied, coils and inputs shifted to the
//   read's first address).
// - Age bound: a read is answered from an entry only while
//   now < asked + N, where `asked` is the moment the entry's request was
//   handed to the line and N the age the read's own rule gives
//   (CachePolicy). The device read its data after `asked`, so a kept
//   answer is never handed to a client N ms or more after the exchange
//   that produced it ended, nor after the data was read. Each entry also
//   records the age its own rule gave it, which says only whether a drop
//   lost a fresh answer.
// - The block: an entry stays after its age has passed, as the shape of
//   what to read again (Block: of the entries that cover a read, the one
//   with the most addresses, the youngest among equals). Storing an answer
//   replaces the entry of the same key and takes the place of every entry
//   of the same unit and function that it covers whole, which it makes
//   redundant; entries that only overlap stay side by side.
// - What drops an entry: a write of the same unit to an overlapping range
//   of the same table (DropOverlapping), a function of the unit that is
//   neither a read nor a write, known or not (DropUnit), a broadcast, the
//   device going away and every new connection to it (DropAll); each
//   before the request goes to the line. Forget drops one block the device
//   no longer answers.
// - Bound: at most `maxEntries` entries; storing one more drops the least
//   recently used (a hit, or a block read again, makes an entry the most
//   recently used). Each entry holds room for the longest answer, so the
//   memory is bounded by the count alone.
// - Only answers the daemon judged good are stored: no exception, no cut
//   answer, no CRC error, no mismatch (the caller's rule).
//
// Not thread safe: the forwarder uses it under the daemon's mutex.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>

#include "protocol/ModbusFunctions.h"

class ReadCache {
public:
    // The longest answer kept: one RTU frame.
    static constexpr int kMaxAnswer = 256;
    // What one entry takes at most with its list node, its index node and
    // the allocator's rounding (measured in the benchmark).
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
        int16_t length;
        int32_t ageMs;    // the age its own rule gave it
        int64_t askedNs;  // when its request was handed to the line
        std::array<unsigned char, kMaxAnswer> answer;
    };

    // The list node's two links, the index node (three links and a colour,
    // the key, an iterator), and the allocator's header and rounding (at
    // most 24 bytes) for each of the two nodes.
    static_assert(sizeof(Entry) + 2 * sizeof(void*) + 4 * sizeof(void*) + 8 + sizeof(void*) + 2 * 24 <= kEntryBytes,
                  "kEntryBytes is the bound");

    explicit ReadCache(size_t maxEntries);

    // The youngest entry that covers `read` and was asked less than
    // `ageMs` (> 0) before `nowNs`, made the most recently used; null if
    // there is none. The pointer is valid until the next call that changes
    // the cache.
    const Entry* Find(const Read& read, int ageMs, int64_t nowNs);
    // Of the entries that cover `read`, whatever their age, the one with
    // the most addresses (the youngest among equals), made the most
    // recently used; null if none does. Valid as Find's.
    const Entry* Block(const Read& read);
    // Keeps `answer` (1 to kMaxAnswer bytes) for `read`, asked at
    // `askedNs`, for `ageMs` (> 0), in place of the entry of the same key
    // and of those it covers whole. Returns the number of fresh entries
    // dropped to stay within the bound (0 or 1).
    size_t Store(const Read& read, int64_t askedNs, int ageMs, const unsigned char* answer, int length, int64_t nowNs);

    // Each returns the number of fresh entries it dropped.
    // The entries of `unit` and `table` that share an address with
    // [first, first + quantity).
    size_t DropOverlapping(uint8_t unit, modbus::Table table, uint16_t first, uint32_t quantity, int64_t nowNs);
    size_t DropUnit(uint8_t unit, int64_t nowNs);
    size_t DropAll(int64_t nowNs);
    // The entry of exactly `read`'s key, if any.
    size_t Forget(const Read& read, int64_t nowNs);

    size_t Size() const { return entries_.size(); }

    // Whether `outer` holds every address of `inner`, of the same unit and
    // function.
    static bool Covers(const Read& outer, const Read& inner);
    // The RTU answer (CRC included) to `read`, cut out of `keptAnswer`, a
    // good answer to `kept`, which covers it; `answer` holds kMaxAnswer
    // bytes. Returns its length.
    static int WindowAnswer(const Read& kept, const unsigned char* keptAnswer, const Read& read, unsigned char* answer);

private:
    using Entries = std::list<Entry>;
    static uint64_t KeyOf(uint8_t unit, uint8_t function, uint32_t first, uint32_t quantity);
    static uint64_t KeyOf(const Read& read);
    // Calls `visit` with each entry that covers `read`, in no set order.
    template <typename Visit>
    void ForEachCovering(const Read& read, Visit visit);
    // Erases one entry; 1 if it was still fresh at `nowNs`.
    size_t Erase(Entries::iterator at, int64_t nowNs);
    template <typename Predicate>
    size_t DropIf(Predicate drop, int64_t nowNs);

    const size_t maxEntries_;  // set by the constructor, >= 1
    Entries entries_;          // the caller's lock (the daemon's mutex); most recently used first
    // The caller's lock; KeyOf(read) -> its entry, in the order of unit,
    // function, first address and quantity, so that the entries that may
    // cover a read sit just before its key.
    std::map<uint64_t, Entries::iterator> index_;
};

#endif
