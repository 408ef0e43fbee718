// SPDX-License-Identifier: MIT
// The command line of the built daemon, run as a child process.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "DaemonTestKit.h"
#include "config/Options.h"
#include "util/ErrorText.h"

using namespace daemontest;

namespace {

// Each test starts the daemon through ChildDaemon and judges it from outside, by its exit status,
// its output and its log lines. Three tables feed parameterized tests: command lines refused with
// status 2, devices refused at start with status 1, and device permissions that the daemon reports
// while it keeps running. The remaining tests cover help, version, repeated unit maps, a log
// configuration file and a port already in use. Runs that get as far as listening are ended with a
// signal and must then exit with status 0.
struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    const char* named;  // the option or value the one line must name
};
// Test names and failure messages show the row by its name.
void PrintTo(const BadCommandLine& row, std::ostream* out)
{
    *out << row.name;
}

// Each row should fail for one reason. CacheMsTooLong therefore gives --protocol, so that only the
// value is wrong, while CacheMsInRawMode leaves it out and must hear about the missing protocol.
// The rows on repeated options check that conflicts are found across them: writes to 100-119 and
// 110-129 by the same address share function 16 at 110-119, and the message has to give just that
// overlap.
const BadCommandLine kBadCommandLines[] = {
    {"UnknownLongOption", {"--frobnicate"}, "'--frobnicate'"},
    {"UnknownShortOption", {"-x"}, "'-x'"},
    {"MissingValue", {"--port"}, "'--port'"},
    {"PortNotANumber", {"-p", "50x"}, "--port"},
    {"PortTooLarge", {"--port", "65536"}, "--port"},
    {"NonStandardBaud", {"--baud", "12345"}, "--baud"},
    {"DataBits", {"--data-bits", "9"}, "--data-bits"},
    {"Parity", {"--parity", "mark"}, "--parity"},
    {"StopBits", {"--stop-bits", "3"}, "--stop-bits"},
    {"ZeroTimeout", {"-t", "0"}, "--timeout-ms"},
    {"ZeroGap", {"--gap-ms", "0"}, "--gap-ms"},
    {"NegativeTurnaround", {"--turnaround-ms", "-1"}, "--turnaround-ms"},
    {"SimDelay", {"--sim-delay-us", "soon"}, "--sim-delay-us"},
    {"LogLevel", {"--log-level", "verbose"}, "--log-level"},
    {"MissingLogConfig", {"--log-config", "/nonexistent/tarnlinkd.properties"}, "--log-config"},
    {"TinyThreadStack", {"--thread-stack-kib", "4"}, "--thread-stack-kib"},
    {"StatsInterval", {"--stats-interval", "-5"}, "--stats-interval"},
    {"ValueForAFlag", {"--rs485=yes"}, "'--rs485'"},
    {"StrayArgument", {"-p", "0", "extra"}, "'extra'"},
    {"Protocol", {"--protocol", "modbus-ascii"}, "--protocol"},
    {"NegativeLateWindow", {"--late-ms", "-1"}, "--late-ms"},
    {"ZeroFrameTimeout", {"--frame-timeout-ms", "0"}, "--frame-timeout-ms"},
    {"EmptyMetricsFile", {"--metrics-file", ""}, "--metrics-file"},
    {"NameWithAControlCharacter", {"--name", "meter\tone"}, "--name"},
    {"NameTooLong", {"--name", std::string(kMaxNameLength + 1, 'n')}, "--name"},
    {"EmptyTraceFile", {"--trace", ""}, "--trace"},
    {"ZeroTraceBound", {"--trace-max-mb", "0"}, "--trace-max-mb"},
    {"ReadOnlyInRawMode", {"-d", "/dev/null", "--read-only"}, "--read-only needs --protocol"},
    {"UnknownDeviceScheme", {"-d", "udp://10.0.0.1:502"}, "unknown scheme 'udp://'"},
    {"NetworkDeviceWithoutPort", {"-d", "tcp://10.0.0.1"}, "--device"},
    {"NetworkDevicePortOutOfRange", {"-d", "tcp://10.0.0.1:70000"}, "--device"},
    {"Ipv6DeviceWithoutBrackets", {"-d", "tcp://fe80::1:502"}, "--device"},
    {"ModbusTcpDeviceInRawMode", {"-d", "modbus-tcp://127.0.0.1:502"}, "modbus-tcp://... needs --protocol"},
    {"ConnectDelayOnATty", {"-d", "/dev/null", "--connect-delay-ms", "100"}, "--connect-delay-ms is for network"},
    {"FrameTimeoutInRawMode", {"--frame-timeout-ms", "200"}, "--frame-timeout-ms needs --protocol"},
    {"SimUnitsInRawMode", {"--sim-units", "1"}, "--sim-units needs --protocol"},
    {"SimUnitsWithADevice", {"--protocol", "modbus-tcp", "-d", "/dev/null", "--sim-units", "1-3"}, "--device"},
    {"SimUnitOutOfRange", {"--sim-units", "1,248"}, "'248'"},
    {"SimUnitsBackwards", {"--sim-units", "9-3"}, "'9-3'"},
    {"UnitMapTwoUnitsToOne", {"--protocol", "modbus-tcp", "--unit-map", "1=3,2=3"}, "two units go to unit 3"},
    {"UnitMapInRawMode", {"--unit-map", "1=2"}, "--unit-map needs --protocol"},
    {"UnitMappedTwiceAcrossOptions",
     {"--protocol", "modbus-tcp", "--unit-map", "1=3,2=4", "--unit-map", "1=5"},
     "--unit-map 1=5: unit 1 is mapped twice"},
    {"TwoUnitsToOneAcrossOptions",
     {"--protocol", "modbus-rtu", "--unit-map", "1=3", "--unit-map", "2=3"},
     "--unit-map 2=3: two units go to unit 3"},
    {"UnitMapToTheBroadcastOnASerialLine",
     {"--protocol", "modbus-tcp", "-d", "/dev/ttyS0", "--unit-map", "1=0"},
     "unit 0 is the broadcast on a serial line"},
    {"UnitMapToAReservedUnitBehindTcp",
     {"--protocol", "modbus-rtu", "-d", "tcp://127.0.0.1:4001", "--unit-map", "1=255"},
     "unit 255 is reserved"},
    {"Rs485OnANetworkDevice", {"-d", "tcp://127.0.0.1:4001", "--rs485"}, "are for serial devices"},
    {"Rs485WithoutADevice", {"--rs485"}, "are for serial devices: give one with --device"},
    {"Rs485RtsWithoutADevice", {"--rs485-rts", "low"}, "are for serial devices: give one with --device"},
    {"Rs485DelayWithoutADevice",
     {"--protocol", "modbus-rtu", "--rs485-delay-ms", "1,1"},
     "are for serial devices: give one with --device"},
    {"EchoWithoutADevice", {"--protocol", "modbus-tcp", "--echo"}, "--echo is for serial devices: give one"},
    {"Rs485RtsOnANetworkDevice",
     {"--protocol", "modbus-tcp", "-d", "modbus-tcp://[::1]:502", "--rs485-rts", "low"},
     "are for serial devices"},
    {"Rs485DelayOnANetworkDevice", {"-d", "tcp://127.0.0.1:4001", "--rs485-delay-ms", "2"}, "are for serial devices"},
    {"EchoOnANetworkDevice",
     {"--protocol", "modbus-rtu", "-d", "modbus-tcp://127.0.0.1:502", "--echo"},
     "--echo is for serial devices"},
    {"Rs485RtsLevel", {"--rs485-rts", "on"}, "--rs485-rts"},
    {"Rs485DelayTooLong", {"--rs485-delay-ms", "101"}, "--rs485-delay-ms"},
    {"Rs485DelayAfterMissing", {"--rs485-delay-ms", "5,"}, "--rs485-delay-ms"},
    {"Rs485DelayThree", {"--rs485-delay-ms", "1,2,3"}, "--rs485-delay-ms"},
    {"ValueForEcho", {"--echo=1"}, "'--echo'"},
    {"CacheRuleWithoutAge", {"--protocol", "modbus-tcp", "--cache", "1:3"}, "--cache"},
    {"CacheRuleOfAWrite", {"--protocol", "modbus-rtu", "--cache", "1:6=100"}, "'6'"},
    {"CacheRuleBackwards", {"--protocol", "modbus-rtu", "--cache", "1:3:9-0=100"}, "'9-0'"},
    {"CacheMsTooLong", {"--protocol", "modbus-tcp", "--cache-ms", "3600001"}, "--cache-ms"},
    {"ZeroCacheEntries", {"--protocol", "modbus-tcp", "--cache-entries", "0"}, "--cache-entries"},
    {"CacheMsInRawMode", {"--cache-ms", "100"}, "--cache-ms needs --protocol"},
    {"CacheRuleInRawMode", {"--cache", "1=100"}, "--cache needs --protocol"},
    {"CacheEntriesInRawMode", {"--cache-entries", "8"}, "--cache-entries needs --protocol"},
    {"GrantInRawMode", {"--grant", "*=read"}, "--grant needs --protocol"},
    {"GrantWithoutARight", {"--protocol", "modbus-tcp", "--grant", "192.168.10.5"}, "--grant: expected WHO=RIGHT"},
    {"GrantOfAWriteAsARead", {"--protocol", "modbus-rtu", "--grant", "*=read:1:6"}, "function 6 is no read"},
    {"GrantPrefixWithHostBits", {"--protocol", "modbus-tcp", "--grant", "10.1.2.3/8=read"}, "past its prefix"},
    {"GrantsThatOverlap",
     {"--protocol", "modbus-tcp", "--grant", "*=read", "--grant", "*=write:1"},
     "--grant *=write:1 overlaps --grant *=read: both grant * function 1 of unit 1"},
    {"GrantsOfOneAddressThatOverlap",
     {"--protocol", "modbus-rtu", "--grant", "192.168.10.5=write:1:16:100-119", "--grant",
      "192.168.10.5/32=write:1:6,16:110-129"},
     "function 16 of unit 1 at addresses 110-119"},
    {"GrantOverlappingReadOnly",
     {"--protocol", "modbus-rtu", "--read-only", "--grant", "*=write:1:3,6"},
     "--grant *=write:1:3,6 overlaps --read-only"},
};

// Empty on purpose: it only ties the suite to its row type, so that GetParam returns a
// BadCommandLine.
class BadCommandLineTest : public testing::TestWithParam<BadCommandLine> {};

// A bad command line has to end the daemon with status 2 and exactly one line on stderr, which
// names the culprit. Nothing may reach stdout, where a script could take it for a result.
TEST_P(BadCommandLineTest, OneLineNamingItAndExitStatus2)
{
    const BadCommandLine& bad = GetParam();
    ChildDaemon daemon(bad.args);
    int status = 0;
    // ASSERT rather than EXPECT: status starts as 0, and reading it after a failed wait would look
    // like a normal exit.
    ASSERT_TRUE(daemon.WaitExit(&status));
    // The exit code has a meaning only if the process ended by itself; a crash by signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::vector<std::string> lines = daemon.StderrLines();
    // The checks below read lines[0], so the test must stop unless there is exactly one line. The
    // message guards against the empty case itself.
    ASSERT_EQ(lines.size(), 1u) << "stderr: " << (lines.empty() ? "" : lines[0]);
    EXPECT_NE(lines[0].find(bad.named), std::string::npos) << lines[0];
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the line begins with the program's name.
    EXPECT_EQ(lines[0].rfind("tarnlinkd: ", 0), 0u) << lines[0];
    EXPECT_EQ(daemon.Stdout(), "");
}

// The row's name becomes the last part of the test name, as in
// Table/BadCommandLineTest.OneLineNamingItAndExitStatus2/Parity. GoogleTest wants these names
// unique within the suite and made of letters, digits and underscores, so a new row needs a name
// of that kind.
INSTANTIATE_TEST_SUITE_P(Table, BadCommandLineTest, testing::ValuesIn(kBadCommandLines),
                         [](const testing::TestParamInfo<BadCommandLine>& row) { return row.param.name; });

// Help is a successful run: status 0, text on stdout and nothing on stderr. A new option does not
// show up here by itself; it has to be added to the list to be checked.
TEST(CommandLineTest, HelpExplainsTheOptionsAndExits0)
{
    ChildDaemon daemon({"--help"});
    int status = 0;
    ASSERT_TRUE(daemon.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string help = daemon.Stdout();
    for (const char* option : {"--port",
                               "--device",
                               "--baud",
                               "--data-bits",
                               "--parity",
                               "--stop-bits",
                               "--timeout-ms",
                               "--gap-ms",
                               "--turnaround-ms",
                               "--rs485",
                               "--sim-delay-us",
                               "--log-level",
                               "--log-config",
                               "--thread-stack-kib",
                               "--stats-interval",
                               "--protocol",
                               "--late-ms",
                               "--frame-timeout-ms",
                               "--read-only",
                               "--grant",
                               "--sim-units",
                               "--metrics-file",
                               "--unit-map",
                               "--rs485-rts",
                               "--rs485-delay-ms",
                               "--echo",
                               "--connect-delay-ms",
                               "modbus-tcp://HOST:PORT",
                               "--name",
                               "--trace",
                               "--trace-max-mb",
                               "--version"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    // These phrases pin down explanations beyond the option list. Rewording one of them in the
    // help text means changing it here as well.
    EXPECT_NE(help.find("USB adapters deliver received bytes in bursts"), std::string::npos);
    EXPECT_NE(help.find("SIGHUP reopens the log files"), std::string::npos);
    EXPECT_NE(help.find("JOURNAL_STREAM"), std::string::npos);
    // The exit statuses that a unit's RestartPreventExitStatus= relies on.
    EXPECT_NE(help.find("Exit status:\n  0  "), std::string::npos);
    EXPECT_NE(help.find("\n  1  "), std::string::npos);
    EXPECT_NE(help.find("\n  2  a bad option"), std::string::npos);
    // The per-mode defaults are filled in.
    EXPECT_EQ(help.find('{'), std::string::npos);
    // The number comes from the constant in Options.h, so a new default needs no change here, but
    // the help must show the same value as the code.
    EXPECT_NE(help.find(std::to_string(kModbusDefaultLateMs) + " in the"), std::string::npos);
    // Every line fits a terminal of 80 columns.
    std::istringstream lines(help);
    // Counts bytes per line without the newline, so a line of exactly 80 passes.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(daemon.StderrLines().empty());
}

// Uses the short form -V, while the help test looks for --version.
TEST(CommandLineTest, VersionPrintsTheProjectVersion)
{
    ChildDaemon daemon({"-V"});
    int status = 0;
    ASSERT_TRUE(daemon.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The whole output is compared, so a second line or a missing newline fails. The explicit
    // std::string makes the + signs join text.
    EXPECT_EQ(daemon.Stdout(), std::string("tarnlinkd ") + TARNLINK_VERSION + "\n");
}

// Every --unit-map adds its pairs to the map the daemon serves.
TEST(CommandLineTest, RepeatedUnitMapsAddUp)
{
    // The second option carries two pairs, so this covers both ways to give several. Port 0 lets
    // the system choose a free one, which keeps parallel runs apart.
    ChildDaemon daemon({"-p", "0", "--protocol", "modbus-tcp", "--unit-map", "4=1", "--unit-map", "6=3,5=2"});
    // Waiting for the port first means the log is counted on a daemon that has got through its
    // start.
    ASSERT_GT(daemon.WaitPort(), 0);
    // The pairs are expected in the order given, 4, 6, 5, and not sorted by unit. The count of 1
    // also requires one line for the whole map rather than one per option.
    EXPECT_EQ(daemon.CountLog("Unit map 4=1,6=3,5=2: "), 1);
    StopCleanly(daemon);
}

// A device that can never work is an error at start, with its reason.
struct UnusableDevice {
    const char* name;
    std::vector<std::string> args;  // "PTY" stands for a fresh pseudo-terminal
    const char* reason;
};
// Test names and failure messages show the row by its name.
void PrintTo(const UnusableDevice& row, std::ostream* out)
{
    *out << row.name;
}

// Every row must begin with -d and the device, because the test reads the device name from
// args[1]. The three PTY rows show that each of --rs485, --rs485-rts and --rs485-delay-ms asks for
// RS-485 mode without the others; a pseudo-terminal is a real terminal but has no such mode.
const UnusableDevice kUnusableDevices[] = {
    {"NotATerminal", {"-d", "/dev/null"}, "not a serial device"},
    {"Directory", {"-d", "/dev"}, "not a serial device (a directory)"},
    {"NoRs485Support", {"-d", "PTY", "--rs485"}, "does not support RS-485 mode"},
    {"NoRs485SupportForRtsLow", {"-d", "PTY", "--rs485-rts", "low"}, "does not support RS-485 mode"},
    {"NoRs485SupportForDelays", {"-d", "PTY", "--rs485-delay-ms", "5,2", "--echo"}, "does not support RS-485 mode"},
};

// Carries no state; the pseudo-terminal belongs to the test body.
class UnusableDeviceTest : public testing::TestWithParam<UnusableDevice> {};

// These command lines are well formed, so the status is 1 and not the 2 of a bad option. The
// failure shows up only once the daemon tries the device.
TEST_P(UnusableDeviceTest, ClearErrorAndExitStatus1)
{
    // Opened for every row, also for those without "PTY", which keeps the body free of a special
    // case.
    PseudoTerminal pty = OpenPseudoTerminal();
    std::vector<std::string> args = GetParam().args;
    // Works on a copy of the arguments, since the row itself is const. The path of a
    // pseudo-terminal is known only at run time, hence the placeholder in the table.
    for (std::string& arg : args)
        if (arg == "PTY")
            arg = pty.slavePath;
    // Appended at the end, so that the device stays at args[1].
    args.insert(args.end(), {"-p", "0"});
    ChildDaemon daemon(args);
    int status = 0;
    ASSERT_TRUE(daemon.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(daemon.CountLog(GetParam().reason), 1);
    // After the substitution args[1] is the real path, so for a PTY row the message must show the
    // path of the slave and not the placeholder.
    EXPECT_EQ(daemon.CountLog("Cannot use serial device " + args[1] + ": "), 1);
    // The daemon must give up before it opens its port, so that no client can connect to a daemon
    // without a usable device.
    EXPECT_EQ(daemon.CountLog("Listening on TCP port"), 0);
    // Closed only after the daemon has ended: the slave's path lasts only as long as its master is
    // open.
    close(pty.master);
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableDeviceTest, testing::ValuesIn(kUnusableDevices),
                         [](const testing::TestParamInfo<UnusableDevice>& row) { return row.param.name; });

// A device the daemon may not open: the hint names the device's group only
// if that group may read and write it.
struct PermissionCase {
    // One set of permission bits and whether the hint may name the group. Mode 0620 is the telling
    // case: the group may write but not read, so joining it would not help and the hint must leave
    // it out.
    const char* name;
    mode_t mode;
    bool namesGroup;
};
// Test names and failure messages show the row by its name.
void PrintTo(const PermissionCase& row, std::ostream* out)
{
    *out << row.name;
}

class PermissionHintTest : public testing::TestWithParam<PermissionCase> {};

// Unlike an unusable device, a refused one does not end the daemon: it logs the reason and keeps
// running until it is told to stop. The test reads the hint from that log line.
TEST_P(PermissionHintTest, NamesOnlyAGroupThatMayOpenTheDevice)
{
    // Root opens any device: the daemon runs as nobody, in no group.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the daemon as another user";
    // Checks the same absolute path that the daemon is started through below, so a system without
    // the tool skips the test instead of failing it.
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs setpriv (util-linux)";
    PseudoTerminal pty = OpenPseudoTerminal();
    ASSERT_GE(pty.master, 0);
    // Gives the device to root, so that the daemon's user is not its owner. The group argument -1
    // means leave the group as it is.
    ASSERT_EQ(chown(pty.slavePath.c_str(), 0, static_cast<gid_t>(-1)), 0) << ErrorText(errno);
    // No mode in the table gives other users any right, so user 65534 is refused in all three
    // cases and only the group bits change the hint.
    ASSERT_EQ(chmod(pty.slavePath.c_str(), GetParam().mode), 0) << ErrorText(errno);
    struct stat status;
    ASSERT_EQ(stat(pty.slavePath.c_str(), &status), 0);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of this test looks up groups
    group* owner = getgrgid(status.st_gid);
    ASSERT_NE(owner, nullptr);
    // Copied at once, because getgrgid returns a pointer to storage that a later lookup may
    // overwrite.
    const std::string groupName = owner->gr_name;
    // The last argument is the command put in front of the daemon, which changes user and group
    // before running it. Clearing the supplementary groups matters: one left over from root could
    // be the device's own group and let the daemon in.
    ChildDaemon daemon({"-d", pty.slavePath, "-p", "0", "--stats-interval", "0"}, {}, "",
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(daemon.WaitLog("not available (open: Permission denied")) << daemon.StderrLines().size();
    std::string line = daemon.LastLine("not available (open: Permission denied");
    // The positive case checks the name together with the words around it; the negative one checks
    // that no group is mentioned at all, whatever its name.
    if (GetParam().namesGroup)
        EXPECT_NE(line.find("; members of group " + groupName + " may open it)"), std::string::npos) << line;
    else
        EXPECT_EQ(line.find("members of group"), std::string::npos) << line;
    // The daemon is still running at this point, so it has to be stopped. A device it could not
    // open must not spoil its exit status, which is 0.
    daemon.Signal(SIGTERM);
    int exitStatus = 0;
    ASSERT_TRUE(daemon.WaitExit(&exitStatus));
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    close(pty.master);
}

// Read and write for the group are both needed for the hint: the group digit is 0 in 0600, 2 in
// 0620 and 6 in 0660, and only the 6 names the group.
INSTANTIATE_TEST_SUITE_P(Table, PermissionHintTest,
                         testing::Values(PermissionCase{"OwnerOnly", 0600, false},
                                         PermissionCase{"GroupMayOnlyWrite", 0620, false},
                                         PermissionCase{"GroupMayReadAndWrite", 0660, true}),
                         [](const testing::TestParamInfo<PermissionCase>& row) { return row.param.name; });

// The file must take the place of the built-in log and not add to it: the lines go to the
// configured file and stderr stays empty.
TEST(CommandLineTest, LogConfigFileReplacesTheBuiltInLog)
{
    TempDir dir;
    std::string logFile = dir.path() + "/tarnlinkd.log";
    std::string config = dir.path() + "/log.properties";
    {
        // The inner block closes the stream, which writes the text out to disk before the daemon
        // starts and reads it.
        std::ofstream out(config);
        // The layout puts the category, a bar and then the message, so the expected line reads
        // "tarnlinkd|Listening on TCP port". The built-in log is not known to write that form, so
        // finding it shows the pattern was used.
        out << "log4cpp.rootCategory=INFO, file\n"
               "log4cpp.appender.file=org.apache.log4j.FileAppender\n"
               "log4cpp.appender.file.fileName="
            << logFile
            << "\n"
               "log4cpp.appender.file.layout=org.apache.log4j.PatternLayout\n"
               "log4cpp.appender.file.layout.ConversionPattern=%c|%m%n\n";
    }
    ChildDaemon daemon({"-p", "0", "--log-config", config});
    std::string logged;
    // Polls up to 500 times with 10 ms between, about 5 seconds in all, and stops as soon as the
    // line is there. A failure to find it is reported after the loop.
    for (int i = 0; i < 500 && logged.find("tarnlinkd|Listening on TCP port") == std::string::npos; ++i) {
        usleep(10 * 1000);
        // Opened anew each time, because the file may not exist in the first rounds. A failed open
        // yields no characters, so logged is just empty and the loop goes on.
        std::ifstream in(logFile);
        logged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(logged.find("tarnlinkd|Listening on TCP port"), std::string::npos) << logged;
    EXPECT_TRUE(daemon.StderrLines().empty());
    daemon.Signal(SIGTERM);
    int status = 0;
    ASSERT_TRUE(daemon.WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A port that is taken ends the second daemon with status 1, the same as an unusable device, and
// the log line must give the port number.
TEST(CommandLineTest, PortInUseExitsWithStatus1)
{
    ChildDaemon first({"-p", "0"});
    // Waiting here ensures that the first daemon holds the port before the second one asks for it;
    // otherwise either of them could win.
    int port = first.WaitPort();
    ASSERT_GT(port, 0);
    ChildDaemon second({"-p", std::to_string(port)});
    int status = 0;
    ASSERT_TRUE(second.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(second.CountLog("Cannot listen on TCP port " + std::to_string(port)), 1);
    // The first daemon must have come through the clash unharmed, so it still has to stop on the
    // signal with status 0.
    first.Signal(SIGTERM);
    ASSERT_TRUE(first.WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
