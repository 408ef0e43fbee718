// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_FRAME_H
#define TARNLINKD_MODBUS_FRAME_H

// Modbus RTU frames and the Modbus TCP (MBAP) header: where a frame ends by
// its function code (by the rows of ModbusFunctions.h), its CRC, whether an
// answer belongs to a request, the exception answers, and the conversion
// between an MBAP request/answer and an RTU frame.
//
// Pure functions on byte buffers; no state, safe from any thread.
//
// RTU frame:  unit | function | data... | CRC low | CRC high
// MBAP frame: transaction (2) | protocol 0 (2) | length (2) | unit | function | data...
//             where length counts the unit and the PDU.

#include <cstdint>
#include <string>

namespace modbus {

constexpr int kMinFrame = 4;        // unit, function, CRC
constexpr int kMaxFrame = 256;      // unit, 253-byte PDU, CRC
constexpr int kMbapHeader = 7;      // through the unit id
constexpr int kExceptionFrame = 5;  // unit, function | 0x80, code, CRC
constexpr uint8_t kBroadcast = 0;
constexpr uint8_t kMaxUnit = 247;  // 248..255 are reserved on a serial line
// Exception codes.
constexpr uint8_t kIllegalFunction = 0x01;
constexpr uint8_t kIllegalAddress = 0x02;
constexpr uint8_t kIllegalValue = 0x03;
constexpr uint8_t kGatewayPathUnavailable = 0x0A;
constexpr uint8_t kTargetFailedToRespond = 0x0B;

// The CRC-16 of Modbus RTU (polynomial 0xA001 reflected, start 0xFFFF).
uint16_t Crc(const unsigned char* bytes, int length);
// True if the last two bytes are the CRC of the ones before, low byte first.
bool CrcValid(const unsigned char* frame, int length);
// Appends the CRC at frame[length], frame[length + 1].
void AppendCrc(unsigned char* frame, int length);

// Results of the length rules below.
constexpr int kIncomplete = 0;      // more bytes are needed
constexpr int kUnknownLength = -1;  // the function code gives no length: silence ends it

// The length of the request frame at the start of `bytes`, by its function
// code, or kIncomplete / kUnknownLength.
int RequestLength(const unsigned char* bytes, int available);
// The same for an answer from a slave (normal or exception).
int AnswerLength(const unsigned char* bytes, int available);

// Why a receive or an answer is not used.
enum class Verdict {
    Good,
    Incomplete,  // shorter than its function code's length
    BadCrc,
    WrongUnit,
    WrongFunction,
    Malformed,  // not a frame at all (too short, unknown length, bad header)
    Mismatch,   // an answer of the right unit and function, but to another request
};
const char* VerdictName(Verdict verdict);

// The first request frame of a receive. On Good, *length is the frame's
// length; a receive whose function code gives no length is one frame if
// its CRC is valid.
Verdict SplitRequest(const unsigned char* bytes, int available, int* length);

// Whether a complete answer frame belongs to the request: CRC, the length
// rule of the answer, same unit, same function code or its exception, and
// what the answer repeats of the request by the function table (the echo
// of FC 5, 6, 22 and FC 8 sub-function 0, the address and quantity of FC 15
// and 16, the byte count that the read quantity of FC 1-4 and 23 gives;
// Mismatch otherwise). An exception matches by unit and function alone.
// Both frames are in RTU form, whatever carried the answer: an answer that
// came without a CRC is given one first.
Verdict CheckAnswer(const unsigned char* request, int requestLength, const unsigned char* answer, int answerLength);

// The longest answer the request can get, in RTU bytes, or kUnknownLength.
int MaxAnswerLength(const unsigned char* request, int requestLength);

// An MBAP request at the start of `bytes`: on Good, *length is its length
// on the wire (header and PDU).
Verdict SplitMbap(const unsigned char* bytes, int available, int* length);
// Whether one whole MBAP request (as SplitMbap delimits it) has the PDU its
// function code needs, by the same length rule as an RTU request: shorter is
// Incomplete, longer Malformed; a function code of unknown length passes.
Verdict CheckMbapRequest(const unsigned char* mbap, int length);
// The RTU frame of one MBAP request (unit, PDU, CRC); returns its length.
// `rtu` holds kMaxFrame bytes.
int MbapToRtu(const unsigned char* mbap, int mbapLength, unsigned char* rtu);
// The MBAP answer for an RTU answer (CRC dropped) under the request's
// transaction and protocol ids; returns its length. `out` holds
// rtuLength + 4 bytes.
int RtuToMbap(const unsigned char* mbapRequest, const unsigned char* rtu, int rtuLength, unsigned char* out);
// The exception answer to an RTU request (its unit and function code, the
// code, the CRC) in `out`, which holds kExceptionFrame bytes; returns that.
int RtuException(const unsigned char* request, uint8_t code, unsigned char* out);
// An exception answer in MBAP form to an MBAP request; returns its length (9).
int MbapException(const unsigned char* mbapRequest, uint8_t code, unsigned char* out);

}  // namespace modbus

#endif
