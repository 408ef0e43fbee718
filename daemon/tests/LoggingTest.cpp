// SPDX-License-Identifier: MIT
// The daemon's log, run as a child process: SIGHUP and logrotate, the
// journal's priority prefix, --log-config files it must refuse, signals
// while it starts, and repeated lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "DaemonTestKit.h"
#include "util/ErrorText.h"

using namespace daemontest;

namespace {

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
}

int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

void PauseMs(long ms)
{
    timespec pause{0, ms * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

// A FileAppender for every category, lines "category|message".
std::string FileLogConfig(const std::string& logFile)
{
    return "log4cpp.rootCategory=INFO, file\n"
           "log4cpp.appender.file=org.apache.log4j.FileAppender\n"
           "log4cpp.appender.file.fileName=" +
           logFile +
           "\n"
           "log4cpp.appender.file.layout=org.apache.log4j.PatternLayout\n"
           "log4cpp.appender.file.layout.ConversionPattern=%c|%m%n\n";
}

// logrotate renames the file and sends SIGHUP: the daemon writes on in a
// new file under the old name, and no client notices.
TEST(SighupTest, LogFileIsReopenedAfterARenameAndClientsStayServed)
{
    TempDir dir;
    const std::string log = dir.path() + "/tarnlinkd.log";
    const std::string rotated = log + ".1";
    const std::string config = dir.path() + "/log.properties";
    WriteFile(config, FileLogConfig(log));
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "0", "--log-config", config});
    const std::string listening = "tarnlinkd|Listening on TCP port ";
    ASSERT_TRUE(WaitFileContains(log, listening)) << ReadFile(log);
    std::string logged = ReadFile(log);
    int port = std::atoi(logged.c_str() + logged.find(listening) + listening.size());
    ASSERT_GT(port, 0);
    LineClient client(port);
    client.Send("before\n");
    EXPECT_EQ(client.ReceiveLine(), "before\n");

    ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0) << ErrorText(errno);
    daemon.Signal(SIGHUP);
    ASSERT_TRUE(WaitFileContains(log, "tarnlinkd|Received SIGHUP, reopened the log files"));
    client.Send("after\n");
    EXPECT_EQ(client.ReceiveLine(), "after\n");
    LineClient second(port);
    second.Send("second\n");
    EXPECT_EQ(second.ReceiveLine(), "second\n");
    EXPECT_TRUE(WaitFileContains(log, "Received connection from 127.0.0.1"));

    StopCleanly(daemon);
    EXPECT_TRUE(daemon.StderrLines().empty());
    std::string before = ReadFile(rotated);
    std::string after = ReadFile(log);
    EXPECT_EQ(CountOf(before, "Received connection from 127.0.0.1"), 1) << before;
    EXPECT_EQ(CountOf(before, "SIGHUP"), 0) << before;
    EXPECT_EQ(CountOf(after, "Received connection from 127.0.0.1"), 1) << after;
    EXPECT_EQ(CountOf(after, "SIGHUP"), 1) << after;
    EXPECT_EQ(CountOf(after, "tarnlinkd|tarnlinkd stopped"), 1) << after;
}

TEST(SighupTest, BuiltInLogSaysItOnceEachTimeAndServesOn)
{
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "0"});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    LineClient client(port);
    for (int round = 1; round <= 2; ++round) {
        daemon.Signal(SIGHUP);
        ASSERT_TRUE(daemon.WaitLog("INFO tarnlinkd: Received SIGHUP, reopened the log files", round));
        client.Send("ping\n");
        EXPECT_EQ(client.ReceiveLine(), "ping\n");
    }
    StopCleanly(daemon);
    EXPECT_EQ(daemon.CountLog("SIGHUP"), 2);
}

bool IsTimeStamp(const std::string& text)
{
    const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// JOURNAL_STREAM names the journal's stream by device and inode; only when
// stderr is that stream do the lines change.
struct JournalCase {
    const char* name;
    const char* journalStream;  // "/dev/null" stands for that file's device:inode
    bool journal;
};
// Test names and failure messages show the row by its name.
void PrintTo(const JournalCase& row, std::ostream* out)
{
    *out << row.name;
}

class JournalTest : public testing::TestWithParam<JournalCase> {};

TEST_P(JournalTest, PriorityPrefixInPlaceOfTheTimeStampOnlyOnTheJournal)
{
    std::string stream = GetParam().journalStream;
    if (stream == "/dev/null") {
        struct stat status;
        ASSERT_EQ(stat("/dev/null", &status), 0);
        stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    TempDir dir;
    ChildDaemon daemon({"-p", "0", "-d", dir.path() + "/absent", "--log-level", "debug", "--stats-interval", "0"},
                       {"JOURNAL_STREAM=" + stream});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    {
        // The library's own lines, at error and debug level.
        LineClient client(port);
        client.Send("request\n");
        ASSERT_TRUE(daemon.WaitLog("A connection to the serial device has not yet been established"));
    }
    StopCleanly(daemon);

    std::vector<std::string> lines = daemon.StderrLines();
    ASSERT_GE(lines.size(), 5u);
    for (const std::string& line : lines) {
        if (GetParam().journal) {
            // "<N>LEVEL category: message", N the level's syslog priority.
            std::string level = line.substr(3, line.find(' ') - 3);
            const char* prefix = level == "ERROR" ? "<3>" : level == "INFO" ? "<6>" : level == "DEBUG" ? "<7>" : "?";
            EXPECT_EQ(line.substr(0, 3), prefix) << line;
        } else {
            // "YYYY-MM-DD HH:MM:SS.mmm LEVEL category: message"
            EXPECT_TRUE(IsTimeStamp(line.substr(0, 23))) << line;
            EXPECT_EQ(line.find('<'), std::string::npos) << line;
        }
        EXPECT_NE(line.find(": "), std::string::npos) << line;
    }
    if (GetParam().journal) {
        EXPECT_GE(daemon.CountLog("<3>ERROR DaemonObj: A connection to the serial device has not yet been established"),
                  1);
        EXPECT_EQ(daemon.CountLog("<7>DEBUG ConnectedClientObj: Starting RxListenerThread"), 1);
        EXPECT_EQ(daemon.CountLog("<3>ERROR tarnlinkd: Serial device " + dir.path() + "/absent not available"), 1);
        EXPECT_EQ(daemon.CountLog("<6>INFO tarnlinkd: Listening on TCP port " + std::to_string(port)), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, JournalTest,
                         testing::Values(JournalCase{"StderrIsTheJournal", kStderrDeviceInode, true},
                                         JournalCase{"JournalIsAnotherFile", "/dev/null", false},
                                         JournalCase{"NotADeviceAndInode", "journal", false}),
                         [](const testing::TestParamInfo<JournalCase>& row) { return row.param.name; });

// A client that connects, is served and hangs up leaves no error in the
// journal: the library's disconnect line is info in this daemon's log.
TEST(JournalTest, OrdinaryDisconnectIsNoError)
{
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "0"},
                       {std::string("JOURNAL_STREAM=") + kStderrDeviceInode});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    for (int i = 0; i < 2; ++i) {
        LineClient client(port);
        client.Send("hello\n");
        ASSERT_EQ(client.ReceiveLine(), "hello\n");
    }
    ASSERT_TRUE(daemon.WaitLog("<6>INFO ConnectedClientObj: Client disconnected/Msg receive generated an error", 2));
    StopCleanly(daemon);
    EXPECT_EQ(daemon.CountLog("<3>"), 0) << daemon.LastLine("<3>");
}

// The lines written before the log exists carry the error priority too.
TEST(JournalTest, StartErrorsCarryTheErrorPriority)
{
    TempDir dir;
    const std::string config = dir.path() + "/log.properties";
    WriteFile(config,
              "log4cpp.rootCategory=INFO, f\n"
              "log4cpp.appender.f=FileAppender\n"
              "log4cpp.appender.f.fileName=" +
                  dir.path() +
                  "/missing/tarnlinkd.log\n"
                  "log4cpp.appender.f.layout=SimpleLayout\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "65536"}, std::vector<std::string>{"-p", "0", "--log-config", config}}) {
        ChildDaemon daemon(args, {"JOURNAL_STREAM=" + std::string(kStderrDeviceInode)});
        int status = 0;
        ASSERT_TRUE(daemon.WaitExit(&status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
        std::vector<std::string> lines = daemon.StderrLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("<3>tarnlinkd: ", 0), 0u) << lines[0];
    }
}

// A --log-config that log4cpp would take and then hang on, or that would
// leave the daemon without a log, stops it at start: one line, exit 2.
struct BadLogConfig {
    const char* name;
    const char* properties;            // "DIR" stands for a private directory
    std::vector<std::string> reasons;  // each must be in the line; "DIR" as above
};
// Test names and failure messages show the row by its name.
void PrintTo(const BadLogConfig& row, std::ostream* out)
{
    *out << row.name;
}

// clang-format off
#define ROLLING_APPENDER(numbers)                                      \
    "log4cpp.rootCategory=INFO, r\n"                                   \
    "log4cpp.appender.r=org.apache.log4j.RollingFileAppender\n"        \
    "log4cpp.appender.r.fileName=DIR/rolling.log\n" numbers            \
    "log4cpp.appender.r.layout=org.apache.log4j.PatternLayout\n"       \
    "log4cpp.appender.r.layout.ConversionPattern=%c|%m%n\n"
#define FILE_APPENDER(name, file)                                       \
    "log4cpp.appender." name "=FileAppender\n"                          \
    "log4cpp.appender." name ".fileName=" file "\n"                     \
    "log4cpp.appender." name ".layout=org.apache.log4j.PatternLayout\n" \
    "log4cpp.appender." name ".layout.ConversionPattern=%c|%m%n\n"
// clang-format on

const BadLogConfig kBadLogConfigs[] = {
    // Taken as about four thousand million backups: the first full file hangs the daemon.
    {"NegativeMaxBackupIndex",
     ROLLING_APPENDER("log4cpp.appender.r.maxFileSize=200\nlog4cpp.appender.r.maxBackupIndex=-5\n"),
     {"'-5'", "log4cpp.appender.r.maxBackupIndex", "from 0 to 1000"}},
    {"HugeMaxBackupIndex",
     ROLLING_APPENDER("log4cpp.appender.r.maxFileSize=200\nlog4cpp.appender.r.maxBackupIndex = 4294967291\n"),
     {"'4294967291'", "maxBackupIndex"}},
    // atoi: 10 bytes, a roll-over for every line.
    {"MaxFileSizeWithAUnit",
     ROLLING_APPENDER("log4cpp.appender.r.maxFileSize=10MB\n"),
     {"'10MB'", "log4cpp.appender.r.maxFileSize"}},
    {"NegativeMaxFileSizeLog4jKey",
     ROLLING_APPENDER("log4j.appender.r.maxFileSize=-1\n"),
     {"'-1'", "log4j.appender.r.maxFileSize"}},
    {"FileInAMissingDirectory",
     "log4cpp.rootCategory=INFO, f\n" FILE_APPENDER("f", "DIR/missing/tarnlinkd.log"),
     {"'DIR/missing/tarnlinkd.log'", "appender 'f'", "No such file or directory"}},
    {"FileIsADirectory", "log4cpp.rootCategory=INFO, f\n" FILE_APPENDER("f", "DIR"), {"'DIR'", "Is a directory"}},
    {"RollingFileInAMissingDirectory",
     "log4cpp.rootCategory=INFO, r\n"
     "log4cpp.appender.r=RollingFileAppender\n"
     "log4cpp.appender.r.fileName=DIR/missing/rolling.log\n"
     "log4cpp.appender.r.maxFileSize=100000\n"
     "log4cpp.appender.r.maxBackupIndex=3\n"
     "log4cpp.appender.r.layout=org.apache.log4j.SimpleLayout\n",
     {"'DIR/missing/rolling.log'", "No such file or directory"}},
    // Not only the root category's appenders are checked.
    {"CategoryAppenderCannotOpen",
     "log4cpp.rootCategory=INFO, ok\n"
     "log4cpp.category.DaemonObj=ERROR, bad\n" FILE_APPENDER("ok", "DIR/ok.log")
         FILE_APPENDER("bad", "DIR/missing/bad.log"),
     {"'DIR/missing/bad.log'", "appender 'bad'"}},
};

std::string WithDir(std::string text, const std::string& dir)
{
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size()))
        text.replace(at, 3, dir);
    return text;
}

class BadLogConfigTest : public testing::TestWithParam<BadLogConfig> {};

TEST_P(BadLogConfigTest, RefusedAtStartWithTheReasonAndExitStatus2)
{
    TempDir dir;
    const std::string config = dir.path() + "/log.properties";
    WriteFile(config, WithDir(GetParam().properties, dir.path()));
    ChildDaemon daemon({"-p", "0", "--log-config", config});
    int status = 0;
    ASSERT_TRUE(daemon.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::vector<std::string> lines = daemon.StderrLines();
    ASSERT_EQ(lines.size(), 1u) << "stderr: " << (lines.empty() ? "" : lines[0]);
    EXPECT_EQ(lines[0].rfind("tarnlinkd: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(config), std::string::npos) << lines[0];
    for (const std::string& reason : GetParam().reasons)
        EXPECT_NE(lines[0].find(WithDir(reason, dir.path())), std::string::npos) << reason << " in " << lines[0];
    EXPECT_EQ(daemon.Stdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, BadLogConfigTest, testing::ValuesIn(kBadLogConfigs),
                         [](const testing::TestParamInfo<BadLogConfig>& row) { return row.param.name; });

// A stop signal while the start hangs (here: a --log-config FIFO whose
// writer never writes) stops the daemon at once with status 0.
struct StartingStop {
    const char* name;
    int signalNumber;
    const char* said;
};
// Test names and failure messages show the row by its name.
void PrintTo(const StartingStop& row, std::ostream* out)
{
    *out << row.name;
}

class StopWhileStartingTest : public testing::TestWithParam<StartingStop> {};

TEST_P(StopWhileStartingTest, ExitsAtOnceWithStatus0)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/log.properties";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << ErrorText(errno);
    ChildDaemon daemon({"-p", "0", "--log-config", fifo});
    // A non-blocking open for writing succeeds once the daemon has the FIFO
    // open for reading; from then on it waits for bytes that never come.
    int writer = -1;
    for (int i = 0; i < 1000 && writer < 0; ++i) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            PauseMs(10);
    }
    ASSERT_GE(writer, 0) << "the daemon never opened the FIFO";
    daemon.Signal(GetParam().signalNumber);
    int status = -1;
    bool exited = daemon.WaitExit(&status, milliseconds(5000));
    close(writer);
    ASSERT_TRUE(exited) << "the signal was ignored";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(daemon.CountLog(GetParam().said), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, StopWhileStartingTest,
                         testing::Values(StartingStop{"Sigterm", SIGTERM, "received SIGTERM while starting"},
                                         StartingStop{"Sigint", SIGINT, "received SIGINT while starting"}),
                         [](const testing::TestParamInfo<StartingStop>& row) { return row.param.name; });

// A stop signal between the start of the log and the port's listening is
// not lost: the device's first line comes just before the listener starts.
TEST(StopWhileStartingTest, SignalBeforeTheListenerListensStops)
{
    TempDir dir;
    ChildDaemon daemon({"-p", "0", "-d", dir.path() + "/absent", "--stats-interval", "0"});
    ASSERT_TRUE(daemon.WaitLog("not available"));
    daemon.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(&status)) << "the signal was ignored";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(daemon.CountLog("tarnlinkd stopped"), 1);
}

// A client that floods while the device is away: the library's line once,
// then one count for all its repeats, written once they stop.
TEST(RepeatedLineTest, CollapsesIntoOneCount)
{
    TempDir dir;
    ChildDaemon daemon({"-p", "0", "-d", dir.path() + "/absent", "--stats-interval", "0"});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    const std::string line = "ERROR DaemonObj: A connection to the serial device has not yet been established";
    const std::string repeated = "ERROR DaemonObj: last message repeated ";
    // 1024 bytes each, the most one receive takes: TCP may split them into
    // more requests, but cannot join two into one.
    constexpr int kRequests = 200;
    LineClient client(port);
    // The listener's lines for this connection come first, not amid the run.
    ASSERT_TRUE(daemon.WaitLog("Waiting for a connection", 2));
    for (int i = 0; i < kRequests; ++i)
        client.Send(std::string(1024, static_cast<char>('a' + i % 26)));
    // Nothing else is logged: the count comes about a second after the last.
    ASSERT_TRUE(daemon.WaitLog(repeated));
    EXPECT_EQ(daemon.CountLog(line), 1);
    long long repeats = 0;
    size_t bytes = 0;
    for (const std::string& logged : daemon.StderrLines()) {
        bytes += logged.size() + 1;
        size_t at = logged.find(repeated);
        if (at != std::string::npos)
            repeats += std::atoll(logged.c_str() + at + repeated.size());
    }
    EXPECT_GE(repeats, kRequests - 1);
    EXPECT_LT(bytes, 2000u);

    // Another line ends the run; the same line after it is written again.
    LineClient second(port);
    ASSERT_TRUE(daemon.WaitLog("Received connection from 127.0.0.1", 2));
    second.Send("request\n");
    EXPECT_TRUE(daemon.WaitLog(line, 2));
    StopCleanly(daemon);
}

}  // namespace
