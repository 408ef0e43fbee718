// SPDX-License-Identifier: MIT
#include "SoakDaemon.h"

#include <thread>

#include "SoakProtocol.h"

namespace soak {

uint64_t Stats::Failures() const
{
    return misrouted + lost + corrupt + outOfOrder + corruptRequests + badPadding + badMarkers + overlapped +
           unhandled + unexpectedCloses + notClosedAfterStop + hostileWrong + (StopDropsTooMany() ? 1 : 0);
}

SoakDaemon::SoakDaemon(int slots, Stats& stats, unsigned seed, bool slowHandler)
    : stats_(stats), slowHandler_(slowHandler), random_(seed)
{
    for (int i = 0; i < slots; ++i)
        slots_.push_back(std::make_unique<Slot>());
    SetConnected(true);
}

void SoakDaemon::SwitchOff()
{
    // The word first, then the flag: a request servicer that saw the flag off
    // makes the client that sent the request find the word changed or off.
    uint64_t word = linkWord.load();
    linkWord.store(((word >> 1) + 1) << 1 | 1);
    SetConnected(false);
}

void SoakDaemon::SwitchOn()
{
    SetConnected(true);
    uint64_t word = linkWord.load();
    linkWord.store(((word >> 1) + 1) << 1);
}

void SoakDaemon::Delay()
{
    // Mostly none; sometimes tens of microseconds; rarely milliseconds. The
    // daemon's mutex is held, so every client waits behind a slow call.
    unsigned roll = random_() % 1000;
    long micros = 0;
    if (roll < 20)
        micros = 500 + static_cast<long>(random_() % 2500);
    else if (roll < 200)
        micros = 5 + static_cast<long>(random_() % 95);
    if (!slowHandler_)
        micros /= 4;
    if (micros >= 200) {
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
    } else if (micros > 0) {
        // A sleep this short lasts far longer than asked on many kernels.
        auto until = Clock::now() + std::chrono::microseconds(micros);
        while (Clock::now() < until) {
        }
    }
}

void SoakDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response, int* responseLength)
{
    if (inside_.fetch_add(1) != 0)
        ++stats_.overlapped;
    if (requestLength <= 0) {
        ++stats_.markers;
        bool zeros = requestLength == -1;
        for (int i = 0; i < 10; ++i)
            zeros = zeros && request[i] == 0;
        if (!zeros)
            ++stats_.badMarkers;
        inside_.fetch_sub(1);
        return;
    }
    for (int i = requestLength; i < 1024; ++i) {
        if (request[i] != 0) {
            ++stats_.badPadding;
            break;
        }
    }
    Delay();
    bool records = requestLength % kRequestSize == 0;
    for (int at = 0; records && at < requestLength; at += kRequestSize) {
        Request decoded;
        records = DecodeRequest(request + at, &decoded);
    }
    if (records) {
        HandleRecords(request, requestLength / kRequestSize, response, responseLength);
    } else {
        // Hostile clients never start a chunk with the record magic.
        if (Get32(request) == kRequestMagic)
            ++stats_.corruptRequests;
        ++stats_.rawChunks;
        ++stats_.requestsServed;
        *responseLength = EncodeRaw(request, requestLength, response);
    }
    inside_.fetch_sub(1);
}

void SoakDaemon::HandleRecords(const unsigned char* request, int count, unsigned char* response, int* responseLength)
{
    int length = 0;
    uint64_t state = roundState.load();
    for (int i = 0; i < count; ++i) {
        Request decoded;
        DecodeRequest(request + i * kRequestSize, &decoded);
        ++stats_.requestsServed;
        bool empty = (decoded.flags & kFlagEmpty) != 0;
        if (decoded.slot >= slots_.size()) {
            ++stats_.corruptRequests;
            continue;
        }
        Slot& slot = *slots_[decoded.slot];
        {
            std::lock_guard<std::mutex> lock(slot.mutex);
            if (decoded.gen != slot.gen) {
                ++stats_.staleHandled;  // its client has moved on; answer it anyway
            } else {
                if (decoded.seq <= slot.lastHandledSeq)
                    ++stats_.outOfOrder;
                slot.lastHandledSeq = decoded.seq;
                if (!empty && length + kAnswerSize <= 255)
                    slot.produced.push_back({decoded.seq, state == slot.roundState && !slot.closing, Clock::now()});
            }
        }
        if (empty) {
            ++stats_.emptyAnswers;
            continue;
        }
        if (length + kAnswerSize > 255)
            continue;  // clients keep few requests in flight; never reached
        EncodeAnswer(decoded, response + length);
        length += kAnswerSize;
        ++stats_.recordsAnswered;
    }
    *responseLength = length;
}

}  // namespace soak
