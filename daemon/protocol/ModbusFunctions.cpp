// SPDX-License-Identifier: MIT
#include "protocol/ModbusFunctions.h"

#include <algorithm>

#include "protocol/ModbusFrame.h"

namespace modbus {

namespace {

constexpr int kNoSubCode = -1;
constexpr uint8_t kDeviceIdentification = 14;  // 43's MEI type

constexpr LengthRule Fixed(int length)
{
    return LengthRule{LengthRule::Fixed, length, 0};
}
constexpr LengthRule ByteCount(int countAt, int base)
{
    return LengthRule{LengthRule::ByteCount, base, countAt};
}
constexpr LengthRule WordCount(int countAt, int base)
{
    return LengthRule{LengthRule::WordCount, base, countAt};
}
constexpr LengthRule DeviceObjects()
{
    return LengthRule{LengthRule::DeviceObjects, 0, 0};
}

constexpr RangeRule NoRange()
{
    return RangeRule{};
}
// One entry at the address in PDU bytes 1-2.
constexpr RangeRule One(Table table)
{
    return RangeRule{table, 1, 0, 0, 1};
}
// An address and a quantity of up to `most`, and for a write the byte count
// of its values.
constexpr RangeRule Span(Table table, int addressAt, int quantityAt, int most, int countAt = 0)
{
    return RangeRule{table, addressAt, quantityAt, countAt, most};
}

// Quantity limits of the Modbus application protocol, so that each request
// and answer fits its 253-byte PDU.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;
constexpr int kMaxReadWriteWrites = 121;

constexpr Table kCoils = Table::Coils;
constexpr Table kInputs = Table::DiscreteInputs;
constexpr Table kHolding = Table::HoldingRegisters;
constexpr Table kInputRegisters = Table::InputRegisters;

// clang-format off
const Function kFunctions[] = {
    // code, sub-code, request, answer, class, read range, written range, answer repeats, simulated slave
    {1, kNoSubCode, Fixed(8), ByteCount(2, 5), Access::Read,
     Span(kCoils, 1, 3, kMaxReadBits), NoRange(), Repeats::ReadByteCount, SlaveOp::ReadBits},
    {2, kNoSubCode, Fixed(8), ByteCount(2, 5), Access::Read,
     Span(kInputs, 1, 3, kMaxReadBits), NoRange(), Repeats::ReadByteCount, SlaveOp::ReadBits},
    {3, kNoSubCode, Fixed(8), ByteCount(2, 5), Access::Read,
     Span(kHolding, 1, 3, kMaxReadRegisters), NoRange(), Repeats::ReadByteCount, SlaveOp::ReadRegisters},
    {4, kNoSubCode, Fixed(8), ByteCount(2, 5), Access::Read,
     Span(kInputRegisters, 1, 3, kMaxReadRegisters), NoRange(), Repeats::ReadByteCount, SlaveOp::ReadRegisters},
    {5, kNoSubCode, Fixed(8), Fixed(8), Access::Write,
     NoRange(), One(kCoils), Repeats::Request, SlaveOp::WriteCoil},
    {6, kNoSubCode, Fixed(8), Fixed(8), Access::Write,
     NoRange(), One(kHolding), Repeats::Request, SlaveOp::WriteRegister},
    // Read exception status.
    {7, kNoSubCode, Fixed(4), Fixed(5), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    // Diagnostics: a sub-function and one data word.
    {8, kNoSubCode, Fixed(8), Fixed(8), Access::Other,
     NoRange(), NoRange(), Repeats::RequestIfSubCode0, SlaveOp::None},
    // Get comm event counter, get comm event log.
    {11, kNoSubCode, Fixed(4), Fixed(8), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    {12, kNoSubCode, Fixed(4), ByteCount(2, 5), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    {15, kNoSubCode, ByteCount(6, 9), Fixed(8), Access::Write,
     NoRange(), Span(kCoils, 1, 3, kMaxWriteBits, 5), Repeats::AddressAndQuantity, SlaveOp::WriteCoils},
    {16, kNoSubCode, ByteCount(6, 9), Fixed(8), Access::Write,
     NoRange(), Span(kHolding, 1, 3, kMaxWriteRegisters, 5), Repeats::AddressAndQuantity, SlaveOp::WriteRegisters},
    // Report server id.
    {17, kNoSubCode, Fixed(4), ByteCount(2, 5), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    // Read file record, write file record.
    {20, kNoSubCode, ByteCount(2, 5), ByteCount(2, 5), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    {21, kNoSubCode, ByteCount(2, 5), ByteCount(2, 5), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    // Mask write register: (value AND and) OR (or AND NOT and).
    {22, kNoSubCode, Fixed(10), Fixed(10), Access::Write,
     NoRange(), One(kHolding), Repeats::Request, SlaveOp::MaskWriteRegister},
    // Read/write multiple registers: the read range first in the request,
    // the write carried out first.
    {23, kNoSubCode, ByteCount(10, 13), ByteCount(2, 5), Access::ReadWrite,
     Span(kHolding, 1, 3, kMaxReadRegisters), Span(kHolding, 5, 7, kMaxReadWriteWrites, 9), Repeats::ReadByteCount,
     SlaveOp::ReadWriteRegisters},
    // Read FIFO queue: its answer's byte count is a word.
    {24, kNoSubCode, Fixed(6), WordCount(2, 6), Access::Other,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::None},
    // Encapsulated interface transport, read device identification.
    {43, kDeviceIdentification, Fixed(7), DeviceObjects(), Access::Read,
     NoRange(), NoRange(), Repeats::Nothing, SlaveOp::ReadDeviceId},
};
// clang-format on

int Word(const unsigned char* bytes, int offset)
{
    return (bytes[offset] << 8) | bytes[offset + 1];
}

// Read Device Identification (43 / 14) answers list their objects, each
// with its own length.
int DeviceIdAnswerLength(const unsigned char* bytes, int available)
{
    // unit, 43, 14, code, conformity, more follows, next id, object count
    if (available < 8)
        return kIncomplete;
    int objects = bytes[7];
    int at = 8;
    for (int i = 0; i < objects; ++i) {
        if (available < at + 2)
            return kIncomplete;
        at += 2 + bytes[at + 1];
        if (at > kMaxFrame)
            return at;  // longer than any frame: the caller rejects it
    }
    return at + 2;
}

// The range a rule gives in `pdu`, false if the PDU is too short for it.
bool TakeRange(const RangeRule& rule, const unsigned char* pdu, int length, Range* range)
{
    if (rule.table == Table::None)
        return true;
    if (length < std::max(rule.addressAt, rule.quantityAt) + 2)
        return false;
    range->table = rule.table;
    range->first = Word(pdu, rule.addressAt);
    range->quantity = rule.quantityAt != 0 ? Word(pdu, rule.quantityAt) : 1;
    return true;
}

}  // namespace

const Function* FindFunction(const unsigned char* pdu, int available, bool* undecided)
{
    *undecided = available < 1;
    if (*undecided)
        return nullptr;
    for (const Function& function : kFunctions) {
        if (function.code != pdu[0])
            continue;
        if (function.subCode == kNoSubCode)
            return &function;
        if (available < 2) {
            *undecided = true;
            return nullptr;
        }
        if (function.subCode == pdu[1])
            return &function;
    }
    return nullptr;
}

int FrameLength(const LengthRule& rule, const unsigned char* frame, int available)
{
    switch (rule.kind) {
        case LengthRule::Fixed:
            return rule.base;
        case LengthRule::ByteCount:
            return available > rule.countAt ? rule.base + frame[rule.countAt] : kIncomplete;
        case LengthRule::WordCount:
            return available > rule.countAt + 1 ? rule.base + Word(frame, rule.countAt) : kIncomplete;
        case LengthRule::DeviceObjects:
            return DeviceIdAnswerLength(frame, available);
        case LengthRule::Unknown:
            break;
    }
    return kUnknownLength;
}

int ValueBytes(Table table, int quantity)
{
    bool bits = table == Table::Coils || table == Table::DiscreteInputs;
    return bits ? (quantity + 7) / 8 : 2 * quantity;
}

PduAccess AccessOf(const unsigned char* pdu, int length)
{
    bool undecided = false;
    const Function* function = FindFunction(pdu, length, &undecided);
    PduAccess result;
    if (function == nullptr || !TakeRange(function->read, pdu, length, &result.read) ||
        !TakeRange(function->write, pdu, length, &result.written))
        return PduAccess{};
    result.access = function->access;
    return result;
}

}  // namespace modbus
