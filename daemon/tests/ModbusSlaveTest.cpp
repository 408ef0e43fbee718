// SPDX-License-Identifier: MIT
// The simulated Modbus slave against real request frames: each function's
// answer, each exception a real device gives, and the data it keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModbusTestFrames.h"
#include "protocol/ModbusFrame.h"
#include "protocol/ModbusSlave.h"

namespace {

using daemontest::Bytes;
using daemontest::Frame;
using daemontest::Join;
using daemontest::Size;
using modbus::ModbusSlave;

// Runs one request through the slave and copies out only the bytes it wrote. A length of 0 gives
// an empty vector, so the tests state "no answer" as `Bytes{}`. The buffer holds kMaxFrame bytes,
// because Answer is not told its size.
Bytes Ask(ModbusSlave* slave, const Bytes& request)
{
    unsigned char answer[modbus::kMaxFrame];
    int length = slave->Answer(request.data(), Size(request), answer);
    return Bytes(answer, answer + length);
}

// The answer to reading `count` registers from `address`: values from `value`.
Bytes Registers(int function, int address, int count, int (*value)(int))
{
    // The byte count is a single byte, so `count` must stay at or below 127; the 125 registers
    // asked for in the table give 250.
    Bytes body{1, static_cast<unsigned char>(function), static_cast<unsigned char>(2 * count)};
    for (int i = address; i < address + count; ++i) {
        // Registers travel high byte first: 1000 is 0x03E8 and goes out as 0x03, 0xE8.
        body.push_back(static_cast<unsigned char>(value(i) >> 8));
        body.push_back(static_cast<unsigned char>(value(i)));
    }
    return Frame(body);
}

// Builds a read request for unit 1, function code 1 to 4. The quantity is not checked, so the
// table can also frame requests the slave must refuse: 2001 becomes 0x07, 0xD1.
Bytes Read(int function, int address, int quantity)
{
    return Frame({1, static_cast<unsigned char>(function), static_cast<unsigned char>(address >> 8),
                  static_cast<unsigned char>(address), static_cast<unsigned char>(quantity >> 8),
                  static_cast<unsigned char>(quantity)});
}

// An exception answer repeats the function code with its top bit set, followed by the exception
// code. Function 3 with code 2 gives 1, 0x83, 2 and the CRC.
Bytes Error(int function, int code)
{
    return Frame({1, static_cast<unsigned char>(function | 0x80), static_cast<unsigned char>(code)});
}

// Builds unit 1's answer to Read Device Identification (function 43, type 14). After `code` come
// the conformity level 0x81, two zeros for "no more follows" and "no next object", and the object
// count. Each object is then its id, its length in one byte and its text, in the order given.
Bytes DeviceId(int code, std::vector<std::pair<int, std::string>> objects)
{
    Bytes body{1, 43, 14, static_cast<unsigned char>(code), 0x81, 0, 0, static_cast<unsigned char>(objects.size())};
    for (const auto& object : objects) {
        body.push_back(static_cast<unsigned char>(object.first));
        body.push_back(static_cast<unsigned char>(object.second.size()));
        body.insert(body.end(), object.second.begin(), object.second.end());
    }
    return Frame(body);
}

struct SlaveCase {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    Bytes request;
    Bytes answer;  // empty: no answer
};
// GoogleTest finds this through the argument's namespace and prints the row's name; without it a
// failure would dump the struct's raw bytes.
void PrintTo(const SlaveCase& row, std::ostream* out)
{
    *out << row.name;
}

class FreshSlave : public testing::TestWithParam<SlaveCase> {};

// Each request against a slave in its initial state; the answer also passes
// the gateway's own check against the request.
TEST_P(FreshSlave, AnswersAsADeviceDoes)
{
    const SlaveCase& row = GetParam();
    // Built anew for each row, so no row sees what another wrote and their order does not matter.
    ModbusSlave slave;
    Bytes answer = Ask(&slave, row.request);
    EXPECT_EQ(answer, row.answer);
    if (!answer.empty()) {
        // Exception answers go through this check too: a well-formed refusal that matches its
        // request also counts as Good.
        EXPECT_EQ(modbus::CheckAnswer(row.request.data(), Size(row.request), answer.data(), Size(answer)),
                  modbus::Verdict::Good);
    }
}

// Taken from the build, so the expected identification answers, length byte included, follow a
// version change by themselves.
const std::string kVersion = TARNLINK_VERSION;

// Bits are packed lowest address first. Reading 10 inputs from address 3 with the odd ones on sets
// bits 0, 2, 4 and 6 (0x55) for 3 to 10, then bit 0 (0x01) for 11. Function 23 writes before it
// reads, so register 4 already shows 0x1234. Write1969Coils carries the 247 bytes that 1969 coils
// need, so only the quantity is wrong. An unknown object restarts a stream request, but gives
// exception 2 when asked for singly.
INSTANTIATE_TEST_SUITE_P(
    Table, FreshSlave,
    testing::Values(
        SlaveCase{"ReadCoils", Read(1, 0, 10), Frame({1, 1, 2, 0, 0})},
        SlaveCase{"ReadDiscreteInputsOddAreOn", Read(2, 3, 10), Frame({1, 2, 2, 0x55, 0x01})},
        SlaveCase{"Read2000DiscreteInputs", Read(2, 0, 2000), Frame(Join({1, 2, 250}, Bytes(250, 0xAA)))},
        SlaveCase{"ReadHoldingStartsAtZero", Read(3, 100, 3), Frame({1, 3, 6, 0, 0, 0, 0, 0, 0})},
        SlaveCase{"ReadInputRegistersHoldTheirAddress", Read(4, 0x1234, 2), Frame({1, 4, 4, 0x12, 0x34, 0x12, 0x35})},
        SlaveCase{"Read125InputRegisters", Read(4, 1000, 125), Registers(4, 1000, 125, [](int i) { return i; })},
        SlaveCase{"ReadTheLastInputRegister", Read(4, 65535, 1), Frame({1, 4, 2, 0xFF, 0xFF})},
        SlaveCase{"WriteCoilOn", Frame({1, 5, 0, 7, 0xFF, 0}), Frame({1, 5, 0, 7, 0xFF, 0})},
        SlaveCase{"WriteRegister", Frame({1, 6, 0xFF, 0xFF, 0xAB, 0xCD}), Frame({1, 6, 0xFF, 0xFF, 0xAB, 0xCD})},
        SlaveCase{"WriteCoils", Frame({1, 15, 0, 0, 0, 10, 2, 0xFF, 0x03}), Frame({1, 15, 0, 0, 0, 10})},
        SlaveCase{"WriteRegisters", Frame({1, 16, 0, 4, 0, 2, 4, 0, 1, 0, 2}), Frame({1, 16, 0, 4, 0, 2})},
        SlaveCase{"MaskWrite", Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25}), Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25})},
        SlaveCase{"ReadWriteReadsWhatItWrote", Frame({1, 23, 0, 3, 0, 2, 0, 4, 0, 1, 2, 0x12, 0x34}),
                  Frame({1, 23, 4, 0, 0, 0x12, 0x34})},
        SlaveCase{"DeviceIdStream", Frame({1, 43, 14, 1, 0}),
                  DeviceId(1, {{0, "tarnlink"}, {1, "tarnlinkd"}, {2, kVersion}})},
        SlaveCase{"DeviceIdStreamFromTheVersion", Frame({1, 43, 14, 1, 2}), DeviceId(1, {{2, kVersion}})},
        SlaveCase{"DeviceIdStreamFromAnUnknownObjectStartsOver", Frame({1, 43, 14, 1, 0x80}),
                  DeviceId(1, {{0, "tarnlink"}, {1, "tarnlinkd"}, {2, kVersion}})},
        SlaveCase{"DeviceIdRegularGivesTheBasicObjects", Frame({1, 43, 14, 2, 0}),
                  DeviceId(2, {{0, "tarnlink"}, {1, "tarnlinkd"}, {2, kVersion}})},
        SlaveCase{"DeviceIdOneObject", Frame({1, 43, 14, 4, 1}), DeviceId(4, {{1, "tarnlinkd"}})},
        // 01: illegal function
        SlaveCase{"ReadExceptionStatusIsNotKept", Frame({1, 7}), Error(7, 1)},
        SlaveCase{"Diagnostics", Frame({1, 8, 0, 0, 0xA5, 0x37}), Error(8, 1)},
        SlaveCase{"UnknownFunction", Frame({1, 0x41, 1, 2}), Error(0x41, 1)},
        SlaveCase{"EncapsulatedCanopen", Frame({1, 43, 13, 0, 0}), Error(43, 1)},
        // 03: illegal data value
        SlaveCase{"ReadNoCoils", Read(1, 0, 0), Error(1, 3)},
        SlaveCase{"Read2001Inputs", Read(2, 0, 2001), Error(2, 3)},
        SlaveCase{"Read126Registers", Read(3, 0, 126), Error(3, 3)},
        SlaveCase{"ReadNoInputRegisters", Read(4, 0, 0), Error(4, 3)},
        SlaveCase{"WriteCoilValueNeitherOnNorOff", Frame({1, 5, 0, 7, 0x12, 0x34}), Error(5, 3)},
        SlaveCase{"WriteCoilsByteCountDisagrees", Frame({1, 15, 0, 0, 0, 10, 1, 0xFF}), Error(15, 3)},
        SlaveCase{"Write1969Coils", Frame(Join({1, 15, 0, 0, 0x07, 0xB1, 247}, Bytes(247, 0))), Error(15, 3)},
        SlaveCase{"WriteRegistersByteCountDisagrees", Frame({1, 16, 0, 4, 0, 2, 2, 0, 1}), Error(16, 3)},
        SlaveCase{"Write124Registers", Frame({1, 16, 0, 0, 0, 124, 2, 0, 0}), Error(16, 3)},
        SlaveCase{"ReadWrite122Writes", Frame({1, 23, 0, 0, 0, 1, 0, 0, 0, 122, 2, 0, 0}), Error(23, 3)},
        SlaveCase{"ReadWrite126Reads", Frame({1, 23, 0, 0, 0, 126, 0, 0, 0, 1, 2, 0, 0}), Error(23, 3)},
        SlaveCase{"ReadWithAByteTooMany", Frame({1, 3, 0, 0, 0, 1, 0}), Error(3, 3)},
        SlaveCase{"WriteRegisterCut", Frame({1, 6, 0, 1}), Error(6, 3)},
        SlaveCase{"DeviceIdCodeZero", Frame({1, 43, 14, 0, 0}), Error(43, 3)},
        SlaveCase{"DeviceIdCodeFive", Frame({1, 43, 14, 5, 0}), Error(43, 3)},
        // 02: illegal data address
        SlaveCase{"ReadCoilsPastTheEnd", Read(1, 65535, 2), Error(1, 2)},
        SlaveCase{"ReadRegistersPastTheEnd", Read(3, 65500, 100), Error(3, 2)},
        SlaveCase{"ReadInputRegistersPastTheEnd", Read(4, 65535, 2), Error(4, 2)},
        SlaveCase{"WriteCoilsPastTheEnd", Frame({1, 15, 0xFF, 0xFF, 0, 2, 1, 3}), Error(15, 2)},
        SlaveCase{"WriteRegistersPastTheEnd", Frame({1, 16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}), Error(16, 2)},
        SlaveCase{"ReadWriteWritePastTheEnd", Frame({1, 23, 0, 0, 0, 1, 0xFF, 0xFF, 0, 2, 4, 0, 0, 0, 0}),
                  Error(23, 2)},
        SlaveCase{"DeviceIdUnknownObjectOneByOne", Frame({1, 43, 14, 4, 3}), Error(43, 2)},
        // no answer
        SlaveCase{"BadCrc", Bytes{1, 3, 0, 0, 0, 1, 0, 0}, Bytes{}},
        SlaveCase{"UnitNotAnswered", Frame({248, 3, 0, 0, 0, 1}), Bytes{}},
        SlaveCase{"BroadcastWrite", Frame({0, 6, 0, 1, 0, 5}), Bytes{}},
        SlaveCase{"BroadcastRead", Frame({0, 3, 0, 1, 0, 5}), Bytes{}}, SlaveCase{"TooShort", Bytes{1, 3, 0}, Bytes{}},
        SlaveCase{"FunctionCodeWithTheExceptionBit", Frame({2, 0xFF}), Bytes{}},
        SlaveCase{"FunctionCodeOfAnException", Frame({1, 0x83, 0, 0, 0, 1}), Bytes{}},
        SlaveCase{"FunctionCodeZero", Frame({1, 0}), Error(0, 1)}),
    [](const testing::TestParamInfo<SlaveCase>& row) { return std::string(row.param.name); });

TEST(ModbusSlaveTest, KeepsWhatIsWritten)
{
    ModbusSlave slave;
    Ask(&slave, Frame({1, 6, 0, 10, 0x12, 0x34}));
    Ask(&slave, Frame({1, 16, 0, 11, 0, 2, 4, 0xAB, 0xCD, 0xEF, 0x01}));
    // The read starts one register before the first write, so the leading zero shows that register
    // 9 was left alone.
    EXPECT_EQ(Ask(&slave, Read(3, 9, 4)), Frame({1, 3, 8, 0, 0, 0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01}));

    // Mask write: (0x0012 AND 0x00F2) OR (0x0025 AND NOT 0x00F2) = 0x0017.
    Ask(&slave, Frame({1, 6, 0, 4, 0, 0x12}));
    Ask(&slave, Frame({1, 22, 0, 4, 0, 0xF2, 0, 0x25}));
    EXPECT_EQ(slave.Holding(1, 4), 0x17);

    // 0xCD, 0x01 turns on coils 20, 22, 23, 26, 27 and 28. Turning coil 20 off afterwards clears
    // bit 0 of the first byte, which is why the read below expects 0xCC.
    Ask(&slave, Frame({1, 15, 0, 20, 0, 10, 2, 0xCD, 0x01}));
    Ask(&slave, Frame({1, 5, 0, 20, 0, 0}));
    // Coil 65535 is the highest address, which a single write must still reach.
    Ask(&slave, Frame({1, 5, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(Ask(&slave, Read(1, 20, 10)), Frame({1, 1, 2, 0xCC, 0x01}));
    EXPECT_TRUE(slave.Coil(1, 65535));
}

TEST(ModbusSlaveTest, ARequestThatGetsAnExceptionChangesNothing)
{
    ModbusSlave slave;
    // Register 65535 exists and only the second one lies past the end. The whole range must
    // therefore be checked before the first value is stored, or 65535 would hold 1 below.
    EXPECT_EQ(Ask(&slave, Frame({1, 16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2})), Error(16, 2));
    // The write half is valid on its own (0x5555 to register 0); the read quantity of 126 must
    // stop it as well.
    EXPECT_EQ(Ask(&slave, Frame({1, 23, 0, 0, 0, 126, 0, 0, 0, 1, 2, 0x55, 0x55})), Error(23, 3));
    EXPECT_EQ(Ask(&slave, Frame({1, 5, 0, 1, 0x12, 0x34})), Error(5, 3));
    EXPECT_EQ(slave.Holding(1, 65535), 0);
    EXPECT_EQ(slave.Holding(1, 0), 0);
    EXPECT_FALSE(slave.Coil(1, 1));
}

TEST(ModbusSlaveTest, BroadcastWritesAreCarriedOutSilently)
{
    // Unit 5 alone is served, so the values found below can only have come through address 0.
    ModbusSlave slave({5});
    EXPECT_EQ(Ask(&slave, Frame({0, 6, 0, 1, 0, 5})), Bytes{});
    EXPECT_EQ(Ask(&slave, Frame({0, 16, 0, 2, 0, 1, 2, 0, 6})), Bytes{});
    EXPECT_EQ(Ask(&slave, Frame({0, 5, 0, 3, 0xFF, 0})), Bytes{});
    // The write half names register 9, but the request as a whole is dropped: register 9 still
    // reads 0 below.
    EXPECT_EQ(Ask(&slave, Frame({0, 23, 0, 0, 0, 1, 0, 9, 0, 1, 2, 0, 9})), Bytes{});  // no broadcast read
    EXPECT_EQ(slave.Holding(5, 1), 5);
    EXPECT_EQ(slave.Holding(5, 2), 6);
    EXPECT_TRUE(slave.Coil(5, 3));
    EXPECT_EQ(slave.Holding(5, 9), 0);
}

// Each unit has a data model of its own: what one unit is written, another
// does not show; a broadcast writes every unit answered.
TEST(ModbusSlaveTest, EachUnitKeepsItsOwnData)
{
    ModbusSlave slave({2, 3, 4});
    // Nothing is allocated for a unit until something is written to it.
    EXPECT_EQ(slave.BytesHeld(), 0u);
    Ask(&slave, Frame({2, 6, 0, 7, 0x22, 0x22}));
    Ask(&slave, Frame({3, 16, 0, 7, 0, 1, 2, 0x33, 0x33}));
    Ask(&slave, Frame({3, 5, 0, 9, 0xFF, 0}));
    // The coil reads cover 8 and 9. Unit 3 had coil 9 turned on, which is bit 1 and so the value
    // 2; unit 2 shows 0 for the same coils.
    const struct {
        unsigned char unit;
        Bytes request;
        Bytes answer;
    } reads[] = {
        {2, Frame({2, 3, 0, 7, 0, 1}), Frame({2, 3, 2, 0x22, 0x22})},
        {3, Frame({3, 3, 0, 7, 0, 1}), Frame({3, 3, 2, 0x33, 0x33})},
        {4, Frame({4, 3, 0, 7, 0, 1}), Frame({4, 3, 2, 0, 0})},
        {2, Frame({2, 1, 0, 8, 0, 2}), Frame({2, 1, 1, 0})},
        {3, Frame({3, 1, 0, 8, 0, 2}), Frame({3, 1, 1, 2})},
    };
    for (const auto& read : reads) {
        // The cast makes the trace show a number; an unsigned char would print as a character.
        SCOPED_TRACE(int(read.unit));
        EXPECT_EQ(Ask(&slave, read.request), read.answer);
    }
    // Unit 4 was only read: it holds nothing.
    const size_t twoUnits = slave.BytesHeld();
    EXPECT_GT(twoUnits, 0u);
    // The longest register read: 3 bytes of header, 250 of data and 2 of CRC make 255. Reading
    // must not allocate, so the count stays the same after it.
    EXPECT_EQ(Ask(&slave, Frame({4, 3, 0, 100, 0, 125})).size(), 255u);
    EXPECT_EQ(slave.BytesHeld(), twoUnits);

    EXPECT_EQ(Ask(&slave, Frame({0, 6, 0, 1, 0x44, 0x44})), Bytes{});
    for (unsigned char unit : {2, 3, 4})
        EXPECT_EQ(slave.Holding(unit, 1), 0x4444) << int(unit);
    // The broadcast went to register 1, so unit 2's own value in register 7 must survive it.
    EXPECT_EQ(slave.Holding(2, 7), 0x2222);
}

// Memory follows what is written, not the units served: one register in
// each of 247 units takes a page table and one page each.
TEST(ModbusSlaveTest, WrittenValuesTakePagesOnlyWhereWritten)
{
    ModbusSlave slave;
    // One broadcast stores a register in each of the 247 units a default slave serves.
    EXPECT_EQ(Ask(&slave, Frame({0, 6, 0x12, 0x34, 0, 1})), Bytes{});
    EXPECT_EQ(slave.Holding(1, 0x1234), 1);
    EXPECT_EQ(slave.Holding(247, 0x1234), 1);
    // With 8-byte pointers this allows 4096 + 512 = 4608 bytes a unit, 1,138,176 in all. It is an
    // upper bound, so a smaller layout also passes.
    EXPECT_LE(slave.BytesHeld(), 247u * (4 * 256 * sizeof(void*) / 2 + 512));
    // Zeros written where nothing was take no page.
    const size_t before = slave.BytesHeld();
    // Writes 100 registers from 0x8000 in unit 9, far from the one at 0x1234, so the page already
    // taken cannot hold them. An absent page reads as zero, so skipping it loses nothing.
    Bytes zeros{9, 16, 0x80, 0, 0, 100, 200};
    zeros.resize(zeros.size() + 200, 0);
    EXPECT_EQ(Ask(&slave, Frame(zeros)), Frame({9, 16, 0x80, 0, 0, 100}));
    EXPECT_EQ(slave.BytesHeld(), before);
}

TEST(ModbusSlaveTest, AnswersOnlyItsUnits)
{
    ModbusSlave slave({2, 10, 11});
    // Mostly direct neighbours of the served units, to catch a unit list treated as a range or off
    // by one.
    for (int unit : {1, 3, 9, 12, 247}) {
        EXPECT_EQ(Ask(&slave, Frame({static_cast<unsigned char>(unit), 3, 0, 0, 0, 1})), Bytes{}) << unit;
    }
    for (int unit : {2, 10, 11}) {
        // Input registers hold their own address, so register 7 answers 7 without any write before
        // it.
        EXPECT_EQ(Ask(&slave, Frame({static_cast<unsigned char>(unit), 4, 0, 7, 0, 1})),
                  Frame({static_cast<unsigned char>(unit), 4, 2, 0, 7}))
            << unit;
    }
    ModbusSlave all;
    EXPECT_TRUE(all.Answers(1));
    EXPECT_TRUE(all.Answers(247));
    // Unit 0 is not a unit that answers, although broadcast writes sent to it are carried out.
    EXPECT_FALSE(all.Answers(0));
    EXPECT_FALSE(all.Answers(248));
}

}  // namespace
