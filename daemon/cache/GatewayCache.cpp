// SPDX-License-Identifier: MIT
#include "cache/GatewayCache.h"

#include <cstring>
#include <utility>

#include "cTarnlog.h"
#include "protocol/ModbusFrame.h"
#include "protocol/ModbusFunctions.h"
#include "util/Clock.h"

namespace {

// Answers repeated reads from stored answers and drops those a request may have made stale. Before
// looks at a request first: a write drops entries, while a read either returns a stored entry or,
// on a miss, marks the Visit for keeping. After takes that same Visit with the outcome and stores
// a good answer. Before clears the Visit and does not fill askedNs, so the caller must set that
// after Before returns.
log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

long long Ms(int64_t ns)
{
    return static_cast<long long>(ns / 1000000);
}

unsigned Last(const ReadCache::Read& read)
{
    return unsigned(read.first) + read.quantity - 1;
}

bool SameRead(const ReadCache::Read& a, const ReadCache::Read& b)
{
    return a.unit == b.unit && a.function == b.function && a.first == b.first && a.quantity == b.quantity;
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

GatewayCache::Route GatewayCache::Before(const unsigned char* frame, int length, uint8_t clientUnit, bool broadcast,
                                         Visit* visit, unsigned char* answer, int* answerLength)
{
    *visit = Visit{};
    const int64_t now = MonotonicNs();
    const uint8_t unit = frame[0];
    if (broadcast) {
        Dropped(entries_.DropAll(now));
        return Route::Line;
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
            return Route::Line;
        case modbus::Access::Other:
            Dropped(entries_.DropUnit(unit, now));
            return Route::Line;
    }
    const modbus::Range& range = access.read;
    if (range.table == modbus::Table::None || range.quantity < 1 || range.quantity > 0xFFFF)
        return Route::Line;  // device identification, or a read the device refuses
    const ReadCache::Read read{unit, frame[1], static_cast<uint16_t>(range.first),
                               static_cast<uint16_t>(range.quantity), range.table};
    // The rules speak of the unit the master asked, before any unit map.
    const int ageMs = policy_->AgeMs(clientUnit, frame[1], read.first, read.quantity);
    if (ageMs <= 0)
        return Route::Line;
    if (const ReadCache::Entry* entry = entries_.Find(read, ageMs, now)) {
        stats_->AddEvent(Stats::Event::CacheHit);
        const bool whole = SameRead(entry->read, read);
        if (whole) {
            std::memcpy(answer, entry->answer.data(), static_cast<size_t>(entry->length));
            *answerLength = entry->length;
        } else {
            *answerLength = ReadCache::WindowAnswer(entry->read, entry->answer.data(), read, answer);
        }
        if (Log().isDebugEnabled()) {
            if (whole)
                Log().debug("Answered unit %u, function %u, addresses %u-%u from the cache, %lld ms old", unit,
                            frame[1], read.first, Last(read), Ms(now - entry->askedNs));
            else
                Log().debug(
                    "Answered unit %u, function %u, addresses %u-%u from the cache, %lld ms old, out of the kept "
                    "addresses %u-%u",
                    unit, frame[1], read.first, Last(read), Ms(now - entry->askedNs), entry->read.first,
                    Last(entry->read));
        }
        return Route::Cached;
    }
    stats_->AddEvent(Stats::Event::CacheMiss);
    visit->keep = true;
    visit->read = read;
    visit->readAgeMs = ageMs;
    visit->fetched = read;
    visit->ageMs = ageMs;
    const ReadCache::Entry* block = entries_.Block(read);
    if (block == nullptr || SameRead(block->read, read))
        return Route::Line;
    // Read again only what this master's rules would keep.
    const int blockAgeMs = policy_->AgeMs(clientUnit, frame[1], block->read.first, block->read.quantity);
    if (blockAgeMs <= 0)
        return Route::Line;
    visit->fetched = block->read;
    visit->ageMs = blockAgeMs;
    unsigned char* request = visit->blockFrame.data();
    request[0] = unit;
    request[1] = frame[1];
    request[2] = static_cast<unsigned char>(block->read.first >> 8);
    request[3] = static_cast<unsigned char>(block->read.first);
    request[4] = static_cast<unsigned char>(block->read.quantity >> 8);
    request[5] = static_cast<unsigned char>(block->read.quantity);
    modbus::AppendCrc(request, 6);
    if (Log().isDebugEnabled())
        Log().debug("Reading unit %u, function %u, addresses %u-%u again for addresses %u-%u, %lld ms old", unit,
                    frame[1], block->read.first, Last(block->read), read.first, Last(read), Ms(now - block->askedNs));
    return Route::Block;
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
    Dropped(entries_.Store(visit.fetched, visit.askedNs, visit.ageMs, answer, answerLength, now));
}

GatewayCache::BlockOutcome GatewayCache::AfterBlock(Visit* visit, const FrameResult& result,
                                                    const unsigned char* answer, int answerLength,
                                                    unsigned char* window, int* windowLength)
{
    const int64_t now = MonotonicNs();
    const ReadCache::Read& block = visit->fetched;
    const ReadCache::Read& read = visit->read;
    if (result.handled == Handled::Lost) {
        Dropped(entries_.DropAll(now));
        return BlockOutcome::Failed;
    }
    if (result.handled == Handled::Answered && answerLength >= 3 && (answer[1] & 0x80) != 0) {
        Dropped(entries_.Forget(block, now));
        Log().debug(
            "Unit %u refused addresses %u-%u of function %u with exception %u: forgotten, addresses %u-%u go "
            "to the line alone",
            block.unit, block.first, Last(block), block.function, answer[2], read.first, Last(read));
        visit->fetched = read;
        visit->ageMs = visit->readAgeMs;
        return BlockOutcome::Refused;
    }
    // The framer matched the answer to the block's request, byte count included.
    if (result.handled != Handled::Answered || answerLength != 5 + modbus::ValueBytes(block.table, block.quantity)) {
        Dropped(entries_.Forget(block, now));
        return BlockOutcome::Failed;
    }
    Dropped(entries_.Store(block, visit->askedNs, visit->ageMs, answer, answerLength, now));
    *windowLength = ReadCache::WindowAnswer(block, answer, read, window);
    if (Log().isDebugEnabled())
        Log().debug(
            "Answered unit %u, function %u, addresses %u-%u from addresses %u-%u read again for them, %lld ms "
            "old",
            read.unit, read.function, read.first, Last(read), block.first, Last(block), Ms(now - visit->askedNs));
    return BlockOutcome::Window;
}

void GatewayCache::DeviceLost()
{
    // Needs no Visit, so a loss can be reported outside a request.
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
    // Null means no caching, which the caller must check for. The policy is asked before it is
    // moved from.
    if (!policy.Caches())
        return nullptr;
    return std::make_unique<GatewayCache>(std::move(policy), static_cast<size_t>(maxEntries), stats);
}
