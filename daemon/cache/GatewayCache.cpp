// SPDX-License-Identifier: MIT
#include "cache/GatewayCache.h"

#include <utility>

#include "cTarnlog.h"
#include "protocol/ModbusFunctions.h"
#include "util/Clock.h"

namespace {

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

}  // namespace

GatewayCache::GatewayCache(CachePolicy policy, size_t maxEntries, Stats* stats)
    : policy_(std::make_unique<const CachePolicy>(std::move(policy))), stats_(stats), entries_(maxEntries)
{
}

void GatewayCache::Dropped(size_t count)
{
    if (count > 0)
        stats_->AddEvent(Stats::Event::CacheDropped, count);
}

const ReadCache::Entry* GatewayCache::Before(const unsigned char* frame, int length, bool broadcast, Visit* visit)
{
    *visit = Visit{};
    const int64_t now = MonotonicNs();
    const uint8_t unit = frame[0];
    if (broadcast) {
        Dropped(entries_.DropAll(now));
        return nullptr;
    }
    // What the function does to the data model, by the protocol's table.
    const modbus::PduAccess access = modbus::AccessOf(frame + 1, length - 3);
    switch (access.access) {
        case modbus::Access::Read:
            break;
        case modbus::Access::Write:
        case modbus::Access::ReadWrite:
            Dropped(entries_.DropOverlapping(unit, access.written.table, static_cast<uint16_t>(access.written.first),
                                             static_cast<uint32_t>(access.written.quantity), now));
            return nullptr;
        case modbus::Access::Other:
            Dropped(entries_.DropUnit(unit, now));
            return nullptr;
    }
    const modbus::Range& range = access.read;
    if (range.table == modbus::Table::None || range.quantity < 1 || range.quantity > 0xFFFF)
        return nullptr;  // device identification, or a read the device refuses
    const ReadCache::Read read{unit, frame[1], static_cast<uint16_t>(range.first),
                               static_cast<uint16_t>(range.quantity), range.table};
    const int ageMs = policy_->AgeMs(unit, frame[1], read.first, read.quantity);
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

void GatewayCache::Reload(CachePolicy policy)
{
    policy_ = std::make_unique<const CachePolicy>(std::move(policy));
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
