// SPDX-License-Identifier: MIT
// The framers in-process: each case is a client request, what a scripted
// line does with its frame, and what the client gets back and the counters
// show, through the same forwarder as the daemon's handler.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "ModbusTestFrames.h"
#include "host/Forwarder.h"
#include "host/SimulatedLine.h"
#include "line/Line.h"
#include "protocol/Framer.h"
#include "stats/Stats.h"

using namespace daemontest;

namespace {

Bytes Corrupt(Bytes frame)
{
    frame[frame.size() - 1] ^= 1;
    return frame;
}

// A line that plays back one scripted outcome per exchange and keeps what
// was written to it.
class ScriptedLine : public Line {
public:
    struct Step {
        Outcome outcome;
        Bytes answer;
    };
    explicit ScriptedLine(std::deque<Step> script) : script_(std::move(script)) {}

    Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                     int* answerLength, uint64_t*, std::string* error) override
    {
        written.emplace_back(request, request + length);
        awaited.push_back(awaitAnswer);
        if (script_.empty())
            return Outcome::NoAnswer;
        Step step = script_.front();
        script_.pop_front();
        std::copy(step.answer.begin(), step.answer.end(), answer);
        *answerLength = static_cast<int>(step.answer.size());
        if (step.outcome == Outcome::Lost)
            *error = "scripted loss";
        return step.outcome;
    }
    void MarkDirty() override { ++dirtied; }

    std::vector<Bytes> written;
    std::vector<bool> awaited;
    int dirtied = 0;

private:
    std::deque<Step> script_;
};

using Out = Line::Outcome;

struct Case {
    const char* name;
    Protocol protocol;
    bool readOnly;
    Bytes request;
    std::deque<ScriptedLine::Step> script;
    Bytes onLine;  // the one frame written, or empty for none
    bool awaited;  // whether an answer was awaited for it
    Bytes reply;
    Stats::Snapshot counted;  // only the counters named in `checked`
    std::vector<std::string> checked;
    bool heard = false;  // the request's unit has answered a read before
};

using Field = uint64_t Stats::Snapshot::*;
const std::pair<const char*, Field> kCounters[] = {
    {"requests", &Stats::Snapshot::requests},
    {"answers", &Stats::Snapshot::answers},
    {"timeouts", &Stats::Snapshot::timeouts},
    {"crc_errors", &Stats::Snapshot::crcErrors},
    {"mismatches", &Stats::Snapshot::mismatches},
    {"rejected", &Stats::Snapshot::rejected},
    {"broadcasts", &Stats::Snapshot::broadcasts},
    {"truncated", &Stats::Snapshot::truncated},
    {"gw_no_response", &Stats::Snapshot::gatewayNoResponse},
    {"gw_path_unavailable", &Stats::Snapshot::gatewayPathUnavailable},
    {"read_only_refused", &Stats::Snapshot::readOnlyRefused},
    {"echo_mismatch", &Stats::Snapshot::echoMismatches},
};

Field CounterNamed(const std::string& name)
{
    for (const auto& [counter, field] : kCounters) {
        if (name == counter)
            return field;
    }
    ADD_FAILURE() << "no counter " << name;
    return &Stats::Snapshot::requests;
}

uint64_t Counter(const Stats::Snapshot& s, const std::string& name)
{
    return s.*CounterNamed(name);
}

Stats::Snapshot Counts(std::initializer_list<std::pair<const char*, uint64_t>> values, std::vector<std::string>* names)
{
    Stats::Snapshot s;
    for (const auto& [name, value] : values) {
        names->push_back(name);
        s.*CounterNamed(name) = value;
    }
    return s;
}

// A read of `unit` answered on the line, as before any request of a
// master that has talked to its slave already.
void HearFrom(const Framer& framer, unsigned char unit)
{
    Stats stats;
    Forwarder forwarder(&framer, &stats);
    ScriptedLine line({{Line::Outcome::Answered, Frame({unit, 3, 2, 0, 0})}});
    const Bytes read = Frame({unit, 3, 0, 0, 0, 1});
    unsigned char response[Framer::kMaxReply];
    int responseLength = 0;
    std::string error;
    forwarder.Forward(&line, read.data(), Size(read), response, &responseLength, &error);
    ASSERT_EQ(stats.Take().answers, 1u);
}

std::vector<Case> Cases()
{
    const Bytes read = Frame({1, 3, 0, 0, 0, 1});
    const Bytes readAnswer = Frame({1, 3, 2, 0x12, 0x34});
    const Bytes write = Frame({1, 6, 0, 10, 0, 1});
    std::vector<Case> cases;
    auto add = [&](const char* name, Protocol protocol, bool readOnly, Bytes request,
                   std::deque<ScriptedLine::Step> script, Bytes onLine, bool awaited, Bytes reply,
                   std::initializer_list<std::pair<const char*, uint64_t>> counts) {
        Case c{name,
               protocol,
               readOnly,
               std::move(request),
               std::move(script),
               std::move(onLine),
               awaited,
               std::move(reply),
               {},
               {}};
        c.counted = Counts(counts, &c.checked);
        cases.push_back(std::move(c));
    };
    const Protocol kTcp = Protocol::ModbusTcp;
    const Protocol kRtu = Protocol::ModbusRtu;
    // Modbus TCP
    add("tcp answered", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::Answered, readAnswer}}, read, true,
        Mbap(9, {1, 3, 2, 0x12, 0x34}), {{"answers", 1}, {"gw_no_response", 0}});
    add("tcp silent slave", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::NoAnswer, {}}}, read, true,
        Mbap(9, {1, 0x83, 0x0B}), {{"timeouts", 1}, {"gw_no_response", 1}});
    add("tcp cut answer", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::Cut, {}}}, read, true,
        Mbap(9, {1, 0x83, 0x0B}), {{"truncated", 1}, {"gw_no_response", 1}});
    Bytes badCrc = readAnswer;
    badCrc.back() ^= 1;
    add("tcp bad CRC", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::Answered, badCrc}}, read, true,
        Mbap(9, {1, 0x83, 0x0B}), {{"crc_errors", 1}, {"gw_no_response", 1}, {"answers", 0}});
    add("tcp another master's write answer", kTcp, false, Mbap(9, {1, 6, 0, 10, 0, 1}),
        {{Out::Answered, Frame({1, 6, 0, 20, 0, 2})}}, write, true, Mbap(9, {1, 0x86, 0x0B}),
        {{"mismatches", 1}, {"gw_no_response", 1}});
    add("tcp a read answer of another quantity", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}),
        {{Out::Answered, Frame({1, 3, 4, 0, 1, 0, 2})}}, read, true, Mbap(9, {1, 0x83, 0x0B}), {{"mismatches", 1}});
    add("tcp device lost", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::Lost, {}}}, read, true,
        Mbap(9, {1, 0x83, 0x0A}), {{"gw_path_unavailable", 1}});
    add("tcp short PDU", kTcp, false, Mbap(9, {1, 3, 0, 0, 0}), {}, {}, false, Mbap(9, {1, 0x83, 3}),
        {{"rejected", 1}, {"requests", 0}});
    add("tcp reserved unit", kTcp, false, Mbap(9, {255, 3, 0, 0, 0, 1}), {}, {}, false, Mbap(9, {255, 0x83, 0x0A}),
        {{"rejected", 1}, {"gw_path_unavailable", 1}});
    add("tcp answer too long to come back", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 126}), {}, {}, false,
        Mbap(9, {1, 0x83, 3}), {{"rejected", 1}});
    add("tcp broadcast", kTcp, false, Mbap(9, {0, 6, 0, 10, 0, 1}), {{Out::Sent, {}}}, Frame({0, 6, 0, 10, 0, 1}),
        false, {}, {{"broadcasts", 1}, {"requests", 0}});
    add("tcp read-only write", kTcp, true, Mbap(9, {1, 6, 0, 10, 0, 1}), {}, {}, false, Mbap(9, {1, 0x86, 1}),
        {{"read_only_refused", 1}});
    add("tcp read-only read", kTcp, true, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::Answered, readAnswer}}, read, true,
        Mbap(9, {1, 3, 2, 0x12, 0x34}), {{"answers", 1}, {"read_only_refused", 0}});
    add("tcp echo mismatch", kTcp, false, Mbap(9, {1, 3, 0, 0, 0, 1}), {{Out::EchoMismatch, {}}}, read, true,
        Mbap(9, {1, 0x83, 0x0B}), {{"echo_mismatch", 1}, {"gw_no_response", 1}, {"answers", 0}, {"requests", 1}});
    add("tcp broadcast echo mismatch", kTcp, false, Mbap(9, {0, 6, 0, 10, 0, 1}), {{Out::EchoMismatch, {}}},
        Frame({0, 6, 0, 10, 0, 1}), false, {}, {{"echo_mismatch", 1}, {"gw_no_response", 0}});
    // Modbus RTU: the line's silence is the client's.
    add("rtu answered", kRtu, false, read, {{Out::Answered, readAnswer}}, read, true, readAnswer, {{"answers", 1}});
    add("rtu silent slave", kRtu, false, read, {{Out::NoAnswer, {}}}, read, true, {},
        {{"timeouts", 1}, {"gw_no_response", 0}});
    add("rtu another master's write answer", kRtu, false, write, {{Out::Answered, Frame({1, 6, 0, 10, 0, 2})}}, write,
        true, {}, {{"mismatches", 1}});
    Bytes badRequest = read;
    if (!badRequest.empty())  // a test of size keeps GCC's bounds warning quiet on armhf
        badRequest.back() ^= 1;
    add("rtu bad CRC request", kRtu, false, badRequest, {}, {}, false, {}, {{"rejected", 1}});
    add("rtu read-only write", kRtu, true, Frame({1, 16, 0, 0, 0, 1, 2, 0, 7}), {}, {}, false, Frame({1, 0x90, 1}),
        {{"read_only_refused", 1}});
    cases.back().heard = true;
    add("rtu read-only device identification", kRtu, true, Frame({1, 43, 14, 1, 0}),
        {{Out::Answered, Frame({1, 0xAB, 1})}}, Frame({1, 43, 14, 1, 0}), true, Frame({1, 0xAB, 1}), {{"answers", 1}});
    // Modbus RTU: the gateway answers only what a slave would. A frame that
    // cannot go on the line gets the exception a slave would give, from the
    // gateway, only under a unit that has answered before; a bad CRC and a
    // broadcast get nothing.
    struct Refusal {
        const char* name;
        bool readOnly;
        Bytes request;
        bool heard;  // the request's unit has answered before
        Bytes reply;
        const char* counter;
    };
    const Bytes writeZeroCoils = Frame({1, 15, 0, 0, 0, 0, 0, 0xFF});
    const Bytes writeZeroRegisters = Frame({1, 16, 0, 0, 0, 0, 0, 0, 7});
    const Bytes readShort = Frame({7, 3, 0, 0, 0});
    const Bytes readLong = Frame({7, 4, 0, 0, 0, 1, 0});
    const Bytes maskWrite = Frame({9, 22, 0, 1, 0, 0xFF, 0, 0});
    const Refusal refusals[] = {
        {"rtu write 0 coils with a value", false, writeZeroCoils, true, Frame({1, 0x8F, 3}), "rejected"},
        {"rtu write 0 coils with a value, unit never heard", false, writeZeroCoils, false, {}, "rejected"},
        {"rtu write 0 registers with a value", false, writeZeroRegisters, true, Frame({1, 0x90, 3}), "rejected"},
        {"rtu write 0 registers with a value, unit never heard", false, writeZeroRegisters, false, {}, "rejected"},
        {"rtu write 124 registers in 2 bytes", false, Frame({1, 16, 0, 0, 0, 124, 248, 0, 7}), true,
         Frame({1, 0x90, 3}), "rejected"},
        {"rtu write 1969 coils in 1 byte", false, Frame({1, 15, 0, 0, 0x07, 0xB1, 247, 1}), true, Frame({1, 0x8F, 3}),
         "rejected"},
        {"rtu read a byte short", false, readShort, true, Frame({7, 0x83, 3}), "rejected"},
        {"rtu read a byte short, unit never heard", false, readShort, false, {}, "rejected"},
        {"rtu read a byte long", false, readLong, true, Frame({7, 0x84, 3}), "rejected"},
        {"rtu read a byte long, unit never heard", false, readLong, false, {}, "rejected"},
        {"rtu read-only mask write", true, maskWrite, true, Frame({9, 0x96, 1}), "read_only_refused"},
        {"rtu read-only mask write, unit never heard", true, maskWrite, false, {}, "read_only_refused"},
        {"rtu read-only diagnostics", true, Frame({1, 8, 0, 0, 0x12, 0x34}), true, Frame({1, 0x88, 1}),
         "read_only_refused"},
        {"rtu broadcast of 0 registers", false, Frame({0, 16, 0, 0, 0, 0, 0, 0, 7}), false, {}, "rejected"},
        {"rtu broadcast write under read-only", true, Frame({0, 6, 0, 1, 0, 7}), false, {}, "read_only_refused"},
        {"rtu long frame with a bad CRC", false, Corrupt(writeZeroRegisters), true, {}, "rejected"},
        {"rtu short frame with a bad CRC", false, Corrupt(Frame({1, 3, 0, 0, 0})), true, {}, "rejected"},
    };
    for (const Refusal& r : refusals) {
        add(r.name, kRtu, r.readOnly, r.request, {}, {}, false, r.reply, {{r.counter, 1}, {"requests", 0}});
        cases.back().heard = r.heard;
    }
    // A well-formed request goes to the line whatever its values: the slave
    // answers a quantity out of range 03, and where no slave has the unit
    // nobody does.
    const Bytes outOfRange[] = {
        Frame({1, 3, 0, 0, 0, 126}),                        // an answer longer than any frame
        Frame({1, 3, 0, 0, 0, 0}),                          // a read of 0
        Frame({1, 1, 0, 0, 0x07, 0xD9}),                    // 2009 coils
        Frame({1, 23, 0, 0, 0, 126, 0, 0, 0, 1, 2, 0, 7}),  // read/write reading 126
        Frame({1, 16, 0, 0, 0, 0, 0}),                      // a write of 0 registers
        Frame({1, 16, 0, 0, 0, 124, 2, 0, 7}),              // 124 registers in a byte count of 2
    };
    for (const Bytes& request : outOfRange) {
        const Bytes exception = Frame({1, static_cast<unsigned char>(request[1] | 0x80), 3});
        add("rtu out of range: the slave's exception", kRtu, false, request, {{Out::Answered, exception}}, request,
            true, exception, {{"answers", 1}, {"rejected", 0}});
    }
    add("rtu read 125 registers", kRtu, false, Frame({1, 3, 0, 0, 0, 125}), {{Out::NoAnswer, {}}},
        Frame({1, 3, 0, 0, 0, 125}), true, {}, {{"timeouts", 1}, {"rejected", 0}});
    add("rtu 65535 registers of a unit nobody has", kRtu, false, Frame({18, 3, 0, 1, 0xFF, 0xFF}),
        {{Out::NoAnswer, {}}}, Frame({18, 3, 0, 1, 0xFF, 0xFF}), true, {}, {{"timeouts", 1}, {"rejected", 0}});
    add("rtu echo mismatch", kRtu, false, read, {{Out::EchoMismatch, {}}}, read, true, {},
        {{"echo_mismatch", 1}, {"answers", 0}});
    // Raw: bytes through as they are.
    add("raw answered", Protocol::Raw, false, {'h', 'i'}, {{Out::Answered, {'o', 'k'}}}, {'h', 'i'}, true, {'o', 'k'},
        {{"answers", 1}});
    add("raw echo mismatch", Protocol::Raw, false, {'h', 'i'}, {{Out::EchoMismatch, {}}}, {'h', 'i'}, true, {},
        {{"echo_mismatch", 1}, {"timeouts", 0}});
    add("raw silent", Protocol::Raw, false, {'h', 'i'}, {{Out::NoAnswer, {}}}, {'h', 'i'}, true, {}, {{"timeouts", 1}});
    return cases;
}

TEST(FramerTest, EachRequestBecomesItsFrameReplyAndCount)
{
    for (Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        auto framer = MakeFramer(c.protocol, c.readOnly);
        if (c.heard)
            HearFrom(*framer, c.request[0]);
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        ScriptedLine line(c.script);
        unsigned char response[Framer::kMaxReply];
        int responseLength = 0;
        std::string error;
        forwarder.Forward(&line, c.request.data(), static_cast<int>(c.request.size()), response, &responseLength,
                          &error);
        if (c.onLine.empty()) {
            EXPECT_TRUE(line.written.empty());
        } else {
            ASSERT_EQ(line.written.size(), 1u);
            EXPECT_EQ(line.written[0], c.onLine);
            EXPECT_EQ(line.awaited[0], c.awaited);
        }
        EXPECT_EQ(Bytes(response, response + responseLength), c.reply);
        Stats::Snapshot got = stats.Take();
        for (const std::string& name : c.checked)
            EXPECT_EQ(Counter(got, name), Counter(c.counted, name)) << name;
    }
}

TEST(FramerTest, AnAnswerThatIsNotUsedLeavesTheLineToBeDrained)
{
    for (Protocol protocol : {Protocol::ModbusRtu, Protocol::ModbusTcp}) {
        auto framer = MakeFramer(protocol);
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        ScriptedLine line({{Out::Answered, Frame({2, 3, 2, 0, 1})}});
        Bytes request = protocol == Protocol::ModbusTcp ? Mbap(1, {1, 3, 0, 0, 0, 1}) : Frame({1, 3, 0, 0, 0, 1});
        unsigned char response[Framer::kMaxReply];
        int responseLength = 0;
        std::string error;
        forwarder.Forward(&line, request.data(), static_cast<int>(request.size()), response, &responseLength, &error);
        EXPECT_EQ(line.dirtied, 1);
        EXPECT_EQ(stats.Take().mismatches, 1u);
    }
}

// Under a unit map the line sees the device's unit and the client its own,
// in both framings; only an answer from the device's unit is taken.
TEST(FramerTest, AUnitMapRewritesTheLineFrameAndAnswersUnderTheClientsUnit)
{
    const Protocol kTcp = Protocol::ModbusTcp;
    const Protocol kRtu = Protocol::ModbusRtu;
    const std::vector<std::pair<uint8_t, uint8_t>> fiveToOne{{5, 1}};
    const std::vector<std::pair<uint8_t, uint8_t>> swap{{1, 2}, {2, 1}};
    struct MapCase {
        const char* name;
        Protocol protocol;
        std::vector<std::pair<uint8_t, uint8_t>> map;
        Bytes request;
        ScriptedLine::Step step;
        Bytes onLine;
        Bytes reply;
        uint64_t mismatches;
    };
    std::vector<MapCase> cases;
    auto add = [&](const char* name, Protocol protocol, std::vector<std::pair<uint8_t, uint8_t>> map, Bytes request,
                   ScriptedLine::Step step, Bytes onLine, Bytes reply, uint64_t mismatches) {
        cases.push_back({name, protocol, std::move(map), std::move(request), std::move(step), std::move(onLine),
                         std::move(reply), mismatches});
    };
    add("tcp mapped", kTcp, fiveToOne, Mbap(9, {5, 3, 0, 0, 0, 1}), {Out::Answered, Frame({1, 3, 2, 0x12, 0x34})},
        Frame({1, 3, 0, 0, 0, 1}), Mbap(9, {5, 3, 2, 0x12, 0x34}), 0);
    add("rtu mapped, CRC recomputed both ways", kRtu, fiveToOne, Frame({5, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({1, 3, 2, 0x12, 0x34})}, Frame({1, 3, 0, 0, 0, 1}), Frame({5, 3, 2, 0x12, 0x34}), 0);
    add("rtu exception from the device", kRtu, fiveToOne, Frame({5, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({1, 0x83, 2})}, Frame({1, 3, 0, 0, 0, 1}), Frame({5, 0x83, 2}), 0);
    add("tcp silent device", kTcp, fiveToOne, Mbap(9, {5, 3, 0, 0, 0, 1}), {Out::NoAnswer, {}},
        Frame({1, 3, 0, 0, 0, 1}), Mbap(9, {5, 0x83, 0x0B}), 0);
    add("rtu unit without an entry", kRtu, fiveToOne, Frame({2, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({2, 3, 2, 0, 7})}, Frame({2, 3, 0, 0, 0, 1}), Frame({2, 3, 2, 0, 7}), 0);
    add("rtu unit that is another's TO", kRtu, fiveToOne, Frame({1, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({1, 3, 2, 0, 7})}, Frame({1, 3, 0, 0, 0, 1}), Frame({1, 3, 2, 0, 7}), 0);
    add("rtu answer from the client's unit is not the device's", kRtu, fiveToOne, Frame({5, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({5, 3, 2, 0, 7})}, Frame({1, 3, 0, 0, 0, 1}), {}, 1);
    add("tcp swapped units", kTcp, swap, Mbap(3, {2, 6, 0, 1, 0, 9}), {Out::Answered, Frame({1, 6, 0, 1, 0, 9})},
        Frame({1, 6, 0, 1, 0, 9}), Mbap(3, {2, 6, 0, 1, 0, 9}), 0);
    add("tcp to unit 255 of a Modbus TCP device", kTcp, {{1, 255}}, Mbap(9, {1, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({255, 3, 2, 0, 7})}, Frame({255, 3, 0, 0, 0, 1}), Mbap(9, {1, 3, 2, 0, 7}), 0);
    add("rtu to unit 0 of a Modbus TCP device, still awaiting its answer", kRtu, {{1, 0}}, Frame({1, 3, 0, 0, 0, 1}),
        {Out::Answered, Frame({0, 3, 2, 0, 7})}, Frame({0, 3, 0, 0, 0, 1}), Frame({1, 3, 2, 0, 7}), 0);
    add("rtu broadcast stays one", kRtu, fiveToOne, Frame({0, 6, 0, 1, 0, 9}), {Out::Sent, {}},
        Frame({0, 6, 0, 1, 0, 9}), {}, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto framer = MakeFramer(c.protocol, false, UnitMap(c.map));
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        ScriptedLine line({c.step});
        unsigned char response[Framer::kMaxReply];
        int responseLength = 0;
        std::string error;
        forwarder.Forward(&line, c.request.data(), Size(c.request), response, &responseLength, &error);
        ASSERT_EQ(line.written.size(), 1u);
        EXPECT_EQ(line.written[0], c.onLine);
        EXPECT_EQ(Bytes(response, response + responseLength), c.reply);
        EXPECT_EQ(stats.Take().mismatches, c.mismatches);
    }
}

// The modbus-rtu framer's record of the units heard is shared by every
// client's servicer: each thread here learns its own unit while the others
// ask theirs, and each refusal it gets is for a unit it heard (the
// ThreadSanitizer build checks the record's accesses).
TEST(FramerTest, UnitsHeardAreSharedSafelyAcrossThreads)
{
    auto framer = MakeFramer(Protocol::ModbusRtu, true);
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::vector<int> refusedBeforeHeard(kThreads, 0);
    std::vector<int> refusalsAfterHeard(kThreads, 0);
    {
        // A first refusal here: log4cpp makes its hierarchy on first use,
        // which the daemon does before any client thread runs.
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        ScriptedLine line({});
        const Bytes write = Frame({9, 6, 0, 1, 0, 1});
        unsigned char response[Framer::kMaxReply];
        int responseLength = 0;
        std::string error;
        forwarder.Forward(&line, write.data(), Size(write), response, &responseLength, &error);
        EXPECT_EQ(stats.Take().readOnlyRefused, 1u);
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const unsigned char unit = static_cast<unsigned char>(10 + t);
            const Bytes write = Frame({unit, 6, 0, 1, 0, 1});
            Stats stats;
            Forwarder forwarder(framer.get(), &stats);
            unsigned char response[Framer::kMaxReply];
            std::string error;
            for (int round = 0; round < kRounds; ++round) {
                if (round == kRounds / 2)
                    HearFrom(*framer, unit);
                int responseLength = 0;
                ScriptedLine line({});
                forwarder.Forward(&line, write.data(), Size(write), response, &responseLength, &error);
                if (responseLength > 0)
                    ++(round < kRounds / 2 ? refusedBeforeHeard[t] : refusalsAfterHeard[t]);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(refusedBeforeHeard[t], 0) << t;
        EXPECT_EQ(refusalsAfterHeard[t], kRounds / 2) << t;
    }
}

TEST(FramerTest, WhileTheDeviceIsAwayOnlyModbusTcpAnswers)
{
    struct {
        Protocol protocol;
        Bytes request;
        Bytes reply;
    } cases[] = {
        {Protocol::ModbusTcp, Mbap(4, {3, 4, 0, 0, 0, 1}), Mbap(4, {3, 0x84, 0x0A})},
        {Protocol::ModbusRtu, Frame({3, 4, 0, 0, 0, 1}), {}},
        {Protocol::Raw, {'x'}, {}},
    };
    for (auto& c : cases) {
        auto framer = MakeFramer(c.protocol);
        EXPECT_EQ(framer->AnswersWhileAway(), c.protocol == Protocol::ModbusTcp);
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        unsigned char response[Framer::kMaxReply];
        int responseLength = 0;
        forwarder.Unavailable(c.request.data(), static_cast<int>(c.request.size()), response, &responseLength);
        EXPECT_EQ(Bytes(response, response + responseLength), c.reply);
        EXPECT_EQ(stats.Take().gatewayPathUnavailable, c.reply.empty() ? 0u : 1u);
    }
}

}  // namespace

namespace {

// The framers before the simulated slave on its simulated line: the path
// the Modbus modes take without --device.
TEST(FramerTest, BeforeTheSimulatedSlave)
{
    LineSettings line;
    const std::vector<uint8_t> units{1, 2};
    struct Step {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    const struct {
        Protocol protocol;
        std::vector<Step> steps;
    } cases[] = {
        {Protocol::ModbusTcp,
         {
             {"a holding register starts at 0", Mbap(1, {1, 3, 0, 5, 0, 1}), Mbap(1, {1, 3, 2, 0, 0})},
             {"a write is echoed", Mbap(2, {1, 6, 0, 5, 0x12, 0x34}), Mbap(2, {1, 6, 0, 5, 0x12, 0x34})},
             {"and kept", Mbap(3, {1, 3, 0, 5, 0, 1}), Mbap(3, {1, 3, 2, 0x12, 0x34})},
             {"by its unit alone", Mbap(8, {2, 3, 0, 5, 0, 1}), Mbap(8, {2, 3, 2, 0, 0})},
             {"input register i holds i", Mbap(4, {1, 4, 0x01, 0x02, 0, 1}), Mbap(4, {1, 4, 2, 0x01, 0x02})},
             {"an address past the end", Mbap(5, {1, 3, 0xFF, 0xFF, 0, 2}), Mbap(5, {1, 0x83, 2})},
             {"a function the slave lacks", Mbap(6, {1, 7}), Mbap(6, {1, 0x87, 1})},
             {"a unit not on the line", Mbap(7, {9, 3, 0, 0, 0, 1}), Mbap(7, {9, 0x83, 0x0B})},
         }},
        {Protocol::ModbusRtu,
         {
             {"coils start off", Frame({2, 1, 0, 0, 0, 8}), Frame({2, 1, 1, 0})},
             {"a coil written", Frame({2, 5, 0, 3, 0xFF, 0}), Frame({2, 5, 0, 3, 0xFF, 0})},
             {"reads back on", Frame({2, 1, 0, 0, 0, 8}), Frame({2, 1, 1, 0x08})},
             {"a unit not on the line", Frame({9, 1, 0, 0, 0, 8}), {}},
         }},
    };
    for (const auto& c : cases) {
        SimulatedLine simulated(line, 50, units);
        auto framer = MakeFramer(c.protocol);
        Stats stats;
        Forwarder forwarder(framer.get(), &stats);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.name);
            unsigned char response[Framer::kMaxReply];
            int responseLength = 0;
            std::string error;
            EXPECT_TRUE(forwarder.Forward(&simulated, step.request.data(), static_cast<int>(step.request.size()),
                                          response, &responseLength, &error));
            EXPECT_EQ(Bytes(response, response + responseLength), step.reply);
        }
        EXPECT_EQ(stats.Take().timeouts, 1u);
    }
}

}  // namespace
