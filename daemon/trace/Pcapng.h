// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_PCAPNG_H
#define TARNLINKD_PCAPNG_H

// The blocks of a pcapng capture file (the PCAP Next Generation format of
// the IETF opsawg draft, as Wireshark reads it) and the IPv4 and TCP
// headers that carry the gateway's traffic in it, so that Wireshark's stock
// dissectors decode Modbus TCP and Modbus RTU over TCP.
//
// Blocks are written in the host's byte order, which the section header's
// byte-order magic announces; every reader turns them as needed. Pure
// functions: safe from any thread.

#include <cstdint>
#include <string>

namespace pcapng {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
// LINKTYPE_RAW: each packet begins with its IPv4 header.
constexpr uint16_t kLinkTypeRaw = 101;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kOptionIfName = 2;
constexpr uint16_t kOptionIfDescription = 3;
constexpr uint16_t kOptionIfTsresol = 9;
constexpr uint16_t kOptionShbUserAppl = 4;

// Appends a section header block; `comment` may be empty.
void AppendSectionHeader(std::string* out, const std::string& application, const std::string& comment);
// Appends an interface description of raw IPv4 packets with microsecond
// timestamps.
void AppendInterface(std::string* out, const std::string& name, const std::string& description);
// Appends an enhanced packet block; `comment` may be null.
void AppendPacket(std::string* out, uint32_t interface, uint64_t timeUs, const unsigned char* packet, int length,
                  const char* comment);

// One end of a TCP connection; the address in host order.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint& other) const { return address == other.address && port == other.port; }
};

constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpPush = 0x08;
constexpr int kIpTcpHeaders = 40;

// An IPv4 packet with a TCP segment from `from` to `to` carrying `payload`
// (PSH and ACK, or a bare ACK without payload), checksums computed, into
// `out` (kIpTcpHeaders + length bytes); returns its length.
int MakeTcpSegment(const Endpoint& from, const Endpoint& to, uint32_t seq, uint32_t ack, uint16_t ipId,
                   const unsigned char* payload, int length, unsigned char* out);

}  // namespace pcapng

#endif
