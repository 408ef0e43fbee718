// SPDX-License-Identifier: MIT
#include "stats/Stats.h"

#include <cinttypes>
#include <cstdio>

#include "util/Clock.h"

namespace {
// Counts requests, events and per-unit outcomes under one mutex and turns them into snapshots and
// text. The recording methods change counts_, histogram_ and units_; Take copies these under the
// lock and works out the mean and percentiles on its copy, so that writers wait only for the
// copying. BucketOf and BucketValue map a handler time to a histogram bucket and back to a time
// near it. The Format methods read a finished snapshot and take no lock; Format and FormatShort
// walk the table in Fields.
constexpr int kSubBits = 6;                        // 64 buckets per power of two
constexpr uint64_t kLinearLimit = 2u << kSubBits;  // 128: exact below
constexpr int kMaxExponent = 40;
// 128 exact buckets plus 34 powers of two with 64 buckets each: 2304.
constexpr size_t kBucketCount = kLinearLimit + size_t(kMaxExponent - kSubBits) * (size_t(1) << kSubBits);

// `value` must not be 0, for which the builtin is undefined; BucketOf calls this only from 128 up.
int HighestBit(uint64_t value)
{
    return 63 - __builtin_clzll(value);
}
}  // namespace

// 256 entries cover each uint8_t value, so RecordUnit can index without a range check.
Stats::Stats() : histogram_(kBucketCount, 0), units_(256)
{
    for (size_t unit = 0; unit < units_.size(); ++unit)
        units_[unit].unit = static_cast<uint8_t>(unit);
}

const std::vector<Stats::Field>& Stats::Fields()
{
    using S = Snapshot;
    // The order is that of the stats line, which scripts may read by position, so a new row
    // belongs at the end. A Counter row needs its key, count, metric and help; the mean has a null
    // count, as it is a double that Format reads from busyUsMean.
    static const std::vector<Field> kFields = {
        {Field::Counter, "requests", &S::requests, "requests", "Requests through the handler", true},
        {Field::Counter, "answers", &S::answers, "answers", "Requests that got an answer", true},
        {Field::Counter, "timeouts", &S::timeouts, "timeouts", "Requests whose answer did not come in time", true},
        {Field::Counter, "late_bytes", &S::lateBytes, "late_bytes",
         "Bytes read away from the line, delivered to no one", false},
        {Field::Counter, "device_losses", &S::deviceLosses, "device_losses", "Times the device went away", true},
        {Field::Microseconds, "handler_us_p50", &S::handlerUsP50, nullptr, nullptr, false},
        {Field::Microseconds, "handler_us_p99", &S::handlerUsP99, nullptr, nullptr, false},
        {Field::MeanMicroseconds, "busy_us_mean", nullptr, nullptr, nullptr, false},
        {Field::Counter, "crc_errors", &S::crcErrors, "crc_errors", "Answers with a bad CRC", true},
        {Field::Counter, "mismatches", &S::mismatches, "mismatches", "Answers that did not fit their request", true},
        {Field::Counter, "rejected", &S::rejected, "rejected_requests",
         "Requests that never reached the line, or whose answer had no room", false},
        {Field::Counter, "broadcasts", &S::broadcasts, "broadcasts", "Broadcast requests, written without an answer",
         false},
        {Field::Counter, "truncated", &S::truncated, "truncated_answers", "Answers cut off before they were complete",
         true},
        {Field::Counter, "gw_no_response", &S::gatewayNoResponse, "gateway_no_response",
         "Modbus TCP exceptions 0x0B sent (no usable answer from the slave)", true},
        {Field::Counter, "gw_path_unavailable", &S::gatewayPathUnavailable, "gateway_path_unavailable",
         "Modbus TCP exceptions 0x0A sent (device away, reserved unit)", true},
        {Field::Counter, "read_only_refused", &S::readOnlyRefused, "read_only_refused",
         "Requests that are no read, refused with exception 01 under --read-only", true},
        {Field::Counter, "partial_dropped", &S::partialDropped, "partial_requests_dropped",
         "Partial requests dropped after the frame timeout", false},
        {Field::Counter, "echo_mismatch", &S::echoMismatches, "echo_mismatches",
         "Exchanges failed because the adapter's echo was not the request (--echo)", true},
        {Field::Counter, "cache_hits", &S::cacheHits, "cache_hits", "Reads answered from the cache without the line",
         true},
        {Field::Counter, "cache_misses", &S::cacheMisses, "cache_misses",
         "Reads the cache may answer that went to the line for want of a fresh answer", true},
        {Field::Counter, "cache_dropped", &S::cacheDropped, "cache_dropped",
         "Fresh cached answers dropped by a write, a broadcast, an unknown function, the device going away or the "
         "entry bound",
         true},
        {Field::Counter, "trace_dropped", &S::traceDropped, "trace_dropped",
         "Trace records dropped because the trace writer had fallen behind or could not write (--trace)", true},
        {Field::Counter, "access_refused", &S::accessRefused, "access_refused",
         "Requests that no --grant of their client covers, refused with exception 01 (modbus-rtu: or unanswered)",
         true},
    };
    return kFields;
}

// Above the linear part the highest bit picks the power of two and the six bits below it the
// bucket. 1000 us: high 9, shift 3, 1000 >> 3 = 125, sub 61, bucket 128 + 2 * 64 + 61 = 317.
size_t Stats::BucketOf(uint64_t us)
{
    if (us < kLinearLimit)
        return static_cast<size_t>(us);
    int high = HighestBit(us);
    // Values from 2^41 us on share the last bucket.
    if (high > kMaxExponent)
        return kBucketCount - 1;
    int shift = high - kSubBits;                      // >= 1
    uint64_t sub = (us >> shift) - (1u << kSubBits);  // 0..63
    size_t bucket = kLinearLimit + static_cast<size_t>(shift - 1) * (1u << kSubBits) + static_cast<size_t>(sub);
    return bucket < kBucketCount ? bucket : kBucketCount - 1;
}

// Undoes BucketOf to within the bucket's width. Bucket 317: above 189, shift 3, sub 61, low 125 <<
// 3 = 1000; the bucket covers 1000 to 1007 and gives 1004.
uint64_t Stats::BucketValue(size_t bucket)
{
    if (bucket < kLinearLimit)
        return bucket;
    size_t above = bucket - kLinearLimit;
    int shift = static_cast<int>(above >> kSubBits) + 1;
    uint64_t sub = above & ((1u << kSubBits) - 1);
    uint64_t low = ((1u << kSubBits) + sub) << shift;
    return low + (uint64_t(1) << shift) / 2;  // middle of the bucket
}

// `answered` and `timedOut` are counted independently; a request may be neither. Counter and
// histogram move under one lock, so the bucket counts add up to `requests`, which Take's
// percentiles rely on.
void Stats::RecordRequest(bool answered, bool timedOut, uint64_t handlerNs)
{
    MutexLock lock(mutex_);
    ++counts_.requests;
    if (answered)
        ++counts_.answers;
    if (timedOut)
        ++counts_.timeouts;
    counts_.handlerNsTotal += handlerNs;
    // Whole microseconds, rounded down: 999 ns goes to bucket 0, while handlerNsTotal keeps the
    // nanoseconds.
    ++histogram_[BucketOf(handlerNs / 1000)];
}

void Stats::AddLateBytes(uint64_t count)
{
    MutexLock lock(mutex_);
    counts_.lateBytes += count;
}

void Stats::AddDeviceLoss()
{
    MutexLock lock(mutex_);
    ++counts_.deviceLosses;
}

void Stats::AddEvent(Event event, uint64_t count)
{
    static constexpr uint64_t Snapshot::*kEventCounters[] = {
        &Snapshot::rejected,
        &Snapshot::crcErrors,
        &Snapshot::mismatches,
        &Snapshot::broadcasts,
        &Snapshot::truncated,
        &Snapshot::gatewayNoResponse,
        &Snapshot::gatewayPathUnavailable,
        &Snapshot::readOnlyRefused,
        &Snapshot::partialDropped,
        &Snapshot::echoMismatches,
        &Snapshot::cacheHits,
        &Snapshot::cacheMisses,
        &Snapshot::cacheDropped,
        &Snapshot::traceDropped,
        &Snapshot::accessRefused,
    };
    // Proves the number of rows only; two rows swapped would still compile and count under each
    // other's name.
    static_assert(sizeof kEventCounters / sizeof kEventCounters[0] == size_t(Event::AccessRefused) + 1,
                  "one counter per event, in the enum's order");
    MutexLock lock(mutex_);
    counts_.*kEventCounters[static_cast<size_t>(event)] += count;
}

void Stats::RecordUnit(uint8_t unit, UnitOutcome outcome, uint8_t exception, int64_t nowNs)
{
    MutexLock lock(mutex_);
    UnitHealth& health = units_[unit];
    // Marks the unit for Take, which reports only units seen, and fixes the time that the metrics
    // count from until a first answer.
    if (!unitSeen_[unit]) {
        unitSeen_[unit] = true;
        health.firstRequestNs = nowNs;
    }
    ++health.requests;
    switch (outcome) {
        case UnitOutcome::Answered:
            ++health.answers;
            // 0 means no exception, so slot 0 is free to collect the codes above 15: 0x21 lands
            // there.
            if (exception != 0)
                ++health.exceptions[exception < kExceptionCodes ? exception : 0];
            health.lastAnswerNs = nowNs;
            health.missesInARow = 0;
            break;
        case UnitOutcome::NoAnswer:
            ++health.timeouts;
            ++health.missesInARow;
            break;
        // Counts as a request only and leaves the run of misses as it was, so answers and timeouts
        // may add up to less than requests.
        case UnitOutcome::NotJudged:
            break;
    }
}

Stats::Snapshot Stats::Take() const
{
    Snapshot snapshot;
    std::vector<uint64_t> histogram;
    {
        MutexLock lock(mutex_);
        // Has to come before the units are appended, as the assignment replaces the whole
        // snapshot, units included.
        snapshot = counts_;
        histogram = histogram_;
        for (size_t unit = 0; unit < units_.size(); ++unit)
            if (unitSeen_[unit])
                snapshot.units.push_back(units_[unit]);
    }
    snapshot.takenNs = MonotonicNs();
    if (snapshot.requests > 0)
        snapshot.busyUsMean =
            static_cast<double>(snapshot.handlerNsTotal) / 1000.0 / static_cast<double>(snapshot.requests);
    // Nearest-rank percentiles over the histogram, outside the lock.
    auto percentile = [&](uint64_t numerator, uint64_t denominator) -> uint64_t {
        if (snapshot.requests == 0)
            return 0;
        // Rounded up: of 3 requests the 50th percentile is rank (150 + 99) / 100 = 2, the 99th
        // rank (297 + 99) / 100 = 3.
        uint64_t rank = (snapshot.requests * numerator + denominator - 1) / denominator;
        if (rank == 0)
            rank = 1;
        uint64_t seen = 0;
        for (size_t bucket = 0; bucket < histogram.size(); ++bucket) {
            seen += histogram[bucket];
            if (seen >= rank)
                return BucketValue(bucket);
        }
        return BucketValue(histogram.size() - 1);
    };
    snapshot.handlerUsP50 = percentile(50, 100);
    snapshot.handlerUsP99 = percentile(99, 100);
    return snapshot;
}

std::string Stats::Format(const Snapshot& s)
{
    std::string line = "stats:";
    // A uint64_t needs at most 20 digits, so either form below fits.
    char value[32];
    for (const Field& field : Fields()) {
        if (field.kind == Field::MeanMicroseconds)
            std::snprintf(value, sizeof value, "%.1f", s.busyUsMean);
        else
            std::snprintf(value, sizeof value, "%" PRIu64, s.*field.count);
        line += std::string(" ") + field.key + "=" + value;
    }
    return line;
}

std::string Stats::FormatShort(const Snapshot& s)
{
    std::string line;
    for (const Field& field : Fields())
        if (field.kind == Field::Counter && field.inStatus)
            line += (line.empty() ? "" : " ") + std::string(field.key) + "=" + std::to_string(s.*field.count);
    return line;
}

std::string Stats::FormatSilentUnits(const Snapshot& s)
{
    std::string units;
    // Take adds the units in ascending order, so the list comes out sorted; a unit asked fewer
    // than three times cannot be in it.
    for (const UnitHealth& health : s.units)
        if (health.missesInARow >= kMissesForSilent)
            units += (units.empty() ? "" : ", ") + std::to_string(health.unit);
    return units.empty() ? units : "units not answering: " + units;
}
