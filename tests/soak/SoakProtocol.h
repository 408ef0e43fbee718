// SPDX-License-Identifier: MIT
#ifndef TARNLINK_SOAK_PROTOCOL_H
#define TARNLINK_SOAK_PROTOCOL_H

// What the soak's clients send and its daemon answers.
//
// The service has no framing: each receive is one request. Well-behaved
// clients send fixed 32-byte request records, one at a time, so that a
// receive normally holds exactly one; the daemon still accepts a receive
// that holds several whole records (a request sent after an earlier one was
// given up) and answers each with a 20-byte answer record, concatenated.
// Every record names its client (slot and connection generation) and its
// sequence number, and the answer carries a tag computed from the whole
// request, so an answer that reaches the wrong connection, or a mangled
// one, is always recognised.
//
// Anything else (the hostile clients' bytes) gets a raw answer: a 12-byte
// header with the chunk's length and hash, then up to 243 bytes echoed from
// its start. A hostile client that reads checks every raw answer against the
// bytes it sent, in order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace soak {

constexpr uint32_t kRequestMagic = 0x4B4C4E54;
constexpr uint32_t kAnswerMagic = 0x5753414E;
constexpr uint32_t kRawMagic = 0x21574152;
constexpr int kRequestSize = 32;
constexpr int kAnswerSize = 20;
constexpr int kRawHeaderSize = 12;
constexpr int kRawEchoMax = 243;    // header + echo fill one 255-byte response
constexpr uint32_t kFlagEmpty = 1;  // the daemon answers this request with length 0

inline uint32_t Fnv1a(const unsigned char* bytes, size_t length, uint32_t hash = 2166136261u)
{
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

inline void Put32(unsigned char* out, uint32_t value)
{
    std::memcpy(out, &value, 4);
}
inline uint32_t Get32(const unsigned char* in)
{
    uint32_t value;
    std::memcpy(&value, in, 4);
    return value;
}

struct Request {
    uint32_t slot = 0;
    uint32_t gen = 0;
    uint32_t seq = 0;
    uint32_t flags = 0;
    uint32_t payloadA = 0;
    uint32_t payloadB = 0;
};

inline void EncodeRequest(const Request& request, unsigned char* out)
{
    Put32(out, kRequestMagic);
    Put32(out + 4, request.slot);
    Put32(out + 8, request.gen);
    Put32(out + 12, request.seq);
    Put32(out + 16, request.flags);
    Put32(out + 20, request.payloadA);
    Put32(out + 24, request.payloadB);
    Put32(out + 28, Fnv1a(out, 28));
}

inline bool DecodeRequest(const unsigned char* in, Request* request)
{
    if (Get32(in) != kRequestMagic || Get32(in + 28) != Fnv1a(in, 28))
        return false;
    request->slot = Get32(in + 4);
    request->gen = Get32(in + 8);
    request->seq = Get32(in + 12);
    request->flags = Get32(in + 16);
    request->payloadA = Get32(in + 20);
    request->payloadB = Get32(in + 24);
    return true;
}

inline uint32_t AnswerTag(const Request& request)
{
    unsigned char bytes[kRequestSize];
    EncodeRequest(request, bytes);
    return Fnv1a(bytes, sizeof bytes, 0x9E3779B9u);
}

struct Answer {
    uint32_t slot = 0;
    uint32_t gen = 0;
    uint32_t seq = 0;
    uint32_t tag = 0;
};

inline void EncodeAnswer(const Request& request, unsigned char* out)
{
    Put32(out, kAnswerMagic);
    Put32(out + 4, request.slot);
    Put32(out + 8, request.gen);
    Put32(out + 12, request.seq);
    Put32(out + 16, AnswerTag(request));
}

inline bool DecodeAnswer(const unsigned char* in, Answer* answer)
{
    if (Get32(in) != kAnswerMagic)
        return false;
    answer->slot = Get32(in + 4);
    answer->gen = Get32(in + 8);
    answer->seq = Get32(in + 12);
    answer->tag = Get32(in + 16);
    return true;
}

inline int RawEchoLength(int chunkLength)
{
    return std::min(chunkLength, kRawEchoMax);
}

// Writes the raw answer for one chunk; returns its length (13..255).
inline int EncodeRaw(const unsigned char* chunk, int length, unsigned char* out)
{
    Put32(out, kRawMagic);
    Put32(out + 4, static_cast<uint32_t>(length));
    Put32(out + 8, Fnv1a(chunk, static_cast<size_t>(length)));
    int echo = RawEchoLength(length);
    std::memcpy(out + kRawHeaderSize, chunk, static_cast<size_t>(echo));
    return kRawHeaderSize + echo;
}

// One hostile connection's view of its raw answers. The daemon answers every
// chunk it handles; chunks may be dropped (daemon disconnected, or answers
// dropped by an unwritable socket), so each answer must match a later stretch
// of the sent bytes than the previous one, never an earlier or foreign one.
class RawStream {
public:
    void Sent(const unsigned char* bytes, size_t length) { sent_.insert(sent_.end(), bytes, bytes + length); }

    // Feeds received bytes. Counts answers checked and answers that match
    // nothing this connection sent (wrong client or corrupt).
    void Received(const unsigned char* bytes, size_t length)
    {
        pending_.insert(pending_.end(), bytes, bytes + length);
        size_t offset = 0;
        while (!bad_ && pending_.size() - offset >= static_cast<size_t>(kRawHeaderSize)) {
            const unsigned char* header = pending_.data() + offset;
            uint32_t chunkLength = Get32(header + 4);
            if (Get32(header) != kRawMagic || chunkLength < 1 || chunkLength > 1024) {
                bad_ = true;  // not a raw answer: someone else's, or garbage
                ++wrong_;
                break;
            }
            size_t total = static_cast<size_t>(kRawHeaderSize + RawEchoLength(static_cast<int>(chunkLength)));
            if (pending_.size() - offset < total)
                break;
            if (Match(chunkLength, Get32(header + 8), header + kRawHeaderSize))
                ++checked_;
            else
                ++wrong_;
            offset += total;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(offset));
    }

    uint64_t checked() const { return checked_; }
    uint64_t wrong() const { return wrong_; }
    uint64_t gaps() const { return gaps_; }

private:
    bool Match(uint32_t length, uint32_t hash, const unsigned char* echo)
    {
        size_t echoLength = static_cast<size_t>(RawEchoLength(static_cast<int>(length)));
        for (size_t at = cursor_; at + length <= sent_.size(); ++at) {
            if (std::memcmp(sent_.data() + at, echo, echoLength) != 0)
                continue;
            if (Fnv1a(sent_.data() + at, length) != hash)
                continue;
            if (at != cursor_)
                ++gaps_;  // answers dropped in between
            cursor_ = at + length;
            if (cursor_ > (1u << 16)) {  // keep the search window small
                sent_.erase(sent_.begin(), sent_.begin() + static_cast<long>(cursor_));
                cursor_ = 0;
            }
            return true;
        }
        return false;
    }

    std::vector<unsigned char> sent_;
    size_t cursor_ = 0;  // first sent byte that no answer has covered yet
    std::vector<unsigned char> pending_;
    uint64_t checked_ = 0;
    uint64_t wrong_ = 0;
    uint64_t gaps_ = 0;
    bool bad_ = false;
};

}  // namespace soak

#endif
