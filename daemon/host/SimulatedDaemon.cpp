// SPDX-License-Identifier: MIT
#include "host/SimulatedDaemon.h"

#include <algorithm>
#include <cstring>

#include "trace/Trace.h"
#include "util/Clock.h"

namespace {
constexpr int kMaxResponse = 255;
}

SimulatedDaemon::SimulatedDaemon(const LineSettings& line, long long delayUs, Stats* stats, HandlerWatch* watch)
    : line_(line), delayUs_(delayUs), stats_(stats), watch_(watch)
{
    SetConnected(true);
}

long long SimulatedDaemon::DelayUs(int requestLength) const
{
    // Zero counts as a set delay and means no sleep; only a negative value falls through to the
    // wire time.
    if (delayUs_ >= 0)
        return delayUs_;
    // The answer is the request cut to kMaxResponse, so a 300-byte request is timed as 300 + 255 =
    // 555 bytes.
    return line_.WireTimeUs(requestLength + std::min(requestLength, kMaxResponse));
}

void SimulatedDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                                    int* responseLength)
{
    HandlerWatch::Scope busy(watch_);
    if (requestLength <= 0)
        return;  // a client's wake-up marker, not a request
    int64_t start = MonotonicNs();
    trace::ClientRequest(request, requestLength);
    long long delay = DelayUs(requestLength);
    if (delay > 0)
        SleepUntilNs(start + delay * 1000);
    int length = std::min(requestLength, kMaxResponse);
    std::memcpy(response, request, static_cast<size_t>(length));
    *responseLength = length;
    trace::ClientAnswer(response, length, "the simulated device's echo");
    stats_->RecordRequest(true, false, static_cast<uint64_t>(MonotonicNs() - start));
}
