// SPDX-License-Identifier: MIT
// tarnlinkd's read cache before a scripted slave: the test plays the slave
// on a pseudo-terminal and so sees which requests reach the line and which
// are answered from the cache.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "protocol/ModbusFrame.h"

using namespace daemontest;

namespace {

using Clock = std::chrono::steady_clock;

unsigned char Hi(int value)
{
    return static_cast<unsigned char>(value >> 8);
}
unsigned char Lo(int value)
{
    return static_cast<unsigned char>(value);
}

// A read of `quantity` from `first` (unit and PDU).
Bytes ReadPdu(int unit, int function, int first, int quantity)
{
    return {Lo(unit), Lo(function), Hi(first), Lo(first), Hi(quantity), Lo(quantity)};
}

// The slave's answer to it, every register (or every coil byte) `value`.
Bytes ReadAnswerPdu(int unit, int function, int quantity, int value)
{
    const bool bits = function == 1 || function == 2;
    const int bytes = bits ? (quantity + 7) / 8 : 2 * quantity;
    Bytes answer{Lo(unit), Lo(function), Lo(bytes)};
    for (int i = 0; i < bytes; ++i)
        answer.push_back(bits ? Lo(value) : (i % 2 == 0 ? Hi(value) : Lo(value)));
    return answer;
}

enum class Path { Line, Cache, Nothing };

const char* PathName(Path path)
{
    return path == Path::Line ? "the line" : path == Path::Cache ? "the cache" : "nothing";
}

// The data of the slave the test plays in the tests of parts of a block:
// every value a function of the unit, the address and the generation, which
// each frame on the line starts anew, so that an answer tells which
// exchange read it.
int RegisterValue(int unit, int address, int generation)
{
    return (unit * 7919 + address * 131 + generation * 40503) & 0xFFFF;
}
bool BitValue(int unit, int address, int generation)
{
    return (unit * 31 + address * 7 + generation * 3) % 5 < 2;  // no period of 8: each bit's place shows
}

// The slave's answer (unit and PDU) to a read at `generation`.
Bytes ModelAnswer(int unit, int function, int first, int quantity, int generation)
{
    const bool bits = function == 1 || function == 2;
    Bytes answer{Lo(unit), Lo(function), Lo(bits ? (quantity + 7) / 8 : 2 * quantity)};
    if (bits) {
        answer.resize(3 + (quantity + 7) / 8, 0);
        for (int k = 0; k < quantity; ++k)
            if (BitValue(unit, first + k, generation))
                answer[3 + k / 8] = static_cast<unsigned char>(answer[3 + k / 8] | (1 << (k % 8)));
    } else {
        for (int k = 0; k < quantity; ++k) {
            answer.push_back(Hi(RegisterValue(unit, first + k, generation)));
            answer.push_back(Lo(RegisterValue(unit, first + k, generation)));
        }
    }
    return answer;
}

// What a slave does with a read frame the line carries.
enum class SlaveDoes { Answer, Refuse, Silence, BadCrc };

class CacheGatewayTest : public testing::Test {
protected:
    void SetUp() override
    {
        link_ = dir_.path() + "/ttyCACHE";
        PseudoTerminal pty = OpenPseudoTerminal();
        ASSERT_GE(pty.master, 0);
        PointLink(link_, pty.slavePath);
        line_ = std::make_unique<LineEnd>(pty.master);
    }

    // tarnlinkd in `protocol` on the pty; *port its TCP port.
    std::unique_ptr<ChildDaemon> Start(const std::string& protocol, std::vector<std::string> extra, int* port)
    {
        std::vector<std::string> args{"-d", link_,         "-p",    "0",          "--stats-interval",
                                      "0",  "--log-level", "debug", "--protocol", protocol};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ChildDaemon>(args);
        *port = daemon->WaitPort();
        tcp_ = protocol == "modbus-tcp";
        EXPECT_TRUE(daemon->WaitLog("Serial device " + link_ + " open"));
        return daemon;
    }

    // The request in the client's framing, and the reply it must get.
    Bytes Framed(int transaction, const Bytes& unitAndPdu) const
    {
        return tcp_ ? Mbap(transaction, unitAndPdu) : Frame(unitAndPdu);
    }

    // Sends `unitAndPdu` and tells where its reply came from: the line (the
    // test, as the slave, answers `lineAnswer` there, or nothing if it is
    // empty) or the cache. The reply must be `lineAnswer` in the client's
    // framing under its own transaction id, or `cachedAnswer` (of the same
    // length) when one is given and the reply came from the cache.
    // *onLine: when the request was seen on the line.
    Path Ask(ByteClient& client, int transaction, const Bytes& unitAndPdu, const Bytes& lineAnswer,
             const Bytes* cachedAnswer = nullptr, Clock::time_point* onLine = nullptr)
    {
        EXPECT_TRUE(client.Send(Framed(transaction, unitAndPdu)));
        Bytes expected = Framed(transaction, lineAnswer);
        Bytes got;
        Path path = Path::Nothing;
        for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end && got.size() < expected.size();) {
            Bytes more = client.Receive(expected.size() - got.size(), milliseconds(20));
            got.insert(got.end(), more.begin(), more.end());
            if (!got.empty()) {
                if (path == Path::Nothing)
                    path = Path::Cache;
                continue;
            }
            if (path != Path::Nothing)
                continue;
            Bytes frame = line_->ReadFrame(milliseconds(20));
            if (frame.empty())
                continue;
            EXPECT_EQ(frame, Frame(unitAndPdu));
            path = Path::Line;
            if (onLine != nullptr)
                *onLine = Clock::now();
            if (lineAnswer.empty())
                return path;
            line_->Write(Frame(lineAnswer));
        }
        if (path == Path::Cache && cachedAnswer != nullptr)
            expected = Framed(transaction, *cachedAnswer);
        EXPECT_EQ(got, expected) << "by " << PathName(path);
        return path;
    }

    // Sends the read `unitAndPdu` and plays the slave of the model until
    // `replyLength` bytes of reply have come (or `patience`): each read frame on
    // the line is a new generation, answered as `does` says (exception 02
    // for Refuse). Returns the reply; *onLine gets the frames the line
    // carried meanwhile, without their CRC.
    Bytes Serve(ByteClient& client, int transaction, const Bytes& unitAndPdu, size_t replyLength,
                std::vector<Bytes>* onLine, milliseconds patience = milliseconds(5000))
    {
        onLine->clear();
        EXPECT_TRUE(client.Send(Framed(transaction, unitAndPdu)));
        Bytes got;
        for (auto end = Clock::now() + patience; Clock::now() < end && got.size() < replyLength;) {
            Bytes frame = line_->ReadFrame(milliseconds(10));
            if (frame.size() == 8) {
                const Bytes read(frame.begin(), frame.end() - 2);
                onLine->push_back(read);
                ++generation_;
                const SlaveDoes does = slaveDoes_ ? slaveDoes_(read) : SlaveDoes::Answer;
                Bytes answer =
                    ModelAnswer(read[0], read[1], (read[2] << 8) | read[3], (read[4] << 8) | read[5], generation_);
                if (does == SlaveDoes::Refuse)
                    answer = {read[0], Lo(read[1] | 0x80), modbus::kIllegalAddress};
                Bytes framed = Frame(answer);
                if (does == SlaveDoes::BadCrc)
                    framed.back() ^= 0xFF;
                if (does != SlaveDoes::Silence)
                    line_->Write(framed);
            } else {
                EXPECT_TRUE(frame.empty()) << "a frame of " << frame.size() << " bytes on the line";
            }
            Bytes more = client.Receive(replyLength - got.size(), milliseconds(10));
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }

    // The client's reply to a read answered with the model's values of
    // `generation`.
    Bytes ModelReply(int transaction, const Bytes& read, int generation) const
    {
        return Framed(transaction,
                      ModelAnswer(read[0], read[1], (read[2] << 8) | read[3], (read[4] << 8) | read[5], generation));
    }

    TempDir dir_;
    std::string link_;
    int generation_ = 0;                                // test thread only: frames the slave has seen
    std::function<SlaveDoes(const Bytes&)> slaveDoes_;  // test thread only: null answers every read
    std::unique_ptr<LineEnd> line_;
    bool tcp_ = true;
};

TEST_F(CacheGatewayTest, AnIdenticalReadIsAnsweredFromTheCacheInEachClientsFraming)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        int port = 0;
        auto daemon = Start(mode, {"--cache-ms", "60000", "--cache", "1:3:100-101=0", "--cache-entries", "2"}, &port);
        ASSERT_GT(port, 0);
        ByteClient first(port);
        ByteClient second(port);
        const Bytes read = ReadPdu(1, 3, 0, 10);
        const Bytes answer = ReadAnswerPdu(1, 3, 10, 0x1234);
        EXPECT_EQ(Ask(first, 1, read, answer), Path::Line);
        // Another master, its own transaction id: the same answer, no line.
        EXPECT_EQ(Ask(second, 77, read, answer), Path::Cache);
        EXPECT_EQ(Ask(first, 2, read, answer), Path::Cache);
        // A read that reaches past it, of another unit or function is
        // another read. At the bound of 2 the least recently used goes, not
        // the read just used.
        const Bytes shifted = ReadPdu(1, 3, 1, 10);
        const Bytes shiftedAnswer = ReadAnswerPdu(1, 3, 10, 0x0909);
        EXPECT_EQ(Ask(second, 3, shifted, shiftedAnswer), Path::Line);
        EXPECT_EQ(Ask(first, 4, read, answer), Path::Cache);
        EXPECT_EQ(Ask(first, 5, ReadPdu(2, 3, 0, 10), ReadAnswerPdu(2, 3, 10, 2)), Path::Line);
        EXPECT_EQ(Ask(first, 6, read, answer), Path::Cache);
        EXPECT_EQ(Ask(second, 7, shifted, shiftedAnswer), Path::Line);
        EXPECT_EQ(Ask(second, 8, ReadPdu(1, 4, 0, 10), ReadAnswerPdu(1, 4, 10, 4)), Path::Line);
        // A =0 rule: never cached, and no miss either.
        const Bytes clock = ReadPdu(1, 3, 100, 2);
        EXPECT_EQ(Ask(first, 9, clock, ReadAnswerPdu(1, 3, 2, 1)), Path::Line);
        EXPECT_EQ(Ask(first, 10, clock, ReadAnswerPdu(1, 3, 2, 2)), Path::Line);
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "cache_hits"), 4) << stats;
        EXPECT_EQ(StatValue(stats, "cache_misses"), 5) << stats;
        EXPECT_EQ(StatValue(stats, "cache_dropped"), 3) << stats;
        EXPECT_EQ(StatValue(stats, "requests"), 7) << stats;
        EXPECT_EQ(daemon->CountLog("Answered unit 1, function 3, addresses 0-9 from the cache"), 4);
    }
}

// The slave answers each read that reaches the line with a new value; an
// answer from the cache must carry the latest, and no read sent N ms or
// more after that value's request was seen on the line (which is after the
// daemon handed it to the line) may be answered from it.
TEST_F(CacheGatewayTest, AnAnswerIsNeverServedOnceItsAgeBoundHasPassed)
{
    constexpr int kAgeMs = 300;
    int port = 0;
    auto daemon = Start("modbus-tcp", {"--cache-ms", std::to_string(kAgeMs)}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const Bytes read = ReadPdu(1, 4, 7, 2);
    int value = 0;
    Clock::time_point onLine{};
    int hits = 0;
    int misses = 0;
    for (auto end = Clock::now() + milliseconds(4 * kAgeMs); Clock::now() < end;) {
        Clock::time_point sent = Clock::now();
        bool mustMiss = value == 0 || sent - onLine >= milliseconds(kAgeMs);
        Clock::time_point seen{};
        // On the line, the slave gives the next value; from the cache the
        // reply must carry the current one.
        const Bytes current = ReadAnswerPdu(1, 4, 2, value);
        Path path = Ask(client, value + 1, read, ReadAnswerPdu(1, 4, 2, value + 1), &current, &seen);
        if (path == Path::Line) {
            ++misses;
            ++value;
            onLine = seen;
        } else {
            ++hits;
            EXPECT_FALSE(mustMiss) << "answered from the cache " << (sent - onLine) / milliseconds(1)
                                   << " ms after its request was on the line";
        }
        if (HasFailure())
            break;
        std::this_thread::sleep_for(milliseconds(15));  // the pace of a polling master
    }
    EXPECT_GE(misses, 3);
    EXPECT_GE(hits, 1);
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "cache_hits"), hits) << stats;
    EXPECT_EQ(StatValue(stats, "cache_misses"), misses) << stats;
}

struct Invalidation {
    const char* name;
    Bytes primed;   // a read of the case's unit, cached first
    Bytes request;  // then this goes to the line
    Bytes answer;   // the slave's answer to it (none for a broadcast)
    bool drops;     // the primed read reaches the line again
};

// Each row on units of its own (U and, for another unit, U + 100), so that
// no row sees another's entries; a broadcast drops every unit's.
std::vector<Invalidation> InvalidationTable()
{
    struct Row {
        const char* name;
        int function, first, quantity;  // the primed read
        Bytes write;                    // unit and PDU without the unit: filled in per row
        int unitOffset;                 // 0 the same unit, 100 another, -1 the broadcast address
        bool drops;
    };
    const Row rows[] = {
        {"Fc5OnACachedCoil", 1, 0, 16, {5, 0, 3, 0xFF, 0}, 0, true},
        {"Fc5AfterTheCachedCoils", 1, 0, 16, {5, 0, 16, 0xFF, 0}, 0, false},
        {"Fc5OnAHoldingRegistersAddress", 3, 0, 16, {5, 0, 3, 0xFF, 0}, 0, false},
        {"Fc5OfAnotherUnit", 1, 0, 16, {5, 0, 3, 0xFF, 0}, 100, false},
        {"Fc6OnTheLastCachedRegister", 3, 10, 10, {6, 0, 19, 0, 1}, 0, true},
        {"Fc6JustBefore", 3, 10, 10, {6, 0, 9, 0, 1}, 0, false},
        {"Fc6OfAnotherUnit", 3, 10, 10, {6, 0, 12, 0, 1}, 100, false},
        {"Fc6OnAnInputRegistersAddress", 4, 10, 10, {6, 0, 12, 0, 1}, 0, false},
        {"Fc15AcrossTheStart", 1, 8, 8, {15, 0, 0, 0, 9, 2, 0xFF, 1}, 0, true},
        {"Fc15UpToTheStart", 1, 8, 8, {15, 0, 0, 0, 8, 1, 0xFF}, 0, false},
        {"Fc15OfAnotherUnit", 1, 8, 8, {15, 0, 0, 0, 9, 2, 0xFF, 1}, 100, false},
        {"Fc16AcrossTheEnd", 3, 10, 10, {16, 0, 19, 0, 2, 4, 0, 1, 0, 2}, 0, true},
        {"Fc16AfterTheEnd", 3, 10, 10, {16, 0, 20, 0, 2, 4, 0, 1, 0, 2}, 0, false},
        {"Fc16OnADiscreteInputsAddress", 2, 10, 10, {16, 0, 10, 0, 2, 4, 0, 1, 0, 2}, 0, false},
        {"Fc16OfAnotherUnit", 3, 10, 10, {16, 0, 19, 0, 2, 4, 0, 1, 0, 2}, 100, false},
        {"Fc22Inside", 3, 10, 10, {22, 0, 15, 0, 0xFF, 0, 1}, 0, true},
        {"Fc22Outside", 3, 10, 10, {22, 0, 25, 0, 0xFF, 0, 1}, 0, false},
        {"Fc22OfAnotherUnit", 3, 10, 10, {22, 0, 15, 0, 0xFF, 0, 1}, 100, false},
        {"Fc23WritingInside", 3, 10, 10, {23, 0, 100, 0, 1, 0, 12, 0, 1, 2, 0, 7}, 0, true},
        {"Fc23ReadingInsideWritingOutside", 3, 10, 10, {23, 0, 10, 0, 1, 0, 50, 0, 1, 2, 0, 7}, 0, false},
        {"Fc23OfAnotherUnit", 3, 10, 10, {23, 0, 100, 0, 1, 0, 12, 0, 1, 2, 0, 7}, 100, false},
        {"UnknownFunction", 3, 10, 10, {65, 1, 2, 3}, 0, true},
        // Known, but neither a read nor a write: what they change is not known.
        {"Fc8RestartCommunications", 3, 10, 10, {8, 0, 1, 0, 0}, 0, true},
        {"Fc17ReportServerId", 3, 10, 10, {17}, 0, true},
        {"Fc43DeviceIdentificationReadsOnly", 3, 10, 10, {43, 14, 1, 0}, 0, false},
        {"UnknownFunctionOfAnotherUnit", 3, 10, 10, {65, 1, 2, 3}, 100, false},
        {"BroadcastOfAnotherAddress", 3, 10, 10, {6, 1, 0xF4, 0, 1}, -1, true},
    };
    std::vector<Invalidation> table;
    int unit = 1;
    for (const Row& row : rows) {
        Invalidation c;
        c.name = row.name;
        c.primed = ReadPdu(unit, row.function, row.first, row.quantity);
        int target = row.unitOffset < 0 ? 0 : unit + row.unitOffset;
        c.request = Bytes{Lo(target)};
        c.request.insert(c.request.end(), row.write.begin(), row.write.end());
        const int function = row.write[0];
        if (target == 0) {
            // a broadcast: no answer
        } else if (function == 5 || function == 6 || function == 22) {
            c.answer = c.request;  // the echo
        } else if (function == 15 || function == 16) {
            c.answer = Bytes(c.request.begin(), c.request.begin() + 6);
        } else if (function == 23) {
            c.answer = ReadAnswerPdu(target, 23, 1, 5);
        } else {
            c.answer = {Lo(target), Lo(function | 0x80), modbus::kIllegalFunction};
        }
        c.drops = row.drops;
        table.push_back(c);
        ++unit;
    }
    return table;
}

// One daemon for the whole table; each row primes its read, sends its
// request and reads again.
TEST_F(CacheGatewayTest, WritesBroadcastsAndUnknownFunctionsDropWhatTheyOverlap)
{
    int port = 0;
    auto daemon = Start("modbus-tcp", {"--cache-ms", "60000", "--turnaround-ms", "20"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    int transaction = 1;
    int dropping = 0;
    for (const Invalidation& c : InvalidationTable()) {
        SCOPED_TRACE(c.name);
        const int function = c.primed[1];
        const int quantity = (c.primed[4] << 8) | c.primed[5];
        const Bytes primedAnswer = ReadAnswerPdu(c.primed[0], function, quantity, 0x11);
        ASSERT_EQ(Ask(client, transaction++, c.primed, primedAnswer), Path::Line);
        ASSERT_EQ(Ask(client, transaction++, c.primed, primedAnswer), Path::Cache);
        EXPECT_EQ(Ask(client, transaction++, c.request, c.answer), Path::Line);
        // A part of the primed read (its first address) goes to the line on
        // its own once the primed read is dropped, and is answered from it
        // while it is kept; so is the primed read itself.
        const Bytes first = ReadPdu(c.primed[0], function, (c.primed[2] << 8) | c.primed[3], 1);
        const Bytes firstAnswer = ReadAnswerPdu(c.primed[0], function, 1, function <= 2 ? 0x01 : 0x11);
        EXPECT_EQ(Ask(client, transaction++, first, firstAnswer), c.drops ? Path::Line : Path::Cache);
        EXPECT_EQ(Ask(client, transaction++, c.primed, primedAnswer), c.drops ? Path::Line : Path::Cache);
        dropping += c.drops ? 1 : 0;
    }
    std::string stats = StopCleanly(*daemon);
    // The broadcast drops the entries of every earlier row that kept its own.
    EXPECT_GE(StatValue(stats, "cache_dropped"), dropping) << stats;
}

TEST_F(CacheGatewayTest, UnderReadOnlyReadsAreCachedAndRefusedWritesDropNothing)
{
    int port = 0;
    auto daemon = Start("modbus-rtu", {"--cache-ms", "60000", "--read-only"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const Bytes read = ReadPdu(1, 3, 0, 4);
    const Bytes answer = ReadAnswerPdu(1, 3, 4, 3);
    EXPECT_EQ(Ask(client, 0, read, answer), Path::Line);
    ASSERT_TRUE(client.Send(Frame({1, 6, 0, 1, 0, 9})));
    EXPECT_EQ(client.Receive(5, milliseconds(2000)), Frame({1, 0x86, modbus::kIllegalFunction}));
    EXPECT_EQ(Ask(client, 0, read, answer), Path::Cache);
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "read_only_refused"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "cache_dropped"), 0) << stats;
}

// The cache sees the frame after the unit map: entries are the device's,
// shared by every client unit that reaches it, and each answer goes back
// under the unit its client asked.
TEST_F(CacheGatewayTest, UnderAUnitMapEntriesBelongToTheDevicesUnit)
{
    int port = 0;
    auto daemon = Start("modbus-tcp", {"--cache-ms", "60000", "--unit-map", "5=1"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    ASSERT_TRUE(client.Send(Mbap(1, ReadPdu(5, 3, 0, 2))));
    EXPECT_EQ(line_->ReadFrame(), Frame(ReadPdu(1, 3, 0, 2)));
    line_->Write(Frame(ReadAnswerPdu(1, 3, 2, 7)));
    EXPECT_EQ(client.Receive(13), Mbap(1, ReadAnswerPdu(5, 3, 2, 7)));
    EXPECT_EQ(Ask(client, 2, ReadPdu(1, 3, 0, 2), ReadAnswerPdu(1, 3, 2, 7)), Path::Cache);
    EXPECT_EQ(Ask(client, 3, ReadPdu(5, 3, 0, 2), ReadAnswerPdu(5, 3, 2, 7)), Path::Cache);
    // A write under the device's own unit drops what the mapped unit read.
    EXPECT_EQ(Ask(client, 4, {1, 6, 0, 1, 0, 8}, {1, 6, 0, 1, 0, 8}), Path::Line);
    EXPECT_EQ(Ask(client, 5, ReadPdu(1, 3, 0, 2), ReadAnswerPdu(1, 3, 2, 8)), Path::Line);
    StopCleanly(*daemon);
}

struct BadAnswer {
    const char* name;
    Bytes onTheLine;  // what the slave sends back to the read; empty: nothing
    Bytes reply;      // what the Modbus TCP client gets (unit and PDU)
};

TEST_F(CacheGatewayTest, OnlyTheDevicesOwnGoodAnswerIsKept)
{
    const Bytes read = ReadPdu(1, 3, 0, 2);
    const Bytes good = Frame(ReadAnswerPdu(1, 3, 2, 0x22));
    Bytes badCrc = good;
    badCrc.back() ^= 0xFF;
    const Bytes noResponse = {1, 0x83, modbus::kTargetFailedToRespond};
    const BadAnswer rows[] = {
        {"Exception", Frame({1, 0x83, modbus::kIllegalAddress}), {1, 0x83, modbus::kIllegalAddress}},
        {"BadCrc", badCrc, noResponse},
        {"Cut", Bytes(good.begin(), good.begin() + 4), noResponse},
        {"Mismatch", Frame(ReadAnswerPdu(1, 3, 1, 0x22)), noResponse},
        {"NoAnswer", {}, noResponse},
    };
    int port = 0;
    auto daemon = Start("modbus-tcp", {"--cache-ms", "60000", "-t", "200", "--late-ms", "50"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    int transaction = 1;
    for (const BadAnswer& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(client.Send(Mbap(transaction, read)));
        ASSERT_EQ(line_->ReadFrame(), Frame(read));
        if (!row.onTheLine.empty())
            line_->Write(row.onTheLine);
        EXPECT_EQ(client.Receive(Mbap(transaction, row.reply).size()), Mbap(transaction, row.reply));
        ++transaction;
        // Not kept: the next read goes to the line, and its good answer is.
        EXPECT_EQ(Ask(client, transaction++, read, ReadAnswerPdu(1, 3, 2, 0x22)), Path::Line);
        EXPECT_EQ(Ask(client, transaction++, read, ReadAnswerPdu(1, 3, 2, 0x22)), Path::Cache);
        // A write empties the entry for the next row.
        EXPECT_EQ(Ask(client, transaction++, {1, 6, 0, 1, 0, 0}, {1, 6, 0, 1, 0, 0}), Path::Line);
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "cache_hits"), 5) << stats;
    EXPECT_EQ(StatValue(stats, "cache_misses"), 10) << stats;
}

TEST_F(CacheGatewayTest, TheDeviceGoingAwayDropsEveryEntry)
{
    int port = 0;
    auto daemon = Start("modbus-rtu", {"--cache-ms", "60000"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const Bytes reads[] = {ReadPdu(1, 3, 0, 2), ReadPdu(2, 1, 0, 8)};
    for (const Bytes& read : reads) {
        const Bytes answer = ReadAnswerPdu(read[0], read[1], read[1] == 1 ? 8 : 2, 1);
        EXPECT_EQ(Ask(client, 0, read, answer), Path::Line);
        EXPECT_EQ(Ask(client, 0, read, answer), Path::Cache);
    }
    line_.reset();  // the master closed: the daemon sees a hang-up
    ASSERT_TRUE(daemon->WaitLog("Serial device " + link_ + " lost"));
    PseudoTerminal pty = OpenPseudoTerminal();
    ASSERT_GE(pty.master, 0);
    line_ = std::make_unique<LineEnd>(pty.master);
    PointLink(link_, pty.slavePath);
    ASSERT_TRUE(daemon->WaitLog("Serial device " + link_ + " is back"));
    for (const Bytes& read : reads)
        EXPECT_EQ(Ask(client, 0, read, ReadAnswerPdu(read[0], read[1], read[1] == 1 ? 8 : 2, 2)), Path::Line);
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "device_losses"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "cache_dropped"), 2) << stats;
}

struct Span {
    int first, quantity;
};

struct SubRange {
    const char* name;
    int function;            // of the kept reads
    std::vector<Span> kept;  // read first, each from the line
    int readFunction;        // then this read
    Span read;
    bool fromCache;  // answered from the youngest kept read that covers it, else from the line
};

// Rules of the parts of a block, in one table: what a kept read answers and
// what goes to the line as it is.
const SubRange kSubRanges[] = {
    {"CoilsAtAnOddOffset", 1, {{0, 16}}, 1, {3, 5}, true},
    {"OneCoilNearTheEnd", 1, {{5, 19}}, 1, {23, 1}, true},
    {"CoilsAcrossBytesFromAnOddStart", 1, {{1, 40}}, 1, {7, 17}, true},
    {"DiscreteInputsMostOfTheLongestBlock", 2, {{3, 2000}}, 2, {1000, 999}, true},
    {"HoldingRegistersInside", 3, {{0, 100}}, 3, {10, 10}, true},
    {"InputRegistersToTheLast", 4, {{100, 30}}, 4, {117, 13}, true},
    {"TheWholeBlock", 3, {{0, 100}}, 3, {0, 100}, true},
    {"TheYoungerOfTwoThatCoverIt", 3, {{0, 60}, {40, 60}}, 3, {45, 10}, true},
    {"ReachesPastTheBlock", 3, {{0, 100}}, 3, {95, 10}, false},
    {"StartsBeforeTheBlock", 3, {{10, 90}}, 3, {5, 10}, false},
    {"SpansTwoBlocks", 3, {{0, 50}, {50, 50}}, 3, {45, 10}, false},
    {"InputRegistersOfHoldingRegistersAddresses", 3, {{0, 100}}, 4, {10, 10}, false},
    {"CoilsOfDiscreteInputsAddresses", 2, {{0, 64}}, 1, {9, 7}, false},
};

// Each row on a unit of its own, in both client framings: the reply to a
// read that a kept read covers is cut out of it, under the client's own
// transaction id or with its own CRC, and nothing reaches the line.
TEST_F(CacheGatewayTest, APartOfAKeptReadIsAnsweredFromItInEachClientsFraming)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        int port = 0;
        auto daemon = Start(mode, {"--cache-ms", "60000"}, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        int transaction = 1;
        int unit = 1;
        int hits = 0;
        for (const SubRange& row : kSubRanges) {
            SCOPED_TRACE(row.name);
            std::vector<Bytes> onLine;
            int youngest = 0;  // the generation of the youngest kept read that covers the read
            for (const Span& kept : row.kept) {
                const Bytes read = ReadPdu(unit, row.function, kept.first, kept.quantity);
                const Bytes expected = ModelReply(transaction, read, generation_ + 1);
                EXPECT_EQ(Serve(client, transaction, read, expected.size(), &onLine), expected);
                EXPECT_EQ(onLine, std::vector<Bytes>{read});
                if (kept.first <= row.read.first && row.read.first + row.read.quantity <= kept.first + kept.quantity)
                    youngest = generation_;
                ++transaction;
            }
            const Bytes read = ReadPdu(unit, row.readFunction, row.read.first, row.read.quantity);
            const Bytes expected = ModelReply(transaction, read, row.fromCache ? youngest : generation_ + 1);
            EXPECT_EQ(Serve(client, transaction, read, expected.size(), &onLine), expected);
            EXPECT_EQ(onLine, row.fromCache ? std::vector<Bytes>{} : std::vector<Bytes>{read});
            hits += row.fromCache ? 1 : 0;
            ++transaction;
            ++unit;
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "cache_hits"), hits) << stats;
        EXPECT_EQ(daemon->CountLog("from the cache"), hits);
        EXPECT_EQ(daemon->CountLog("Answered unit 5, function 3, addresses 10-19 from the cache"), 1);
        EXPECT_EQ(daemon->CountLog("ms old, out of the kept addresses 0-99"), 1);
    }
}

// Windows of one kept block read again and again while its age passes: the
// line carries the whole block each time, never a window, and so at most
// one exchange per age.
TEST_F(CacheGatewayTest, AnAgedBlockIsReadAgainWholeForAnyPartOfIt)
{
    constexpr int kAgeMs = 200;
    for (const std::string mode : {"modbus-rtu", "modbus-tcp"}) {
        SCOPED_TRACE(mode);
        int port = 0;
        auto daemon = Start(mode, {"--cache-ms", std::to_string(kAgeMs)}, &port);
        ASSERT_GT(port, 0);
        ByteClient whole(port);
        ByteClient parts(port);
        const Bytes block = ReadPdu(1, 3, 0, 100);
        std::vector<Bytes> onLine;
        int transaction = 1;
        Bytes expected = ModelReply(transaction, block, generation_ + 1);
        ASSERT_EQ(Serve(whole, transaction++, block, expected.size(), &onLine), expected);
        int blocks = 1;
        int kept = generation_;
        const Clock::time_point start = Clock::now();
        for (int k = 0; Clock::now() < start + milliseconds(5 * kAgeMs); ++k) {
            const Bytes window = ReadPdu(1, 3, (k * 7) % 91, 1 + k % 10);
            const Bytes fresh = ModelReply(transaction, window, generation_ + 1);
            const Bytes reply = Serve(parts, transaction, window, fresh.size(), &onLine);
            if (onLine.empty()) {
                EXPECT_EQ(reply, ModelReply(transaction, window, kept)) << "a window " << k << " from the cache";
            } else {
                EXPECT_EQ(onLine, std::vector<Bytes>{block}) << "window " << k;
                EXPECT_EQ(reply, fresh) << "window " << k << " from the block read again";
                kept = generation_;
                ++blocks;
            }
            ++transaction;
            if (HasFailure())
                break;
            std::this_thread::sleep_for(milliseconds(10));  // the pace of a polling master
        }
        const int elapsedMs = static_cast<int>((Clock::now() - start) / milliseconds(1));
        EXPECT_GE(blocks, 3);
        EXPECT_LE(blocks, elapsedMs / kAgeMs + 2);
        // The master of the whole block finds it kept, or reads it again.
        const Bytes again = ModelReply(transaction, block, kept);
        const Bytes reply = Serve(whole, transaction, block, again.size(), &onLine);
        if (onLine.empty()) {
            EXPECT_EQ(reply, again);
        } else {
            EXPECT_EQ(onLine, std::vector<Bytes>{block});
            EXPECT_EQ(reply, ModelReply(transaction, block, generation_));
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "requests"), generation_) << stats;
        EXPECT_EQ(daemon->CountLog("Reading unit 1, function 3, addresses 0-99 again for addresses"), blocks - 1);
        generation_ = 0;
    }
}

struct BlockFault {
    const char* name;
    SlaveDoes does;  // to the block read in the window's place
    bool alone;      // then the window goes to the line alone; else the master gets what the line gave
};

// A block the device no longer answers is forgotten: on an exception the
// window goes to the line on its own at once, otherwise the master gets
// what the line gave (0x0B, or silence in modbus-rtu); either way the next
// read of the window goes alone. Each row on a unit of its own.
TEST_F(CacheGatewayTest, ABlockTheDeviceNoLongerAnswersIsForgotten)
{
    const BlockFault faults[] = {
        {"Exception", SlaveDoes::Refuse, true},
        {"NoAnswer", SlaveDoes::Silence, false},
        {"BadCrc", SlaveDoes::BadCrc, false},
    };
    constexpr int kWindowAgeMs = 50;
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        // The window's own rule is short: its block, kept for a minute, is
        // read again once the window finds it too old.
        std::vector<std::string> args{"--cache-ms", "60000", "-t", "200", "--late-ms", "50"};
        for (int unit = 1; unit <= 3; ++unit)
            args.insert(args.end(), {"--cache", std::to_string(unit) + ":3:10-19=" + std::to_string(kWindowAgeMs)});
        int port = 0;
        auto daemon = Start(mode, args, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        int unit = 1;
        int transaction = 1;
        for (const BlockFault& fault : faults) {
            SCOPED_TRACE(mode + ", " + fault.name);
            slaveDoes_ = nullptr;
            const Bytes block = ReadPdu(unit, 3, 0, 100);
            const Bytes window = ReadPdu(unit, 3, 10, 10);
            std::vector<Bytes> onLine;
            Bytes expected = ModelReply(transaction, block, generation_ + 1);
            ASSERT_EQ(Serve(client, transaction++, block, expected.size(), &onLine), expected);
            std::this_thread::sleep_for(milliseconds(kWindowAgeMs + 10));  // the window's age passes
            slaveDoes_ = [&](const Bytes& read) {
                return (read[4] << 8 | read[5]) > 20 ? fault.does : SlaveDoes::Answer;
            };
            if (fault.alone) {
                expected = ModelReply(transaction, window, generation_ + 2);  // after the refused block
                EXPECT_EQ(Serve(client, transaction++, window, expected.size(), &onLine), expected);
                EXPECT_EQ(onLine, (std::vector<Bytes>{block, window}));
            } else {
                // modbus-rtu: silence, once the timeout and the late window have passed.
                const bool tcp = mode == "modbus-tcp";
                expected = tcp ? Mbap(transaction, {Lo(unit), 0x83, modbus::kTargetFailedToRespond}) : Bytes{};
                EXPECT_EQ(Serve(client, transaction++, window, tcp ? expected.size() : 1, &onLine,
                                milliseconds(tcp ? 5000 : 1000)),
                          expected);
                EXPECT_EQ(onLine, std::vector<Bytes>{block});
            }
            // Forgotten: once the window's age has passed again, it goes alone.
            std::this_thread::sleep_for(milliseconds(kWindowAgeMs + 10));
            expected = ModelReply(transaction, window, generation_ + 1);
            EXPECT_EQ(Serve(client, transaction++, window, expected.size(), &onLine), expected);
            EXPECT_EQ(onLine, std::vector<Bytes>{window});
            // And the whole block is no longer kept.
            slaveDoes_ = nullptr;
            expected = ModelReply(transaction, block, generation_ + 1);
            EXPECT_EQ(Serve(client, transaction++, block, expected.size(), &onLine), expected);
            EXPECT_EQ(onLine, std::vector<Bytes>{block});
            ++unit;
        }
        StopCleanly(*daemon);
    }
}

struct MappedRead {
    int unit;   // the unit the master asks
    Path path;  // where its read of holding registers 0-9 is answered
};

// The rules name the unit the masters use, before the unit map: 5 reaches
// the device's unit 1 and 6 its unit 2; the rules cache what 5 and 2 read.
TEST_F(CacheGatewayTest, UnderAUnitMapTheRulesNameTheMastersUnit)
{
    int port = 0;
    auto daemon =
        Start("modbus-tcp", {"--unit-map", "5=1,6=2", "--cache", "5:3=60000", "--cache", "2:3:0-9=60000"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const MappedRead reads[] = {
        {1, Path::Line},                    // no rule for 1
        {5, Path::Line},                    // a miss, kept under the device's unit 1
        {5, Path::Cache},                   // its rule
        {1, Path::Line},                    // still no rule for 1
        {6, Path::Line},                    // no rule for 6, though it reaches the device's unit 2
        {6, Path::Line},  {2, Path::Line},  // a miss, kept
        {2, Path::Cache}, {6, Path::Line},  // the entry is there, but 6 has no rule
    };
    int transaction = 1;
    for (const MappedRead& read : reads) {
        SCOPED_TRACE("unit " + std::to_string(read.unit) + ", read " + std::to_string(transaction));
        const Bytes request = ReadPdu(read.unit, 3, 0, 10);
        ASSERT_TRUE(client.Send(Mbap(transaction, request)));
        const int deviceUnit = read.unit == 5 ? 1 : read.unit == 6 ? 2 : read.unit;
        if (read.path == Path::Line) {
            EXPECT_EQ(line_->ReadFrame(), Frame(ReadPdu(deviceUnit, 3, 0, 10)));
            line_->Write(Frame(ReadAnswerPdu(deviceUnit, 3, 10, transaction)));
            EXPECT_EQ(client.Receive(29), Mbap(transaction, ReadAnswerPdu(read.unit, 3, 10, transaction)));
        } else {
            // The answer of the read before, under the unit this master asked.
            EXPECT_EQ(client.Receive(29), Mbap(transaction, ReadAnswerPdu(read.unit, 3, 10, transaction - 1)));
            EXPECT_TRUE(line_->Quiet(milliseconds(50)));
        }
        ++transaction;
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "cache_hits"), 2) << stats;
    EXPECT_EQ(StatValue(stats, "cache_misses"), 2) << stats;
}

}  // namespace
