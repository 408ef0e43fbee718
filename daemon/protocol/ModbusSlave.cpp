// SPDX-License-Identifier: MIT
#include "protocol/ModbusSlave.h"

#include <cstring>

#include "protocol/ModbusFrame.h"

namespace modbus {

namespace {

// Quantity limits of the Modbus application protocol, so that each answer
// fits its 253-byte PDU.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;
constexpr int kMaxReadWriteWrites = 121;

constexpr uint8_t kDeviceIdentification = 14;  // MEI type of FC 43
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

int Exception(const unsigned char* pdu, uint8_t code, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(pdu[0] | 0x80);
    out[1] = code;
    return 2;
}

bool PastTheEnd(int address, int quantity)
{
    return address + quantity > ModbusSlave::kEntries;
}

// The writes, which a broadcast carries out; no other function may be
// broadcast.
bool IsWrite(int function)
{
    return function == 5 || function == 6 || function == 15 || function == 16 || function == 22;
}

bool Supports(const unsigned char* frame, int length)
{
    switch (frame[1]) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 15:
        case 16:
        case 22:
        case 23:
            return true;
        case 43:
            return length > 2 && frame[2] == kDeviceIdentification;
        default:
            return false;
    }
}

}  // namespace

ModbusSlave::ModbusSlave() : coils_(kEntries, 0), holding_(kEntries, 0)
{
    for (int unit = 1; unit <= kMaxUnit; ++unit)
        units_.set(static_cast<size_t>(unit));
}

ModbusSlave::ModbusSlave(const std::vector<uint8_t>& units) : coils_(kEntries, 0), holding_(kEntries, 0)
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
    if (broadcast && !IsWrite(request[1]))
        return 0;
    if (request[1] & 0x80)
        return 0;  // no request: its exception answer would be the same function code
    answer[0] = unit;
    const unsigned char* pdu = request + 1;
    int pduLength;
    if (!Supports(request, length))
        pduLength = Exception(pdu, kIllegalFunction, answer + 1);
    else if (RequestLength(request, length) != length)
        pduLength = Exception(pdu, kIllegalValue, answer + 1);  // the PDU its function code needs, no more
    else
        pduLength = Execute(pdu, length - 3, answer + 1);
    if (broadcast)
        return 0;
    AppendCrc(answer, 1 + pduLength);
    return 3 + pduLength;
}

int ModbusSlave::Execute(const unsigned char* pdu, int pduLength, unsigned char* out)
{
    switch (pdu[0]) {
        case 1:
        case 2:
            return ReadBits(pdu, out);
        case 3:
        case 4:
            return ReadRegisters(pdu, out);
        case 5:
            return WriteCoil(pdu, out);
        case 6:
        case 22:
            return WriteRegister(pdu, pduLength, out);
        case 15:
            return WriteCoils(pdu, out);
        case 16:
            return WriteRegisters(pdu, out);
        case 23:
            return ReadWriteRegisters(pdu, out);
        default:  // 43 / 14
            return ReadDeviceId(pdu, out);
    }
}

int ModbusSlave::ReadBits(const unsigned char* pdu, unsigned char* out) const
{
    int address = Word(pdu, 1);
    int quantity = Word(pdu, 3);
    if (quantity < 1 || quantity > kMaxReadBits)
        return Exception(pdu, kIllegalValue, out);
    if (PastTheEnd(address, quantity))
        return Exception(pdu, kIllegalAddress, out);
    int count = (quantity + 7) / 8;
    out[0] = pdu[0];
    out[1] = static_cast<unsigned char>(count);
    std::memset(out + 2, 0, static_cast<size_t>(count));
    for (int i = 0; i < quantity; ++i) {
        bool on = pdu[0] == 1 ? Coil(address + i) : DiscreteInput(address + i);
        if (on)
            out[2 + i / 8] = static_cast<unsigned char>(out[2 + i / 8] | (1 << (i % 8)));
    }
    return 2 + count;
}

int ModbusSlave::ReadRegisters(const unsigned char* pdu, unsigned char* out) const
{
    int address = Word(pdu, 1);
    int quantity = Word(pdu, 3);
    if (quantity < 1 || quantity > kMaxReadRegisters)
        return Exception(pdu, kIllegalValue, out);
    if (PastTheEnd(address, quantity))
        return Exception(pdu, kIllegalAddress, out);
    out[0] = pdu[0];
    out[1] = static_cast<unsigned char>(2 * quantity);
    for (int i = 0; i < quantity; ++i)
        PutWord(out, 2 + 2 * i, pdu[0] == 3 ? Holding(address + i) : InputRegister(address + i));
    return 2 + 2 * quantity;
}

int ModbusSlave::WriteCoil(const unsigned char* pdu, unsigned char* out)
{
    int value = Word(pdu, 3);
    if (value != 0x0000 && value != 0xFF00)
        return Exception(pdu, kIllegalValue, out);
    coils_[static_cast<size_t>(Word(pdu, 1))] = value != 0;
    std::memcpy(out, pdu, 5);
    return 5;
}

// FC 6 and FC 22 (mask write: (value AND and) OR (or AND NOT and)); both
// echo their request.
int ModbusSlave::WriteRegister(const unsigned char* pdu, int pduLength, unsigned char* out)
{
    uint16_t& value = holding_[static_cast<size_t>(Word(pdu, 1))];
    if (pdu[0] == 6) {
        value = static_cast<uint16_t>(Word(pdu, 3));
    } else {
        int andMask = Word(pdu, 3);
        int orMask = Word(pdu, 5);
        value = static_cast<uint16_t>((value & andMask) | (orMask & ~andMask));
    }
    std::memcpy(out, pdu, static_cast<size_t>(pduLength));
    return pduLength;
}

int ModbusSlave::WriteCoils(const unsigned char* pdu, unsigned char* out)
{
    int address = Word(pdu, 1);
    int quantity = Word(pdu, 3);
    if (quantity < 1 || quantity > kMaxWriteBits || pdu[5] != (quantity + 7) / 8)
        return Exception(pdu, kIllegalValue, out);
    if (PastTheEnd(address, quantity))
        return Exception(pdu, kIllegalAddress, out);
    for (int i = 0; i < quantity; ++i)
        coils_[static_cast<size_t>(address + i)] = (pdu[6 + i / 8] >> (i % 8)) & 1;
    std::memcpy(out, pdu, 5);
    return 5;
}

int ModbusSlave::WriteRegisters(const unsigned char* pdu, unsigned char* out)
{
    int address = Word(pdu, 1);
    int quantity = Word(pdu, 3);
    if (quantity < 1 || quantity > kMaxWriteRegisters || pdu[5] != 2 * quantity)
        return Exception(pdu, kIllegalValue, out);
    if (PastTheEnd(address, quantity))
        return Exception(pdu, kIllegalAddress, out);
    for (int i = 0; i < quantity; ++i)
        holding_[static_cast<size_t>(address + i)] = static_cast<uint16_t>(Word(pdu, 6 + 2 * i));
    std::memcpy(out, pdu, 5);
    return 5;
}

// The write comes first, then the read, so that a read of the written
// registers returns the new values.
int ModbusSlave::ReadWriteRegisters(const unsigned char* pdu, unsigned char* out)
{
    int readAddress = Word(pdu, 1);
    int readQuantity = Word(pdu, 3);
    int writeAddress = Word(pdu, 5);
    int writeQuantity = Word(pdu, 7);
    if (readQuantity < 1 || readQuantity > kMaxReadRegisters || writeQuantity < 1 ||
        writeQuantity > kMaxReadWriteWrites || pdu[9] != 2 * writeQuantity)
        return Exception(pdu, kIllegalValue, out);
    if (PastTheEnd(readAddress, readQuantity) || PastTheEnd(writeAddress, writeQuantity))
        return Exception(pdu, kIllegalAddress, out);
    for (int i = 0; i < writeQuantity; ++i)
        holding_[static_cast<size_t>(writeAddress + i)] = static_cast<uint16_t>(Word(pdu, 10 + 2 * i));
    out[0] = pdu[0];
    out[1] = static_cast<unsigned char>(2 * readQuantity);
    for (int i = 0; i < readQuantity; ++i)
        PutWord(out, 2 + 2 * i, Holding(readAddress + i));
    return 2 + 2 * readQuantity;
}

// Read device id codes 1-3 stream the objects from the one asked for (all
// of them when it is unknown); a device of basic conformity answers the
// regular and extended codes with its basic objects. Code 4 reads one.
int ModbusSlave::ReadDeviceId(const unsigned char* pdu, unsigned char* out) const
{
    int code = pdu[2];
    int first = pdu[3];
    if (code < 1 || code > 4)
        return Exception(pdu, kIllegalValue, out);
    int last = kDeviceObjectCount - 1;
    if (code == 4) {
        if (first > last)
            return Exception(pdu, kIllegalAddress, out);
        last = first;
    } else if (first > last) {
        first = 0;
    }
    // 43, 14, code, conformity, more follows, next object id, object count
    out[0] = pdu[0];
    out[1] = kDeviceIdentification;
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
    return at;
}

}  // namespace modbus
