// SPDX-License-Identifier: MIT
// The Modbus framer: the length rule of each function code for requests
// and answers, the CRC, whether an answer belongs to its request, and the
// conversion between Modbus TCP (MBAP) and RTU frames; what a PDU reads and
// writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModbusTestFrames.h"
#include "protocol/ModbusFrame.h"
#include "protocol/ModbusFunctions.h"

namespace {

using daemontest::Bytes;
using daemontest::Frame;
using daemontest::Join;
using daemontest::Size;
using modbus::Verdict;

// Feeds fixed byte arrays to the framer in memory, with no daemon or serial line, and checks
// verdicts, lengths and converted bytes. The RTU rows are built with Frame, which ends the listed
// bytes with their two CRC bytes, so each expected length counts two more than the row shows; MBAP
// and PDU rows are plain Bytes without a CRC. Requests are first cut out of a receive, answers are
// then measured and matched to their request, and last come the MBAP conversions and the ranges a
// PDU touches. The frame constants are shared by the tables below them, so changing one changes
// the meaning of several rows.
Bytes Corrupt(Bytes frame)
{
    // One flipped bit in the last CRC byte leaves unit, function code and length fields intact, so
    // nothing but the CRC check can object. The frame is a copy, so shared constants such as kRead
    // stay valid; it must not be empty, because back() needs an element.
    frame.back() ^= 0x01;
    return frame;
}

TEST(ModbusCrcTest, KnownFrames)
{
    // Read 2 holding registers from 107 of unit 17: the CRC ends it as 76 87.
    Bytes frame = Frame({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03});
    // The CRC travels low byte first: the value 0x8776 appears as 76, then 87. Literal bytes tie
    // Frame itself to a known result, on which the other RTU rows depend.
    EXPECT_EQ(frame[6], 0x76);
    EXPECT_EQ(frame[7], 0x87);
    EXPECT_TRUE(modbus::CrcValid(frame.data(), Size(frame)));
    EXPECT_FALSE(modbus::CrcValid(Corrupt(frame).data(), Size(frame)));
    // With no bytes to fold in, the result is the CRC's start value, and the null pointer is not
    // read.
    EXPECT_EQ(modbus::Crc(nullptr, 0), 0xFFFF);
}

// One row of the splitting table. For a verdict other than Good the row's length is not looked at;
// the test then demands 0.
struct RequestCase {
    const char* name;
    Bytes bytes;  // one receive
    Verdict verdict;
    int length;  // of the first frame, on Good
};
// GoogleTest finds this overload through the namespace of the row's type, so it has to stay beside
// the struct; otherwise a failure would dump the row's raw bytes.
void PrintTo(const RequestCase& row, std::ostream* out)
{
    *out << row.name;
}

// Unit 1 reads 10 registers from address 0: 6 bytes and the CRC make 8.
const Bytes kRead = Frame({1, 3, 0, 0, 0, 10});
// Unit 2 writes 2 registers at address 4: 7 bytes up to and including the byte count, 4 of data
// and 2 of CRC make 13.
const Bytes kWriteMultiple = Frame({2, 16, 0, 4, 0, 2, 4, 0, 1, 0, 2});

class RequestShapes : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestShapes, SplitByTheFunctionCode)
{
    const RequestCase& row = GetParam();
    // Starts as a value that is neither 0 nor any row's length, so a SplitRequest that leaves the
    // output untouched fails in every row.
    int length = -2;
    EXPECT_EQ(modbus::SplitRequest(row.bytes.data(), Size(row.bytes), &length), row.verdict);
    EXPECT_EQ(length, row.verdict == Verdict::Good ? row.length : 0);
}

// Where the function code has a byte count, it decides the length: WriteCoils has 7 bytes up to
// the count, 2 of data and 2 of CRC, 11 in all. TruncatedByteCount stops just before that count
// and may still be completed, hence Incomplete. ByteCountBeyondAnyFrame claims 250 bytes, which
// would need 7 + 250 + 2 = 259, above the 256 of an RTU frame; more bytes could not mend it, hence
// Malformed. An unknown function code has no length rule, so the whole receive is one frame,
// provided its CRC fits.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestShapes,
    testing::Values(RequestCase{"ReadCoils", Frame({1, 1, 0, 0, 0, 16}), Verdict::Good, 8},
                    RequestCase{"ReadDiscreteInputs", Frame({1, 2, 0, 0, 0, 16}), Verdict::Good, 8},
                    RequestCase{"ReadHolding", kRead, Verdict::Good, 8},
                    RequestCase{"ReadInput", Frame({1, 4, 0, 0, 0, 1}), Verdict::Good, 8},
                    RequestCase{"WriteCoil", Frame({1, 5, 0, 1, 0xFF, 0}), Verdict::Good, 8},
                    RequestCase{"WriteRegister", Frame({1, 6, 0, 1, 0x12, 0x34}), Verdict::Good, 8},
                    RequestCase{"ReadExceptionStatus", Frame({1, 7}), Verdict::Good, 4},
                    RequestCase{"Diagnostics", Frame({1, 8, 0, 0, 0xA5, 0x37}), Verdict::Good, 8},
                    RequestCase{"WriteCoils", Frame({1, 15, 0, 0, 0, 10, 2, 0xFF, 0x03}), Verdict::Good, 11},
                    RequestCase{"WriteRegisters", kWriteMultiple, Verdict::Good, 13},
                    RequestCase{"ReportServerId", Frame({1, 17}), Verdict::Good, 4},
                    RequestCase{"MaskWrite", Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25}), Verdict::Good, 10},
                    RequestCase{"ReadWriteRegisters", Frame({1, 23, 0, 3, 0, 6, 0, 14, 0, 1, 2, 0, 0xFF}),
                                Verdict::Good, 15},
                    RequestCase{"ReadDeviceId", Frame({1, 43, 14, 1, 0}), Verdict::Good, 7},
                    RequestCase{"Broadcast", Frame({0, 6, 0, 100, 0, 7}), Verdict::Good, 8},
                    RequestCase{"UnknownFunctionIsTheWholeReceive", Frame({1, 0x41, 9, 9, 9}), Verdict::Good, 7},
                    RequestCase{"TwoFramesInOneReceive", Join(kRead, kWriteMultiple), Verdict::Good, 8},
                    RequestCase{"Truncated", Bytes(kRead.begin(), kRead.end() - 1), Verdict::Incomplete, 0},
                    RequestCase{"TruncatedByteCount", Bytes(kWriteMultiple.begin(), kWriteMultiple.begin() + 6),
                                Verdict::Incomplete, 0},
                    RequestCase{"ThreeBytes", Bytes{1, 3, 0}, Verdict::Incomplete, 0},
                    RequestCase{"BadCrc", Corrupt(kRead), Verdict::BadCrc, 0},
                    RequestCase{"UnknownFunctionBadCrc", Corrupt(Frame({1, 0x41, 9})), Verdict::BadCrc, 0},
                    RequestCase{"ByteCountBeyondAnyFrame", Frame({1, 16, 0, 0, 0, 125, 250}), Verdict::Malformed, 0}),
    [](const testing::TestParamInfo<RequestCase>& row) { return std::string(row.param.name); });

// A plain TEST, so it runs as RequestShapes and not under Table/RequestShapes as the rows do; a
// test filter has to name both to run them all.
TEST(RequestShapes, TheSecondOfTwoFramesFollowsTheFirst)
{
    Bytes both = Join(kRead, kWriteMultiple);
    int first = 0;
    int second = 0;
    // Must stop the test on failure, since the next call uses the length as its offset. Here the
    // first frame ends at 8 and the second takes the remaining 13 of 21 bytes.
    ASSERT_EQ(modbus::SplitRequest(both.data(), Size(both), &first), Verdict::Good);
    EXPECT_EQ(modbus::SplitRequest(both.data() + first, Size(both) - first, &second), Verdict::Good);
    EXPECT_EQ(first + second, Size(both));
}

// One request with one answer. The length comes from the answer alone, so rows whose verdict is a
// refusal still carry a proper length.
struct AnswerCase {
    const char* name;
    Bytes request;
    Bytes answer;
    int length;  // by the answer's rule, on the whole answer
    Verdict verdict;
};
void PrintTo(const AnswerCase& row, std::ostream* out)
{
    *out << row.name;
}

class AnswerShapes : public testing::TestWithParam<AnswerCase> {};

// Every prefix is incomplete, the whole answer is complete, and only an
// answer to this very request passes.
TEST_P(AnswerShapes, EndWhenCompleteAndMatchTheRequest)
{
    const AnswerCase& row = GetParam();
    // Replays the answer arriving byte by byte, from nothing up to one byte short. A length may be
    // known early, as 9 is once the byte count of a two-register read is in, but it must exceed
    // what has arrived; a smaller one would make a reader cut the answer off.
    for (int prefix = 0; prefix < Size(row.answer); ++prefix) {
        int length = modbus::AnswerLength(row.answer.data(), prefix);
        EXPECT_TRUE(length == modbus::kIncomplete || length > prefix || length == modbus::kUnknownLength)
            << "prefix " << prefix << " taken as complete at " << length;
    }
    EXPECT_EQ(modbus::AnswerLength(row.answer.data(), Size(row.answer)), row.length);
    // Needs the request as well, unlike AnswerLength: unit, function and quantity can be judged
    // only against what was asked.
    EXPECT_EQ(modbus::CheckAnswer(row.request.data(), Size(row.request), row.answer.data(), Size(row.answer)),
              row.verdict);
}

// ReadFifo has a two-byte count: 4 + 6 + 2 = 12. ReadDeviceId has no total, so its objects must be
// walked: 8 bytes of header, 5 for "abc" with its id and length, 3 for "x" and 2 of CRC make 18.
// The rows WrongUnit, WrongFunction and BadCrc also carry 4 data bytes where kRead asks for 20, so
// they fix an order too: these three verdicts come before Mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerShapes,
    testing::Values(
        AnswerCase{"ReadCoils", Frame({1, 1, 0, 0, 0, 10}), Frame({1, 1, 2, 0xCD, 0x01}), 7, Verdict::Good},
        AnswerCase{"ReadHolding", Frame({1, 3, 0, 0, 0, 2}), Frame({1, 3, 4, 0, 1, 0, 2}), 9, Verdict::Good},
        AnswerCase{"ReadHolding125", Frame({1, 3, 0, 0, 0, 125}), Frame(Join({1, 3, 250}, Bytes(250, 7))), 255,
                   Verdict::Good},
        AnswerCase{"WriteRegisterEcho", Frame({1, 6, 0, 1, 0, 3}), Frame({1, 6, 0, 1, 0, 3}), 8, Verdict::Good},
        AnswerCase{"ReadExceptionStatus", Frame({1, 7}), Frame({1, 7, 0x6D}), 5, Verdict::Good},
        AnswerCase{"Diagnostics", Frame({1, 8, 0, 0, 0xA5, 0x37}), Frame({1, 8, 0, 0, 0xA5, 0x37}), 8, Verdict::Good},
        AnswerCase{"CommEventCounter", Frame({1, 11}), Frame({1, 11, 0xFF, 0xFF, 1, 8}), 8, Verdict::Good},
        AnswerCase{"WriteCoils", Frame({1, 15, 0, 0, 0, 10, 2, 0xFF, 0x03}), Frame({1, 15, 0, 0, 0, 10}), 8,
                   Verdict::Good},
        AnswerCase{"WriteRegisters", kWriteMultiple, Frame({2, 16, 0, 4, 0, 2}), 8, Verdict::Good},
        AnswerCase{"ReportServerId", Frame({1, 17}), Frame({1, 17, 3, 0x42, 0xFF, 0x00}), 8, Verdict::Good},
        AnswerCase{"MaskWrite", Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25}), Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25}), 10,
                   Verdict::Good},
        AnswerCase{"ReadWriteRegisters", Frame({1, 23, 0, 3, 0, 2, 0, 14, 0, 1, 2, 0, 0xFF}),
                   Frame({1, 23, 4, 0, 0xFE, 0x0A, 0xCD}), 9, Verdict::Good},
        AnswerCase{"ReadFifo", Frame({1, 24, 0x04, 0xDE}), Frame({1, 24, 0, 6, 0, 2, 0x01, 0xB8, 0x12, 0x84}), 12,
                   Verdict::Good},
        AnswerCase{"ReadDeviceId", Frame({1, 43, 14, 1, 0}),
                   Frame({1, 43, 14, 1, 1, 0, 0, 2, 0, 3, 'a', 'b', 'c', 1, 1, 'x'}), 18, Verdict::Good},
        AnswerCase{"Exception", kRead, Frame({1, 0x83, 2}), 5, Verdict::Good},
        AnswerCase{"WrongUnit", kRead, Frame({2, 3, 4, 0, 1, 0, 2}), 9, Verdict::WrongUnit},
        AnswerCase{"WrongFunction", kRead, Frame({1, 4, 4, 0, 1, 0, 2}), 9, Verdict::WrongFunction},
        AnswerCase{"ExceptionOfAnotherFunction", kRead, Frame({1, 0x86, 2}), 5, Verdict::WrongFunction},
        AnswerCase{"BadCrc", kRead, Corrupt(Frame({1, 3, 4, 0, 1, 0, 2})), 9, Verdict::BadCrc},
        AnswerCase{"ReadOfAnotherQuantity", kRead, Frame({1, 3, 4, 0, 1, 0, 2}), 9, Verdict::Mismatch},
        AnswerCase{"UnknownFunctionEndsBySilence", Frame({1, 0x41}), Frame({1, 0x41, 5, 5}), modbus::kUnknownLength,
                   Verdict::Good}),
    [](const testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

// Like AnswerCase but without a length, since these rows are about the verdict alone.
struct MatchCase {
    const char* name;
    Bytes request;
    Bytes answer;
    Verdict verdict;
};
void PrintTo(const MatchCase& row, std::ostream* out)
{
    *out << row.name;
}

class AnswerMatching : public testing::TestWithParam<MatchCase> {};

// A late answer to another master's request of the same unit and function
// is told apart by what the answer repeats of its request.
TEST_P(AnswerMatching, AnAnswerRepeatsItsRequest)
{
    const MatchCase& row = GetParam();
    EXPECT_EQ(modbus::CheckAnswer(row.request.data(), Size(row.request), row.answer.data(), Size(row.answer)),
              row.verdict);
}

// Serves as request and as answer, because a single write is echoed whole; the same holds for
// kMaskWrite and kReturnQueryData.
const Bytes kWriteCoil = Frame({1, 5, 0, 7, 0xFF, 0});
const Bytes kWriteRegister = Frame({1, 6, 0, 1, 0, 3});
const Bytes kWriteCoils = Frame({1, 15, 0, 0, 0, 10, 2, 0xFF, 0x03});
const Bytes kMaskWrite = Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25});
const Bytes kReturnQueryData = Frame({1, 8, 0, 0, 0xA5, 0x37});
// Reads 2 registers from 3 and writes 1 at 14. The answer holds nothing but the data read, so only
// the read quantity can give a foreign answer away.
const Bytes kReadWrite = Frame({1, 23, 0, 3, 0, 2, 0, 14, 0, 1, 2, 0, 0xFF});

// Coils are matched by byte count, so 2 bytes fit any quantity from 9 to 16, while 8 needs 1 and
// 17 needs 3. 128 registers would be 256 bytes, which is 0 in one byte; an answer with count 0
// must not pass for that. Diagnostics are compared as an echo for sub-function 0, but a bus
// message count may differ from the request's data. The last rows have a valid CRC over a wrong
// number of bytes: too many is Malformed, too few Incomplete.
INSTANTIATE_TEST_SUITE_P(
    Table, AnswerMatching,
    testing::Values(
        MatchCase{"WriteCoilEcho", kWriteCoil, kWriteCoil, Verdict::Good},
        MatchCase{"WriteCoilOtherValue", kWriteCoil, Frame({1, 5, 0, 7, 0, 0}), Verdict::Mismatch},
        MatchCase{"WriteCoilOtherAddress", kWriteCoil, Frame({1, 5, 0, 8, 0xFF, 0}), Verdict::Mismatch},
        MatchCase{"WriteRegisterOtherValue", kWriteRegister, Frame({1, 6, 0, 1, 0, 4}), Verdict::Mismatch},
        MatchCase{"WriteRegisterOtherAddress", kWriteRegister, Frame({1, 6, 1, 1, 0, 3}), Verdict::Mismatch},
        MatchCase{"WriteCoils", kWriteCoils, Frame({1, 15, 0, 0, 0, 10}), Verdict::Good},
        MatchCase{"WriteCoilsOtherQuantity", kWriteCoils, Frame({1, 15, 0, 0, 0, 9}), Verdict::Mismatch},
        MatchCase{"WriteRegisters", kWriteMultiple, Frame({2, 16, 0, 4, 0, 2}), Verdict::Good},
        MatchCase{"WriteRegistersOtherAddress", kWriteMultiple, Frame({2, 16, 0, 5, 0, 2}), Verdict::Mismatch},
        MatchCase{"WriteRegistersOtherQuantity", kWriteMultiple, Frame({2, 16, 0, 4, 0, 1}), Verdict::Mismatch},
        MatchCase{"ReadCoilsNineToSixteen", Frame({1, 1, 0, 0, 0, 16}), Frame({1, 1, 2, 0xCD, 0x01}), Verdict::Good},
        MatchCase{"ReadCoilsOtherQuantity", Frame({1, 1, 0, 0, 0, 8}), Frame({1, 1, 2, 0xCD, 0x01}), Verdict::Mismatch},
        MatchCase{"ReadInputsOtherQuantity", Frame({1, 2, 0, 0, 0, 17}), Frame({1, 2, 2, 0xCD, 0x01}),
                  Verdict::Mismatch},
        MatchCase{"ReadInputRegisters", Frame({1, 4, 0, 0, 0, 1}), Frame({1, 4, 2, 0, 9}), Verdict::Good},
        MatchCase{"ReadInputRegistersOtherQuantity", Frame({1, 4, 0, 0, 0, 2}), Frame({1, 4, 2, 0, 9}),
                  Verdict::Mismatch},
        MatchCase{"ReadHoldingByteCountOf128Registers", Frame({1, 3, 0, 0, 0, 128}), Frame({1, 3, 0}),
                  Verdict::Mismatch},
        MatchCase{"ReadWrite", kReadWrite, Frame({1, 23, 4, 0, 0xFE, 0x0A, 0xCD}), Verdict::Good},
        MatchCase{"ReadWriteOtherReadQuantity", kReadWrite, Frame({1, 23, 2, 0, 0xFE}), Verdict::Mismatch},
        MatchCase{"MaskWriteEcho", kMaskWrite, kMaskWrite, Verdict::Good},
        MatchCase{"MaskWriteOtherMask", kMaskWrite, Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x26}), Verdict::Mismatch},
        MatchCase{"ReturnQueryDataEcho", kReturnQueryData, kReturnQueryData, Verdict::Good},
        MatchCase{"ReturnQueryDataOtherData", kReturnQueryData, Frame({1, 8, 0, 0, 0xA5, 0x38}), Verdict::Mismatch},
        MatchCase{"BusMessageCountIsNoEcho", Frame({1, 8, 0, 0x0B, 0, 0}), Frame({1, 8, 0, 0x0B, 0, 5}), Verdict::Good},
        MatchCase{"ExceptionToAWrite", kWriteMultiple, Frame({2, 0x90, 2}), Verdict::Good},
        MatchCase{"ExceptionToAWriteOfAnotherUnit", kWriteMultiple, Frame({1, 0x90, 2}), Verdict::WrongUnit},
        MatchCase{"ExceptionWithATrailingByte", kRead, Frame({1, 0x83, 2, 0}), Verdict::Malformed},
        MatchCase{"ReadAnswerLongerThanItsByteCount", Frame({1, 3, 0, 0, 0, 2}), Frame({1, 3, 4, 0, 1, 0, 2, 9}),
                  Verdict::Malformed},
        MatchCase{"ReadAnswerShorterThanItsByteCount", Frame({1, 3, 0, 0, 0, 2}), Frame({1, 3, 4, 0, 1, 0}),
                  Verdict::Incomplete},
        MatchCase{"WriteAnswerOfTheRequestsLengthOnly", kWriteRegister, Frame({1, 6, 0, 1}), Verdict::Incomplete}),
    [](const testing::TestParamInfo<MatchCase>& row) { return std::string(row.param.name); });

// A request and the longest answer it can get, in RTU bytes with the CRC.
struct MaxCase {
    const char* name;
    Bytes request;
    int most;
};

TEST(ModbusFrameTest, LongestAnswerOfARequest)
{
    // A register read takes 3 + 2 * quantity + 2 bytes: 123 registers give 251. In MBAP the 2 CRC
    // bytes go and 6 header bytes come, which makes 255. 2000 coils are 250 bytes of data, so 255
    // in RTU.
    const MaxCase cases[] = {
        {"123 registers: 251 bytes, 255 in MBAP", Frame({1, 3, 0, 0, 0, 123}), 251},
        {"124 registers", Frame({1, 4, 0, 0, 0, 124}), 253},
        {"2000 coils", Frame({1, 1, 0, 0, 0x07, 0xD0}), 255},
        {"read/write 10", Frame({1, 23, 0, 0, 0, 10, 0, 0, 0, 1, 2, 0, 0}), 25},
        {"write register", Frame({1, 6, 0, 0, 0, 1}), 8},
        {"report server id: no rule", Frame({1, 17}), modbus::kUnknownLength},
    };
    // One test runs all rows, so the name in the message is what identifies a failed one; EXPECT
    // lets the rows after it run too.
    for (const MaxCase& c : cases)
        EXPECT_EQ(modbus::MaxAnswerLength(c.request.data(), Size(c.request)), c.most) << c.name;
}

// Shared by the next two tests. MbapRequestPdus does not check the length, so its rows leave it 0.
struct MbapCase {
    const char* name;
    Bytes bytes;
    Verdict verdict;
    int length;
};

TEST(ModbusFrameTest, MbapShapes)
{
    // Transaction 0x1234, protocol 0 and a length field of 6, which counts from the unit byte on:
    // 6 bytes before it and 6 after make 12.
    const Bytes read{0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};
    // A length field of 1 covers the unit but no function code. A length field of 255 is too long
    // for the line: the same bytes with 2 of CRC would be 257, one more than an RTU frame holds.
    const MbapCase cases[] = {
        {"complete", read, Verdict::Good, 12},
        {"two in one receive", Join(read, read), Verdict::Good, 12},
        {"truncated", Bytes(read.begin(), read.end() - 1), Verdict::Incomplete, 0},
        {"header only", Bytes(read.begin(), read.begin() + 7), Verdict::Incomplete, 0},
        {"not Modbus", Bytes{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 10}, Verdict::Malformed, 0},
        {"length 1", Bytes{0, 1, 0, 0, 0, 1, 1, 3}, Verdict::Malformed, 0},
        {"longer than an RTU frame", Join(Bytes{0, 1, 0, 0, 0, 255}, Bytes(255, 1)), Verdict::Malformed, 0},
    };
    for (const MbapCase& c : cases) {
        int length = -2;
        EXPECT_EQ(modbus::SplitMbap(c.bytes.data(), Size(c.bytes), &length), c.verdict) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
}

// A whole MBAP request whose PDU does not hold what its function code needs
// never reaches the line.
TEST(ModbusFrameTest, MbapRequestPdus)
{
    // The length field is right in most rows, so the verdict comes from the PDU behind it:
    // Incomplete can mean a whole MBAP frame whose PDU lacks bytes. Unlike SplitMbap, which
    // accepts a second frame behind the first, this check wants exactly one: a length field of 5
    // announces 11 bytes, and the twelfth makes it Malformed.
    const MbapCase cases[] = {
        {"read", Bytes{0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10}, Verdict::Good, 0},
        {"read of three data bytes (03 00 00 00)", Bytes{0, 1, 0, 0, 0, 5, 1, 3, 0, 0, 0}, Verdict::Incomplete, 0},
        {"write register of one data byte (06 00)", Bytes{0, 1, 0, 0, 0, 3, 1, 6, 0}, Verdict::Incomplete, 0},
        {"function code only", Bytes{0, 1, 0, 0, 0, 2, 1, 3}, Verdict::Incomplete, 0},
        {"read with a byte too many", Bytes{0, 1, 0, 0, 0, 7, 1, 3, 0, 0, 0, 10, 0}, Verdict::Malformed, 0},
        {"write registers", Bytes{0, 1, 0, 0, 0, 11, 1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2}, Verdict::Good, 0},
        {"write registers before the byte count", Bytes{0, 1, 0, 0, 0, 6, 1, 16, 0, 0, 0, 2}, Verdict::Incomplete, 0},
        {"write registers cut in the data", Bytes{0, 1, 0, 0, 0, 9, 1, 16, 0, 0, 0, 2, 4, 0, 1}, Verdict::Incomplete,
         0},
        {"write registers with data beyond the count", Bytes{0, 1, 0, 0, 0, 12, 1, 16, 0, 0, 0, 2, 4, 0, 1, 0, 2, 0},
         Verdict::Malformed, 0},
        {"byte count beyond any frame", Bytes{0, 1, 0, 0, 0, 8, 1, 16, 0, 0, 0, 125, 250, 0}, Verdict::Malformed, 0},
        {"read exception status", Bytes{0, 1, 0, 0, 0, 2, 1, 7}, Verdict::Good, 0},
        {"read device id", Bytes{0, 1, 0, 0, 0, 5, 1, 43, 14, 1, 0}, Verdict::Good, 0},
        {"unknown function", Bytes{0, 1, 0, 0, 0, 3, 1, 0x41, 5}, Verdict::Good, 0},
        {"length field shorter than the request", Bytes{0, 1, 0, 0, 0, 5, 1, 3, 0, 0, 0, 10}, Verdict::Malformed, 0},
        {"header only", Bytes{0, 1, 0, 0, 0, 6, 1}, Verdict::Incomplete, 0},
        {"not Modbus", Bytes{0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 10}, Verdict::Malformed, 0},
    };
    for (const MbapCase& c : cases)
        EXPECT_EQ(modbus::CheckMbapRequest(c.bytes.data(), Size(c.bytes)), c.verdict) << c.name;
}

TEST(ModbusFrameTest, MbapToRtuAndBack)
{
    const Bytes request{0xBE, 0xEF, 0, 0, 0, 6, 7, 3, 0, 0, 0, 2};
    unsigned char rtu[modbus::kMaxFrame];
    // Drops the 6 bytes before the unit and appends a CRC: 12 bytes become 8.
    int rtuLength = modbus::MbapToRtu(request.data(), Size(request), rtu);
    EXPECT_EQ(Bytes(rtu, rtu + rtuLength), Frame({7, 3, 0, 0, 0, 2}));

    Bytes answer = Frame({7, 3, 4, 0, 1, 0, 2});
    unsigned char out[300];
    // The RTU answer has no transaction number, so the request is passed along to supply BE EF.
    // The length field is computed anew: 9 bytes less the CRC leave 7.
    int outLength = modbus::RtuToMbap(request.data(), answer.data(), Size(answer), out);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(Bytes(out, out + outLength), (Bytes{0xBE, 0xEF, 0, 0, 0, 7, 7, 3, 4, 0, 1, 0, 2}));

    // Builds the whole answer from the request's header: function 3 becomes 0x83 by its top bit,
    // and unit, function and code make a length of 3.
    outLength = modbus::MbapException(request.data(), modbus::kIllegalValue, out);
    EXPECT_EQ(Bytes(out, out + outLength), (Bytes{0xBE, 0xEF, 0, 0, 0, 3, 7, 0x83, 3}));
}

// What a PDU reads and writes, as a read cache keys and invalidates by it.
struct AccessCase {
    const char* name;
    // Begins with the function code: neither unit nor CRC belongs to a PDU.
    Bytes pdu;
    modbus::Access access;
    modbus::Range read;
    modbus::Range written;
};
void PrintTo(const AccessCase& row, std::ostream* out)
{
    *out << row.name;
}

class PduAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(PduAccess, ClassTableAndRangeFromTheFunctionTable)
{
    const AccessCase& row = GetParam();
    // Qualified because the fixture has the same name and would be found first.
    modbus::PduAccess got = modbus::AccessOf(row.pdu.data(), Size(row.pdu));
    EXPECT_EQ(got.access, row.access);
    // Both ranges are compared in every row, so a read that also reports a written range fails.
    for (auto pair : {std::make_pair(got.read, row.read), std::make_pair(got.written, row.written)}) {
        EXPECT_EQ(pair.first.table, pair.second.table);
        EXPECT_EQ(pair.first.first, pair.second.first);
        EXPECT_EQ(pair.first.quantity, pair.second.quantity);
    }
}

using modbus::Access;
using modbus::Table;
// The value-initialized range that a PDU must report for a side it does not touch.
const modbus::Range kNone{};

// Addresses are high byte first: 1, 0 is 256. Single writes carry a value where others have a
// quantity, so their quantity is always 1. Function 43 counts as a read only when 14 follows, and
// then names no table. A PDU too short for its fields becomes Other with both ranges empty:
// ReadWriteTooShortForItsWriteRange loses even the read range that is fully there. A quantity of 0
// is passed on unjudged.
INSTANTIATE_TEST_SUITE_P(
    Table, PduAccess,
    testing::Values(
        AccessCase{"ReadCoils", {1, 0, 10, 0, 20}, Access::Read, {Table::Coils, 10, 20}, kNone},
        AccessCase{"ReadDiscreteInputs", {2, 0, 0, 0, 8}, Access::Read, {Table::DiscreteInputs, 0, 8}, kNone},
        AccessCase{"ReadHolding", {3, 1, 0, 0, 125}, Access::Read, {Table::HoldingRegisters, 256, 125}, kNone},
        AccessCase{"ReadInput", {4, 0xFF, 0xFF, 0, 1}, Access::Read, {Table::InputRegisters, 65535, 1}, kNone},
        AccessCase{"ReadQuantityZeroAsItStands", {3, 0, 5, 0, 0}, Access::Read, {Table::HoldingRegisters, 5, 0}, kNone},
        AccessCase{"WriteCoil", {5, 0, 7, 0xFF, 0}, Access::Write, kNone, {Table::Coils, 7, 1}},
        AccessCase{"WriteRegister", {6, 0, 8, 0, 1}, Access::Write, kNone, {Table::HoldingRegisters, 8, 1}},
        AccessCase{"WriteCoils", {15, 0, 1, 0, 9, 2, 0xFF, 1}, Access::Write, kNone, {Table::Coils, 1, 9}},
        AccessCase{
            "WriteRegisters", {16, 0, 4, 0, 2, 4, 0, 1, 0, 2}, Access::Write, kNone, {Table::HoldingRegisters, 4, 2}},
        AccessCase{"MaskWrite", {22, 0, 3, 0, 0xFF, 0, 0}, Access::Write, kNone, {Table::HoldingRegisters, 3, 1}},
        AccessCase{"ReadWrite",
                   {23, 0, 0, 0, 2, 0, 10, 0, 1, 2, 0, 7},
                   Access::ReadWrite,
                   {Table::HoldingRegisters, 0, 2},
                   {Table::HoldingRegisters, 10, 1}},
        AccessCase{"DeviceIdentificationReadsNoTable", {43, 14, 1, 0}, Access::Read, kNone, kNone},
        AccessCase{"EncapsulatedOtherThanDeviceIdentification", {43, 13, 0, 0}, Access::Other, kNone, kNone},
        AccessCase{"Diagnostics", {8, 0, 0, 0x12, 0x34}, Access::Other, kNone, kNone},
        AccessCase{"UnknownFunction", {65, 1, 2}, Access::Other, kNone, kNone},
        AccessCase{"ReadTooShortForItsQuantity", {3, 0, 0, 0}, Access::Other, kNone, kNone},
        AccessCase{"ReadWriteTooShortForItsWriteRange", {23, 0, 0, 0, 2, 0, 10, 0}, Access::Other, kNone, kNone},
        AccessCase{"Empty", {}, Access::Other, kNone, kNone}),
    [](const testing::TestParamInfo<AccessCase>& row) { return std::string(row.param.name); });

}  // namespace
