// SPDX-License-Identifier: MIT
#include "cache/ReadCache.h"

#include <algorithm>
#include <cstring>

#include "protocol/ModbusFrame.h"

namespace {

bool Bits(modbus::Table table)
{
    return table == modbus::Table::Coils || table == modbus::Table::DiscreteInputs;
}

// The most addresses of `table` an answer that fits a frame holds: a byte
// count of up to kMaxAnswer - 5 (unit, function, byte count, CRC), 8 bits
// or half a register each.
uint32_t MostAddresses(modbus::Table table)
{
    constexpr uint32_t bytes = ReadCache::kMaxAnswer - 5;
    return Bits(table) ? bytes * 8 : bytes / 2;
}

}  // namespace

ReadCache::ReadCache(size_t maxEntries) : maxEntries_(std::max<size_t>(maxEntries, 1)) {}

uint64_t ReadCache::KeyOf(uint8_t unit, uint8_t function, uint32_t first, uint32_t quantity)
{
    return (uint64_t(unit) << 40) | (uint64_t(function) << 32) | (uint64_t(first) << 16) | quantity;
}

uint64_t ReadCache::KeyOf(const Read& read)
{
    return KeyOf(read.unit, read.function, read.first, read.quantity);
}

bool ReadCache::Covers(const Read& outer, const Read& inner)
{
    return outer.unit == inner.unit && outer.function == inner.function && outer.first <= inner.first &&
           uint32_t(inner.first) + inner.quantity <= uint32_t(outer.first) + outer.quantity;
}

template <typename Visit>
void ReadCache::ForEachCovering(const Read& read, Visit visit)
{
    // A covering entry starts at or before the read, and no entry spans
    // more than MostAddresses: the keys between hold every candidate.
    const uint32_t most = MostAddresses(read.table);
    const uint32_t lowest = read.first > most ? read.first - most : 0;
    const auto begin = index_.lower_bound(KeyOf(read.unit, read.function, lowest, 0));
    const auto end = index_.upper_bound(KeyOf(read.unit, read.function, read.first, 0xFFFF));
    for (auto at = begin; at != end; ++at)
        if (Covers(at->second->read, read))
            visit(at->second);
}

size_t ReadCache::Erase(Entries::iterator at, int64_t nowNs)
{
    size_t fresh = nowNs < at->askedNs + int64_t(at->ageMs) * 1000000 ? 1 : 0;
    index_.erase(KeyOf(at->read));
    entries_.erase(at);
    return fresh;
}

const ReadCache::Entry* ReadCache::Find(const Read& read, int ageMs, int64_t nowNs)
{
    const int64_t askedAfter = nowNs - int64_t(ageMs) * 1000000;
    Entries::iterator best = entries_.end();
    ForEachCovering(read, [&](Entries::iterator at) {
        if (at->askedNs > askedAfter && (best == entries_.end() || at->askedNs > best->askedNs))
            best = at;
    });
    if (best == entries_.end())
        return nullptr;
    entries_.splice(entries_.begin(), entries_, best);
    return &*best;
}

const ReadCache::Entry* ReadCache::Block(const Read& read)
{
    Entries::iterator best = entries_.end();
    ForEachCovering(read, [&](Entries::iterator at) {
        if (best == entries_.end() || at->read.quantity > best->read.quantity ||
            (at->read.quantity == best->read.quantity && at->askedNs > best->askedNs))
            best = at;
    });
    if (best == entries_.end())
        return nullptr;
    entries_.splice(entries_.begin(), entries_, best);
    return &*best;
}

size_t ReadCache::Store(const Read& read, int64_t askedNs, int ageMs, const unsigned char* answer, int length,
                        int64_t nowNs)
{
    if (length <= 0 || length > kMaxAnswer || ageMs <= 0)
        return 0;
    // The entry of the same key and those this one covers whole start
    // within its addresses; they are replaced, not dropped.
    const auto begin = index_.lower_bound(KeyOf(read.unit, read.function, read.first, 0));
    const uint32_t last = std::min<uint32_t>(uint32_t(read.first) + read.quantity - 1, 0xFFFF);
    const auto end = index_.upper_bound(KeyOf(read.unit, read.function, last, 0xFFFF));
    for (auto at = begin; at != end;) {
        Entries::iterator entry = (at++)->second;
        if (Covers(read, entry->read))
            Erase(entry, nowNs);
    }
    size_t dropped = 0;
    if (entries_.size() >= maxEntries_)
        dropped = Erase(std::prev(entries_.end()), nowNs);
    entries_.emplace_front();
    Entry& entry = entries_.front();
    entry.read = read;
    entry.askedNs = askedNs;
    entry.ageMs = ageMs;
    entry.length = static_cast<int16_t>(length);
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

size_t ReadCache::Forget(const Read& read, int64_t nowNs)
{
    auto found = index_.find(KeyOf(read));
    return found != index_.end() ? Erase(found->second, nowNs) : 0;
}

int ReadCache::WindowAnswer(const Read& kept, const unsigned char* keptAnswer, const Read& read, unsigned char* answer)
{
    // unit | function | byte count | values | CRC, as the kept one.
    const unsigned char* values = keptAnswer + 3;
    const int offset = read.first - kept.first;
    const int bytes = modbus::ValueBytes(read.table, read.quantity);
    answer[0] = keptAnswer[0];
    answer[1] = keptAnswer[1];
    answer[2] = static_cast<unsigned char>(bytes);
    unsigned char* out = answer + 3;
    if (Bits(read.table)) {
        // Bit k of the answer is the read's address first + k, from the
        // low bit of its first byte; the last byte's unused bits are 0.
        std::memset(out, 0, static_cast<size_t>(bytes));
        for (int k = 0; k < read.quantity; ++k) {
            const int from = offset + k;
            if ((values[from / 8] >> (from % 8)) & 1)
                out[k / 8] = static_cast<unsigned char>(out[k / 8] | (1u << (k % 8)));
        }
    } else {
        std::memcpy(out, values + 2 * offset, static_cast<size_t>(bytes));
    }
    modbus::AppendCrc(answer, 3 + bytes);
    return 3 + bytes + 2;
}
