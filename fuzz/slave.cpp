// SPDX-License-Identifier: MIT
// The simulated Modbus slave on any request frame (given its CRC unless the
// first byte is 0xFF): every answer it gives passes the gateway's own check
// against the request, within the longest answer that request can get, and
// survives the trip through MBAP. The --sim-units parser takes the same
// input as text.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "config/Options.h"
#include "protocol/ModbusFrame.h"
#include "protocol/ModbusSlave.h"

using modbus::Verdict;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static modbus::ModbusSlave slave;  // keeps what earlier inputs wrote, as a device does
    if (size < 2 || size > 1024)
        return 0;

    std::vector<uint8_t> units;
    std::string error;
    if (ParseUnitList(std::string(reinterpret_cast<const char*>(data), size), &units, &error)) {
        FUZZ_CHECK(!units.empty());
        for (size_t i = 0; i < units.size(); ++i)
            FUZZ_CHECK(units[i] >= 1 && units[i] <= modbus::kMaxUnit && (i == 0 || units[i - 1] < units[i]));
    } else {
        FUZZ_CHECK(!error.empty());
    }

    bool withCrc = data[0] != 0xFF;
    std::vector<unsigned char> request(data + (withCrc ? 0 : 1), data + size);
    if (withCrc) {
        request.resize(size + 2);
        modbus::AppendCrc(request.data(), static_cast<int>(size));
    }
    request.shrink_to_fit();
    int requestLength = static_cast<int>(request.size());

    unsigned char answer[modbus::kMaxFrame];
    int answerLength = slave.Answer(request.data(), requestLength, answer);
    if (answerLength == 0)
        return 0;
    FUZZ_CHECK(answerLength >= modbus::kExceptionFrame && answerLength <= modbus::kMaxFrame);
    FUZZ_CHECK(request[0] != modbus::kBroadcast && modbus::CrcValid(request.data(), requestLength));
    FUZZ_CHECK(modbus::AnswerLength(answer, answerLength) == answerLength);
    FUZZ_CHECK(modbus::CheckAnswer(request.data(), requestLength, answer, answerLength) == Verdict::Good);
    int most = modbus::MaxAnswerLength(request.data(), requestLength);
    FUZZ_CHECK(most == modbus::kUnknownLength || answerLength <= most);

    const unsigned char header[modbus::kMbapHeader] = {1, 2, 0, 0, 0, 0, 0};
    unsigned char mbap[modbus::kMaxFrame + 4];
    int mbapLength = modbus::RtuToMbap(header, answer, answerLength, mbap);
    unsigned char back[modbus::kMaxFrame];
    FUZZ_CHECK(modbus::MbapToRtu(mbap, mbapLength, back) == answerLength &&
               std::memcmp(back, answer, static_cast<size_t>(answerLength)) == 0);
    return 0;
}
