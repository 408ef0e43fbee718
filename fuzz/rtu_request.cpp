// SPDX-License-Identifier: MIT
// RTU request checking and splitting: SplitRequest and the RTU request rule
// on what one client may have sent (up to the 1024 bytes the listener holds
// for it). A frame the checker accepts has its CRC and the length its
// function code gives; the rule agrees with the checker; an accepted frame
// survives the trip through MBAP unchanged.

#include <cstdint>
#include <cstring>

#include "FuzzCheck.h"
#include "protocol/ModbusFrame.h"
#include "protocol/RequestRules.h"

using modbus::Verdict;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1024)
        return 0;
    const int available = static_cast<int>(size);

    int length = -1;
    Verdict verdict = modbus::SplitRequest(data, available, &length);
    if (verdict == Verdict::Good) {
        FUZZ_CHECK(length >= modbus::kMinFrame && length <= available && length <= modbus::kMaxFrame);
        FUZZ_CHECK(modbus::CrcValid(data, length));
        int rule = modbus::RequestLength(data, length);
        FUZZ_CHECK(rule == length || (rule == modbus::kUnknownLength && length == available));
    } else {
        FUZZ_CHECK(length == 0);
    }

    RequestSplit split = modbus::RtuRequestRule(data, available, nullptr);
    switch (split.kind) {
        case RequestSplit::Complete: {
            FUZZ_CHECK(split.length >= 1 && split.length <= available && split.length <= modbus::kMaxFrame);
            int alone = -1;
            Verdict first = modbus::SplitRequest(data, split.length, &alone);
            // A frame by its function code's length, or one that its CRC
            // ends at another length.
            FUZZ_CHECK(first == Verdict::Good || first == Verdict::BadCrc || modbus::CrcValid(data, split.length));
            if (verdict == Verdict::Good)
                FUZZ_CHECK(split.length == length);
            break;
        }
        case RequestSplit::NeedMore:
            FUZZ_CHECK(available < modbus::kMaxFrame && verdict != Verdict::Good);
            break;
        case RequestSplit::Close:
            FUZZ_CHECK(verdict != Verdict::Good);
            break;
        case RequestSplit::Discard:
            FUZZ_CHECK(split.length >= 1 && split.length <= available);
            break;
    }

    if (verdict == Verdict::Good) {
        const unsigned char header[modbus::kMbapHeader] = {0x12, 0x34, 0, 0, 0, 0, 0};
        unsigned char mbap[modbus::kMaxFrame + 4];
        int mbapLength = modbus::RtuToMbap(header, data, length, mbap);
        FUZZ_CHECK(mbapLength == length + 4);
        int whole = 0;
        FUZZ_CHECK(modbus::SplitMbap(mbap, mbapLength, &whole) == Verdict::Good && whole == mbapLength);
        // A frame of unknown length may be one whose PDU names no length
        // yet (FC 43 without its MEI type, read from the CRC here), which
        // the MBAP check refuses.
        FUZZ_CHECK(modbus::CheckMbapRequest(mbap, mbapLength) == Verdict::Good ||
                   modbus::RequestLength(data, length) == modbus::kUnknownLength);
        unsigned char rtu[modbus::kMaxFrame];
        int rtuLength = modbus::MbapToRtu(mbap, mbapLength, rtu);
        FUZZ_CHECK(rtuLength == length && std::memcmp(rtu, data, static_cast<size_t>(length)) == 0);
    }
    return 0;
}
