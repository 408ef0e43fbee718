// SPDX-License-Identifier: MIT
#include "protocol/ModbusFrame.h"

#include <cstring>

#include "protocol/ModbusFunctions.h"

namespace modbus {

namespace {

// Measures, checks and converts Modbus frames, keeping no state between calls. RequestLength and
// AnswerLength find the function's rule and derive a frame's length from it; the split and check
// functions compare that with the bytes at hand and return a Verdict. The rules count a whole RTU
// frame with its two CRC bytes, so the MBAP code subtracts two. Word reads the high byte first and
// leaves bounds to its callers, as the converters leave the size of the output buffer.
int Word(const unsigned char* bytes, int offset)
{
    return (bytes[offset] << 8) | bytes[offset + 1];
}

// The function of the RTU frame at `frame` (`available` bytes held), or
// null, with *undecided set while those bytes cannot tell.
const Function* FunctionOf(const unsigned char* frame, int available, bool* undecided)
{
    if (available < 2) {
        *undecided = true;
        return nullptr;
    }
    // The lookup starts at the function code, past the unit. Offsets in a rule count from there
    // too, hence the 1 + quantityAt elsewhere.
    return FindFunction(frame + 1, available - 1, undecided);
}

// Whether a normal answer of the request's unit and function, of the length
// its rule gives, repeats what it must of its request. A request too short
// to hold the fields compared is confirmed by no answer.
bool Confirms(const unsigned char* request, int requestLength, const unsigned char* answer, int answerLength)
{
    bool undecided = false;
    const Function* function = FunctionOf(request, requestLength, &undecided);
    // Without a rule there is nothing to compare, so the answer passes.
    if (function == nullptr)
        return true;
    switch (function->repeats) {
        case Repeats::ReadByteCount: {
            const RangeRule& read = function->read;
            // With a quantityAt of 3 the quantity is in bytes 4 and 5, so the request needs at
            // least 6 bytes. The answer's byte count must equal what that quantity takes up.
            return requestLength >= read.quantityAt + 3 &&
                   answer[2] == ValueBytes(read.table, Word(request, 1 + read.quantityAt));
        }
        case Repeats::AddressAndQuantity:
            return requestLength >= 6 && std::memcmp(request + 2, answer + 2, 4) == 0;
        case Repeats::RequestIfSubCode0:
            // Only sub-code 0 must come back unchanged and goes on to the full comparison below;
            // other sub-codes pass unchecked.
            if (Word(request, 2) != 0)
                return true;
            break;
        case Repeats::Request:
            break;
        case Repeats::Nothing:
            return true;
    }
    // The lengths are compared first, so memcmp stays within both frames.
    return requestLength == answerLength && std::memcmp(request, answer, static_cast<size_t>(answerLength)) == 0;
}

// Unit, function with the exception bit, code: the body of every exception
// answer, in RTU form before its CRC and in MBAP form after the header.
void PutException(unsigned char unit, unsigned char function, uint8_t code, unsigned char* out)
{
    out[0] = unit;
    out[1] = static_cast<unsigned char>(function | 0x80);
    out[2] = code;
}

}  // namespace

uint16_t Crc(const unsigned char* bytes, int length)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= bytes[i];
        // The low bit is shifted out first, which is why the polynomial 0x8005 appears
        // bit-reversed as 0xA001.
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

// The buffer needs room for length + 2 bytes. The CRC goes low byte first, unlike the other words
// of a frame: 0x1234 is stored as 0x34, 0x12.
void AppendCrc(unsigned char* frame, int length)
{
    uint16_t crc = Crc(frame, length);
    frame[length] = static_cast<unsigned char>(crc & 0xFF);
    frame[length + 1] = static_cast<unsigned char>(crc >> 8);
}

// kIncomplete means that more bytes may settle the length; kUnknownLength means that the function
// has no rule, so waiting does not help.
int RequestLength(const unsigned char* bytes, int available)
{
    bool undecided = false;
    const Function* function = FunctionOf(bytes, available, &undecided);
    if (function == nullptr)
        return undecided ? kIncomplete : kUnknownLength;
    return FrameLength(function->request, bytes, available);
}

int AnswerLength(const unsigned char* bytes, int available)
{
    if (available < 2)
        return kIncomplete;
    // An exception answer has one length whatever its function, so it needs no lookup.
    if (bytes[1] & 0x80)
        return kExceptionFrame;
    bool undecided = false;
    const Function* function = FunctionOf(bytes, available, &undecided);
    if (function == nullptr)
        return undecided ? kIncomplete : kUnknownLength;
    return FrameLength(function->answer, bytes, available);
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
    // Tested before completeness, so that a request too long for any frame is refused at once
    // instead of waited for.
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
    // The CRC comes first because a damaged frame's unit and function say nothing about who
    // answered what.
    if (!CrcValid(answer, answerLength))
        return Verdict::BadCrc;
    if (answer[0] != request[0])
        return Verdict::WrongUnit;
    // The exception bit is masked off, so 0x83 counts as an answer to function 0x03.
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
    bool undecided = false;
    const Function* function = FunctionOf(request, requestLength, &undecided);
    if (function == nullptr)
        return kUnknownLength;
    if (function->answer.kind == LengthRule::Fixed)
        return function->answer.base;
    if (function->repeats != Repeats::ReadByteCount)
        return kUnknownLength;
    const RangeRule& read = function->read;
    // The fixed part plus the data asked for: a base of 5 and 20 value bytes give 25.
    return function->answer.base + ValueBytes(read.table, Word(request, 1 + read.quantityAt));
}

Verdict SplitMbap(const unsigned char* bytes, int available, int* length)
{
    *length = 0;
    if (available < kMbapHeader + 1)
        return Verdict::Incomplete;
    if (Word(bytes, 2) != 0)
        return Verdict::Malformed;  // not Modbus
    int follows = Word(bytes, 4);   // unit and PDU
    // At least a unit and a function code; at most what still fits kMaxFrame once the two CRC
    // bytes are added.
    if (follows < 2 || follows > kMaxFrame - 2)
        return Verdict::Malformed;
    // The length field counts from byte 6 on, so a value of 6 means 12 bytes in all. Bytes beyond
    // that are left for the caller, which learns the size from *length.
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
    // An unknown function is accepted on its header alone, which already gives its length.
    if (need == kUnknownLength)
        return Verdict::Good;
    if (need > kMaxFrame)
        return Verdict::Malformed;
    // A rule of 8 asks for 6 body bytes here: 5 are incomplete, 7 are malformed.
    if (need == kIncomplete || need - 2 > bodyLength)
        return Verdict::Incomplete;
    if (need - 2 < bodyLength)
        return Verdict::Malformed;
    return Verdict::Good;
}

// `rtu` needs mbapLength - 4 bytes: a 12-byte request has a 6-byte body and becomes an 8-byte
// frame.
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
    // Copied from the request so that the client can match the reply to it.
    std::memcpy(out, mbapRequest, 4);  // transaction and protocol ids
    out[4] = static_cast<unsigned char>(body >> 8);
    out[5] = static_cast<unsigned char>(body & 0xFF);
    // The CRC is left behind: a 25-byte RTU answer gives a length field of 23 and a reply of 29
    // bytes.
    std::memcpy(out + 6, rtu, static_cast<size_t>(body));
    return 6 + body;
}

int RtuException(const unsigned char* request, uint8_t code, unsigned char* out)
{
    PutException(request[0], request[1], code, out);
    AppendCrc(out, 3);
    return kExceptionFrame;
}

int MbapException(const unsigned char* mbapRequest, uint8_t code, unsigned char* out)
{
    std::memcpy(out, mbapRequest, 4);
    // The length field is 3, for unit, function and code; with the 6 bytes up to its end that
    // makes the 9 returned.
    out[4] = 0;
    out[5] = 3;
    PutException(mbapRequest[6], mbapRequest[7], code, out + 6);
    return 9;
}

}  // namespace modbus
