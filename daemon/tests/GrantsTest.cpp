// SPDX-License-Identifier: MIT
// --grant: the grant rules in-process (parsing, overlaps, which client may
// send which request, the refusal log's bound), the framers' refusals with
// the unit map and the read cache, and the real daemon before a slave the
// test plays on a pseudo-terminal, with clients of two loopback addresses.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "cache/GatewayCache.h"
#include "host/Forwarder.h"
#include "host/RefusalLog.h"
#include "line/Line.h"
#include "protocol/Framer.h"
#include "protocol/Grants.h"
#include "protocol/UnitMap.h"
#include "stats/Stats.h"

using namespace daemontest;

namespace {

constexpr uint32_t kScada = 0xC0A80A05;   // 192.168.10.5
constexpr uint32_t kViewer = 0xC0A80A07;  // 192.168.10.7

AccessClient From(uint32_t address, const std::string& role = "")
{
    AccessClient client;
    client.known = true;
    client.address = address;
    client.port = 50312;
    client.role = role;
    return client;
}

AccessClient Unknown()
{
    return AccessClient{};
}

AccessClient WithRole(const std::string& role)
{
    return From(0x0A000001, role);  // 10.0.0.1
}

Grants Parsed(const std::vector<std::string>& texts)
{
    Grants grants;
    for (const std::string& text : texts) {
        Grant grant;
        std::string error;
        EXPECT_TRUE(ParseGrant(text, &grant, &error)) << text << ": " << error;
        EXPECT_TRUE(grants.Add(grant, &error)) << text << ": " << error;
    }
    return grants;
}

// PDUs: function code and data.
Bytes Read(unsigned char function, int first, int quantity)
{
    return {function, static_cast<unsigned char>(first >> 8), static_cast<unsigned char>(first),
            static_cast<unsigned char>(quantity >> 8), static_cast<unsigned char>(quantity)};
}
Bytes WriteOne(unsigned char function, int address)
{
    return {function, static_cast<unsigned char>(address >> 8), static_cast<unsigned char>(address), 0, 7};
}
Bytes WriteRegisters(int first, int quantity)
{
    Bytes pdu{16, static_cast<unsigned char>(first >> 8), static_cast<unsigned char>(first),
              0,  static_cast<unsigned char>(quantity),   static_cast<unsigned char>(2 * quantity)};
    pdu.resize(pdu.size() + static_cast<size_t>(2 * quantity), 0);
    return pdu;
}
Bytes ReadWrite(int readFirst, int readQuantity, int writeFirst, int writeQuantity)
{
    Bytes pdu{23,
              static_cast<unsigned char>(readFirst >> 8),
              static_cast<unsigned char>(readFirst),
              0,
              static_cast<unsigned char>(readQuantity),
              static_cast<unsigned char>(writeFirst >> 8),
              static_cast<unsigned char>(writeFirst),
              0,
              static_cast<unsigned char>(writeQuantity),
              static_cast<unsigned char>(2 * writeQuantity)};
    pdu.resize(pdu.size() + static_cast<size_t>(2 * writeQuantity), 0);
    return pdu;
}
const Bytes kDiagnostics{8, 0, 0, 0x12, 0x34};
const Bytes kDeviceId{43, 14, 1, 0};
const Bytes kCanOpen{43, 13, 0, 0};
const Bytes kExceptionStatus{7};
const Bytes kServerId{17};
const Bytes kFileRecord{20, 7, 6, 0, 1, 0, 0, 0, 1};
const Bytes kUnknown{65, 1, 2};

const std::vector<std::string> kScadaAndReaders = {"*=read", "192.168.10.5=write:1:6,16:100-119"};

struct AccessCase {
    const char* name;
    std::vector<std::string> grants;
    AccessClient client;
    uint8_t unit;
    Bytes pdu;
    bool allowed;
};

std::vector<AccessCase> AccessCases()
{
    const auto scada = From(kScada);
    const auto viewer = From(kViewer);
    const std::vector<std::string> g23 = {"10.0.0.1=write:1:23:100-119", "10.0.0.1=write:1:23:0-9"};
    const auto plc = From(0x0A000001);
    return {
        // SCADA writes setpoints 100-119 of unit 1, everyone else reads.
        {"viewer reads", kScadaAndReaders, viewer, 1, Read(3, 0, 10), true},
        {"viewer reads any unit", kScadaAndReaders, viewer, 200, Read(4, 5, 1), true},
        {"viewer writes a setpoint", kScadaAndReaders, viewer, 1, WriteOne(6, 100), false},
        {"scada writes the first setpoint", kScadaAndReaders, scada, 1, WriteOne(6, 100), true},
        {"scada writes the last setpoint", kScadaAndReaders, scada, 1, WriteOne(6, 119), true},
        {"scada writes one past the last", kScadaAndReaders, scada, 1, WriteOne(6, 120), false},
        {"scada writes one before the first", kScadaAndReaders, scada, 1, WriteOne(6, 99), false},
        {"scada writes 99-101 across the first", kScadaAndReaders, scada, 1, WriteRegisters(99, 3), false},
        {"scada writes 100-101", kScadaAndReaders, scada, 1, WriteRegisters(100, 2), true},
        {"scada writes 118-119", kScadaAndReaders, scada, 1, WriteRegisters(118, 2), true},
        {"scada writes 119-120 across the last", kScadaAndReaders, scada, 1, WriteRegisters(119, 2), false},
        {"scada writes unit 2", kScadaAndReaders, scada, 2, WriteOne(6, 100), false},
        {"scada writes a coil: 5 not listed", kScadaAndReaders, scada, 1, WriteOne(5, 100), false},
        {"scada reads through *", kScadaAndReaders, scada, 9, Read(1, 0, 16), true},
        {"scada read/write: 23 not listed", kScadaAndReaders, scada, 1, ReadWrite(100, 1, 100, 1), false},
        {"scada broadcasts a setpoint", kScadaAndReaders, scada, 0, WriteOne(6, 100), false},
        // 23: its read range and its write range, each by some grant for 23.
        {"23 both parts in one grant", {"*=write:1:23:100-119"}, plc, 1, ReadWrite(100, 2, 110, 1), true},
        {"23 read part outside", {"*=write:1:23:100-119"}, plc, 1, ReadWrite(95, 10, 110, 1), false},
        {"23 write part outside", {"*=write:1:23:100-119"}, plc, 1, ReadWrite(100, 2, 119, 2), false},
        {"23 parts in two grants", g23, plc, 1, ReadWrite(0, 10, 100, 2), true},
        {"23 write part in neither", g23, plc, 1, ReadWrite(0, 10, 50, 1), false},
        {"23 read part in neither", g23, plc, 1, ReadWrite(50, 1, 100, 1), false},
        {"23 read part by a read grant does not count",
         {"*=read", "*=write:1:23:100-119"},
         plc,
         1,
         ReadWrite(0, 1, 100, 1),
         false},
        // 8 and every function the gateway does not know: a write grant for the whole unit.
        {"8 under a write grant for the unit", {"*=write:1"}, plc, 1, kDiagnostics, true},
        {"8 under a write grant for every unit", {"*=write"}, plc, 7, kDiagnostics, true},
        {"8 on another unit", {"*=write:1"}, plc, 2, kDiagnostics, false},
        {"8 under a write grant with a range", {"*=write:1:*:0-65535"}, plc, 1, kDiagnostics, false},
        {"8 listed", {"*=write:1:8"}, plc, 1, kDiagnostics, true},
        {"8 not listed", {"*=write:1:6,16"}, plc, 1, kDiagnostics, false},
        {"8 under read", {"*=read"}, plc, 1, kDiagnostics, false},
        {"an unknown function under write", {"*=write"}, plc, 1, kUnknown, true},
        {"an unknown function listed", {"*=write:1:65"}, plc, 1, kUnknown, true},
        {"an unknown function under read", {"*=read"}, plc, 1, kUnknown, false},
        {"file record (20) under read", {"*=read"}, plc, 1, kFileRecord, false},
        {"file record (20) under write", {"*=write:1"}, plc, 1, kFileRecord, true},
        // What describes the device: a read grant for the whole unit.
        {"43/14 under read", {"*=read"}, plc, 1, kDeviceId, true},
        {"43/14 under write", {"*=write:1"}, plc, 1, kDeviceId, true},
        {"43/14 under a read of 3", {"*=read:1:3"}, plc, 1, kDeviceId, false},
        {"43/14 under a ranged read", {"*=read:1:*:0-9"}, plc, 1, kDeviceId, false},
        {"43/14 listed as 43", {"*=read:1:43"}, plc, 1, kDeviceId, true},
        {"43/13 under read", {"*=read"}, plc, 1, kCanOpen, false},
        {"43/13 under write", {"*=write"}, plc, 1, kCanOpen, true},
        {"43/13 is not the 43 of a list", {"*=write:1:43"}, plc, 1, kCanOpen, false},
        {"7 under read", {"*=read"}, plc, 1, kExceptionStatus, true},
        {"17 under read", {"*=read:1"}, plc, 1, kServerId, true},
        {"17 under a ranged read", {"*=read:*:*:0-9"}, plc, 1, kServerId, false},
        // Ranges in each table, quantities at the edges.
        {"a range of 3 does not hold 4", {"*=read:1:3:100-119"}, plc, 1, Read(4, 100, 1), false},
        {"a range without a list: input registers", {"*=read:1:*:100-119"}, plc, 1, Read(4, 100, 20), true},
        {"a range without a list: coils", {"*=read:1:*:100-119"}, plc, 1, Read(1, 100, 8), true},
        {"a range without a list: inputs past it", {"*=read:1:*:100-119"}, plc, 1, Read(2, 115, 8), false},
        {"a read of 0 at the last address", {"*=read:1:3:100-119"}, plc, 1, Read(3, 119, 0), true},
        {"a read of 0 past the last address", {"*=read:1:3:100-119"}, plc, 1, Read(3, 120, 0), false},
        {"a read past 65535", {"*=read:*:3:0-65535"}, plc, 1, Read(3, 65535, 2), false},
        {"a read past 65535 without a range", {"*=read"}, plc, 1, Read(3, 65535, 2), true},
        // The broadcast: a grant for unit 0 or for every unit.
        {"broadcast under a grant for unit 1", {"*=write:1"}, plc, 0, WriteOne(6, 1), false},
        {"broadcast under a grant for unit 0", {"*=write:0"}, plc, 0, WriteOne(6, 1), true},
        {"broadcast under a grant for every unit", {"*=write"}, plc, 0, WriteOne(6, 1), true},
        {"broadcast in a range for every unit", {"*=write:*:6:100-119"}, plc, 0, WriteOne(6, 100), true},
        {"broadcast past a range for every unit", {"*=write:*:6:100-119"}, plc, 0, WriteOne(6, 99), false},
        // WHO: addresses, prefixes, roles, unknown clients.
        {"a prefix holds its address", {"192.168.1.0/24=write"}, From(0xC0A8014D), 1, WriteOne(6, 1), true},
        {"a prefix without it", {"192.168.1.0/24=write"}, From(0xC0A80201), 1, WriteOne(6, 1), false},
        {"0.0.0.0/0 holds every address", {"0.0.0.0/0=write"}, From(0x7F000001), 1, WriteOne(6, 1), true},
        {"0.0.0.0/0 not an unknown client", {"0.0.0.0/0=write"}, Unknown(), 1, WriteOne(6, 1), false},
        {"an unknown client gets *", {"*=read", "10.0.0.1=write"}, Unknown(), 1, Read(3, 0, 1), true},
        {"an unknown client no address grant", {"*=read", "10.0.0.1=write"}, Unknown(), 1, WriteOne(6, 1), false},
        {"a role's grant", {"operator=write:1"}, WithRole("operator"), 1, WriteOne(6, 1), true},
        {"another role", {"operator=write:1"}, WithRole("viewer"), 1, WriteOne(6, 1), false},
        {"no role", {"operator=write:1"}, From(0x0A000001), 1, WriteOne(6, 1), false},
        {"a role is case-sensitive", {"operator=write:1"}, WithRole("Operator"), 1, WriteOne(6, 1), false},
        {"a role's address grant",
         {"operator=read", "10.0.0.1=write:1"},
         WithRole("operator"),
         1,
         WriteOne(6, 1),
         true},
        // No grant at all: everything, as without the option.
        {"no grants: a write", {}, Unknown(), 1, WriteOne(6, 1), true},
        {"no grants: 8", {}, Unknown(), 0, kDiagnostics, true},
    };
}

TEST(GrantsTest, EachClientMaySendWhatSomeOfItsGrantsCoverWhole)
{
    for (const AccessCase& c : AccessCases()) {
        SCOPED_TRACE(c.name);
        const Grants grants = Parsed(c.grants);
        EXPECT_EQ(grants.Allows(c.client, c.unit, c.pdu.data(), Size(c.pdu)), c.allowed)
            << DescribeAccessRequest(c.unit, c.pdu.data(), Size(c.pdu));
    }
}

TEST(GrantsTest, ParsedInTheirFullestFormAndBack)
{
    const struct {
        const char* text;
        const char* full;
    } good[] = {
        {"*=read", "*=read:*:*"},
        {"192.168.10.5=write:1:6,16:100-119", "192.168.10.5/32=write:1:6,16:100-119"},
        {"10.0.0.0/8=read:0", "10.0.0.0/8=read:0:*"},
        {"0.0.0.0/0=write:247", "0.0.0.0/0=write:247:*"},
        {"operator=write::3:0-9", "operator=write:*:3:0-9"},
        {"viewer=read:*:43,17,7", "viewer=read:*:7,17,43"},
        {"*=write:1:*:0-65535", "*=write:1:*:0-65535"},
        {"Ops/Night-Shift=write:2:8", "Ops/Night-Shift=write:2:8"},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        Grant grant;
        std::string error;
        ASSERT_TRUE(ParseGrant(c.text, &grant, &error)) << error;
        EXPECT_EQ(FormatGrant(grant), c.full);
        Grant again;
        ASSERT_TRUE(ParseGrant(FormatGrant(grant), &again, &error)) << error;
        EXPECT_EQ(FormatGrant(again), c.full);
    }
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"read", "no '=RIGHT'"},
        {"=read", "no WHO"},
        {"*=admin", "'admin' is no right"},
        {"*=", "'' is no right"},
        {"*=read:248", "'248' is not a unit from 0 to 247"},
        {"*=read:-1", "'-1' is not a unit"},
        {"*=read:1:6", "function 6 is no read"},
        {"*=read:1:23", "function 23 is no read"},
        {"*=write:1:0", "'0' is not a function code from 1 to 127"},
        {"*=write:1:128", "'128' is not a function code"},
        {"*=write:1:3,", "'' is not a function code"},
        {"*=write:1:3,3", "function 3 is listed twice"},
        {"*=write:1:3:9-0", "the range '9-0' ends before it starts"},
        {"*=write:1:3:0-65536", "'0-65536' is not a range"},
        {"*=write:1:3:5", "'5' is not a range"},
        {"*=write:1:3:", "'' is not a range"},
        {"*=write:1:6,8:0-9", "function 8 has no addresses"},
        {"*=read:1:43:0-9", "function 43 has no addresses"},
        {"*=read:1:3:0-9:x", "too many parts"},
        {"192.168.1.5/24=read", "has bits set past its prefix; the network is 192.168.1.0/24"},
        {"192.168.1/24=read", "'192.168.1/24' is not an IPv4 address"},
        {"192.168.01.1=read", "is not an IPv4 address"},
        {"1.2.3.4/33=read", "is not an IPv4 address"},
        {"1.2.3.4/=read", "is not an IPv4 address"},
        {"256.1.1.1=read", "is not an IPv4 address"},
        {"op er=read", "'op er' is no role name"},
        {"op\ter=read", "is no role name"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        Grant grant;
        std::string error;
        EXPECT_FALSE(ParseGrant(c.text, &grant, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(GrantsTest, GrantsOfOneWhoOverlapWhenTheyShareAUnitFunctionAndAddress)
{
    const struct {
        const char* a;
        const char* b;
        const char* where;  // null: no overlap
    } cases[] = {
        {"*=read", "*=write", "function 1 of every unit"},
        {"*=read", "*=write:1:6", nullptr},
        {"*=read", "10.0.0.1=write", nullptr},
        {"10.0.0.0/8=write", "10.0.0.0/16=write", nullptr},
        {"10.0.0.1=write", "10.0.0.1/32=write:3", "the functions the gateway does not know of unit 3"},
        {"*=write:1:6:100-119", "*=write:1:6:120-139", nullptr},
        {"*=write:1:6:100-119", "*=write:1:6,16:119-139", "function 6 of unit 1 at addresses 119-119"},
        {"*=write:1", "*=write:2", nullptr},
        {"*=write:1:16:0-9", "*=write:*:16:5-5", "function 16 of unit 1 at addresses 5-5"},
        {"*=read:1:3:0-9", "*=read:1:4:0-9", nullptr},
        {"*=read:1:*:0-9", "*=read:1:7", nullptr},
        {"*=read:1", "*=read:1:7", "function 7 of unit 1"},
        {"*=read:1", "*=write:1:43", "function 43 / 14 of unit 1"},
        {"*=write:1:23:100-119", "*=write:1:23:0-9", nullptr},
        {"op=write", "op=write:1:65", "function 65 of unit 1"},
        {"op=write", "viewer=write", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        Grant a, b;
        std::string error;
        ASSERT_TRUE(ParseGrant(c.a, &a, &error)) << error;
        ASSERT_TRUE(ParseGrant(c.b, &b, &error)) << error;
        std::string where, whereBack;
        EXPECT_EQ(GrantsOverlap(a, b, &where), c.where != nullptr);
        EXPECT_EQ(GrantsOverlap(b, a, &whereBack), c.where != nullptr);
        if (c.where != nullptr) {
            EXPECT_EQ(where, c.where);
        }
        Grants grants;
        ASSERT_TRUE(grants.Add(a, &error));
        EXPECT_EQ(grants.Add(b, &error), c.where == nullptr);
        if (c.where != nullptr) {
            EXPECT_EQ(error, "--grant " + std::string(c.b) + " overlaps --grant " + c.a + ": both grant " +
                                 FormatGrant(b).substr(0, FormatGrant(b).find('=')) + " " + c.where);
        }
    }
    // --read-only's grant by its own name.
    Grants grants;
    std::string error;
    ASSERT_TRUE(grants.Add(Grants::ReadOnly(), &error));
    EXPECT_TRUE(grants.OnlyReadOnly());
    Grant write;
    ASSERT_TRUE(ParseGrant("*=write:1:3", &write, &error));
    EXPECT_FALSE(grants.Add(write, &error));
    EXPECT_EQ(error, "--grant *=write:1:3 overlaps --read-only: both grant * function 3 of unit 1");
}

TEST(GrantsTest, RequestsDescribedForTheLog)
{
    const struct {
        uint8_t unit;
        Bytes pdu;
        const char* text;
    } cases[] = {
        {1, WriteRegisters(99, 3), "unit 1, function 16, holding registers 99-101"},
        {1, WriteOne(6, 100), "unit 1, function 6, holding register 100"},
        {1, WriteOne(5, 7), "unit 1, function 5, coil 7"},
        {4, Read(2, 0, 16), "unit 4, function 2, discrete inputs 0-15"},
        {4, Read(4, 3, 0), "unit 4, function 4, no input registers (a quantity of 0) at 3"},
        {1, ReadWrite(0, 10, 100, 2),
         "unit 1, function 23, reading holding registers 0-9 and writing holding registers 100-101"},
        {0, kDiagnostics, "unit 0, function 8 (whole unit, write)"},
        {1, kDeviceId, "unit 1, function 43 / 14 (whole unit, read)"},
        {1, kCanOpen, "unit 1, function 43 / 13 (whole unit, write)"},
        {1, kExceptionStatus, "unit 1, function 7 (whole unit, read)"},
        {1, kUnknown, "unit 1, function 65 (whole unit, write)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DescribeAccessRequest(c.unit, c.pdu.data(), Size(c.pdu)), c.text);
    EXPECT_EQ(DescribeClient(From(kScada)), "192.168.10.5:50312");
    EXPECT_EQ(DescribeClient(WithRole("operator")), "10.0.0.1:50312 (role operator)");
    EXPECT_EQ(DescribeClient(Unknown()), "an unknown client");
}

TEST(GrantsTest, RefusalsLoggedOncePerClientAndMinuteWithTheCountBetween)
{
    RefusalLog log;
    constexpr int64_t kSecond = 1000000000;
    uint64_t unlogged = 99;
    const AccessClient a = From(kScada);
    AccessClient b = From(kScada);
    b.port = 50313;  // another connection from the same address
    EXPECT_TRUE(log.Admit(a, 0, &unlogged));
    EXPECT_EQ(unlogged, 0u);
    EXPECT_FALSE(log.Admit(a, 1 * kSecond, &unlogged));
    EXPECT_FALSE(log.Admit(a, 59 * kSecond, &unlogged));
    EXPECT_TRUE(log.Admit(b, 59 * kSecond, &unlogged));
    EXPECT_TRUE(log.Admit(a, 60 * kSecond, &unlogged));
    EXPECT_EQ(unlogged, 2u);
    EXPECT_FALSE(log.Admit(a, 61 * kSecond, &unlogged));
    // The clients it remembers are bounded: a full record takes a new
    // client only once an old one's minute has passed.
    RefusalLog full;
    for (size_t i = 0; i < RefusalLog::kMaxClients; ++i)
        EXPECT_TRUE(full.Admit(From(0x0A000000 + static_cast<uint32_t>(i)), 0, &unlogged));
    EXPECT_FALSE(full.Admit(From(0x0B000000), 30 * kSecond, &unlogged));
    EXPECT_TRUE(full.Admit(From(0x0B000000), 60 * kSecond, &unlogged));
}

// A line that answers a write with its echo and a read of one register
// with 0x1234, and keeps every frame written to it.
class RecordingLine : public Line {
public:
    Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                     int* answerLength, uint64_t*, std::string*) override
    {
        written.emplace_back(request, request + length);
        if (!awaitAnswer)
            return Outcome::Sent;
        Bytes reply = request[1] == 3 ? Frame({request[0], 3, 2, 0x12, 0x34}) : Bytes(request, request + length);
        std::copy(reply.begin(), reply.end(), answer);
        *answerLength = Size(reply);
        return Outcome::Answered;
    }
    void MarkDirty() override {}

    std::vector<Bytes> written;
};

struct Sent {
    Bytes reply;
    Stats::Snapshot counted;
};

Sent Send(Forwarder& forwarder, Stats& stats, Line& line, const Bytes& request, const AccessClient& client)
{
    unsigned char response[Framer::kMaxReply];
    int responseLength = 0;
    std::string error;
    forwarder.Forward(&line, request.data(), Size(request), response, &responseLength, &error, client);
    return {Bytes(response, response + responseLength), stats.Take()};
}

// UNIT is the master's: under --unit-map 7=1, a grant for unit 7 reaches
// the device's unit 1, and one for unit 1 does not.
TEST(GrantsTest, TheUnitIsTheMastersBeforeTheUnitMap)
{
    const Grants grants = Parsed({"*=read", "192.168.10.5=write:7:6:100-119"});
    for (Protocol protocol : {Protocol::ModbusTcp, Protocol::ModbusRtu}) {
        SCOPED_TRACE(protocol == Protocol::ModbusTcp ? "modbus-tcp" : "modbus-rtu");
        const bool tcp = protocol == Protocol::ModbusTcp;
        auto framer = MakeFramer(protocol, grants, UnitMap({{7, 1}}));
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        RecordingLine line;
        auto request = [&](const Bytes& unitAndPdu) { return tcp ? Mbap(3, unitAndPdu) : Frame(unitAndPdu); };
        // Unit 7 as the master sends it: on the line as unit 1.
        const Bytes toSeven{7, 6, 0, 100, 0, 7};
        Sent sent = Send(forwarder, stats, line, request(toSeven), From(kScada));
        ASSERT_EQ(line.written.size(), 1u);
        EXPECT_EQ(line.written[0], Frame({1, 6, 0, 100, 0, 7}));
        EXPECT_EQ(sent.reply, request(toSeven));
        // Unit 1 as the master sends it: no grant, whatever it reaches.
        const Bytes toOne{1, 6, 0, 100, 0, 7};
        sent = Send(forwarder, stats, line, request(toOne), From(kScada));
        EXPECT_EQ(line.written.size(), 1u);
        EXPECT_EQ(sent.reply, request({1, 0x86, 1}));  // modbus-rtu too: device unit 1 has answered
        EXPECT_EQ(sent.counted.accessRefused, 1u);
        EXPECT_EQ(sent.counted.requests, 1u);
    }
}

// A refused request never reaches the cache: a read the client may not
// make is not answered from another client's cached answer, and a refused
// write drops nothing.
TEST(GrantsTest, ARefusedRequestNeverReachesTheCache)
{
    const Grants grants = Parsed({"192.168.10.5=write:1", "192.168.10.7=read:1:3:0-9"});
    auto framer = MakeFramer(Protocol::ModbusTcp, grants);
    Stats stats;
    Forwarder forwarder(framer.get(), &stats, MakeGatewayCache(60000, {}, 16, &stats));
    RecordingLine line;
    const Bytes read{1, 3, 0, 50, 0, 1};
    EXPECT_EQ(Send(forwarder, stats, line, Mbap(1, read), From(kScada)).reply, Mbap(1, {1, 3, 2, 0x12, 0x34}));
    EXPECT_EQ(Send(forwarder, stats, line, Mbap(2, read), From(kScada)).counted.cacheHits, 1u);
    Sent refused = Send(forwarder, stats, line, Mbap(3, read), From(kViewer));
    EXPECT_EQ(refused.reply, Mbap(3, {1, 0x83, 1}));
    EXPECT_EQ(refused.counted.cacheHits, 1u);  // the counters add up: no second hit
    EXPECT_EQ(refused.counted.accessRefused, 1u);
    refused = Send(forwarder, stats, line, Mbap(4, {1, 6, 0, 50, 0, 9}), From(kViewer));
    EXPECT_EQ(refused.reply, Mbap(4, {1, 0x86, 1}));
    EXPECT_EQ(refused.counted.cacheDropped, 0u);
    EXPECT_EQ(refused.counted.accessRefused, 2u);
    EXPECT_EQ(Send(forwarder, stats, line, Mbap(5, read), From(kScada)).counted.cacheHits, 2u);
    EXPECT_EQ(line.written.size(), 1u);
}

// tarnlinkd before a slave the test plays on a pseudo-terminal, with
// clients from 127.0.0.1 and from 127.0.0.2.
class GrantsServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        link_ = dir_.path() + "/ttyMB";
        PseudoTerminal pty = OpenPseudoTerminal();
        ASSERT_GE(pty.master, 0);
        PointLink(link_, pty.slavePath);
        line_ = std::make_unique<LineEnd>(pty.master);
    }

    std::unique_ptr<ChildDaemon> Start(const std::string& protocol, const std::vector<std::string>& extra, int* port)
    {
        std::vector<std::string> args{"-d", link_, "-p", "0", "--stats-interval", "0", "--protocol", protocol};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ChildDaemon>(args);
        *port = daemon->WaitPort();
        EXPECT_TRUE(daemon->WaitLog("Serial device " + link_ + " open"));
        return daemon;
    }

    TempDir dir_;
    std::string link_;
    std::unique_ptr<LineEnd> line_;
};

constexpr uint32_t kLoopbackScada = 0x7F000002;  // 127.0.0.2

// SCADA (127.0.0.2) writes setpoints 100-119 of unit 1, everyone else
// reads: a write outside that gets exception 01 in the master's framing
// (under its transaction id, or as an RTU frame with its CRC), the line
// never sees it, and each refusing client gets one log line.
TEST_F(GrantsServiceTest, ARefusedWriteGetsExceptionOneInTheMastersFramingAndNeverReachesTheLine)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        const bool tcp = mode == "modbus-tcp";
        int port = 0;
        auto daemon = Start(mode, {"--grant", "*=read", "--grant", "127.0.0.2=write:1:6,16:100-119"}, &port);
        ASSERT_GT(port, 0);
        EXPECT_TRUE(
            daemon->WaitLog("Access grants *=read:*:* 127.0.0.2/32=write:1:6,16:100-119: every other "
                            "request is refused with exception 01"));
        ByteClient viewer(port);
        ByteClient scada(port, kLoopbackScada);
        int transaction = 0;
        auto request = [&](const Bytes& unitAndPdu) {
            return tcp ? Mbap(++transaction, unitAndPdu) : Frame(unitAndPdu);
        };
        auto reply = [&](const Bytes& unitAndPdu) { return tcp ? Mbap(transaction, unitAndPdu) : Frame(unitAndPdu); };
        // A read from anyone reaches the slave (and in modbus-rtu, unit 1
        // has answered from then on).
        ASSERT_TRUE(viewer.Send(request({1, 3, 0, 100, 0, 1})));
        EXPECT_EQ(line_->ReadFrame(), Frame({1, 3, 0, 100, 0, 1}));
        line_->Write(Frame({1, 3, 2, 0, 42}));
        EXPECT_EQ(viewer.Receive(tcp ? 11 : 7), reply({1, 3, 2, 0, 42}));
        // The viewer's write, and SCADA's across the first setpoint: 01.
        const struct {
            ByteClient* client;
            Bytes unitAndPdu;
        } refused[] = {
            {&viewer, {1, 6, 0, 100, 0, 7}},
            {&scada, {1, 16, 0, 99, 0, 3, 6, 0, 1, 0, 2, 0, 3}},
            {&viewer, {1, 16, 0, 100, 0, 1, 2, 0, 7}},
            {&scada, {1, 5, 0, 100, 0xFF, 0}},
        };
        for (const auto& r : refused) {
            ASSERT_TRUE(r.client->Send(request(r.unitAndPdu)));
            const Bytes exception = reply({1, static_cast<unsigned char>(r.unitAndPdu[1] | 0x80), 1});
            EXPECT_EQ(r.client->Receive(exception.size(), milliseconds(2000)), exception);
        }
        EXPECT_TRUE(line_->Quiet(milliseconds(200)));
        // SCADA's setpoint goes through.
        const Bytes write{1, 6, 0, 119, 0, 7};
        ASSERT_TRUE(scada.Send(request(write)));
        EXPECT_EQ(line_->ReadFrame(), Frame(write));
        line_->Write(Frame(write));
        EXPECT_EQ(scada.Receive(tcp ? 12 : 8), reply(write));
        if (!tcp) {
            // A unit that has not answered: silence, as on a bus without it.
            ASSERT_TRUE(viewer.Send(request({5, 6, 0, 1, 0, 1})));
            EXPECT_TRUE(viewer.Receive(1, milliseconds(400)).empty());
            EXPECT_TRUE(line_->Quiet(milliseconds(100)));
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "access_refused"), tcp ? 4 : 5) << stats;
        EXPECT_EQ(StatValue(stats, "requests"), 2) << stats;
        EXPECT_EQ(StatValue(stats, "read_only_refused"), 0) << stats;
        // One line per client within the minute, with what it asked.
        EXPECT_EQ(daemon->CountLog("Access refused to "), 2);
        EXPECT_EQ(daemon->CountLog("Access refused to 127.0.0.1:"), 1);
        const std::string scadaLine = daemon->LastLine("Access refused to 127.0.0.2:");
        EXPECT_NE(scadaLine.find(": unit 1, function 16, holding registers 99-101: no grant covers it; answered with "
                                 "exception 01"),
                  std::string::npos)
            << scadaLine;
    }
}

}  // namespace
