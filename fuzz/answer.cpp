// SPDX-License-Identifier: MIT
// Answer matching: CheckAnswer on a request and an answer taken from one
// input (byte 0: flags, byte 1: the request's length, then the request and
// the answer). Flags 1 and 2 give the request or the answer its CRC, so
// that most inputs get past the CRC to the matching itself. An accepted
// answer has its CRC, its length rule, the request's unit and function, and
// is no longer than the longest answer the request can get.

#include <cstdint>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/ModbusFrame.h"

using modbus::Verdict;

namespace {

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
    std::vector<unsigned char> answer = Take(data + 2 + requestSize, size - 2 - requestSize, flags & 2);
    int requestLength = static_cast<int>(request.size());
    int answerLength = static_cast<int>(answer.size());

    Verdict verdict = modbus::CheckAnswer(request.data(), requestLength, answer.data(), answerLength);
    if (verdict != Verdict::Good)
        return 0;
    FUZZ_CHECK(modbus::CrcValid(answer.data(), answerLength));
    FUZZ_CHECK(answer[0] == request[0] && (answer[1] & 0x7F) == request[1]);
    int rule = modbus::AnswerLength(answer.data(), answerLength);
    FUZZ_CHECK(rule == answerLength || rule == modbus::kUnknownLength);
    if (answer[1] & 0x80) {
        FUZZ_CHECK(answerLength == modbus::kExceptionFrame);
        return 0;
    }
    int most = modbus::MaxAnswerLength(request.data(), requestLength);
    FUZZ_CHECK(most == modbus::kUnknownLength || answerLength <= most);
    return 0;
}
