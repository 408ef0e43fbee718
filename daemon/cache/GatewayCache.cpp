// SPDX-License-Identifier: MIT
#include "cache/GatewayCache.h"

#include <utility>

#include "cTarnlog.h"
#include "util/Clock.h"

namespace {

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

int Word(const unsigned char* bytes, int offset)
{
    return (bytes[offset] << 8) | bytes[offset + 1];
}

// What a request frame does to the data tables.
struct Access {
    enum Kind { Read, Write, Other, Unknown } kind = Unknown;
    uint8_t table = 0;
    uint16_t first = 0;
    uint32_t quantity = 0;
};

// PLACEHOLDER until the protocol's function table: the data table each
// function reads or writes, and where.
Access AccessOf(const unsigned char* frame, int length)
{
    Access access;
    if (length < 4)
        return access;
    const bool addressed = length >= 8;
    switch (frame[1]) {
        case 1:
        case 2:
        case 3:
        case 4:
            if (!addressed)
                return access;
            access.kind = Access::Read;
            access.table = static_cast<uint8_t>(frame[1] - 1);
            access.first = static_cast<uint16_t>(Word(frame, 2));
            access.quantity = static_cast<uint32_t>(Word(frame, 4));
            return access;
        case 5:
        case 6:
        case 22:
            if (!addressed)
                return access;
            access.kind = Access::Write;
            access.table = frame[1] == 5 ? 0 : 2;
            access.first = static_cast<uint16_t>(Word(frame, 2));
            access.quantity = 1;
            return access;
        case 15:
        case 16:
            if (!addressed)
                return access;
            access.kind = Access::Write;
            access.table = frame[1] == 15 ? 0 : 2;
            access.first = static_cast<uint16_t>(Word(frame, 2));
            access.quantity = static_cast<uint32_t>(Word(frame, 4));
            return access;
        case 23:
            if (length < 12)
                return access;
            access.kind = Access::Write;
            access.table = 2;
            access.first = static_cast<uint16_t>(Word(frame, 6));
            access.quantity = static_cast<uint32_t>(Word(frame, 8));
            return access;
        case 7:
        case 11:
        case 12:
        case 17:
        case 20:
        case 24:
            access.kind = Access::Other;
            return access;
        case 43:
            if (frame[2] == 14)
                access.kind = Access::Other;
            return access;
        default:
            return access;
    }
}

}  // namespace

GatewayCache::GatewayCache(CachePolicy policy, size_t maxEntries, Stats* stats)
    : policy_(std::move(policy)), stats_(stats), entries_(maxEntries)
{
}

void GatewayCache::Dropped(size_t count)
{
    if (count > 0)
        stats_->AddEvent(Stats::Event::CacheDropped, count);
}

const ReadCache::Entry* GatewayCache::Before(const unsigned char* frame, int length, Visit* visit)
{
    *visit = Visit{};
    const int64_t now = MonotonicNs();
    const uint8_t unit = frame[0];
    if (unit == modbus::kBroadcast) {
        Dropped(entries_.DropAll(now));
        return nullptr;
    }
    Access access = AccessOf(frame, length);
    switch (access.kind) {
        case Access::Read:
            break;
        case Access::Write:
            Dropped(entries_.DropOverlapping(unit, access.table, access.first, access.quantity, now));
            return nullptr;
        case Access::Unknown:
            Dropped(entries_.DropUnit(unit, now));
            return nullptr;
        case Access::Other:
            return nullptr;
    }
    if (access.quantity == 0 || access.quantity > 0xFFFF)
        return nullptr;
    const ReadCache::Read read{unit, frame[1], access.first, static_cast<uint16_t>(access.quantity), access.table};
    const int ageMs = policy_.AgeMs(unit, frame[1], access.first, read.quantity);
    if (ageMs <= 0)
        return nullptr;
    if (const ReadCache::Entry* entry = entries_.Find(read, now)) {
        stats_->AddEvent(Stats::Event::CacheHit);
        if (Log().isDebugEnabled())
            Log().debug("Answered unit %u, function %u, addresses %u-%u from the cache, %lld ms old", unit, frame[1],
                        read.first, read.first + read.quantity - 1,
                        static_cast<long long>((now - entry->askedNs) / 1000000));
        return entry;
    }
    stats_->AddEvent(Stats::Event::CacheMiss);
    visit->keep = true;
    visit->read = read;
    visit->ageMs = ageMs;
    return nullptr;
}

void GatewayCache::After(const Visit& visit, const FrameResult& result, const unsigned char* answer, int answerLength)
{
    const int64_t now = MonotonicNs();
    if (result.handled == Handled::Lost) {
        Dropped(entries_.DropAll(now));
        return;
    }
    // Only the device's own good answer: no exception, and nothing the
    // framer dropped (cut, bad CRC, mismatch, too long for the client).
    if (!visit.keep || result.handled != Handled::Answered || answerLength < 2 || (answer[1] & 0x80) != 0)
        return;
    Dropped(entries_.Store(visit.read, visit.askedNs, visit.ageMs, answer, answerLength, now));
}

void GatewayCache::DeviceLost()
{
    Dropped(entries_.DropAll(MonotonicNs()));
}

std::unique_ptr<GatewayCache> MakeGatewayCache(int cacheMs, const std::vector<CacheRule>& rules, int maxEntries,
                                               Stats* stats)
{
    CachePolicy policy(cacheMs, rules);
    if (!policy.Caches())
        return nullptr;
    return std::make_unique<GatewayCache>(std::move(policy), static_cast<size_t>(maxEntries), stats);
}
