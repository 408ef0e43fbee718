// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_SLAVE_H
#define TARNLINKD_MODBUS_SLAVE_H

// A simulated Modbus RTU slave: the device the Modbus modes talk to when no
// --device is given. It answers as a real device does, for a set of
// units that each have a data model of their own:
//   coils            65536, all off at start, writable (FC 1, 5, 15);
//   discrete inputs  65536, read-only: input i is on when i is odd (FC 2);
//   holding regs     65536, all 0 at start, writable (FC 3, 6, 16, 22, 23);
//   input regs       65536, read-only: register i holds i (FC 4);
//   device id        vendor "tarnlink", product code "tarnlinkd", version
//                    TARNLINK_VERSION (FC 43 / 14, basic objects 0-2, read
//                    as a stream or one by one).
// Exceptions as the Modbus application protocol gives them: 01 for a
// function it lacks; 03 for a PDU of another length than its function code
// needs, a quantity out of range, a byte count that disagrees or a coil
// value other than 0x0000 / 0xFF00; then 02 for an address range past 65535
// or an unknown object of FC 43 / 14 read one by one. Written values live as
// long as the object; a request that gets an exception changes nothing. A
// broadcast write is carried out by every unit answered here.
//
// Memory grows only with what is written: a unit's coils and holding
// registers are kept in pages of 256 values, each made on the first write
// of a value other than 0 into it (what was never written reads 0). A unit
// never written to takes nothing; its first write takes its two page
// tables (256 pointers each), and each page written 256 or 512 bytes, so a
// unit written all over takes about 196 KiB.
//
// Not thread safe: the daemon calls it under the one lock that guards the
// line.

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/ModbusFunctions.h"

namespace modbus {

class ModbusSlave {
public:
    static constexpr int kEntries = 65536;  // of each table

    // Answers units 1..247.
    ModbusSlave();
    // Answers the given units (1..247 each).
    explicit ModbusSlave(const std::vector<uint8_t>& units);

    // The answer to one RTU request frame (with its CRC) as an RTU frame
    // with its CRC in `answer`, which has room for kMaxFrame bytes; returns
    // its length, or 0 for no answer: a bad CRC, a unit not answered here,
    // a function code of 128 or more (the exception bit: no request), or a
    // broadcast (unit 0), whose writes are carried out silently.
    int Answer(const unsigned char* request, int length, unsigned char* answer);

    bool Answers(uint8_t unit) const { return unit != 0 && units_[unit]; }

    // The data model of a unit, as a master sees it.
    bool Coil(uint8_t unit, int address) const;
    static bool DiscreteInput(int address) { return (address & 1) != 0; }
    uint16_t Holding(uint8_t unit, int address) const;
    static uint16_t InputRegister(int address) { return static_cast<uint16_t>(address); }
    // The bytes that written values take: page tables and pages.
    size_t BytesHeld() const;

private:
    // An answer's PDU length, or the exception code it gets.
    struct Reply {
        uint8_t exception = 0;
        int length = 0;
    };
    static Reply Done(int length) { return Reply{0, length}; }
    static Reply Refuse(uint8_t code) { return Reply{code, 0}; }

    // One table of kEntries values, in pages made on their first write.
    template <typename Value>
    class Pages {
    public:
        Value Get(int address) const
        {
            const auto& page = pages_[static_cast<size_t>(address / kPage)];
            return page ? (*page)[static_cast<size_t>(address % kPage)] : Value{0};
        }
        void Set(int address, Value value)
        {
            auto& page = pages_[static_cast<size_t>(address / kPage)];
            if (!page) {
                if (value == 0)
                    return;  // reads 0 already
                page = std::make_unique<std::array<Value, kPage>>();
            }
            (*page)[static_cast<size_t>(address % kPage)] = value;
        }
        size_t PageBytes() const
        {
            size_t bytes = 0;
            for (const auto& page : pages_)
                bytes += page ? sizeof(*page) : 0;
            return bytes;
        }

    private:
        static constexpr int kPage = 256;
        std::array<std::unique_ptr<std::array<Value, kPage>>, kEntries / kPage> pages_;
    };
    // What a unit keeps of what was written to it.
    struct UnitData {
        Pages<uint8_t> coils;  // 0 or 1
        Pages<uint16_t> holding;
    };

    // Each takes a PDU (function code onward) of a supported function, of
    // the length its function code gives, and writes the answer's PDU at
    // `out`; Execute checks the ranges first, the others get them checked.
    Reply Execute(uint8_t unit, const Function& function, const unsigned char* pdu, int pduLength, unsigned char* out);
    int ReadBits(uint8_t unit, const Range& range, uint8_t function, unsigned char* out) const;
    int ReadRegisters(uint8_t unit, const Range& range, uint8_t function, unsigned char* out) const;
    void WriteValues(uint8_t unit, const RangeRule& rule, const unsigned char* pdu);
    Reply ReadDeviceId(const unsigned char* pdu, unsigned char* out) const;
    // The unit's data, made on its first write.
    UnitData& Written(uint8_t unit);

    std::bitset<256> units_;
    std::array<std::unique_ptr<UnitData>, 256> data_;  // by unit; null until the unit's first write
};

}  // namespace modbus

#endif
