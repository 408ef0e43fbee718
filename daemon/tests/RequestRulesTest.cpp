// SPDX-License-Identifier: MIT
// The request rules that cut a client's byte stream into Modbus requests:
// RTU frames by function code, Modbus TCP by the MBAP length field.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModbusTestFrames.h"
#include "protocol/RequestRules.h"

namespace {

using daemontest::Bytes;
using daemontest::Frame;
using daemontest::Join;
using daemontest::Size;

// The length must not exceed the size of the bytes; nothing here checks it.
Bytes Prefix(const Bytes& bytes, int length)
{
    return Bytes(bytes.begin(), bytes.begin() + length);
}

// One row for either rule. The length is compared only for a complete request, so the other kinds
// carry 0 as a filler.
struct RuleCase {
    const char* name;
    Bytes bytes;  // held for one client
    RequestSplit::Kind kind;
    int length;  // on Complete
};
void PrintTo(const RuleCase& row, std::ostream* out)
{
    *out << row.name;
}

// Takes the rule as a function pointer, so that the RTU and MBAP tables share one check. The last
// argument is null because neither rule is given any context here.
void ExpectSplit(RequestSplit (*rule)(const unsigned char*, int, void*), const RuleCase& row)
{
    RequestSplit split = rule(row.bytes.data(), Size(row.bytes), nullptr);
    EXPECT_EQ(split.kind, row.kind);
    if (row.kind == RequestSplit::Complete) {
        EXPECT_EQ(split.length, row.length);
    }
}

const Bytes kRead = Frame({1, 3, 0, 0, 0, 10});
// The seventh byte is the byte count, 4 here, so the frame has 7 + 4 + 2 = 13 bytes. With only six
// bytes held, its length can't be known yet.
const Bytes kWriteMultiple = Frame({2, 16, 0, 4, 0, 2, 4, 0, 1, 0, 2});
// The rule has no length for function 0x41, so only a matching CRC can show where this frame ends.
const Bytes kUnknown = Frame({1, 0x41, 9, 9, 9});

Bytes BadCrc(Bytes frame)
{
    // Flipping one bit of the CRC is enough for a mismatch and leaves the length alone. The frame
    // is a copy, so the shared constant stays intact.
    frame.back() ^= 0x01;
    return frame;
}

class RtuRule : public testing::TestWithParam<RuleCase> {};

TEST_P(RtuRule, SplitsByTheFunctionCode)
{
    ExpectSplit(&modbus::RtuRequestRule, GetParam());
}

// A frame may have 256 bytes at most. A byte count of 250 in function 16 would make 7 + 250 + 2 =
// 259, and 254 in function 23 would make 11 + 254 + 2 = 267, so both close unless a CRC fits
// earlier. A count of 0 in function 16 gives 9 bytes: the row whose CRC fits at 11 is cut there,
// while the one with no fitting CRC falls back to 9. An unknown function closes once 256 bytes
// hold no matching CRC.
INSTANTIATE_TEST_SUITE_P(
    Table, RtuRule,
    testing::Values(
        RuleCase{"Read", kRead, RequestSplit::Complete, 8},
        RuleCase{"ReadThenMore", Join(kRead, Prefix(kWriteMultiple, 3)), RequestSplit::Complete, 8},
        RuleCase{"OneByte", Bytes{1}, RequestSplit::NeedMore, 0},
        RuleCase{"ReadLessOneByte", Prefix(kRead, 7), RequestSplit::NeedMore, 0},
        RuleCase{"WriteMultipleBeforeItsByteCount", Prefix(kWriteMultiple, 6), RequestSplit::NeedMore, 0},
        RuleCase{"WriteMultipleLessOneByte", Prefix(kWriteMultiple, 12), RequestSplit::NeedMore, 0},
        RuleCase{"WriteMultiple", kWriteMultiple, RequestSplit::Complete, 13},
        RuleCase{"ReadDeviceId", Frame({1, 43, 14, 1, 0}), RequestSplit::Complete, 7},
        // The handler rejects and counts it; the next frame follows it.
        RuleCase{"KnownLengthBadCrc", Join(BadCrc(kRead), kRead), RequestSplit::Complete, 8},
        RuleCase{"UnknownFunctionWithItsCrc", kUnknown, RequestSplit::Complete, 7},
        RuleCase{"UnknownFunctionBeforeItsCrc", Prefix(kUnknown, 6), RequestSplit::NeedMore, 0},
        RuleCase{"UnknownFunctionLongestFrame", Frame(Join({1, 0x41}, Bytes(252, 5))), RequestSplit::Complete, 256},
        RuleCase{"UnknownFunctionNoCrcIn256Bytes", Join({1, 0x41}, Bytes(254, 5)), RequestSplit::Close, 0},
        RuleCase{"UnknownFunctionNoCrcIn300Bytes", Join({1, 0x41}, Bytes(298, 5)), RequestSplit::Close, 0},
        // Ended by their CRC where the function code says otherwise.
        RuleCase{"ShorterThanItsFunctionCodeWithItsCrc", Frame({1, 3, 0, 0, 0}), RequestSplit::Complete, 7},
        RuleCase{"LongerThanItsByteCountWithItsCrc", Frame({1, 16, 0, 0, 0, 0, 0, 0, 7}), RequestSplit::Complete, 11},
        RuleCase{"ByteCountBeyondAnyFrameWithItsCrc", Frame({1, 16, 0, 0, 0, 125, 250, 0, 7}), RequestSplit::Complete,
                 11},
        RuleCase{"LongerWithABadCrcEndsAtItsLength", Bytes{1, 16, 0, 0, 0, 0, 0, 0xAA, 0xBB, 7, 7},
                 RequestSplit::Complete, 9},
        RuleCase{"ByteCountBeyondAnyFrame", Bytes{1, 16, 0, 0, 0, 125, 250}, RequestSplit::Close, 0},
        RuleCase{"ReadWriteByteCountBeyondAnyFrame", Bytes{1, 23, 0, 0, 0, 1, 0, 0, 0, 127, 254}, RequestSplit::Close,
                 0},
        // 268 bytes by the byte count, with a CRC that fits there.
        RuleCase{"ReadWriteBeyondAnyFrameWithItsCrc",
                 Frame(Join({1, 23, 0, 0, 0, 1, 0, 0, 0, 127, 255}, Bytes(255, 0))), RequestSplit::Close, 0}),
    [](const testing::TestParamInfo<RuleCase>& row) { return std::string(row.param.name); });

// The listener asks again after each complete request: a stream of frames
// of several shapes comes apart into the same frames.
TEST(RtuRule, PipelinedFramesComeApartInOrder)
{
    // The frames have 8, 13, 7, 4, 15 and 7 bytes, so they start at 0, 8, 21, 28, 32 and 47 and
    // the stream ends at 54.
    const std::vector<Bytes> frames = {kRead,
                                       kWriteMultiple,
                                       Frame({1, 43, 14, 1, 0}),
                                       Frame({1, 7}),
                                       Frame({1, 23, 0, 3, 0, 6, 0, 14, 0, 1, 2, 0, 0xFF}),
                                       kUnknown};
    Bytes stream;
    for (const Bytes& frame : frames)
        stream = Join(stream, frame);
    int at = 0;
    for (const Bytes& frame : frames) {
        // The rule sees everything that is left, not just one frame, and must still report only
        // the first.
        RequestSplit split = modbus::RtuRequestRule(stream.data() + at, Size(stream) - at, nullptr);
        // Has to stop the test on a mismatch: the length means something only for a complete
        // request, and the next start is computed from it.
        ASSERT_EQ(split.kind, RequestSplit::Complete) << "at " << at;
        EXPECT_EQ(Bytes(stream.begin() + at, stream.begin() + at + split.length), frame);
        at += split.length;
    }
    EXPECT_EQ(at, Size(stream));
}

// The length field holds 6, so the request is 6 + 6 = 12 bytes long.
const Bytes kMbapRead{0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};

Bytes MbapOfLength(int follows)
{
    // Writes the length high byte first and then that many filler bytes, the first two standing as
    // unit and function. The whole has 6 + follows bytes, so 254 gives 260.
    return Join({0, 1, 0, 0, static_cast<unsigned char>(follows >> 8), static_cast<unsigned char>(follows)},
                Bytes(static_cast<size_t>(follows), 3));
}

class MbapRule : public testing::TestWithParam<RuleCase> {};

TEST_P(MbapRule, SplitsByTheLengthField)
{
    ExpectSplit(&modbus::MbapRequestRule, GetParam());
}

// A bad header closes as soon as it can be seen: four bytes suffice for the protocol id and six
// for the length. Two is the smallest length, one byte each for unit and function, which makes 8
// in all. The last row's length bytes 1 and 0 mean 256, beyond the limit of 254, so the high byte
// has to count as well.
INSTANTIATE_TEST_SUITE_P(
    Table, MbapRule,
    testing::Values(RuleCase{"Read", kMbapRead, RequestSplit::Complete, 12},
                    RuleCase{"TwoReads", Join(kMbapRead, kMbapRead), RequestSplit::Complete, 12},
                    RuleCase{"ThreeBytes", Prefix(kMbapRead, 3), RequestSplit::NeedMore, 0},
                    RuleCase{"BeforeTheLengthField", Prefix(kMbapRead, 5), RequestSplit::NeedMore, 0},
                    RuleCase{"HeaderOnly", Prefix(kMbapRead, 7), RequestSplit::NeedMore, 0},
                    RuleCase{"LessOneByte", Prefix(kMbapRead, 11), RequestSplit::NeedMore, 0},
                    RuleCase{"ProtocolIdNotZero", Bytes{0, 1, 0, 1}, RequestSplit::Close, 0},
                    RuleCase{"ProtocolIdHighByte", Bytes{0, 1, 1, 0, 0, 6, 1}, RequestSplit::Close, 0},
                    RuleCase{"LengthZero", Bytes{0, 1, 0, 0, 0, 0}, RequestSplit::Close, 0},
                    RuleCase{"LengthOne", Bytes{0, 1, 0, 0, 0, 1, 1}, RequestSplit::Close, 0},
                    RuleCase{"LengthTwo", MbapOfLength(2), RequestSplit::Complete, 8},
                    RuleCase{"Length254", MbapOfLength(254), RequestSplit::Complete, 260},
                    RuleCase{"Length254Partial", Prefix(MbapOfLength(254), 200), RequestSplit::NeedMore, 0},
                    RuleCase{"Length255", Prefix(MbapOfLength(255), 6), RequestSplit::Close, 0},
                    RuleCase{"LengthHighByte", Bytes{0, 1, 0, 0, 1, 0}, RequestSplit::Close, 0}),
    [](const testing::TestParamInfo<RuleCase>& row) { return std::string(row.param.name); });

}  // namespace
