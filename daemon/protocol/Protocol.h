// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_PROTOCOL_H
#define TARNLINKD_PROTOCOL_H

// What clients send and the line speaks: raw bytes, Modbus RTU frames over
// TCP, or Modbus TCP (MBAP) converted to RTU on the line.
enum class Protocol { Raw, ModbusRtu, ModbusTcp };

#endif
