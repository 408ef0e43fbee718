// SPDX-License-Identifier: MIT
// MBAP request checking and splitting: SplitMbap, the MBAP request rule and
// CheckMbapRequest. The rule and SplitMbap agree; a request the PDU check
// accepts becomes an RTU frame that the RTU checker accepts whole, and comes
// back from RTU as the same bytes.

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
    Verdict verdict = modbus::SplitMbap(data, available, &length);
    if (verdict == Verdict::Good) {
        FUZZ_CHECK(length >= modbus::kMbapHeader + 1 && length <= available && length <= modbus::kMaxFrame + 4);
        FUZZ_CHECK(data[2] == 0 && data[3] == 0 && length == 6 + ((data[4] << 8) | data[5]));
    } else {
        FUZZ_CHECK(length == 0);
    }

    RequestSplit split = modbus::MbapRequestRule(data, available, nullptr);
    switch (split.kind) {
        case RequestSplit::Complete:
            FUZZ_CHECK(verdict == Verdict::Good && split.length == length);
            break;
        case RequestSplit::NeedMore:
            FUZZ_CHECK(verdict == Verdict::Incomplete);
            break;
        case RequestSplit::Close:
            FUZZ_CHECK(verdict == Verdict::Malformed || (verdict == Verdict::Incomplete && available < 8));
            break;
        case RequestSplit::Discard:
            FUZZ_CHECK(false);  // a byte stream without resynchronisation: never
            break;
    }
    if (verdict != Verdict::Good)
        return 0;

    unsigned char exception[9];
    FUZZ_CHECK(modbus::MbapException(data, modbus::kIllegalValue, exception) == 9);
    int exceptionLength = 0;
    FUZZ_CHECK(modbus::SplitMbap(exception, 9, &exceptionLength) == Verdict::Good && exceptionLength == 9);

    Verdict pdu = modbus::CheckMbapRequest(data, length);
    unsigned char rtu[modbus::kMaxFrame];
    int rtuLength = modbus::MbapToRtu(data, length, rtu);
    FUZZ_CHECK(rtuLength == length - 4 && modbus::CrcValid(rtu, rtuLength));
    int rtuFrame = 0;
    Verdict asRtu = modbus::SplitRequest(rtu, rtuLength, &rtuFrame);
    if (pdu == Verdict::Good) {
        FUZZ_CHECK(asRtu == Verdict::Good && rtuFrame == rtuLength);
        RequestSplit rtuSplit = modbus::RtuRequestRule(rtu, rtuLength, nullptr);
        FUZZ_CHECK(rtuSplit.kind == RequestSplit::Complete && rtuSplit.length == rtuLength);
        unsigned char back[modbus::kMaxFrame + 4];
        int backLength = modbus::RtuToMbap(data, rtu, rtuLength, back);
        FUZZ_CHECK(backLength == length && std::memcmp(back, data, static_cast<size_t>(length)) == 0);
    } else {
        FUZZ_CHECK(pdu == Verdict::Incomplete || pdu == Verdict::Malformed);
        // Only a frame whose function code gives the RTU rule no length
        // (FC 43 reads its MEI type from what is the CRC here) passes there.
        FUZZ_CHECK(!(asRtu == Verdict::Good && rtuFrame == rtuLength) ||
                   modbus::RequestLength(rtu, rtuLength) == modbus::kUnknownLength);
    }
    return 0;
}
