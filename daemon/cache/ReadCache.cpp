// SPDX-License-Identifier: MIT
#include "cache/ReadCache.h"

#include <algorithm>
#include <cstring>

// Keeps cached answers in a list ordered by last use, with a hash index from a packed read key to
// the list node, so lookup and eviction need no scan; the drops by range or unit walk the list.
// Store and Erase change both containers together, which relies on std::list iterators staying
// valid while other nodes come and go. A bound of 0 is raised to 1, so a full list has a last
// entry for Store to evict.
ReadCache::ReadCache(size_t maxEntries) : maxEntries_(std::max<size_t>(maxEntries, 1))
{
    index_.reserve(maxEntries_);
}

uint64_t ReadCache::KeyOf(const Read& read)
{
    // The four fields take separate bits, so reads that differ in one of them get different keys:
    // unit 1, function 3, first 0, quantity 10 gives 0x01030000000A.
    return (uint64_t(read.unit) << 40) | (uint64_t(read.function) << 32) | (uint64_t(read.first) << 16) | read.quantity;
}

size_t ReadCache::Erase(Entries::iterator at, int64_t nowNs)
{
    size_t fresh = nowNs < at->expiresNs ? 1 : 0;
    index_.erase(KeyOf(at->read));
    entries_.erase(at);
    return fresh;
}

const ReadCache::Entry* ReadCache::Find(const Read& read, int64_t nowNs)
{
    auto found = index_.find(KeyOf(read));
    if (found == index_.end())
        return nullptr;
    Entries::iterator at = found->second;
    if (nowNs >= at->expiresNs) {
        Erase(at, nowNs);
        return nullptr;
    }
    // Relinks the node without copying it, so the iterator in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, at);
    return &*at;
}

size_t ReadCache::Store(const Read& read, int64_t askedNs, int ageMs, const unsigned char* answer, int length,
                        int64_t nowNs)
{
    if (length <= 0 || length > kMaxAnswer || ageMs <= 0)
        return 0;
    size_t dropped = 0;
    auto found = index_.find(KeyOf(read));
    if (found != index_.end()) {
        Erase(found->second, nowNs);  // replaced, not dropped
    } else if (entries_.size() >= maxEntries_) {
        dropped = Erase(std::prev(entries_.end()), nowNs);
    }
    entries_.emplace_front();
    Entry& entry = entries_.front();
    entry.read = read;
    entry.askedNs = askedNs;
    entry.expiresNs = askedNs + int64_t(ageMs) * 1000000;
    entry.length = length;
    std::memcpy(entry.answer.data(), answer, static_cast<size_t>(length));
    index_[KeyOf(read)] = entries_.begin();
    return dropped;
}

template <typename Predicate>
size_t ReadCache::DropIf(Predicate drop, int64_t nowNs)
{
    size_t dropped = 0;
    for (auto at = entries_.begin(); at != entries_.end();) {
        auto next = std::next(at);
        if (drop(at->read))
            dropped += Erase(at, nowNs);
        at = next;
    }
    return dropped;
}

size_t ReadCache::DropOverlapping(uint8_t unit, modbus::Table table, uint16_t first, uint32_t quantity, int64_t nowNs)
{
    // In 32 bits, a write to address 65535 ends at 65536 instead of wrapping to 0.
    const uint32_t end = uint32_t(first) + quantity;  // one past the last address written
    return DropIf(
        [&](const Read& read) {
            return read.unit == unit && read.table == table && read.first < end &&
                   first < uint32_t(read.first) + read.quantity;
        },
        nowNs);
}

size_t ReadCache::DropUnit(uint8_t unit, int64_t nowNs)
{
    return DropIf([&](const Read& read) { return read.unit == unit; }, nowNs);
}

size_t ReadCache::DropAll(int64_t nowNs)
{
    return DropIf([](const Read&) { return true; }, nowNs);
}
