// SPDX-License-Identifier: MIT
// The daemon's parts in-process: option defaults, the statistics, and
// one exchange at a time on a pseudo-terminal.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "config/Options.h"
#include "line/LineExchange.h"
#include "line/SerialPort.h"
#include "protocol/Framer.h"
#include "protocol/ModbusFrame.h"
#include "stats/Stats.h"

using namespace daemontest;

namespace {

// Takes the arguments by value, because ParseOptions() gets writable pointers into these very
// strings.
Options Parse(std::vector<std::string> args)
{
    // The program name goes in before the pointers are taken; an insert afterwards would move the
    // strings and leave the pointers dangling.
    args.insert(args.begin(), "tarnlinkd");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    // The closing null is not counted in the argument count, just as main() receives it.
    argv.push_back(nullptr);
    Options options;
    ParseResult result = ParseOptions(static_cast<int>(args.size()), argv.data(), &options);
    // An ASSERT cannot be used in a function that returns a value. After a failed parse the test
    // goes on with the options as they are.
    EXPECT_EQ(result.outcome, ParseResult::Run) << result.message;
    return options;
}

TEST(OptionsTest, Defaults)
{
    Options options = Parse({});
    EXPECT_EQ(options.port, 5020);
    EXPECT_EQ(options.device, "");
    EXPECT_EQ(options.line.baud, 115200);
    // One start bit, eight data bits and one stop bit, without parity.
    EXPECT_EQ(options.line.BitsPerCharacter(), 10);
    EXPECT_EQ(options.timeoutMs, 1000);
    EXPECT_EQ(options.gapMs, 20);
    EXPECT_EQ(options.turnaroundMs, 0);
    EXPECT_EQ(options.threadStackKib, 256);
    EXPECT_EQ(options.statsIntervalS, 60);
    EXPECT_EQ(options.name, "tarnlinkd");
    EXPECT_EQ(Parse({"--name", "meter"}).name, "meter");
    // The later --name wins, and an empty one brings the default back.
    EXPECT_EQ(Parse({"--name", "meter", "--name", ""}).name, "tarnlinkd");
}

// Raw mode has no turnaround of its own, while both Modbus modes set 100 ms unless the command
// line says otherwise, even if it says 0.
TEST(OptionsTest, ModbusModesTurnAroundAfterABroadcastOnly)
{
    Options raw = Parse({"-d", "/dev/ttyS0"});
    EXPECT_EQ(raw.protocol, Protocol::Raw);
    EXPECT_EQ(raw.turnaroundMs, 0);
    EXPECT_EQ(raw.lateMs, 0);
    Options rtu = Parse({"-d", "/dev/ttyS0", "--protocol", "modbus-rtu", "--late-ms", "250"});
    EXPECT_EQ(rtu.protocol, Protocol::ModbusRtu);
    EXPECT_EQ(rtu.turnaroundMs, 100);
    EXPECT_EQ(rtu.lateMs, 250);
    EXPECT_EQ(rtu.gapMs, 20);
    Options tcp = Parse({"-d", "/dev/ttyS0", "--protocol", "modbus-tcp", "--turnaround-ms", "0"});
    EXPECT_EQ(tcp.protocol, Protocol::ModbusTcp);
    EXPECT_EQ(tcp.turnaroundMs, 0);
}

// What the command line leaves unset takes the mode's value; what it gives
// is kept in every mode.
struct ModeDefaultsCase {
    // Names the row in a failure message.
    const char* name;
    std::vector<std::string> args;
    int turnaroundMs;
    int lateMs;
    int frameTimeoutMs;
};

TEST(OptionsTest, DefaultsResolvedPerMode)
{
    // The row "tcp given" passes --late-ms 0 and gets 0, not the Modbus default: a given zero
    // differs from an option left out. The last row shows that raw mode keeps given values, too.
    const ModeDefaultsCase cases[] = {
        {"raw", {"-d", "/dev/ttyS0"}, 0, 0, -1},
        {"rtu", {"-d", "/dev/ttyS0", "--protocol", "modbus-rtu"}, 100, kModbusDefaultLateMs, 1000},
        {"tcp", {"-d", "/dev/ttyS0", "--protocol", "modbus-tcp"}, 100, kModbusDefaultLateMs, 1000},
        {"tcp given",
         {"-d", "/dev/ttyS0", "--protocol", "modbus-tcp", "--late-ms", "0", "--frame-timeout-ms", "40",
          "--turnaround-ms", "7"},
         7,
         0,
         40},
        {"raw given", {"--late-ms", "30", "--turnaround-ms", "5"}, 5, 30, -1},
    };
    // A failed row does not end the loop, so one run shows every row that differs.
    for (const ModeDefaultsCase& c : cases) {
        Options options = Parse(c.args);
        EXPECT_EQ(options.turnaroundMs, c.turnaroundMs) << c.name;
        EXPECT_EQ(options.lateMs, c.lateMs) << c.name;
        EXPECT_EQ(options.frameTimeoutMs, c.frameTimeoutMs) << c.name;
    }
}

TEST(OptionsTest, ModbusOnlyOptionsAndMetricsFile)
{
    Options options = Parse({"-d", "/dev/ttyS0", "--protocol", "modbus-rtu", "--read-only", "--metrics-file",
                             "/run/tarnlinkd/metrics.prom"});
    EXPECT_TRUE(options.readOnly);
    EXPECT_EQ(options.metricsFile, "/run/tarnlinkd/metrics.prom");
    EXPECT_EQ(options.simUnits, "");
    Options plain = Parse({});
    EXPECT_FALSE(plain.readOnly);
    EXPECT_EQ(plain.metricsFile, "");
    EXPECT_EQ(plain.traceFile, "");
    EXPECT_EQ(plain.traceMaxMb, 64);
    Options traced = Parse({"--trace", "/var/log/tarnlinkd/trace.pcapng", "--trace-max-mb", "1"});
    EXPECT_EQ(traced.traceFile, "/var/log/tarnlinkd/trace.pcapng");
    EXPECT_EQ(traced.traceMaxMb, 1);
    EXPECT_TRUE(plain.grants.empty());
    std::string overlap;
    // Without --grant and --read-only there is nothing to add up, so the set is empty.
    EXPECT_TRUE(MakeGrants(plain, &overlap).Empty());
}

// --grant is repeatable; --read-only's grant comes first, and the grants
// add up as given.
TEST(OptionsTest, GrantsAddUpAfterReadOnlysGrant)
{
    Options options = Parse({"--protocol", "modbus-tcp", "--grant", "192.168.10.5=write:1:6,16:100-119", "--read-only",
                             "--grant", "operator=write:2"});
    // --read-only is not one of these two. It is kept apart and becomes a grant in MakeGrants(),
    // which puts it first although it stood between the others.
    ASSERT_EQ(options.grants.size(), 2u);
    std::string overlap;
    const Grants grants = MakeGrants(options, &overlap);
    EXPECT_EQ(overlap, "");
    ASSERT_EQ(grants.All().size(), 3u);
    EXPECT_TRUE(grants.All()[0].readOnly);
    // Formatting completes what was left out: a single address gets /32, and a unit without
    // registers gets ":*".
    EXPECT_EQ(FormatGrant(grants.All()[1]), "192.168.10.5/32=write:1:6,16:100-119");
    EXPECT_EQ(FormatGrant(grants.All()[2]), "operator=write:2:*");
    EXPECT_TRUE(MakeGrants(Parse({"--protocol", "modbus-rtu", "--read-only"}), &overlap).OnlyReadOnly());
}

TEST(OptionsTest, UnitMapsTakeEachUnitOnceOnEitherSide)
{
    using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;
    // `pairs` counts for accepted lists alone and `why` for refused ones. Uniqueness holds for
    // each side by itself, so "5=1,1=5" may swap two units, while two clients' units going to one
    // device unit are refused.
    const struct {
        const char* list;
        bool ok;
        Pairs pairs;
        const char* why;  // a part of the error
    } cases[] = {
        {"1=3", true, {{1, 3}}, ""},
        {"5=1,1=5", true, {{5, 1}, {1, 5}}, ""},
        {"247=1,2=2", true, {{247, 1}, {2, 2}}, ""},
        {"1=3,2=3", false, {}, "two units go to unit 3"},
        {"1=3,1=4", false, {}, "unit 1 is mapped twice"},
        {"1=0,2=255", true, {{1, 0}, {2, 255}}, ""},  // for a modbus-tcp:// device only
        {"0=1", false, {}, "'0=1'"},
        {"248=1", false, {}, "'248=1'"},
        {"1=256", false, {}, "'1=256'"},
        {"1", false, {}, "'1'"},
        {"1=", false, {}, "'1='"},
        {"=1", false, {}, "'=1'"},
        {"1=2,", false, {}, "''"},
        {"1=2=3", false, {}, "'1=2=3'"},
        {"1=+2", false, {}, "'1=+2'"},
        {"", false, {}, "''"},
    };
    for (const auto& c : cases) {
        Pairs pairs;
        std::string error;
        // The error has to name the offending item in quotes, so an empty item, as after the comma
        // in "1=2,", shows up as ''.
        EXPECT_EQ(ParseUnitMap(c.list, &pairs, &error), c.ok) << c.list;
        if (c.ok)
            EXPECT_EQ(pairs, c.pairs) << c.list;
        else
            EXPECT_NE(error.find(c.why), std::string::npos) << c.list << ": " << error;
    }
    EXPECT_EQ(Parse({"--protocol", "modbus-rtu", "--unit-map", "4=1"}).unitMap, (Pairs{{4, 1}}));
    // Repeated, the lists add up in their order.
    EXPECT_EQ(Parse({"--protocol", "modbus-rtu", "--unit-map", "4=1", "--unit-map", "6=3,5=2"}).unitMap,
              (Pairs{{4, 1}, {6, 3}, {5, 2}}));
    // A list that adds to pairs already there counts them.
    Pairs pairs{{1, 3}};
    std::string error;
    // The new list's first pair, 2=4, is fine and its second clashes with 1=3. Nothing of a
    // refused list is kept, as the comparison below shows, so a caller need not undo half a list.
    EXPECT_FALSE(ParseUnitMap("2=4,1=5", &pairs, &error));
    EXPECT_EQ(error, "unit 1 is mapped twice");
    EXPECT_FALSE(ParseUnitMap("2=3", &pairs, &error));
    EXPECT_EQ(error, "two units go to unit 3");
    EXPECT_EQ(pairs, (Pairs{{1, 3}}));
    // The same 2=4 is taken now, which shows that the refused attempts left no trace.
    EXPECT_TRUE(ParseUnitMap("2=4", &pairs, &error));
    EXPECT_EQ(pairs, (Pairs{{1, 3}, {2, 4}}));
    EXPECT_EQ(
        Parse({"--protocol", "modbus-tcp", "-d", "modbus-tcp://127.0.0.1:502", "--unit-map", "1=255,2=0"}).unitMap,
        (Pairs{{1, 255}, {2, 0}}));
}

// --rs485-rts and --rs485-delay-ms imply --rs485; --echo stands alone. All
// need a serial --device.
TEST(OptionsTest, Rs485SettingsAndEcho)
{
    // RTS counts as high while sending unless "low" is given, even with RS-485 off. A single delay
    // is the one before sending; the one after needs the second number.
    const struct {
        std::vector<std::string> args;
        bool enabled;
        bool rtsHigh;
        int before;
        int after;
        bool echo;
    } cases[] = {
        {{}, false, true, 0, 0, false},
        {{"--rs485"}, true, true, 0, 0, false},
        {{"--rs485-rts", "low"}, true, false, 0, 0, false},
        {{"--rs485-rts", "high"}, true, true, 0, 0, false},
        {{"--rs485-delay-ms", "3"}, true, true, 3, 0, false},
        {{"--rs485-delay-ms", "0,100", "--rs485-rts", "low"}, true, false, 0, 100, false},
        {{"--echo"}, false, true, 0, 0, true},
        {{"--rs485-delay-ms", "2,1", "--echo"}, true, true, 2, 1, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The device goes in front of each row's arguments, since the settings are refused without
        // a serial one.
        args.insert(args.begin(), {"-d", "/dev/ttyS0"});
        Options options = Parse(args);
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(options.rs485.enabled, c.enabled);
        EXPECT_EQ(options.rs485.rtsHighWhileSending, c.rtsHigh);
        EXPECT_EQ(options.rs485.delayBeforeSendMs, c.before);
        EXPECT_EQ(options.rs485.delayAfterSendMs, c.after);
        // Both delays keep the line busy, so the sum is what the exchange has to allow for: "2,1"
        // gives 3.
        EXPECT_EQ(options.rs485.SendDelayMs(), c.before + c.after);
        EXPECT_EQ(options.echo, c.echo);
    }
}

TEST(OptionsTest, CacheOptionsKeepEveryRuleInItsOrder)
{
    // In a rule, "1:3:0-99=5000" means unit 1, function 3, registers 0 to 99 and an age of 5000
    // ms. An age of 0 is a rule like the others and is kept, not dropped as if unset.
    Options options = Parse({"--protocol", "modbus-tcp", "--cache-ms", "1000", "--cache", "1:3:0-99=5000", "--cache",
                             "1:3:150-151=0", "--cache-entries", "64"});
    EXPECT_EQ(options.cacheMs, 1000);
    EXPECT_EQ(options.cacheEntries, 64);
    ASSERT_EQ(options.cacheRules.size(), 2u);
    EXPECT_EQ(options.cacheRules[0].ageMs, 5000);
    EXPECT_EQ(options.cacheRules[0].last, 99);
    EXPECT_EQ(options.cacheRules[1].first, 150);
    EXPECT_EQ(options.cacheRules[1].ageMs, 0);
    // Without cache options the age is 0 and the list of rules empty, with the default protocol as
    // well as with modbus-rtu.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--protocol", "modbus-rtu"}}) {
        Options plain = Parse(args);
        EXPECT_EQ(plain.cacheMs, 0);
        EXPECT_EQ(plain.cacheEntries, kDefaultCacheEntries);
        EXPECT_TRUE(plain.cacheRules.empty());
    }
}

TEST(OptionsTest, UnitListsOfTheSimulatedSlave)
{
    // Units run from 1 to 247. Signs, blanks, empty items, reversed ranges and ranges with a third
    // number are refused.
    const std::pair<const char*, bool> cases[] = {
        {"1", true},     {"247", true},  {"1,2,10-20", true}, {"5-5", true}, {"1-247", true},
        {"", false},     {"0", false},   {"248", false},      {"1,", false}, {",1", false},
        {"1,,2", false}, {"3-1", false}, {"1-", false},       {"-3", false}, {"1--3", false},
        {"+4", false},   {"a", false},   {"1-2-3", false},    {" 1", false}, {"1;2", false},
    };
    for (const auto& c : cases) {
        std::string error;
        std::vector<uint8_t> units;
        EXPECT_EQ(ParseUnitList(c.first, &units, &error), c.second) << "'" << c.first << "': " << error;
        // The error text is set exactly when the list is refused, so a caller may test either of
        // the two.
        EXPECT_EQ(error.empty(), c.second) << c.first;
    }
}

struct UnitsCase {
    const char* list;
    // Empty can stand for "refused" because an accepted list names at least one unit.
    std::vector<uint8_t> units;  // empty: refused
};

// Both ends are included. The counter is an int, since a uint8_t could not pass 255 and the loop
// would not end there.
std::vector<uint8_t> UnitRange(int first, int last)
{
    std::vector<uint8_t> units;
    for (int unit = first; unit <= last; ++unit)
        units.push_back(static_cast<uint8_t>(unit));
    return units;
}

// The units a --sim-units list gives the simulated slave: sorted, each once.
TEST(OptionsTest, UnitListsGiveTheirUnitsSortedOnce)
{
    // "5,3,5,4-6" names 5 three times and 3 out of order and still gives 3, 4, 5, 6. The long
    // number does not fit into 32 bits and has to be refused, not wrapped into the range.
    const UnitsCase cases[] = {
        {"1", {1}},
        {"1,2,10-13", {1, 2, 10, 11, 12, 13}},
        {"13-10", {}},
        {"5,3,5,4-6", {3, 4, 5, 6}},
        {"247", {247}},
        {"1-247", UnitRange(1, 247)},
        {"200-247,1-3", Join(UnitRange(1, 3), UnitRange(200, 247))},
        {"0", {}},
        {"248", {}},
        {"", {}},
        {"1,", {}},
        {",1", {}},
        {"1-", {}},
        {"-3", {}},
        {"1-2-3", {}},
        {" 1", {}},
        {"1x", {}},
        {"99999999999", {}},
    };
    for (const UnitsCase& c : cases) {
        std::vector<uint8_t> units;
        std::string error;
        bool parsed = ParseUnitList(c.list, &units, &error);
        EXPECT_EQ(parsed, !c.units.empty()) << '"' << c.list << '"';
        if (parsed) {
            EXPECT_EQ(units, c.units) << c.list;
        } else {
            EXPECT_FALSE(error.empty()) << c.list;
        }
    }
}

// The gap expected for the given line settings.
struct GapCase {
    std::vector<std::string> args;
    int gapMs;
};

TEST(OptionsTest, GapDefaultCoversUsbBurstsAndSlowLines)
{
    // The default is the time of four characters, rounded up to whole milliseconds, but at least
    // 20 ms. At 2400 baud 16.7 ms gives way to the 20, and at 1200 baud 33.4 ms becomes 34. Even
    // parity and a second stop bit make 12 bits a character, so 48 bits take 40 ms. A given -g is
    // taken as it is, even below the minimum.
    const GapCase cases[] = {
        {{"-b", "115200"}, 20},
        {{"-b", "9600"}, 20},
        {{"-b", "2400"}, 20},                                          // 4 x 10 bits = 16.7 ms
        {{"-b", "1200"}, 34},                                          // 4 x 10 bits = 33.4 ms
        {{"-b", "1200", "--parity", "even", "--stop-bits", "2"}, 40},  // 4 x 12 bits
        {{"-b", "1200", "-g", "5"}, 5},
    };
    for (const GapCase& c : cases)
        EXPECT_EQ(Parse(c.args).gapMs, c.gapMs) << c.args[1];
}

TEST(OptionsTest, WireTimeFollowsTheFraming)
{
    // 200 bits take 1736.1 us, and the result is rounded up so that a wait is not too short.
    EXPECT_EQ(Parse({}).line.WireTimeUs(20), 1737);  // 200 bits at 115200
    // Seven data bits and parity again make 10 bits a character: 960 bits at 9600 baud are exactly
    // 100 ms.
    EXPECT_EQ(Parse({"-b", "9600", "--data-bits", "7", "--parity", "odd"}).line.WireTimeUs(96), 100000);
}

TEST(StatsTest, PercentilesAndMean)
{
    Stats stats;
    // The durations are in nanoseconds, 10 us apart. The hundredth request is the one timeout.
    for (int i = 1; i <= 100; ++i)
        stats.RecordRequest(i != 100, i == 100, static_cast<uint64_t>(i) * 1000 * 10);  // 10..1000 us
    stats.AddLateBytes(7);
    stats.AddDeviceLoss();
    Stats::Snapshot s = stats.Take();
    EXPECT_EQ(s.requests, 100u);
    EXPECT_EQ(s.answers, 99u);
    EXPECT_EQ(s.timeouts, 1u);
    EXPECT_EQ(s.lateBytes, 7u);
    EXPECT_EQ(s.deviceLosses, 1u);
    // The 50th of 100 values is 500 us and the 99th is 990 us. The tolerance is there because
    // percentiles come from buckets.
    EXPECT_NEAR(double(s.handlerUsP50), 500, 500 * 0.02);
    EXPECT_NEAR(double(s.handlerUsP99), 990, 990 * 0.02);
    // The mean does not go through the buckets and is exact: 10 * 5050 / 100 = 505.
    EXPECT_DOUBLE_EQ(s.busyUsMean, 505.0);
    std::string line = Stats::Format(s);
    EXPECT_EQ(StatValue(line, "late_bytes"), 7) << line;
    EXPECT_EQ(StatValue(line, "device_losses"), 1) << line;
}

TEST(StatsTest, BucketsAreMonotonicWithinTwoPercent)
{
    size_t previous = 0;
    // Grows by about a quarter each time: 1, 2, 3, 4, 6, 8. Without the + 1 it would stay at 1,
    // since 1 * 5 / 4 is 1 in whole numbers.
    for (uint64_t us = 1; us < (uint64_t(1) << 36); us = us * 5 / 4 + 1) {
        size_t bucket = Stats::BucketOf(us);
        EXPECT_GE(bucket, previous);
        previous = bucket;
        double value = double(Stats::BucketValue(bucket));
        // The half microsecond allows for rounding at small values, where 1.6 percent is next to
        // nothing.
        EXPECT_NEAR(value, double(us), double(us) * 0.016 + 0.5) << us;
    }
}

// The steady clock does not jump when the system time is set, so differences between two calls are
// true durations, also across threads.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One line's timing, and whether it speaks Modbus RTU (the RTU framer's
// policy) or raw bytes.
struct DeviceSetup {
    int timeoutMs = 1000;
    int gapMs = 20;
    int turnaroundMs = 0;
    // How long after a timeout the line still reads away a late answer. With 0 there is no such
    // window.
    int lateMs = 0;
    bool modbusLine = false;
    // Time added for the RS-485 delays around sending.
    int sendDelayMs = 0;
    bool echo = false;
};

// The device side of one exchange, driven by hand on the master.
class SerialDeviceTest : public testing::Test {
protected:
    // Tests that need other timing call OpenWith() again, which replaces the port and the line.
    void SetUp() override { OpenWith(0); }
    void OpenWith(int turnaroundMs)
    {
        DeviceSetup settings;
        settings.timeoutMs = 200;
        settings.gapMs = 50;
        settings.turnaroundMs = turnaroundMs;
        OpenWith(settings);
    }
    void OpenWith(DeviceSetup settings)
    {
        // The line holds a pointer to the port, so it goes first.
        line_.reset();
        port_.reset();
        // The pseudo-terminal is kept when a test opens the line again; only the slave side is
        // reopened.
        if (pty_.master < 0)
            pty_ = OpenPseudoTerminal();
        // A failed ASSERT leaves this function only. The caller goes on, with line_ still null.
        ASSERT_GE(pty_.master, 0);
        SerialPort::Settings portSettings;
        portSettings.path = pty_.slavePath;
        port_ = std::make_unique<SerialPort>(portSettings);
        std::string error;
        ASSERT_EQ(port_->Open(&error), SerialPort::OpenResult::Opened) << error;
        auto framer = MakeFramer(settings.modbusLine ? Protocol::ModbusRtu : Protocol::Raw);
        line_ = std::make_unique<LineExchange>(port_.get(),
                                               LineExchange::Timing{settings.timeoutMs, settings.gapMs, settings.lateMs,
                                                                    settings.sendDelayMs, settings.echo},
                                               framer->Policy(portSettings.line, settings.turnaroundMs));
        line_->Reset();
    }
    void TearDown() override
    {
        line_.reset();
        port_.reset();
        // HangUpIsALoss closes the master itself and sets it to -1, so that it is not closed twice
        // here.
        if (pty_.master >= 0)
            close(pty_.master);
    }
    // Collects input until `count` bytes have come, and gives up after two seconds without input.
    // The result may be shorter, or longer if more was waiting, so the callers compare the whole
    // text.
    std::string ReadMaster(size_t count)
    {
        std::string got;
        while (got.size() < count) {
            pollfd entry{pty_.master, POLLIN, 0};
            if (poll(&entry, 1, 2000) <= 0)
                break;
            char buffer[512];
            ssize_t n = read(pty_.master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    Line::Outcome Exchange(const std::string& request, std::string* answer, uint64_t* late)
    {
        return Exchange(request, true, answer, late);
    }
    // The text of a device error is dropped here, since the tests look at the outcome. `late` is
    // passed through and adds up over several exchanges when the caller keeps the variable.
    Line::Outcome Exchange(const std::string& request, bool awaitAnswer, std::string* answer, uint64_t* late)
    {
        unsigned char response[Line::kMaxAnswer];
        int length = 0;
        std::string error;
        Line::Outcome outcome =
            line_->Exchange(reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()),
                            awaitAnswer, response, &length, late, &error);
        // An exchange without a usable answer leaves the length at 0, so the answer comes back
        // empty.
        answer->assign(reinterpret_cast<char*>(response), static_cast<size_t>(length));
        return outcome;
    }

    // Members are destroyed from the last to the first, so the line goes before the port it points
    // to.
    PseudoTerminal pty_;
    std::unique_ptr<SerialPort> port_;
    std::unique_ptr<LineExchange> line_;
};

TEST_F(SerialDeviceTest, AnswerInTwoBurstsWithinTheGapIsOneAnswer)
{
    // The device side needs a thread of its own, because Exchange() blocks until the answer is
    // over. An ASSERT that fails in it ends the thread's function, not the test.
    std::thread device([this] {
        if (ReadMaster(5) != "hello")
            return;
        ASSERT_EQ(write(pty_.master, "wor", 3), 3);
        usleep(20 * 1000);  // the second burst, inside the 50 ms gap
        ASSERT_EQ(write(pty_.master, "ld", 2), 2);
    });
    std::string answer;
    uint64_t late = 0;
    EXPECT_EQ(Exchange("hello", &answer, &late), Line::Outcome::Answered);
    device.join();
    EXPECT_EQ(answer, "world");
    EXPECT_EQ(late, 0u);
    // The answer ended with a quiet gap, so nothing has to be drained before the next request.
    EXPECT_FALSE(line_->Dirty());
}

TEST_F(SerialDeviceTest, StaleInputIsDiscardedAndCounted)
{
    ASSERT_EQ(write(pty_.master, "junk", 4), 4);  // nobody asked for it
    std::thread device([this] {
        if (ReadMaster(3) == "ask") {
            ASSERT_EQ(write(pty_.master, "yes", 3), 3);
        }
    });
    // Let the stale bytes reach the slave's input before the request.
    pollfd entry{port_->fd(), POLLIN, 0};
    // Without this wait the junk could arrive after the drain and be taken for the start of the
    // answer.
    ASSERT_EQ(poll(&entry, 1, 2000), 1);
    std::string answer;
    uint64_t late = 0;
    EXPECT_EQ(Exchange("ask", &answer, &late), Line::Outcome::Answered);
    device.join();
    EXPECT_EQ(answer, "yes");
    // The four bytes of "junk" were read away before the request went out, and none of them got
    // into the answer.
    EXPECT_EQ(late, 4u);
}

TEST_F(SerialDeviceTest, AnswerBeyond255BytesEndsTheAnswerAndTheRestIsDrained)
{
    std::thread device([this] {
        if (ReadMaster(4) == "long") {
            // 45 bytes more than an answer may hold in raw mode.
            std::string answer(300, 'z');
            ASSERT_EQ(write(pty_.master, answer.data(), answer.size()), 300);
        }
        if (ReadMaster(4) == "next") {
            ASSERT_EQ(write(pty_.master, "ok", 2), 2);
        }
    });
    std::string answer;
    uint64_t late = 0;
    EXPECT_EQ(Exchange("long", &answer, &late), Line::Outcome::Answered);
    EXPECT_EQ(answer, std::string(255, 'z'));
    // The full answer is handed over at once, and the line is marked as still having input to read
    // away.
    EXPECT_TRUE(line_->Dirty());
    EXPECT_EQ(Exchange("next", &answer, &late), Line::Outcome::Answered);
    device.join();
    EXPECT_EQ(answer, "ok");
    // The drain before "next" finds the remaining 300 - 255 = 45 bytes. Without it they would come
    // in front of "ok".
    EXPECT_EQ(late, 45u);
}

TEST_F(SerialDeviceTest, TurnaroundPausesBeforeTheNextRequest)
{
    // Raw mode with a turnaround: the pause follows an answer here, whereas the Modbus policy
    // holds it after a broadcast.
    OpenWith(150);
    int64_t answeredNs = 0;
    int64_t nextRequestNs = 0;
    std::thread device([&] {
        if (ReadMaster(3) != "one")
            return;
        ASSERT_EQ(write(pty_.master, "1", 1), 1);
        // Taken after the write, so it can be a little later than the moment the line saw the
        // byte. The check below therefore asks for 140 of the 150 ms.
        answeredNs = NowNs();
        if (ReadMaster(3) == "two") {
            nextRequestNs = NowNs();
            ASSERT_EQ(write(pty_.master, "2", 1), 1);
        }
    });
    std::string answer;
    uint64_t late = 0;
    EXPECT_EQ(Exchange("one", &answer, &late), Line::Outcome::Answered);
    EXPECT_EQ(Exchange("two", &answer, &late), Line::Outcome::Answered);
    device.join();
    EXPECT_EQ(answer, "2");
    // Measured from the last byte of the answer, which the gap already follows.
    EXPECT_GE(nextRequestNs - answeredNs, 140 * 1000 * 1000);
}

TEST_F(SerialDeviceTest, HangUpIsALoss)
{
    close(pty_.master);
    // Keeps TearDown() from closing a descriptor number that may belong to something else by then.
    pty_.master = -1;
    EXPECT_TRUE(port_->HungUp());
    std::string answer;
    uint64_t late = 0;
    // A closed master is reported as a lost device, not as a missing answer.
    EXPECT_EQ(Exchange("anyone?", &answer, &late), Line::Outcome::Lost);
}

// Modbus framing on the line: an answer ends by its own length rule.
std::string Rtu(Bytes body)
{
    Bytes frame = Frame(std::move(body));
    return std::string(frame.begin(), frame.end());
}

// The RTU policy ends an answer by its function code's length.
constexpr bool kAwaitAnswer = true;

DeviceSetup ModbusLine(int gapMs)
{
    DeviceSetup settings;
    settings.timeoutMs = 200;
    settings.gapMs = gapMs;
    // Applies after a broadcast; an answered request does not wait for it.
    settings.turnaroundMs = 100;
    settings.modbusLine = true;
    return settings;
}

TEST_F(SerialDeviceTest, ModbusAnswerEndsWhenCompleteNotAfterTheGap)
{
    // The gap is twice the bound checked below, so an answer that ended by silence would fail the
    // test.
    OpenWith(ModbusLine(1000));
    const std::string request = Rtu({1, 3, 0, 0, 0, 2});
    const std::string reply = Rtu({1, 3, 4, 0, 1, 0, 2});
    std::thread device([&] {
        if (ReadMaster(request.size()) != request)
            return;
        // The first four bytes include the byte count, 4, from which the full length follows: 3 +
        // 4 + 2 = 9 bytes with the CRC.
        ASSERT_EQ(write(pty_.master, reply.data(), 4), 4);
        usleep(20 * 1000);  // in two bursts
        ASSERT_EQ(write(pty_.master, reply.data() + 4, reply.size() - 4), ssize_t(reply.size() - 4));
    });
    std::string answer;
    uint64_t late = 0;
    int64_t start = NowNs();
    EXPECT_EQ(Exchange(request, kAwaitAnswer, &answer, &late), Line::Outcome::Answered);
    int64_t tookMs = (NowNs() - start) / 1000000;
    device.join();
    EXPECT_EQ(answer, reply);
    EXPECT_LT(tookMs, 500) << "waited for the 1000 ms gap";
    EXPECT_FALSE(line_->Dirty());
}

TEST_F(SerialDeviceTest, TruncatedModbusAnswerIsCutAtTheGap)
{
    OpenWith(ModbusLine(50));
    const std::string request = Rtu({1, 3, 0, 0, 0, 2});
    const std::string reply = Rtu({1, 3, 4, 0, 1, 0, 2});
    std::thread device([&] {
        if (ReadMaster(request.size()) == request) {
            // Six of nine bytes. The length rule goes on waiting for three more, and the 50 ms of
            // silence end the answer.
            ASSERT_EQ(write(pty_.master, reply.data(), 6), 6);
        }
    });
    std::string answer;
    uint64_t late = 0;
    EXPECT_EQ(Exchange(request, kAwaitAnswer, &answer, &late), Line::Outcome::Cut);
    device.join();
    // A part of an answer is not handed over. Its bytes count as late instead, and the line has to
    // be drained before the next request.
    EXPECT_EQ(answer, "");
    EXPECT_EQ(late, 6u);
    EXPECT_TRUE(line_->Dirty());
}

TEST_F(SerialDeviceTest, BroadcastAwaitsNothingAndHoldsTheLineForTheTurnaround)
{
    OpenWith(ModbusLine(50));
    const std::string broadcast = Rtu({0, 6, 0, 1, 0, 7});
    const std::string request = Rtu({1, 6, 0, 1, 0, 7});
    bool broadcastRead = false;
    int64_t requestNs = 0;
    std::thread device([&] {
        if (ReadMaster(broadcast.size()) != broadcast)
            return;
        broadcastRead = true;
        if (ReadMaster(request.size()) == request) {
            requestNs = NowNs();
            // The answer to writing a single register repeats the request, so the same bytes serve
            // as the reply.
            ASSERT_EQ(write(pty_.master, request.data(), request.size()), ssize_t(request.size()));
        }
    });
    const bool noAnswer = false;  // a broadcast
    std::string answer;
    uint64_t late = 0;
    int64_t start = NowNs();
    EXPECT_EQ(Exchange(broadcast, noAnswer, &answer, &late), Line::Outcome::Sent);
    // The broadcast's caller gets its result at once. The 100 ms are spent at the start of the
    // next exchange, which is why the pause is measured on the second request.
    EXPECT_LT((NowNs() - start) / 1000000, 50);
    EXPECT_EQ(Exchange(request, kAwaitAnswer, &answer, &late), Line::Outcome::Answered);
    device.join();
    EXPECT_TRUE(broadcastRead);
    EXPECT_EQ(answer, request);
    // Measured from before the broadcast was written, so that a device
    // thread woken late cannot shorten the pause it sees.
    EXPECT_GE(requestNs - start, 100 * 1000 * 1000);
    // Shows that the pause is not followed by a wait for an answer to the broadcast.
    EXPECT_LT(requestNs - start, 1000 * 1000 * 1000);
}

// A device that never stops sending holds the line only until the
// exchange's overall deadline: timeout, a full answer's wire time, one gap.
TEST_F(SerialDeviceTest, DrippingDeviceIsCutAtTheOverallDeadline)
{
    // Set by the test and read by the device thread, hence atomic.
    std::atomic<bool> stop{false};
    std::thread device([&] {
        if (ReadMaster(4) != "drip")
            return;
        // Ends by itself after about 10 s if the exchange fails to stop it. At this pace 255 bytes
        // would take more than 6 s, so the answer's size limit is not what ends the exchange.
        for (int i = 0; i < 400 && !stop; ++i) {
            ASSERT_EQ(write(pty_.master, "x", 1), 1);
            usleep(25 * 1000);  // just inside the 50 ms gap
        }
    });
    std::string answer;
    uint64_t late = 0;
    int64_t start = NowNs();
    EXPECT_EQ(Exchange("drip", &answer, &late), Line::Outcome::Cut);
    int64_t tookMs = (NowNs() - start) / 1000000;
    stop = true;
    device.join();
    EXPECT_EQ(answer, "");
    // The dripped bytes are not an answer but are still counted.
    EXPECT_GT(late, 0u);
    EXPECT_TRUE(line_->Dirty());
    // 200 + 23 (255 bytes at 115200) + 50 ms
    EXPECT_GE(tookMs, 250);
    EXPECT_LT(tookMs, 2000);
}

// With a late window, an answer after the timeout is read away even when
// it comes after the line was quiet for a gap; without one it would be
// taken for the next request's answer.
TEST_F(SerialDeviceTest, LateWindowReadsAwayAnAnswerAfterTheTimeout)
{
    DeviceSetup settings;
    settings.timeoutMs = 200;
    settings.gapMs = 50;
    // The window runs to about 200 + 300 = 500 ms after the request, and the device answers at 350
    // ms, well inside it.
    settings.lateMs = 300;
    OpenWith(settings);
    std::thread device([this] {
        if (ReadMaster(3) != "one")
            return;
        usleep(350 * 1000);  // after the timeout and a quiet gap
        ASSERT_EQ(write(pty_.master, "late", 4), 4);
        // The device expects the second request only after its late answer, so "two" has to be
        // held back until "late" was read away.
        if (ReadMaster(3) == "two") {
            ASSERT_EQ(write(pty_.master, "2", 1), 1);
        }
    });
    std::string answer;
    uint64_t late = 0;
    EXPECT_EQ(Exchange("one", &answer, &late), Line::Outcome::NoAnswer);
    EXPECT_EQ(Exchange("two", &answer, &late), Line::Outcome::Answered);
    device.join();
    EXPECT_EQ(answer, "2");
    // The bytes of "late" are counted once over both exchanges.
    EXPECT_EQ(late, 4u);
}

// An adapter that hands back what was sent: the test plays it on the
// master, echoing each request (or not, or garbled) before the answer.
TEST_F(SerialDeviceTest, EchoIsReadAwayAndAMismatchFailsTheExchange)
{
    // The echo has to match the request byte by byte: "yes" is as long as "ask" and still fails.
    // An echo that is short or missing fails as well, though in the last row there is nothing to
    // read away.
    const struct {
        const char* name;
        std::vector<std::string> writes;  // what the device sends after the request "ask"
        Line::Outcome outcome;
        const char* answer;
        uint64_t late;  // bytes read away, up to and with the next exchange's drain
    } cases[] = {
        {"echo, then the answer", {"ask", "yes"}, Line::Outcome::Answered, "yes", 0},
        {"echo and answer at once", {"askyes"}, Line::Outcome::Answered, "yes", 0},
        {"echo in pieces", {"a", "sk", "yes"}, Line::Outcome::Answered, "yes", 0},
        {"garbled echo", {"asx", "yes"}, Line::Outcome::EchoMismatch, "", 6},
        {"the answer without an echo", {"yes"}, Line::Outcome::EchoMismatch, "", 3},
        {"short echo", {"as"}, Line::Outcome::EchoMismatch, "", 2},
        {"no echo", {}, Line::Outcome::EchoMismatch, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSetup settings;
        settings.timeoutMs = 200;
        settings.gapMs = 50;
        settings.echo = true;
        OpenWith(settings);
        std::thread device([&] {
            if (ReadMaster(3) != "ask")
                return;
            // There is no pause between the writes, so the line may see the pieces apart or joined
            // and has to cope with both.
            for (const std::string& bytes : c.writes)
                ASSERT_EQ(write(pty_.master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
            // The line serves on: the next request's echo and answer.
            if (ReadMaster(4) == "next") {
                ASSERT_EQ(write(pty_.master, "nextok", 6), 6);
            }
        });
        std::string answer;
        uint64_t late = 0;
        EXPECT_EQ(Exchange("ask", &answer, &late), c.outcome);
        EXPECT_EQ(answer, c.answer);
        // After a mismatch it is unknown what is still to come, so the line counts as dirty even
        // when not a byte arrived.
        EXPECT_EQ(line_->Dirty(), c.outcome != Line::Outcome::Answered);
        // One failed exchange must not spoil the next. What is left of the garbled reply is
        // drained first, and then echo and answer are told apart again.
        EXPECT_EQ(Exchange("next", &answer, &late), Line::Outcome::Answered);
        device.join();
        EXPECT_EQ(answer, "ok");
        // For the garbled echo these are the three bytes of "asx" and the three of "yes", however
        // they were split between the two exchanges.
        EXPECT_EQ(late, c.late);
    }
}

// The RS-485 delays lengthen the request's time on the line: the timeout
// counts from their end.
TEST_F(SerialDeviceTest, Rs485DelaysPostponeTheTimeout)
{
    // The answer comes at 350 ms. Without delays the timeout ends at 100 ms and misses it; with
    // 600 ms of delays it ends at about 700 ms, and the same answer is in time.
    for (int sendDelayMs : {0, 600}) {
        SCOPED_TRACE(sendDelayMs);
        DeviceSetup settings;
        settings.timeoutMs = 100;
        settings.gapMs = 20;
        settings.sendDelayMs = sendDelayMs;
        OpenWith(settings);
        std::thread device([this] {
            if (ReadMaster(3) != "ask")
                return;
            usleep(350 * 1000);  // after the timeout, within timeout and delays
            ASSERT_EQ(write(pty_.master, "yes", 3), 3);
        });
        std::string answer;
        uint64_t late = 0;
        Line::Outcome outcome = Exchange("ask", &answer, &late);
        // Joined before the next round opens the line again, so the late "yes" of the first round
        // is written before then.
        device.join();
        EXPECT_EQ(outcome, sendDelayMs > 0 ? Line::Outcome::Answered : Line::Outcome::NoAnswer);
    }
}

}  // namespace
