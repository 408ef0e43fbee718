// SPDX-License-Identifier: MIT
#include "protocol/ModbusFrame.h"

#include <cstring>

namespace modbus {

namespace {

int Word(const unsigned char* bytes, int offset)
{
    return (bytes[offset] << 8) | bytes[offset + 1];
}

// A frame of `fixed` bytes plus the count in the byte at `countAt`.
int Counted(const unsigned char* bytes, int available, int countAt, int fixed)
{
    if (available <= countAt)
        return kIncomplete;
    return fixed + bytes[countAt];
}

// The answers whose length the function code alone fixes: echoes of the
// request (5, 6, 8, 15, 16), the event counter (11), the exception status (7)
// and mask write (22). 0 for any other function.
int FixedAnswerLength(int function)
{
    switch (function) {
        case 5:
        case 6:
        case 8:
        case 11:
        case 15:
        case 16:
            return 8;
        case 7:
            return 5;
        case 22:
            return 10;
        default:
            return 0;
    }
}

// Read Device Identification (43 / 14) answers list their objects, each
// with its own length.
int DeviceIdAnswerLength(const unsigned char* bytes, int available)
{
    // unit, 43, 14, code, conformity, more follows, next id, object count
    if (available < 8)
        return kIncomplete;
    int objects = bytes[7];
    int at = 8;
    for (int i = 0; i < objects; ++i) {
        if (available < at + 2)
            return kIncomplete;
        at += 2 + bytes[at + 1];
        if (at > kMaxFrame)
            return at;  // longer than any frame: the caller rejects it
    }
    return at + 2;
}

// Whether a normal answer of the request's unit and function, of the length
// its rule gives, repeats what it must of its request. A request too short
// to hold the fields compared is confirmed by no answer.
bool Confirms(const unsigned char* request, int requestLength, const unsigned char* answer, int answerLength)
{
    bool echo = false;
    switch (request[1]) {
        case 1:
        case 2:
            return requestLength >= 6 && answer[2] == (Word(request, 4) + 7) / 8;
        case 3:
        case 4:
        case 23:  // the read quantity comes first
            return requestLength >= 6 && answer[2] == 2 * Word(request, 4);
        case 5:
        case 6:
        case 22:
            echo = true;
            break;
        case 8:
            echo = Word(request, 2) == 0;  // return query data
            break;
        case 15:
        case 16:
            return requestLength >= 6 && std::memcmp(request + 2, answer + 2, 4) == 0;  // address and quantity
        default:
            return true;
    }
    if (!echo)
        return true;
    return requestLength == answerLength && std::memcmp(request, answer, static_cast<size_t>(answerLength)) == 0;
}

}  // namespace

uint16_t Crc(const unsigned char* bytes, int length)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool CrcValid(const unsigned char* frame, int length)
{
    if (length < kMinFrame)
        return false;
    uint16_t crc = Crc(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

void AppendCrc(unsigned char* frame, int length)
{
    uint16_t crc = Crc(frame, length);
    frame[length] = static_cast<unsigned char>(crc & 0xFF);
    frame[length + 1] = static_cast<unsigned char>(crc >> 8);
}

int RequestLength(const unsigned char* bytes, int available)
{
    if (available < 2)
        return kIncomplete;
    switch (bytes[1]) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 8:  // diagnostics: sub-function and one data word
            return 8;
        case 7:
        case 11:
        case 12:
        case 17:
            return 4;
        case 15:
        case 16:
            return Counted(bytes, available, 6, 9);
        case 20:
        case 21:
            return Counted(bytes, available, 2, 5);
        case 22:
            return 10;
        case 23:
            return Counted(bytes, available, 10, 13);
        case 24:
            return 6;
        case 43:
            if (available < 3)
                return kIncomplete;
            return bytes[2] == 14 ? 7 : kUnknownLength;
        default:
            return kUnknownLength;
    }
}

int AnswerLength(const unsigned char* bytes, int available)
{
    if (available < 2)
        return kIncomplete;
    if (bytes[1] & 0x80)
        return kExceptionFrame;
    if (int fixed = FixedAnswerLength(bytes[1]))
        return fixed;
    switch (bytes[1]) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 12:
        case 17:
        case 20:
        case 21:
        case 23:
            return Counted(bytes, available, 2, 5);
        case 24:
            // unit, 24, byte count (2 bytes: FIFO count and values), ..., CRC
            if (available < 4)
                return kIncomplete;
            return 6 + Word(bytes, 2);
        case 43:
            if (available < 3)
                return kIncomplete;
            return bytes[2] == 14 ? DeviceIdAnswerLength(bytes, available) : kUnknownLength;
        default:
            return kUnknownLength;
    }
}

const char* VerdictName(Verdict verdict)
{
    switch (verdict) {
        case Verdict::Good:
            return "good";
        case Verdict::Incomplete:
            return "incomplete";
        case Verdict::BadCrc:
            return "bad CRC";
        case Verdict::WrongUnit:
            return "wrong unit";
        case Verdict::WrongFunction:
            return "wrong function";
        case Verdict::Mismatch:
            return "mismatch";
        case Verdict::Malformed:
            break;
    }
    return "malformed";
}

Verdict SplitRequest(const unsigned char* bytes, int available, int* length)
{
    *length = 0;
    int need = RequestLength(bytes, available);
    if (need == kUnknownLength)
        need = available;  // one frame, or nothing usable
    if (need > kMaxFrame)
        return Verdict::Malformed;
    if (need == kIncomplete || need > available || available < kMinFrame)
        return Verdict::Incomplete;
    if (!CrcValid(bytes, need))
        return Verdict::BadCrc;
    *length = need;
    return Verdict::Good;
}

Verdict CheckAnswer(const unsigned char* request, int requestLength, const unsigned char* answer, int answerLength)
{
    if (answerLength < kMinFrame || requestLength < kMinFrame)
        return Verdict::Malformed;
    if (!CrcValid(answer, answerLength))
        return Verdict::BadCrc;
    if (answer[0] != request[0])
        return Verdict::WrongUnit;
    if ((answer[1] & 0x7F) != request[1])
        return Verdict::WrongFunction;
    int rule = AnswerLength(answer, answerLength);
    if (rule == kIncomplete || rule > answerLength)
        return Verdict::Incomplete;
    if (rule != kUnknownLength && rule < answerLength)
        return Verdict::Malformed;
    if (answer[1] & 0x80)
        return Verdict::Good;  // an exception repeats nothing of the request
    return Confirms(request, requestLength, answer, answerLength) ? Verdict::Good : Verdict::Mismatch;
}

int MaxAnswerLength(const unsigned char* request, int requestLength)
{
    if (requestLength < 6)
        return kUnknownLength;
    if (int fixed = FixedAnswerLength(request[1]))
        return fixed;
    int quantity = Word(request, 4);
    switch (request[1]) {
        case 1:
        case 2:
            return 5 + (quantity + 7) / 8;
        case 3:
        case 4:
        case 23:  // the read quantity comes first
            return 5 + 2 * quantity;
        default:
            return kUnknownLength;
    }
}

Verdict SplitMbap(const unsigned char* bytes, int available, int* length)
{
    *length = 0;
    if (available < kMbapHeader + 1)
        return Verdict::Incomplete;
    if (Word(bytes, 2) != 0)
        return Verdict::Malformed;  // not Modbus
    int follows = Word(bytes, 4);   // unit and PDU
    if (follows < 2 || follows > kMaxFrame - 2)
        return Verdict::Malformed;
    if (available < 6 + follows)
        return Verdict::Incomplete;
    *length = 6 + follows;
    return Verdict::Good;
}

Verdict CheckMbapRequest(const unsigned char* mbap, int length)
{
    int whole = 0;
    Verdict header = SplitMbap(mbap, length, &whole);
    if (header != Verdict::Good)
        return header;
    if (whole != length)
        return Verdict::Malformed;  // the length field disagrees
    // The rule counts an RTU frame: unit, PDU and the CRC that MBAP lacks.
    const unsigned char* body = mbap + 6;
    int bodyLength = length - 6;
    int need = RequestLength(body, bodyLength);
    if (need == kUnknownLength)
        return Verdict::Good;
    if (need > kMaxFrame)
        return Verdict::Malformed;
    if (need == kIncomplete || need - 2 > bodyLength)
        return Verdict::Incomplete;
    if (need - 2 < bodyLength)
        return Verdict::Malformed;
    return Verdict::Good;
}

int MbapToRtu(const unsigned char* mbap, int mbapLength, unsigned char* rtu)
{
    int body = mbapLength - 6;  // unit and PDU
    std::memcpy(rtu, mbap + 6, static_cast<size_t>(body));
    AppendCrc(rtu, body);
    return body + 2;
}

int RtuToMbap(const unsigned char* mbapRequest, const unsigned char* rtu, int rtuLength, unsigned char* out)
{
    int body = rtuLength - 2;
    std::memcpy(out, mbapRequest, 4);  // transaction and protocol ids
    out[4] = static_cast<unsigned char>(body >> 8);
    out[5] = static_cast<unsigned char>(body & 0xFF);
    std::memcpy(out + 6, rtu, static_cast<size_t>(body));
    return 6 + body;
}

int MbapException(const unsigned char* mbapRequest, uint8_t code, unsigned char* out)
{
    std::memcpy(out, mbapRequest, 4);
    out[4] = 0;
    out[5] = 3;
    out[6] = mbapRequest[6];
    out[7] = static_cast<unsigned char>(mbapRequest[7] | 0x80);
    out[8] = code;
    return 9;
}

}  // namespace modbus
