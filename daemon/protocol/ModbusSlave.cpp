// SPDX-License-Identifier: MIT
#include "protocol/ModbusSlave.h"

#include <cstring>

#include "protocol/ModbusFrame.h"
#include "protocol/ModbusFunctions.h"

namespace modbus {

namespace {

constexpr uint8_t kBasicStreamAndIndividual = 0x81;

const char* const kDeviceObjects[] = {"tarnlink", "tarnlinkd", TARNLINK_VERSION};
constexpr int kDeviceObjectCount = 3;

int Word(const unsigned char* bytes, int offset)
{
    return (bytes[offset] << 8) | bytes[offset + 1];
}

void PutWord(unsigned char* bytes, int offset, int value)
{
    bytes[offset] = static_cast<unsigned char>(value >> 8);
    bytes[offset + 1] = static_cast<unsigned char>(value);
}

// The range a rule gives in a PDU of the length its function code needs.
Range RangeOf(const RangeRule& rule, const unsigned char* pdu)
{
    Range range;
    range.table = rule.table;
    range.first = Word(pdu, rule.addressAt);
    range.quantity = rule.quantityAt != 0 ? Word(pdu, rule.quantityAt) : 1;
    return range;
}

// 03 for a quantity outside 1..the limit or a byte count that disagrees
// with it, then 02 for a range past the table's end; 0 if fine. Both
// ranges are checked for 03 before either for 02.
uint8_t CheckRanges(const Function& function, const unsigned char* pdu)
{
    const RangeRule* rules[] = {&function.read, &function.write};
    for (const RangeRule* rule : rules) {
        if (rule->table == Table::None)
            continue;
        Range range = RangeOf(*rule, pdu);
        if (range.quantity < 1 || range.quantity > rule->maxQuantity ||
            (rule->countAt != 0 && pdu[rule->countAt] != ValueBytes(rule->table, range.quantity)))
            return kIllegalValue;
    }
    for (const RangeRule* rule : rules) {
        if (rule->table == Table::None)
            continue;
        Range range = RangeOf(*rule, pdu);
        if (range.first + range.quantity > ModbusSlave::kEntries)
            return kIllegalAddress;
    }
    return 0;
}

}  // namespace

ModbusSlave::ModbusSlave()
{
    for (int unit = 1; unit <= kMaxUnit; ++unit)
        units_.set(static_cast<size_t>(unit));
}

ModbusSlave::ModbusSlave(const std::vector<uint8_t>& units)
{
    for (uint8_t unit : units) {
        if (unit >= 1 && unit <= kMaxUnit)
            units_.set(unit);
    }
}

int ModbusSlave::Answer(const unsigned char* request, int length, unsigned char* answer)
{
    if (length < kMinFrame || length > kMaxFrame || !CrcValid(request, length))
        return 0;
    uint8_t unit = request[0];
    bool broadcast = unit == kBroadcast;
    if (!broadcast && !Answers(unit))
        return 0;
    if (request[1] & 0x80)
        return 0;  // no request: its exception answer would be the same function code
    const unsigned char* pdu = request + 1;
    const int pduLength = length - 3;
    bool undecided = false;
    const Function* function = FindFunction(pdu, pduLength, &undecided);
    // Only the writes may be broadcast.
    if (broadcast && (function == nullptr || function->access != Access::Write))
        return 0;
    Reply reply;
    if (function == nullptr || function->slave == SlaveOp::None) {
        reply.exception = kIllegalFunction;
    } else if (RequestLength(request, length) != length) {
        reply.exception = kIllegalValue;  // the PDU its function code needs, no more
    } else if (broadcast) {
        for (size_t each = 1; each <= kMaxUnit; ++each) {
            if (units_[each])
                Execute(static_cast<uint8_t>(each), *function, pdu, pduLength, answer + 1);
        }
        return 0;
    } else {
        reply = Execute(unit, *function, pdu, pduLength, answer + 1);
    }
    if (broadcast)
        return 0;
    if (reply.exception != 0)
        return RtuException(request, reply.exception, answer);
    answer[0] = unit;
    AppendCrc(answer, 1 + reply.length);
    return 3 + reply.length;
}

bool ModbusSlave::Coil(uint8_t unit, int address) const
{
    const UnitData* data = data_[unit].get();
    return data != nullptr && data->coils.Get(address) != 0;
}

uint16_t ModbusSlave::Holding(uint8_t unit, int address) const
{
    const UnitData* data = data_[unit].get();
    return data != nullptr ? data->holding.Get(address) : 0;
}

size_t ModbusSlave::BytesHeld() const
{
    size_t bytes = 0;
    for (const auto& data : data_) {
        if (data)
            bytes += sizeof(UnitData) + data->coils.PageBytes() + data->holding.PageBytes();
    }
    return bytes;
}

ModbusSlave::UnitData& ModbusSlave::Written(uint8_t unit)
{
    std::unique_ptr<UnitData>& data = data_[unit];
    if (!data)
        data = std::make_unique<UnitData>();
    return *data;
}

ModbusSlave::Reply ModbusSlave::Execute(uint8_t unit, const Function& function, const unsigned char* pdu, int pduLength,
                                        unsigned char* out)
{
    if (uint8_t code = CheckRanges(function, pdu))
        return Refuse(code);
    switch (function.slave) {
        case SlaveOp::ReadBits:
            return Done(ReadBits(unit, RangeOf(function.read, pdu), pdu[0], out));
        case SlaveOp::ReadRegisters:
            return Done(ReadRegisters(unit, RangeOf(function.read, pdu), pdu[0], out));
        case SlaveOp::WriteCoil: {
            int value = Word(pdu, 3);
            if (value != 0x0000 && value != 0xFF00)
                return Refuse(kIllegalValue);
            Written(unit).coils.Set(Word(pdu, 1), value != 0);
            break;
        }
        case SlaveOp::WriteRegister:
            Written(unit).holding.Set(Word(pdu, 1), static_cast<uint16_t>(Word(pdu, 3)));
            break;
        case SlaveOp::MaskWriteRegister: {
            const int address = Word(pdu, 1);
            const int andMask = Word(pdu, 3);
            const int orMask = Word(pdu, 5);
            const uint16_t value = Holding(unit, address);
            Written(unit).holding.Set(address, static_cast<uint16_t>((value & andMask) | (orMask & ~andMask)));
            break;
        }
        case SlaveOp::WriteCoils:
        case SlaveOp::WriteRegisters:
            WriteValues(unit, function.write, pdu);
            break;
        case SlaveOp::ReadWriteRegisters:
            // The write comes first, so that a read of the written registers
            // returns the new values.
            WriteValues(unit, function.write, pdu);
            return Done(ReadRegisters(unit, RangeOf(function.read, pdu), pdu[0], out));
        case SlaveOp::ReadDeviceId:
            return ReadDeviceId(pdu, out);
        case SlaveOp::None:
            return Refuse(kIllegalFunction);
    }
    // A write's answer repeats the whole request, or its address and quantity.
    int echoed = function.repeats == Repeats::Request ? pduLength : 5;
    std::memcpy(out, pdu, static_cast<size_t>(echoed));
    return Done(echoed);
}

int ModbusSlave::ReadBits(uint8_t unit, const Range& range, uint8_t function, unsigned char* out) const
{
    int count = ValueBytes(range.table, range.quantity);
    out[0] = function;
    out[1] = static_cast<unsigned char>(count);
    std::memset(out + 2, 0, static_cast<size_t>(count));
    for (int i = 0; i < range.quantity; ++i) {
        int address = range.first + i;
        bool on = range.table == Table::Coils ? Coil(unit, address) : DiscreteInput(address);
        if (on)
            out[2 + i / 8] = static_cast<unsigned char>(out[2 + i / 8] | (1 << (i % 8)));
    }
    return 2 + count;
}

int ModbusSlave::ReadRegisters(uint8_t unit, const Range& range, uint8_t function, unsigned char* out) const
{
    out[0] = function;
    out[1] = static_cast<unsigned char>(ValueBytes(range.table, range.quantity));
    for (int i = 0; i < range.quantity; ++i) {
        int address = range.first + i;
        PutWord(out, 2 + 2 * i,
                range.table == Table::HoldingRegisters ? Holding(unit, address) : InputRegister(address));
    }
    return 2 + 2 * range.quantity;
}

// The values after the byte count, into coils or holding registers.
void ModbusSlave::WriteValues(uint8_t unit, const RangeRule& rule, const unsigned char* pdu)
{
    Range range = RangeOf(rule, pdu);
    UnitData& data = Written(unit);
    const unsigned char* values = pdu + rule.countAt + 1;
    for (int i = 0; i < range.quantity; ++i) {
        const int at = range.first + i;
        if (range.table == Table::Coils)
            data.coils.Set(at, static_cast<uint8_t>((values[i / 8] >> (i % 8)) & 1));
        else
            data.holding.Set(at, static_cast<uint16_t>(Word(values, 2 * i)));
    }
}

// Read device id codes 1-3 stream the objects from the one asked for (all
// of them when it is unknown); a device of basic conformity answers the
// regular and extended codes with its basic objects. Code 4 reads one.
ModbusSlave::Reply ModbusSlave::ReadDeviceId(const unsigned char* pdu, unsigned char* out) const
{
    int code = pdu[2];
    int first = pdu[3];
    if (code < 1 || code > 4)
        return Refuse(kIllegalValue);
    int last = kDeviceObjectCount - 1;
    if (code == 4) {
        if (first > last)
            return Refuse(kIllegalAddress);
        last = first;
    } else if (first > last) {
        first = 0;
    }
    // 43, 14, code, conformity, more follows, next object id, object count
    out[0] = pdu[0];
    out[1] = pdu[1];
    out[2] = static_cast<unsigned char>(code);
    out[3] = kBasicStreamAndIndividual;
    out[4] = 0;
    out[5] = 0;
    out[6] = static_cast<unsigned char>(last - first + 1);
    int at = 7;
    for (int id = first; id <= last; ++id) {
        size_t size = std::strlen(kDeviceObjects[id]);
        out[at] = static_cast<unsigned char>(id);
        out[at + 1] = static_cast<unsigned char>(size);
        std::memcpy(out + at + 2, kDeviceObjects[id], size);
        at += 2 + static_cast<int>(size);
    }
    return Done(at);
}

}  // namespace modbus
