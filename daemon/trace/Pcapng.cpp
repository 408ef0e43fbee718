// SPDX-License-Identifier: MIT
#include "trace/Pcapng.h"

#include <algorithm>
#include <cstring>

namespace pcapng {
namespace {

template <typename T>
void Append(std::string* out, T value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out->append(bytes, sizeof value);
}

void Pad(std::string* out)
{
    while (out->size() % 4 != 0)
        out->push_back('\0');
}

void AppendOption(std::string* out, uint16_t code, const void* value, size_t length)
{
    Append<uint16_t>(out, code);
    Append<uint16_t>(out, static_cast<uint16_t>(length));
    out->append(static_cast<const char*>(value), length);
    Pad(out);
}

void AppendText(std::string* out, uint16_t code, const std::string& text)
{
    if (!text.empty())
        AppendOption(out, code, text.data(), std::min<size_t>(text.size(), 0xFFFC));
}

// Opens a block at the end of `out`; Close() writes its length, at both ends.
size_t Open(std::string* out, uint32_t type)
{
    const size_t start = out->size();
    Append<uint32_t>(out, type);
    Append<uint32_t>(out, 0);
    return start;
}

void Close(std::string* out, size_t start)
{
    Append<uint16_t>(out, kOptionEnd);
    Append<uint16_t>(out, 0);
    const uint32_t total = static_cast<uint32_t>(out->size() - start + 4);
    std::memcpy(&(*out)[start + 4], &total, 4);
    Append<uint32_t>(out, total);
}

void Put16(unsigned char* at, uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

void Put32(unsigned char* at, uint32_t value)
{
    Put16(at, static_cast<uint16_t>(value >> 16));
    Put16(at + 2, static_cast<uint16_t>(value));
}

// The Internet checksum (RFC 1071) over `length` bytes, continuing `sum`.
uint32_t SumWords(const unsigned char* bytes, int length, uint32_t sum)
{
    for (int i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    return sum;
}

uint16_t Fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

void AppendSectionHeader(std::string* out, const std::string& application, const std::string& comment)
{
    const size_t start = Open(out, kSectionHeader);
    Append<uint32_t>(out, kByteOrderMagic);
    Append<uint16_t>(out, 1);  // version 1.0
    Append<uint16_t>(out, 0);
    Append<int64_t>(out, -1);  // section length: not given
    AppendText(out, kOptionComment, comment);
    AppendText(out, kOptionShbUserAppl, application);
    Close(out, start);
}

void AppendInterface(std::string* out, const std::string& name, const std::string& description)
{
    const size_t start = Open(out, kInterfaceDescription);
    Append<uint16_t>(out, kLinkTypeRaw);
    Append<uint16_t>(out, 0);
    Append<uint32_t>(out, 0);  // snap length: none
    AppendText(out, kOptionIfName, name);
    AppendText(out, kOptionIfDescription, description);
    const unsigned char microseconds = 6;
    AppendOption(out, kOptionIfTsresol, &microseconds, 1);
    Close(out, start);
}

void AppendPacket(std::string* out, uint32_t interface, uint64_t timeUs, const unsigned char* packet, int length,
                  const char* comment)
{
    const size_t start = Open(out, kEnhancedPacket);
    Append<uint32_t>(out, interface);
    Append<uint32_t>(out, static_cast<uint32_t>(timeUs >> 32));
    Append<uint32_t>(out, static_cast<uint32_t>(timeUs));
    Append<uint32_t>(out, static_cast<uint32_t>(length));
    Append<uint32_t>(out, static_cast<uint32_t>(length));
    out->append(reinterpret_cast<const char*>(packet), static_cast<size_t>(length));
    Pad(out);
    if (comment != nullptr)
        AppendText(out, kOptionComment, comment);
    Close(out, start);
}

int MakeTcpSegment(const Endpoint& from, const Endpoint& to, uint32_t seq, uint32_t ack, uint16_t ipId,
                   const unsigned char* payload, int length, unsigned char* out)
{
    const int total = kIpTcpHeaders + length;
    unsigned char* ip = out;
    std::memset(ip, 0, kIpTcpHeaders);
    ip[0] = 0x45;  // version 4, 20 bytes
    Put16(ip + 2, static_cast<uint16_t>(total));
    Put16(ip + 4, ipId);
    Put16(ip + 6, 0x4000);  // don't fragment
    ip[8] = 64;             // time to live
    ip[9] = 6;              // TCP
    Put32(ip + 12, from.address);
    Put32(ip + 16, to.address);
    Put16(ip + 10, Fold(SumWords(ip, 20, 0)));

    unsigned char* tcp = out + 20;
    Put16(tcp, from.port);
    Put16(tcp + 2, to.port);
    Put32(tcp + 4, seq);
    Put32(tcp + 8, ack);
    tcp[12] = 5 << 4;  // 20 bytes
    tcp[13] = length > 0 ? (kTcpPush | kTcpAck) : kTcpAck;
    Put16(tcp + 14, 0xFFFF);  // window
    if (length > 0)
        std::memcpy(tcp + 20, payload, static_cast<size_t>(length));
    // The pseudo header: both addresses, the protocol and the TCP length.
    unsigned char pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    Put16(pseudo + 10, static_cast<uint16_t>(20 + length));
    Put16(tcp + 16, Fold(SumWords(tcp, 20 + length, SumWords(pseudo, 12, 0))));
    return total;
}

}  // namespace pcapng
