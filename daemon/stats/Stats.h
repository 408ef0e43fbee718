// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_STATS_H
#define TARNLINKD_STATS_H

// The daemon's counters since start and the distribution of the request
// handler's time per request.
//
// Written by the request handler (on the library's request servicer
// threads, one at a time under DaemonObj::mutex) and by the reconnect
// thread; read by the main thread for the periodic line, the metrics file
// and the systemd status. Its own mutex guards everything, so readers never
// take the daemon's mutex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Mutex.h"

class Stats {
public:
    Stats();

    // One request (length >= 1) through the handler: whether it got an
    // answer, and how long the handler took. Thread safe.
    void RecordRequest(bool answered, bool timedOut, uint64_t handlerNs) EXCLUDES(mutex_);
    // Bytes read away from the line and not delivered to anyone. Thread safe.
    void AddLateBytes(uint64_t count) EXCLUDES(mutex_);
    // The device went away. Thread safe.
    void AddDeviceLoss() EXCLUDES(mutex_);
    // What the Modbus handler drops or does instead of an exchange. Thread safe.
    enum class Event {
        Rejected,                // a request that never reached the line, or whose answer had no room
        CrcError,                // an answer with a bad CRC
        Mismatch,                // an answer from another unit or for another function
        Broadcast,               // a request to unit 0, written without awaiting an answer
        Truncated,               // an answer cut off before it was complete (all protocols)
        GatewayNoResponse,       // Modbus TCP: exception 0x0B sent (no usable answer from the slave)
        GatewayPathUnavailable,  // Modbus TCP: exception 0x0A sent (device away, reserved unit)
        ReadOnlyRefused,         // --read-only: a request that is no read, refused with exception 01
        PartialDropped,          // a partial request dropped after the frame timeout
        EchoMismatch,            // --echo: the adapter's echo was not the request
        CacheHit,                // a read answered from the cache, without the line
        CacheMiss,               // a read the cache may answer, sent to the line for want of a fresh answer
        CacheDropped,   // a fresh cached answer dropped by a write, a broadcast, the device's loss or the bound
        TraceDropped,   // --trace: a record dropped because the writer had fallen behind, or not written
        AccessRefused,  // --grant: a request that no grant of its client covers, refused with exception 01
    };
    void AddEvent(Event event, uint64_t count = 1) EXCLUDES(mutex_);

    // What became of the requests that went to one unit on the line (the
    // device's unit, under a unit map).
    enum class UnitOutcome {
        Answered,   // an answer the framer took, an exception answer included
        NoAnswer,   // nothing usable: silence, cut, bad CRC, mismatch, echo (0x0B to a Modbus TCP master)
        NotJudged,  // the line went away during the exchange
    };
    // One request to `unit` and what became of it; `exception` is the
    // unit's own exception code, 0 if none. Thread safe.
    void RecordUnit(uint8_t unit, UnitOutcome outcome, uint8_t exception, int64_t nowNs) EXCLUDES(mutex_);

    // A unit that missed this many requests in a row is named in the
    // systemd status until it answers again.
    static constexpr unsigned kMissesForSilent = 3;
    // Exception codes 1 to 15 are counted apart; any other code under 0.
    static constexpr int kExceptionCodes = 16;
    struct UnitHealth {
        uint8_t unit = 0;
        uint64_t requests = 0;
        uint64_t answers = 0;
        uint64_t timeouts = 0;
        uint64_t exceptions[kExceptionCodes] = {};  // by the unit's exception code
        int64_t firstRequestNs = 0;                 // monotonic
        int64_t lastAnswerNs = 0;                   // monotonic; 0: never answered
        unsigned missesInARow = 0;                  // requests without an answer since its last answer
    };

    struct Snapshot {
        uint64_t requests = 0;
        uint64_t answers = 0;
        uint64_t timeouts = 0;
        uint64_t lateBytes = 0;
        uint64_t deviceLosses = 0;
        uint64_t crcErrors = 0;
        uint64_t mismatches = 0;
        uint64_t rejected = 0;
        uint64_t broadcasts = 0;
        uint64_t truncated = 0;
        uint64_t gatewayNoResponse = 0;
        uint64_t gatewayPathUnavailable = 0;
        uint64_t readOnlyRefused = 0;
        uint64_t partialDropped = 0;
        uint64_t echoMismatches = 0;
        uint64_t cacheHits = 0;
        uint64_t cacheMisses = 0;
        uint64_t cacheDropped = 0;
        uint64_t traceDropped = 0;
        uint64_t accessRefused = 0;
        uint64_t handlerUsP50 = 0;
        uint64_t handlerUsP99 = 0;
        double busyUsMean = 0;
        uint64_t handlerNsTotal = 0;    // the handler's time over all requests
        std::vector<UnitHealth> units;  // the units requests went to, by unit id
        int64_t takenNs = 0;            // monotonic: when Take() made it
    };
    Snapshot Take() const EXCLUDES(mutex_);  // Thread safe.

    // One row per figure of the stats line, in its order; the counters are
    // also the metrics file's counters, and some of them the systemd status.
    struct Field {
        enum Kind { Counter, Microseconds, MeanMicroseconds } kind;
        const char* key;            // stats line: "key=value"
        uint64_t Snapshot::*count;  // Counter, Microseconds
        const char* metric;         // Counter: tarnlinkd_<metric>_total
        const char* help;           // Counter: the metric's # HELP
        bool inStatus;              // Counter: shown in the short systemd status
    };
    static const std::vector<Field>& Fields();

    // "stats: requests=... answers=... timeouts=... late_bytes=...
    //  device_losses=... handler_us_p50=... handler_us_p99=... busy_us_mean=...
    //  crc_errors=... mismatches=... rejected=... broadcasts=... truncated=...
    //  gw_no_response=... gw_path_unavailable=... read_only_refused=...
    //  partial_dropped=... echo_mismatch=..."
    //  partial_dropped=... cache_hits=... cache_misses=... cache_dropped=...
    //  trace_dropped=... access_refused=..."
    static std::string Format(const Snapshot& snapshot);
    // The counters marked inStatus, in the same order and form:
    // "requests=... answers=... timeouts=... ...".
    static std::string FormatShort(const Snapshot& snapshot);
    // "units not answering: 18, 19": the units whose last kMissesForSilent
    // requests went unanswered; "" when there are none.
    static std::string FormatSilentUnits(const Snapshot& snapshot);

    // Log-linear histogram of microseconds: exact below 128 us, then 64
    // buckets per power of two (under 1.6 % error), up to about 2^40 us.
    static size_t BucketOf(uint64_t us);
    static uint64_t BucketValue(size_t bucket);

private:
    mutable Mutex mutex_;
    Snapshot counts_ GUARDED_BY(mutex_);                  // the counters and handlerNsTotal only
    std::vector<uint64_t> histogram_ GUARDED_BY(mutex_);  // counts per bucket
    std::vector<UnitHealth> units_ GUARDED_BY(mutex_);    // 256 entries, by unit id
    bool unitSeen_[256] GUARDED_BY(mutex_) = {};          // a request has gone to the unit
};

#endif
