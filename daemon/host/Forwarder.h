// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_FORWARDER_H
#define TARNLINKD_FORWARDER_H

// One client request through the protocol's framer and the line, and the
// one place where what became of it is counted and logged.
//
// Not thread safe: called under the daemon's mutex, like the line.

#include <memory>
#include <string>

#include "RequestFraming.h"
#include "cache/GatewayCache.h"
#include "host/RefusalLog.h"
#include "line/Line.h"
#include "protocol/Framer.h"
#include "protocol/Grants.h"
#include "stats/Stats.h"

class Forwarder {
public:
    // Both must outlive the forwarder. `cache`: the read cache, or null for none.
    Forwarder(const Framer* framer, Stats* stats, std::unique_ptr<GatewayCache> cache = nullptr);

    // The framer's request rule, with the partial timeout; dropped partial
    // requests are counted in `stats`.
    RequestFraming Framing(int frameTimeoutMs) const;

    // The request of `client` through `line` into `response`
    // (Framing().maxResponseLength bytes). False if the line was lost on the
    // way; *error says why.
    bool Forward(Line* line, const unsigned char* request, int length, unsigned char* response, int* responseLength,
                 std::string* error, const AccessClient& client = AccessClient());
    // The reply, if any, while the device is away.
    void Unavailable(const unsigned char* request, int length, unsigned char* response, int* responseLength);
    // The device went away, or the connection to it is made again (after an
    // idle close, a reset, a loss): what it said before may no longer hold,
    // since it may have restarted meanwhile. Everything kept from its
    // answers is dropped here: the read cache, and any other store of
    // answers the forwarder comes to keep (polled answers) belongs here too.
    void ForgetDevice();

private:
    // The plan's frame through `line`, judged by the framer into `reply`:
    // late bytes, the unit's health and the trace's verdict on the way.
    FrameResult Exchange(Line* line, const unsigned char* request, int length, const FramePlan& plan,
                         unsigned char* answer, int* answerLength, unsigned char* reply, int* replyLength,
                         std::string* error);
    // The read cache's block read in the place of the planned read, and the
    // read answered from it. False if the device refused the block: the
    // read then goes to the line on its own. *kept: false if the line was
    // lost on the way.
    bool FromBlock(Line* line, const unsigned char* request, int length, const FramePlan& plan,
                   GatewayCache::Visit* visit, int64_t startNs, unsigned char* response, int* responseLength,
                   std::string* error, const AccessClient& client, bool* kept);
    void Account(Line* line, const FrameResult& result, const unsigned char* request, int length, int answerLength,
                 int64_t startNs, const AccessClient& client);
    // The info line for a refusal by the grants, at most one per client and minute.
    void LogRefusal(const FrameResult& result, const unsigned char* request, int length, const AccessClient& client);
    // The unit's health: one request to `unit` on the line (the device's
    // unit) and what became of it.
    void CountForUnit(uint8_t unit, const FrameResult& result, const unsigned char* answer, int answerLength);
    // Copies the reply out if the client's buffer holds it; `own`: the
    // trace's comment on a reply the gateway made itself, or null.
    void Deliver(const unsigned char* reply, int replyLength, unsigned char* response, int* responseLength,
                 const char* own);

    const Framer* const framer_;                 // set by the constructor; stateless
    Stats* const stats_;                         // set by the constructor; internally locked
    const int capacity_;                         // the response buffer's size; set by the constructor
    const std::unique_ptr<GatewayCache> cache_;  // set by the constructor; caller's lock (the daemon's mutex)
    RefusalLog refusals_;                        // caller's lock (the daemon's mutex)
};

#endif
