// SPDX-License-Identifier: MIT
// MBAP <-> RTU conversion. The input, given its CRC, is an RTU frame under
// a transaction id taken from its first bytes: RTU -> MBAP -> RTU gives the
// same bytes. The input as an MBAP frame, where SplitMbap accepts it:
// MBAP -> RTU -> MBAP gives the same bytes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/ModbusFrame.h"

using modbus::Verdict;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1024)
        return 0;

    // The RTU body of an answer or a request: unit and PDU, 2..254 bytes.
    if (size >= 2 && size <= modbus::kMaxFrame - 2) {
        std::vector<unsigned char> rtu(data, data + size);
        rtu.resize(size + 2);
        modbus::AppendCrc(rtu.data(), static_cast<int>(size));
        const unsigned char header[modbus::kMbapHeader] = {data[0], data[1], 0, 0, 0, 0, 0};
        std::vector<unsigned char> mbap(size + 6);
        int mbapLength = modbus::RtuToMbap(header, rtu.data(), static_cast<int>(rtu.size()), mbap.data());
        FUZZ_CHECK(mbapLength == static_cast<int>(size) + 6);
        FUZZ_CHECK(mbap[0] == data[0] && mbap[1] == data[1] && mbap[2] == 0 && mbap[3] == 0);
        int whole = 0;
        FUZZ_CHECK(modbus::SplitMbap(mbap.data(), mbapLength, &whole) == Verdict::Good && whole == mbapLength);
        unsigned char back[modbus::kMaxFrame];
        int backLength = modbus::MbapToRtu(mbap.data(), mbapLength, back);
        FUZZ_CHECK(backLength == static_cast<int>(rtu.size()) && std::memcmp(back, rtu.data(), rtu.size()) == 0);
    }

    int length = 0;
    if (size >= 1 && modbus::SplitMbap(data, static_cast<int>(size), &length) == Verdict::Good) {
        unsigned char rtu[modbus::kMaxFrame];
        int rtuLength = modbus::MbapToRtu(data, length, rtu);
        FUZZ_CHECK(rtuLength == length - 4 && modbus::CrcValid(rtu, rtuLength));
        std::vector<unsigned char> back(static_cast<size_t>(rtuLength) + 4);
        int backLength = modbus::RtuToMbap(data, rtu, rtuLength, back.data());
        FUZZ_CHECK(backLength == length && std::memcmp(back.data(), data, static_cast<size_t>(length)) == 0);
    }
    return 0;
}
