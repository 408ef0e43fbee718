// SPDX-License-Identifier: MIT
// Answer matching: CheckAnswer on a request and an answer taken from one
// input (byte 0: flags, byte 1: the request's length, then the request and
// the answer). Flags 1 and 2 give the request or the answer its CRC, so
// that most inputs get past the CRC to the matching itself. An accepted
// answer has its CRC, its length rule, the request's unit and function, and
// is no longer than the longest answer the request can get.
//
// Flag 4: the answer bytes are what a Modbus TCP device sent for the
// request, under transaction id 0x0001 (the ids of the frames are the
// input's own). The stream is cut into frames as the Modbus TCP line cuts
// it: every frame lies within the bytes, stale ones are passed over, and
// the frame taken is under the request's id; in RTU form it has a valid
// CRC, fits the line's answer buffer, and is judged as above.

#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "line/Line.h"
#include "protocol/ModbusFrame.h"
#include "protocol/ModbusTcpLine.h"

using modbus::Verdict;

namespace {

constexpr uint16_t kTransaction = 1;

std::vector<unsigned char> Take(const uint8_t* data, size_t size, bool withCrc)
{
    std::vector<unsigned char> frame(data, data + size);
    if (withCrc) {
        frame.resize(size + 2);
        modbus::AppendCrc(frame.data(), static_cast<int>(size));
    }
    frame.shrink_to_fit();
    return frame;
}

void CheckJudged(const std::vector<unsigned char>& request, const unsigned char* answer, int answerLength)
{
    int requestLength = static_cast<int>(request.size());
    Verdict verdict = modbus::CheckAnswer(request.data(), requestLength, answer, answerLength);
    if (verdict != Verdict::Good)
        return;
    FUZZ_CHECK(modbus::CrcValid(answer, answerLength));
    FUZZ_CHECK(answer[0] == request[0] && (answer[1] & 0x7F) == request[1]);
    int rule = modbus::AnswerLength(answer, answerLength);
    FUZZ_CHECK(rule == answerLength || rule == modbus::kUnknownLength);
    if (answer[1] & 0x80) {
        FUZZ_CHECK(answerLength == modbus::kExceptionFrame);
        return;
    }
    int most = modbus::MaxAnswerLength(request.data(), requestLength);
    FUZZ_CHECK(most == modbus::kUnknownLength || answerLength <= most);
}

// The device's stream, frame by frame, as the Modbus TCP line reads it.
void CheckUpstream(const std::vector<unsigned char>& request, const std::vector<unsigned char>& stream)
{
    int at = 0;
    const int size = static_cast<int>(stream.size());
    for (;;) {
        int length = -1;
        UpstreamFrame frame = ScanUpstream(stream.data() + at, size - at, kTransaction, &length);
        if (frame == UpstreamFrame::Incomplete || frame == UpstreamFrame::Garbled) {
            FUZZ_CHECK(length == 0);
            return;
        }
        FUZZ_CHECK(length >= modbus::kMbapHeader + 1 && at + length <= size);
        const unsigned char* mbap = stream.data() + at;
        FUZZ_CHECK(mbap[2] == 0 && mbap[3] == 0 && (mbap[4] << 8 | mbap[5]) == length - 6);
        const bool ours = (mbap[0] << 8 | mbap[1]) == kTransaction;
        FUZZ_CHECK(ours == (frame == UpstreamFrame::Ours));
        if (ours) {
            unsigned char rtu[Line::kMaxAnswer];
            int rtuLength = modbus::MbapToRtu(mbap, length, rtu);
            FUZZ_CHECK(rtuLength == length - 4 && rtuLength <= Line::kMaxAnswer);
            FUZZ_CHECK(modbus::CrcValid(rtu, rtuLength));
            CheckJudged(request, rtu, rtuLength);
            return;
        }
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 1024)
        return 0;
    int flags = data[0];
    size_t requestSize = data[1];
    if (requestSize > size - 2)
        return 0;
    std::vector<unsigned char> request = Take(data + 2, requestSize, flags & 1);
    if (flags & 4) {
        CheckUpstream(request, Take(data + 2 + requestSize, size - 2 - requestSize, false));
        return 0;
    }
    std::vector<unsigned char> answer = Take(data + 2 + requestSize, size - 2 - requestSize, flags & 2);
    CheckJudged(request, answer.data(), static_cast<int>(answer.size()));
    return 0;
}
