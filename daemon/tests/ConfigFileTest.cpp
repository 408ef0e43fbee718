// SPDX-License-Identifier: MIT
// The config file (--config): its lines parsed in-process from real files,
// and the built daemon started with one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "config/Options.h"

using namespace daemontest;

namespace {

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

ParseResult ParseWith(std::vector<std::string> args, Options* options)
{
    args.insert(args.begin(), "tarnlinkd");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    return ParseOptions(static_cast<int>(args.size()), argv.data(), options);
}

// What a case may change, in one comparable line.
std::string Summary(const Options& options)
{
    std::ostringstream out;
    out << "port=" << options.port << " timeout=" << options.timeoutMs << " protocol=" << ProtocolName(options.protocol)
        << " read-only=" << options.readOnly << " device=" << options.device << " unit-map=";
    for (const auto& [from, to] : options.unitMap)
        out << int(from) << "=" << int(to) << ",";
    out << " cache=";
    for (const CacheRule& rule : options.cacheRules)
        out << int(rule.unit) << "/" << rule.ageMs << ",";
    return out.str();
}

struct ConfigCase {
    const char* name;
    std::string text;               // the file's text
    std::vector<std::string> args;  // after --config FILE; "FILE" stands for the file's path
    // What Summary() gives when it runs; or, when it is refused, what its
    // one line says after "tarnlinkd: ", where "FILE" stands for the path.
    std::string expected;
    bool refused;
};
// Test names and failure messages show the row by its name.
void PrintTo(const ConfigCase& row, std::ostream* out)
{
    *out << row.name;
}

const std::string kDefaults = "port=5020 timeout=1000 protocol=raw read-only=0 device= unit-map= cache=";

const ConfigCase kConfigCases[] = {
    {"EmptyFile", "", {}, kDefaults, false},
    {"BlanksAndComments", "\n# a comment\n   \n\t# indented comment\n\n", {}, kDefaults, false},
    {"GoodLines",
     "# the meter\nprotocol modbus-tcp\ntimeout-ms 500\n  read-only  \nport\t5021\n",
     {},
     "port=5021 timeout=500 protocol=modbus-tcp read-only=1 device= unit-map= cache=",
     false},
    {"CrLfLinesAndNoFinalNewline",
     "protocol modbus-rtu\r\ntimeout-ms 250\r\nport 7",
     {},
     "port=7 timeout=250 protocol=modbus-rtu read-only=0 device= unit-map= cache=",
     false},
    {"ValueKeepsItsInnerSpaces",
     "device /dev/serial/by-id/usb two words\n",
     {},
     "port=5020 timeout=1000 protocol=raw read-only=0 device=/dev/serial/by-id/usb two words unit-map= cache=",
     false},
    {"CommandLineOverridesTheFile",
     "timeout-ms 500\nport 5021\nprotocol modbus-tcp\n",
     {"-t", "300", "--protocol", "modbus-rtu"},
     "port=5021 timeout=300 protocol=modbus-rtu read-only=0 device= unit-map= cache=",
     false},
    {"RepeatablesAddUp",
     "protocol modbus-tcp\nunit-map 4=1\ncache 1=100\nunit-map 5=2,7=9\n",
     {"--unit-map", "6=3", "--cache", "2=0"},
     "port=5020 timeout=1000 protocol=modbus-tcp read-only=0 device= unit-map=4=1,5=2,7=9,6=3, cache=1/100,2/0,",
     false},
    {"MissingFileAfterADash", "", {"--config", "-FILE.absent"}, kDefaults, false},
    {"UnknownName", "# first\n\nfrobnicate 3\n", {}, "FILE:3: unknown option 'frobnicate'", true},
    {"NameWithItsDashes", "--port 5021\n", {}, "FILE:1: unknown option '--port': a line names it without", true},
    {"NameAndValueJoinedByEquals", "port=5021\n", {}, "FILE:1: 'port=5021': a space parts the name", true},
    {"MissingValue", "protocol modbus-tcp\ntimeout-ms\n", {}, "FILE:2: option 'timeout-ms' needs a value", true},
    {"ValueRefusedByItsCheck",
     "protocol modbus-tcp\n# half a second\n\ntimeout-ms 0\n",
     {},
     "FILE:4: invalid value '0' for timeout-ms: expected milliseconds from 1 to 600000",
     true},
    {"TrailingCommentIsPartOfTheValue",
     "timeout-ms 500 # half a second\n",
     {},
     "FILE:1: invalid value '500 # half a second' for timeout-ms",
     true},
    {"CacheRuleRefused", "protocol modbus-rtu\ncache 1:6=100\n", {}, "FILE:2: invalid value '1:6=100' for cache", true},
    {"UnitMappedTwiceInTheFile",
     "protocol modbus-tcp\nunit-map 1=3\nunit-map 1=5\n",
     {},
     "FILE:3: --unit-map 1=5: unit 1 is mapped twice",
     true},
    {"UnitMappedInTheFileAndOnTheCommandLine",
     "protocol modbus-tcp\nunit-map 4=1\n",
     {"--unit-map", "4=2"},
     "--unit-map 4=2: unit 4 is mapped twice",
     true},
    {"FlagWithAValue", "protocol modbus-tcp\nread-only yes\n", {}, "FILE:2: option 'read-only' takes no value", true},
    {"NotRepeatableTwice", "port 1\n\nport 2\n", {}, "FILE:3: option 'port' is given twice (first on line 1)", true},
    {"ConfigInsideTheFile", "config /etc/other.conf\n", {}, "FILE:1: 'config' belongs on the command line", true},
    {"HelpInsideTheFile", "help\n", {}, "FILE:1: 'help' belongs on the command line", true},
    {"NulByte", std::string("port 1\nport\0 2\n", 15), {}, "FILE:2: a NUL byte in the line", true},
    {"FileMissing", "", {"--config", "FILE.absent"}, "cannot read --config file 'FILE.absent': No such file", true},
    {"FileIsADirectory", "", {"--config", "/"}, "cannot read --config file '/': Is a directory", true},
    {"FileTooLarge",
     std::string(kMaxConfigFileBytes + 1, '#'),
     {},
     "cannot read --config file 'FILE': larger than 1024 KiB",
     true},
    {"OnlyADash", "", {"--config", "-"}, "invalid value '-' for --config", true},
    {"CrossOptionRuleStillHolds", "read-only\n", {}, "--read-only needs --protocol", true},
};

std::string Substitute(std::string text, const std::string& path)
{
    for (size_t at = text.find("FILE"); at != std::string::npos; at = text.find("FILE", at + path.size()))
        text.replace(at, 4, path);
    return text;
}

class ConfigFileTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFileTest, LinesAsOptionsOrOneLineNamingTheBadOne)
{
    const ConfigCase& row = GetParam();
    TempDir dir;
    const std::string path = dir.path() + "/tarnlinkd.conf";
    WriteFile(path, row.text);
    std::vector<std::string> args;
    if (std::find(row.args.begin(), row.args.end(), "--config") == row.args.end())
        args = {"--config", path};
    for (const std::string& arg : row.args)
        args.push_back(Substitute(arg, path));
    Options options;
    ParseResult result = ParseWith(args, &options);
    if (!row.refused) {
        ASSERT_EQ(result.outcome, ParseResult::Run) << result.message;
        EXPECT_EQ(Summary(options), row.expected);
        return;
    }
    ASSERT_EQ(result.outcome, ParseResult::ExitUsage) << Summary(options);
    EXPECT_EQ(result.message.rfind("tarnlinkd: " + Substitute(row.expected, path), 0), 0u) << result.message;
    EXPECT_EQ(result.message.find('\n'), std::string::npos) << result.message;
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigFileTest, testing::ValuesIn(kConfigCases),
                         [](const testing::TestParamInfo<ConfigCase>& row) { return row.param.name; });

// The same file and command line give the same options as the command
// line alone with the file's lines first.
TEST(ConfigFileTest, FileLinesParseAsTheirCommandLine)
{
    TempDir dir;
    const std::string path = dir.path() + "/meter.conf";
    WriteFile(path,
              "protocol modbus-rtu\nbaud 9600\nparity even\ntimeout-ms 400\nunit-map 2=7\ncache-ms 100\n"
              "cache 1:3:0-9=50\nread-only\nname meter\n");
    Options fromFile;
    ASSERT_EQ(ParseWith({"--config", path, "--unit-map", "3=8", "-t", "300"}, &fromFile).outcome, ParseResult::Run);
    Options fromCommandLine;
    ASSERT_EQ(ParseWith({"--protocol",  "modbus-rtu", "--baud", "9600",       "--parity", "even",    "--timeout-ms",
                         "400",         "--unit-map", "2=7",    "--cache-ms", "100",      "--cache", "1:3:0-9=50",
                         "--read-only", "--name",     "meter",  "--unit-map", "3=8",      "-t",      "300"},
                        &fromCommandLine)
                  .outcome,
              ParseResult::Run);
    EXPECT_EQ(Summary(fromFile), Summary(fromCommandLine));
    EXPECT_EQ(fromFile.line.baud, fromCommandLine.line.baud);
    EXPECT_EQ(fromFile.line.parity, fromCommandLine.line.parity);
    EXPECT_EQ(fromFile.cacheMs, fromCommandLine.cacheMs);
    EXPECT_EQ(fromFile.name, "meter");
    EXPECT_EQ(fromFile.configFile, path);
}

// The example the package ships parses as it is, and so does each of its
// commented settings taken in (the first of two of one option).
TEST(ConfigFileTest, ShippedExampleAndEachOfItsSettingsParse)
{
    const std::string example = ReadFile(EXAMPLE_CONFIG_PATH);
    ASSERT_NE(example, "");
    Options shipped;
    ParseResult result = ParseWith({"--config", EXAMPLE_CONFIG_PATH}, &shipped);
    ASSERT_EQ(result.outcome, ParseResult::Run) << result.message;
    EXPECT_EQ(shipped.device, "/dev/ttyUSB0");

    std::istringstream lines(example);
    std::string line;
    std::string all;
    std::vector<std::string> names;
    int settings = 0;
    while (std::getline(lines, line)) {
        const bool commented = line.size() > 1 && line[0] == '#' && std::islower(static_cast<unsigned char>(line[1]));
        if (!commented && (line.empty() || line[0] == '#'))
            continue;
        std::string setting = commented ? line.substr(1) : line;
        std::string name = setting.substr(0, setting.find(' '));
        if (std::find(names.begin(), names.end(), name) != names.end() && name != "cache" && name != "unit-map")
            continue;
        names.push_back(name);
        all += setting + "\n";
        settings += commented ? 1 : 0;
    }
    EXPECT_GE(settings, 10) << all;
    TempDir dir;
    const std::string path = dir.path() + "/all.conf";
    WriteFile(path, all);
    Options options;
    result = ParseWith({"--config", path}, &options);
    ASSERT_EQ(result.outcome, ParseResult::Run) << result.message << "\n" << all;
    EXPECT_TRUE(options.readOnly);
    EXPECT_EQ(options.cacheRules.size(), 2u);
}

// The daemon itself: a bad line stops it with exit status 2 and one line.
TEST(ConfigFileServiceTest, BadLineExitsWithStatus2NamingFileAndLine)
{
    TempDir dir;
    const std::string path = dir.path() + "/tarnlinkd.conf";
    WriteFile(path, "# the meter\nprotocol modbus-tcp\nstop-bits 3\n");
    ChildDaemon daemon({"--config", path});
    int status = 0;
    ASSERT_TRUE(daemon.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::vector<std::string> lines = daemon.StderrLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "tarnlinkd: " + path + ":3: invalid value '3' for stop-bits: expected 1 or 2 (see --help)");
}

// The daemon serves what its file says, the command line on top: the file's
// port is overridden (-p 0), its unit map and the command line's add up,
// and its read-only refuses a write.
TEST(ConfigFileServiceTest, DaemonServesWhatItsFileSays)
{
    TempDir dir;
    const std::string path = dir.path() + "/tarnlinkd.conf";
    WriteFile(path,
              "# a simulated slave of units 1 and 3\nprotocol modbus-tcp\nport 1\nsim-units 1,3\nunit-map 4=1\n"
              "read-only\n");
    ChildDaemon daemon({"--config", path, "-p", "0", "--unit-map", "6=3"});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(daemon.CountLog("Unit map 4=1,6=3: "), 1);
    ByteClient client(port);
    for (int unit : {4, 6}) {
        ASSERT_TRUE(client.Send(Mbap(unit, {static_cast<unsigned char>(unit), 3, 0, 0, 0, 1})));
        Bytes answer = client.Receive(11);
        ASSERT_EQ(answer.size(), 11u) << "unit " << unit;
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 9),
                  Bytes({0, static_cast<unsigned char>(unit), 0, 0, 0, 5, static_cast<unsigned char>(unit), 3, 2}));
    }
    ASSERT_TRUE(client.Send(Mbap(9, {4, 6, 0, 1, 0, 7})));
    EXPECT_EQ(client.Receive(9), Mbap(9, {4, 0x86, modbus::kIllegalFunction}));
    std::string stats = StopCleanly(daemon);
    EXPECT_EQ(StatValue(stats, "read_only_refused"), 1) << stats;
}

// SIGHUP reads the file again. The daemon below serves a simulated slave of
// unit 1 only; the file's unit map decides which client unit reaches it.
class ReloadTest : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.path() + "/tarnlinkd.conf";
        Write("unit-map 4=1\n");
        daemon_ = std::make_unique<ChildDaemon>(std::vector<std::string>{"--config", path_, "-p", "0"});
        port_ = daemon_->WaitPort();
        ASSERT_GT(port_, 0);
    }
    // The file: a simulated slave of unit 1 behind a Modbus TCP gateway,
    // with `rest`.
    void Write(const std::string& rest)
    {
        // A new file renamed over the old, as an editor saves it: the
        // daemon never reads half of it.
        WriteFile(path_ + ".new", "protocol modbus-tcp\nsim-units 1\ntimeout-ms 200\n" + rest);
        ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
    }
    // SIGHUP, and the `count`-th line that says how it went.
    void Reload(int count, const std::string& outcome = "Reloaded ")
    {
        daemon_->Signal(SIGHUP);
        ASSERT_TRUE(daemon_->WaitLog(outcome, count));
    }
    static Bytes Read(int transaction, int unit)
    {
        return Mbap(transaction, {static_cast<unsigned char>(unit), 3, 0, 0, 0, 1});
    }
    // What came back for Read(transaction, unit): "answer", "refused 0xNN"
    // (an exception), or "none".
    static std::string Outcome(ByteClient& client, int transaction, int unit, const Bytes& request)
    {
        if (!client.Send(request))
            return "send failed";
        Bytes got = client.Receive(9);
        const Bytes header = Mbap(transaction, {static_cast<unsigned char>(unit)});
        if (got.size() < 9 || !std::equal(header.begin(), header.begin() + 4, got.begin()) || got[6] != unit)
            return got.empty() ? "none" : "wrong";
        if (got[7] == (request[7] | 0x80))
            return got.size() == 9 ? "refused " + std::to_string(got[8]) : "wrong";
        // A read's answer of one register is 11 bytes, a write's echo 12.
        const size_t whole = request[7] == 3 ? 11 : 12;
        if (got.size() < whole) {
            Bytes rest = client.Receive(whole - got.size());
            got.insert(got.end(), rest.begin(), rest.end());
        }
        return got.size() == whole && got[7] == request[7] ? "answer" : "wrong";
    }

    TempDir dir_;
    std::string path_;
    std::unique_ptr<ChildDaemon> daemon_;
    int port_ = -1;
};

const int kIllegalFunction = modbus::kIllegalFunction;
const int kTargetFailed = 0x0B;

TEST_F(ReloadTest, UnitMapAndReadOnlyTakeEffectForTheNextRequestOnTheSameConnection)
{
    ByteClient client(port_);
    const Bytes write4 = Mbap(2, {4, 6, 0, 1, 0, 7});
    EXPECT_EQ(Outcome(client, 1, 4, Read(1, 4)), "answer");
    EXPECT_EQ(Outcome(client, 2, 4, write4), "answer");
    EXPECT_EQ(Outcome(client, 3, 5, Read(3, 5)), "refused " + std::to_string(kTargetFailed));

    // A change of the line waits for a restart; the rest applies at once.
    Write("unit-map 5=1\nread-only\nbaud 9600\n");
    Reload(1);
    EXPECT_EQ(daemon_->CountLog("Reload: --baud changed; it needs a restart"), 1);
    EXPECT_NE(daemon_->LastLine("Reloaded ").find("read-only on, unit map 5=1"), std::string::npos);
    EXPECT_EQ(Outcome(client, 4, 5, Read(4, 5)), "answer");
    EXPECT_EQ(Outcome(client, 5, 5, Mbap(5, {5, 6, 0, 1, 0, 7})), "refused " + std::to_string(kIllegalFunction));
    EXPECT_EQ(Outcome(client, 6, 4, Read(6, 4)), "refused " + std::to_string(kTargetFailed));

    // And back: the file as at start.
    Write("unit-map 4=1\n");
    Reload(2);
    EXPECT_EQ(Outcome(client, 2, 4, write4), "answer");
    std::string stats = StopCleanly(*daemon_);
    EXPECT_EQ(StatValue(stats, "read_only_refused"), 1) << stats;
}

TEST_F(ReloadTest, AFileWithAnErrorKeepsTheWholeOldConfiguration)
{
    ByteClient client(port_);
    EXPECT_EQ(Outcome(client, 1, 4, Read(1, 4)), "answer");
    // Good lines first: none of them may apply.
    Write("unit-map 5=1\nread-only\nstop-bits 3\n");
    Reload(1, "Reload refused");
    EXPECT_NE(daemon_->LastLine("Reload refused")
                  .find("the configuration stays as it was: " + path_ +
                        ":6: invalid value '3' for stop-bits: expected 1 or 2"),
              std::string::npos)
        << daemon_->LastLine("Reload refused");
    EXPECT_EQ(daemon_->CountLog("Reloaded "), 0);
    EXPECT_EQ(Outcome(client, 2, 4, Read(2, 4)), "answer");
    EXPECT_EQ(Outcome(client, 3, 4, Mbap(3, {4, 6, 0, 1, 0, 7})), "answer");
    // A missing file is an error too (no leading -).
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    Reload(2, "Reload refused");
    EXPECT_NE(daemon_->LastLine("Reload refused").find("cannot read --config file"), std::string::npos);
    EXPECT_EQ(Outcome(client, 4, 4, Read(4, 4)), "answer");
    std::string stats = StopCleanly(*daemon_);
    EXPECT_EQ(StatValue(stats, "read_only_refused"), 0) << stats;
}

// Reloads while two clients keep asking: each request is served under the
// old settings or the new ones whole, none is lost or answered wrongly,
// and no client is dropped.
TEST_F(ReloadTest, ReloadsUnderLoadLoseNoAnswerAndDropNoClient)
{
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    auto ask = [&](int unit) {
        ByteClient client(port_);
        for (int transaction = 1; !stop.load(); transaction = transaction % 60000 + 1) {
            // Unit 4 reaches the slave under both files: always an answer.
            // Its write is refused under read-only only.
            std::string read = Outcome(client, transaction, unit, Read(transaction, unit));
            std::string write = Outcome(client, transaction, unit,
                                        Mbap(transaction, {static_cast<unsigned char>(unit), 6, 0, 1, 0, 7}));
            if (read != "answer" || (write != "answer" && write != "refused " + std::to_string(kIllegalFunction)))
                ++wrong;
            else
                ++answered;
        }
    };
    std::thread first(ask, 4);
    std::thread second(ask, 4);
    const int kReloads = 20;
    for (int i = 1; i <= kReloads; ++i) {
        // Some requests under each configuration.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answered.load() < 4 * i && wrong.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Write(i % 2 == 1 ? "unit-map 4=1\nread-only\n" : "unit-map 4=1\n");
        Reload(i);
    }
    stop = true;
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    std::string stats = StopCleanly(*daemon_);
    EXPECT_EQ(daemon_->CountLog("Reloaded "), kReloads);
    // Every request that was answered went through the handler: to the
    // slave, or refused there under read-only.
    EXPECT_GE(StatValue(stats, "read_only_refused"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "requests") + StatValue(stats, "read_only_refused"), 2LL * answered.load()) << stats;
}

}  // namespace

// Grants reload like --read-only: from the next request on, on the same
// connections; an overlapping set is refused and the old one stays.
TEST_F(ReloadTest, GrantsTakeEffectForTheNextRequestAndAnOverlapChangesNothing)
{
    ByteClient viewer(port_);
    ByteClient scada(port_, 0x7F000002);  // 127.0.0.2
    const auto write = [](int transaction, int address) {
        return Mbap(transaction, {1, 6, 0, static_cast<unsigned char>(address), 0, 7});
    };
    EXPECT_EQ(Outcome(viewer, 1, 1, write(1, 1)), "answer");
    Write("unit-map 4=1\ngrant *=read\ngrant 127.0.0.2=write:1:6:1-1\n");
    Reload(1);
    EXPECT_NE(daemon_->LastLine("Reloaded ").find("grants 2"), std::string::npos);
    EXPECT_EQ(Outcome(viewer, 2, 1, write(2, 1)), "refused " + std::to_string(kIllegalFunction));
    EXPECT_EQ(Outcome(viewer, 3, 1, Read(3, 1)), "answer");
    EXPECT_EQ(Outcome(scada, 4, 1, write(4, 1)), "answer");
    EXPECT_EQ(Outcome(scada, 5, 1, write(5, 2)), "refused " + std::to_string(kIllegalFunction));

    Write("unit-map 4=1\ngrant *=read\ngrant *=write\n");
    Reload(1, "Reload refused");
    EXPECT_NE(daemon_->LastLine("Reload refused").find("--grant *=write overlaps --grant *=read"), std::string::npos);
    EXPECT_EQ(Outcome(viewer, 6, 1, write(6, 1)), "refused " + std::to_string(kIllegalFunction));
    EXPECT_EQ(Outcome(scada, 7, 1, write(7, 1)), "answer");
}
