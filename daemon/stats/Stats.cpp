// SPDX-License-Identifier: MIT
#include "stats/Stats.h"

#include <cinttypes>
#include <cstdio>

namespace {
constexpr int kSubBits = 6;                        // 64 buckets per power of two
constexpr uint64_t kLinearLimit = 2u << kSubBits;  // 128: exact below
constexpr int kMaxExponent = 40;
constexpr size_t kBucketCount = kLinearLimit + size_t(kMaxExponent - kSubBits) * (size_t(1) << kSubBits);

int HighestBit(uint64_t value)
{
    return 63 - __builtin_clzll(value);
}
}  // namespace

Stats::Stats()
    : requests_(0),
      answers_(0),
      timeouts_(0),
      lateBytes_(0),
      deviceLosses_(0),
      crcErrors_(0),
      mismatches_(0),
      rejected_(0),
      broadcasts_(0),
      truncated_(0),
      gatewayNoResponse_(0),
      gatewayPathUnavailable_(0),
      readOnlyRefused_(0),
      partialDropped_(0),
      handlerNsTotal_(0),
      histogram_(kBucketCount, 0)
{
}

size_t Stats::BucketOf(uint64_t us)
{
    if (us < kLinearLimit)
        return static_cast<size_t>(us);
    int high = HighestBit(us);
    if (high > kMaxExponent)
        return kBucketCount - 1;
    int shift = high - kSubBits;                      // >= 1
    uint64_t sub = (us >> shift) - (1u << kSubBits);  // 0..63
    size_t bucket = kLinearLimit + static_cast<size_t>(shift - 1) * (1u << kSubBits) + static_cast<size_t>(sub);
    return bucket < kBucketCount ? bucket : kBucketCount - 1;
}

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

void Stats::RecordRequest(bool answered, bool timedOut, uint64_t handlerNs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_;
    if (answered)
        ++answers_;
    if (timedOut)
        ++timeouts_;
    handlerNsTotal_ += handlerNs;
    ++histogram_[BucketOf(handlerNs / 1000)];
}

void Stats::AddLateBytes(uint64_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lateBytes_ += count;
}

void Stats::AddDeviceLoss()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++deviceLosses_;
}

void Stats::AddEvent(Event event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    switch (event) {
        case Event::Rejected:
            ++rejected_;
            break;
        case Event::CrcError:
            ++crcErrors_;
            break;
        case Event::Mismatch:
            ++mismatches_;
            break;
        case Event::Broadcast:
            ++broadcasts_;
            break;
        case Event::Truncated:
            ++truncated_;
            break;
        case Event::GatewayNoResponse:
            ++gatewayNoResponse_;
            break;
        case Event::GatewayPathUnavailable:
            ++gatewayPathUnavailable_;
            break;
        case Event::ReadOnlyRefused:
            ++readOnlyRefused_;
            break;
        case Event::PartialDropped:
            ++partialDropped_;
            break;
    }
}

Stats::Snapshot Stats::Take() const
{
    Snapshot snapshot;
    std::vector<uint64_t> histogram;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        snapshot.requests = requests_;
        snapshot.answers = answers_;
        snapshot.timeouts = timeouts_;
        snapshot.lateBytes = lateBytes_;
        snapshot.deviceLosses = deviceLosses_;
        snapshot.crcErrors = crcErrors_;
        snapshot.mismatches = mismatches_;
        snapshot.rejected = rejected_;
        snapshot.broadcasts = broadcasts_;
        snapshot.truncated = truncated_;
        snapshot.gatewayNoResponse = gatewayNoResponse_;
        snapshot.gatewayPathUnavailable = gatewayPathUnavailable_;
        snapshot.readOnlyRefused = readOnlyRefused_;
        snapshot.partialDropped = partialDropped_;
        if (requests_ > 0)
            snapshot.busyUsMean = static_cast<double>(handlerNsTotal_) / 1000.0 / static_cast<double>(requests_);
        histogram = histogram_;
    }
    // Nearest-rank percentiles over the histogram, outside the lock.
    auto percentile = [&](uint64_t numerator, uint64_t denominator) -> uint64_t {
        if (snapshot.requests == 0)
            return 0;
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
    char line[640];
    std::snprintf(line, sizeof line,
                  "stats: requests=%" PRIu64 " answers=%" PRIu64 " timeouts=%" PRIu64 " late_bytes=%" PRIu64
                  " device_losses=%" PRIu64 " handler_us_p50=%" PRIu64 " handler_us_p99=%" PRIu64
                  " busy_us_mean=%.1f crc_errors=%" PRIu64 " mismatches=%" PRIu64 " rejected=%" PRIu64
                  " broadcasts=%" PRIu64 " truncated=%" PRIu64 " gw_no_response=%" PRIu64
                  " gw_path_unavailable=%" PRIu64 " read_only_refused=%" PRIu64 " partial_dropped=%" PRIu64,
                  s.requests, s.answers, s.timeouts, s.lateBytes, s.deviceLosses, s.handlerUsP50, s.handlerUsP99,
                  s.busyUsMean, s.crcErrors, s.mismatches, s.rejected, s.broadcasts, s.truncated, s.gatewayNoResponse,
                  s.gatewayPathUnavailable, s.readOnlyRefused, s.partialDropped);
    return line;
}
