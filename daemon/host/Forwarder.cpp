// SPDX-License-Identifier: MIT
#include "host/Forwarder.h"

#include <cstring>
#include <utility>

#include "cTarnlog.h"
#include "trace/Trace.h"
#include "util/Clock.h"

namespace {
// Takes one client request through to its reply. The framer turns it into a frame for the line or
// refuses it, the cache may answer it, otherwise the line exchanges it, and the framer then judges
// the answer and writes the reply. Deliver copies that reply out within the client's limit, and
// Account turns the result into counters and debug lines. Refused requests and those without a
// device skip the line but are still accounted; a cache hit is not.
log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// For the trace: the reply the gateway made itself, and what it made of the
// line's answer.
const char* OwnReply(const FrameResult& result)
{
    switch (result.handled) {
        case Handled::Answered:
            return nullptr;
        case Handled::Malformed:
            return "tarnlinkd's own answer: a malformed request, refused (exception 03)";
        case Handled::Unanswerable:
            return "tarnlinkd's own answer: the answer would not fit (exception 03)";
        case Handled::ReadOnly:
            return "tarnlinkd's own answer: no read, refused under --read-only (exception 01)";
        case Handled::ReservedUnit:
            return "tarnlinkd's own answer: a unit reserved for the gateway (exception 0A)";
        case Handled::Unavailable:
            return "tarnlinkd's own answer: the device is away (exception 0A)";
        case Handled::Lost:
            return "tarnlinkd's own answer: the device went away during the exchange (exception 0A)";
        default:
            break;
    }
    return result.exception == modbus::kTargetFailedToRespond
               ? "tarnlinkd's own answer: no usable answer from the unit (exception 0B)"
               : "tarnlinkd's own answer";
}

const char* LineVerdict(Handled handled)
{
    switch (handled) {
        case Handled::NoAnswer:
            return "tarnlinkd: no answer within the timeout";
        case Handled::Cut:
            return "tarnlinkd: answer cut off before it was complete, dropped";
        case Handled::BadCrc:
            return "tarnlinkd: answer with a bad CRC, dropped";
        case Handled::Mismatch:
            return "tarnlinkd: answer that does not fit the request (unit, function or length), dropped";
        case Handled::EchoMismatch:
            return "tarnlinkd: the adapter's echo was not the request";
        case Handled::NoRoom:
            return "tarnlinkd: answer too long for the client's protocol, dropped";
        default:
            break;
    }
    return nullptr;
}

// The context must be the Stats pointer that Framing() stores beside this callback; the cast
// cannot check it.
void CountPartialDropped(int, void* context)
{
    static_cast<Stats*>(context)->AddEvent(Stats::Event::PartialDropped);
}
}  // namespace

// Keeps framer and stats as bare pointers, so both must outlive this object. The framer is already
// called here, for the longest reply its clients accept.
Forwarder::Forwarder(const Framer* framer, Stats* stats, std::unique_ptr<GatewayCache> cache)
    : framer_(framer), stats_(stats), capacity_(framer->Framing().maxResponseLength), cache_(std::move(cache))
{
}

// Starts from the framer's own rule and adds the timeout and the drop counter. The listener's copy
// points at stats_, which must outlive it.
RequestFraming Forwarder::Framing(int frameTimeoutMs) const
{
    RequestFraming framing = framer_->Framing();
    framing.context = stats_;
    framing.partialTimeoutMs = frameTimeoutMs;
    framing.partialDropped = &CountPartialDropped;
    return framing;
}

void Forwarder::Deliver(const unsigned char* reply, int replyLength, unsigned char* response, int* responseLength,
                        const char* own)
{
    if (replyLength <= 0)
        return;
    if (replyLength > capacity_) {
        stats_->AddEvent(Stats::Event::Rejected);
        Log().debug("Dropped an answer of %d bytes: too long for the client", replyLength);
        return;
    }
    std::memcpy(response, reply, static_cast<size_t>(replyLength));
    *responseLength = replyLength;
    trace::ClientAnswer(reply, replyLength, own);
}

bool Forwarder::Forward(Line* line, const unsigned char* request, int length, unsigned char* response,
                        int* responseLength, std::string* error, const AccessClient& client)
{
    const int64_t start = MonotonicNs();
    trace::ClientRequest(request, length);
    unsigned char scratch[Framer::kMaxFrame];
    unsigned char reply[Framer::kMaxReply];
    int replyLength = 0;
    FramePlan plan = framer_->Prepare(request, length, client, scratch, reply, &replyLength);
    if (!plan.toLine) {
        Account(line, plan.refused, request, length, 0, start, client);
        Deliver(reply, replyLength, response, responseLength, OwnReply(plan.refused));
        return true;
    }
    GatewayCache::Visit visit;
    if (cache_) {
        // Unit 0 of a line without broadcast (Modbus TCP) is a unit like another.
        const bool broadcast = !plan.awaitAnswer && line->HasBroadcast();
        unsigned char cached[ReadCache::kMaxAnswer];
        int cachedLength = 0;
        switch (
            cache_->Before(plan.frame, plan.frameLength, plan.clientUnit, broadcast, &visit, cached, &cachedLength)) {
            case GatewayCache::Route::Cached:
                // Kept only after this framer judged it a good answer to a read that covers this one.
                framer_->Finish(request, length, plan, Line::Outcome::Answered, cached, cachedLength, reply,
                                &replyLength);
                Deliver(reply, replyLength, response, responseLength, "tarnlinkd's own answer: from the read cache");
                return true;
            case GatewayCache::Route::Block: {
                bool kept = true;
                if (FromBlock(line, request, length, plan, &visit, start, response, responseLength, error, client,
                              &kept))
                    return kept;
                break;  // refused: the read goes on alone
            }
            case GatewayCache::Route::Line:
                break;
        }
        visit.askedNs = MonotonicNs();
    }
    unsigned char answer[Line::kMaxAnswer];
    int answerLength = 0;
    FrameResult result = Exchange(line, request, length, plan, answer, &answerLength, reply, &replyLength, error);
    if (cache_)
        cache_->After(visit, result, answer, answerLength);
    Deliver(reply, replyLength, response, responseLength, OwnReply(result));
    Account(line, result, request, length, answerLength, start, client);
    return result.handled != Handled::Lost;
}

FrameResult Forwarder::Exchange(Line* line, const unsigned char* request, int length, const FramePlan& plan,
                                unsigned char* answer, int* answerLength, unsigned char* reply, int* replyLength,
                                std::string* error)
{
    uint64_t lateBytes = 0;
    Line::Outcome outcome =
        line->Exchange(plan.frame, plan.frameLength, plan.awaitAnswer, answer, answerLength, &lateBytes, error);
    if (lateBytes > 0) {
        stats_->AddLateBytes(lateBytes);
        Log().debug("Discarded %llu late bytes", static_cast<unsigned long long>(lateBytes));
    }
    FrameResult result = framer_->Finish(request, length, plan, outcome, answer, *answerLength, reply, replyLength);
    if (plan.awaitAnswer && framer_->LineSpeaksModbusRtu())
        CountForUnit(plan.frame[0], result, answer, *answerLength);
    if (const char* verdict = LineVerdict(result.handled))
        trace::LineVerdict(verdict);
    return result;
}

bool Forwarder::FromBlock(Line* line, const unsigned char* request, int length, const FramePlan& plan,
                          GatewayCache::Visit* visit, int64_t startNs, unsigned char* response, int* responseLength,
                          std::string* error, const AccessClient& client, bool* kept)
{
    FramePlan block = plan;
    block.frame = visit->blockFrame.data();
    block.frameLength = static_cast<int>(visit->blockFrame.size());
    unsigned char answer[Line::kMaxAnswer];
    int answerLength = 0;
    unsigned char reply[Framer::kMaxReply];
    int replyLength = 0;
    visit->askedNs = MonotonicNs();
    // Judged against the block's frame; the reply made of it is the client's
    // only if the block failed (an exception, 0x0B or nothing, as for any read).
    FrameResult result = Exchange(line, request, length, block, answer, &answerLength, reply, &replyLength, error);
    unsigned char window[ReadCache::kMaxAnswer];
    int windowLength = 0;
    switch (cache_->AfterBlock(visit, result, answer, answerLength, window, &windowLength)) {
        case GatewayCache::BlockOutcome::Refused:
            return false;
        case GatewayCache::BlockOutcome::Window:
            replyLength = 0;
            framer_->Finish(request, length, plan, Line::Outcome::Answered, window, windowLength, reply, &replyLength);
            Deliver(reply, replyLength, response, responseLength,
                    "tarnlinkd's own answer: from a larger read made in its place");
            break;
        case GatewayCache::BlockOutcome::Failed:
            Deliver(reply, replyLength, response, responseLength, OwnReply(result));
            break;
    }
    Account(line, result, request, length, answerLength, startNs, client);
    *kept = result.handled != Handled::Lost;
    return true;
}

void Forwarder::CountForUnit(uint8_t unit, const FrameResult& result, const unsigned char* answer, int answerLength)
{
    Stats::UnitOutcome outcome = Stats::UnitOutcome::NoAnswer;
    uint8_t exception = 0;
    switch (result.handled) {
        case Handled::Answered:
        case Handled::NoRoom:
            outcome = Stats::UnitOutcome::Answered;
            if (answerLength >= 3 && (answer[1] & 0x80) != 0)
                exception = answer[2];
            break;
        case Handled::Lost:
            outcome = Stats::UnitOutcome::NotJudged;
            break;
        default:
            break;
    }
    stats_->RecordUnit(unit, outcome, exception, MonotonicNs());
}

void Forwarder::Unavailable(const unsigned char* request, int length, unsigned char* response, int* responseLength)
{
    unsigned char reply[Framer::kMaxReply];
    int replyLength = 0;
    trace::ClientRequest(request, length);
    FrameResult result = framer_->Unavailable(request, length, reply, &replyLength);
    Deliver(reply, replyLength, response, responseLength, OwnReply(result));
    Account(nullptr, result, request, length, 0, MonotonicNs(), AccessClient());
}

void Forwarder::ForgetDevice()
{
    if (cache_)
        cache_->DeviceLost();
}

void Forwarder::LogRefusal(const FrameResult& result, const unsigned char* request, int length,
                           const AccessClient& client)
{
    uint64_t unlogged = 0;
    if (!refusals_.Admit(client, MonotonicNs(), &unlogged))
        return;
    const std::string more =
        unlogged == 0 ? "" : " (" + std::to_string(unlogged) + " more refused since this client's last such line)";
    Log().info("Access refused to %s: %s: no grant covers it; %s%s", DescribeClient(client).c_str(),
               framer_->DescribeAccess(request, length).c_str(),
               result.exception != 0 ? "answered with exception 01"
                                     : "not answered (modbus-rtu answers only a unit that has answered before, and "
                                       "never a broadcast)",
               more.c_str());
}

void Forwarder::Account(Line* line, const FrameResult& result, const unsigned char* request, int length,
                        int answerLength, int64_t startNs, const AccessClient& client)
{
    bool exchanged = true;  // went to the line and awaited an answer
    bool answered = false;
    bool timedOut = false;
    switch (result.handled) {
        case Handled::Answered:
            answered = true;
            break;
        case Handled::Broadcast:
            stats_->AddEvent(Stats::Event::Broadcast);
            exchanged = false;
            break;
        case Handled::NoAnswer:
            timedOut = true;
            Log().debug("No answer to %s", framer_->Describe(request, length).c_str());
            break;
        case Handled::Cut:
            stats_->AddEvent(Stats::Event::Truncated);
            Log().debug("Dropped an incomplete answer to %s", framer_->Describe(request, length).c_str());
            break;
        case Handled::BadCrc:
        case Handled::Mismatch:
            stats_->AddEvent(result.handled == Handled::BadCrc ? Stats::Event::CrcError : Stats::Event::Mismatch);
            Log().debug("Dropped an answer of %d bytes to %s: %s", answerLength,
                        framer_->Describe(request, length).c_str(), modbus::VerdictName(result.verdict));
            line->MarkDirty();  // whatever else comes is read away first
            break;
        case Handled::EchoMismatch:
            stats_->AddEvent(Stats::Event::EchoMismatch);
            Log().debug("Dropped the exchange of %s: the adapter's echo did not match the request",
                        framer_->Describe(request, length).c_str());
            line->MarkDirty();
            break;
        case Handled::NoRoom:
            stats_->AddEvent(Stats::Event::Rejected);
            Log().debug("Dropped an answer of %d bytes to %s: too long for the client's protocol", answerLength,
                        framer_->Describe(request, length).c_str());
            break;
        case Handled::Malformed:
        case Handled::Unanswerable:
        case Handled::ReservedUnit:
            stats_->AddEvent(Stats::Event::Rejected);
            Log().debug("Rejected a request of %d bytes: %s", length,
                        result.handled == Handled::Malformed      ? modbus::VerdictName(result.verdict)
                        : result.handled == Handled::Unanswerable ? "its answer would not fit"
                                                                  : "a unit reserved for the gateway");
            exchanged = false;
            break;
        case Handled::ReadOnly:
            stats_->AddEvent(Stats::Event::ReadOnlyRefused);
            Log().debug("Refused %s: read-only", framer_->Describe(request, length).c_str());
            exchanged = false;
            break;
        case Handled::NotGranted:
            stats_->AddEvent(Stats::Event::AccessRefused);
            LogRefusal(result, request, length, client);
            exchanged = false;
            break;
        case Handled::Unavailable:
            exchanged = false;
            break;
        case Handled::Lost:
            break;
    }
    if (result.exception == modbus::kTargetFailedToRespond)
        stats_->AddEvent(Stats::Event::GatewayNoResponse);
    else if (result.exception == modbus::kGatewayPathUnavailable)
        stats_->AddEvent(Stats::Event::GatewayPathUnavailable);
    if (exchanged)
        stats_->RecordRequest(answered, timedOut, static_cast<uint64_t>(MonotonicNs() - startNs));
}
