// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_FUNCTIONS_H
#define TARNLINKD_MODBUS_FUNCTIONS_H

// The Modbus functions the gateway knows, one row each: how long a request
// and an answer are, whether the function reads or writes and which table
// and range, what an answer repeats of its request, and how the simulated
// slave serves it. The frame rules, the request rules, the answer checks,
// the read-only rule and the simulated slave all read this table; a
// function code without a row has no known length, is no read and is
// answered 01 by the simulated slave.
//
// Lengths and count positions count an RTU frame (unit, PDU, CRC); field
// positions in a range count the PDU (function code at 0). Constant data
// and pure functions: safe from any thread.

#include <cstdint>

namespace modbus {

// The four tables of the Modbus data model.
enum class Table : uint8_t { None, Coils, DiscreteInputs, HoldingRegisters, InputRegisters };

// What a function does to the data model.
enum class Access : uint8_t {
    Read,       // reads, changes nothing: 1, 2, 3, 4 and 43 / 14
    Write,      // writes one range: 5, 6, 15, 16, 22
    ReadWrite,  // 23: writes one range, then reads one
    Other,      // any other function, known or not: what it changes is not known
};

// A range of entries of one table.
struct Range {
    Table table = Table::None;
    int first = 0;
    int quantity = 0;
};

// What one PDU reads and writes.
struct PduAccess {
    Access access = Access::Other;
    Range read;     // Read and ReadWrite; its table is None for 43 / 14
    Range written;  // Write and ReadWrite
};

// The class of a PDU (function code and data, without unit and CRC, of
// `length` bytes) and the ranges it reads and writes, as its fields say
// (no check of limits: a quantity may be 0 or past the table's end). A
// function without a row, or a PDU too short for its fields, is Other, of
// which nothing is known: it may change anything of its unit.
PduAccess AccessOf(const unsigned char* pdu, int length);

// --- The table itself, for the frame rules and the simulated slave.

// A frame's length by what its first bytes say.
struct LengthRule {
    enum Kind : uint8_t {
        Unknown,        // silence or the CRC ends it
        Fixed,          // `base` bytes
        ByteCount,      // `base` plus the byte at `countAt`
        WordCount,      // `base` plus the 16-bit word at `countAt`
        DeviceObjects,  // 43 / 14's answer: its objects, each with its own length
    };
    Kind kind = Unknown;
    int base = 0;
    int countAt = 0;
};

// Where a range's fields sit in the PDU, and the simulated slave's limit.
struct RangeRule {
    Table table = Table::None;  // None: the function has no such range
    int addressAt = 0;
    int quantityAt = 0;  // 0: one entry
    int countAt = 0;     // the byte count of the values that follow it; 0: none
    int maxQuantity = 1;
};

// What a normal answer repeats of its request.
enum class Repeats : uint8_t {
    Nothing,
    ReadByteCount,       // the byte count that the read range's quantity gives
    Request,             // the whole request
    RequestIfSubCode0,   // the whole request when its sub-function (word 1) is 0
    AddressAndQuantity,  // the write range's first address and quantity
};

// How the simulated slave serves a function.
enum class SlaveOp : uint8_t {
    None,  // not at all: exception 01
    ReadBits,
    ReadRegisters,
    WriteCoil,
    WriteRegister,
    MaskWriteRegister,
    WriteCoils,
    WriteRegisters,
    ReadWriteRegisters,
    ReadDeviceId,
};

struct Function {
    uint8_t code;
    int subCode;  // the byte after the function code that selects this row (43's MEI type); -1: none
    LengthRule request;
    LengthRule answer;
    Access access;
    RangeRule read;
    RangeRule write;
    Repeats repeats;
    SlaveOp slave;
};

// The row for the PDU at `pdu` of which `available` bytes are held, or null
// for a function the table lacks. Null with *undecided set while the bytes
// held cannot tell (none yet, or 43 without its MEI type).
const Function* FindFunction(const unsigned char* pdu, int available, bool* undecided);

// The length of the RTU frame at `frame` (`available` bytes held) by the
// rule: kIncomplete (0) while more bytes are needed, kUnknownLength (-1)
// for a rule of unknown length.
int FrameLength(const LengthRule& rule, const unsigned char* frame, int available);

// The bytes that `quantity` entries of `table` take as values: 1 bit per
// coil or input, 2 bytes per register.
int ValueBytes(Table table, int quantity);

}  // namespace modbus

#endif
