// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_OPTIONS_H
#define TARNLINKD_OPTIONS_H

// The daemon's command line and its config file (--config): parsed by the
// main thread before any other thread starts, and again into new Options at
// each reload (SIGHUP); the Options a daemon started with stay read-only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cache/CachePolicy.h"
#include "config/DeviceKind.h"
#include "line/LineSettings.h"
#include "protocol/Grants.h"
#include "protocol/Protocol.h"

enum class LogLevel { Error, Info, Debug };

// A network device's address, from the --device string.
struct NetworkAddress {
    std::string host;  // a name or an address; an IPv6 literal without its brackets
    int port = 0;
};

// The instance's name when --name is not given, or given empty.
constexpr const char* kDefaultName = "tarnlinkd";
// The longest --name: a label value that stays readable in a dashboard.
constexpr size_t kMaxNameLength = 128;

// The read cache's entry bound when --cache-entries is not given.
constexpr int kDefaultCacheEntries = 1024;

struct Options {
    int port = 5020;
    std::string device;                       // empty: the built-in simulated device
    DeviceKind deviceKind = DeviceKind::Tty;  // from the device string
    NetworkAddress deviceAddress;             // for the network kinds
    // Network devices: the pause after a connect before the first request.
    int connectDelayMs = 0;
    LineSettings line;
    int timeoutMs = 1000;
    int gapMs = -1;        // -1: DefaultGapMs(line) once parsing is done
    int turnaroundMs = 0;  // when not given: 0 raw, kModbusTurnaroundMs in the Modbus modes
    Rs485Settings rs485;
    // The adapter hands back what was sent: each request's echo is read and
    // compared before its answer.
    bool echo = false;
    Protocol protocol = Protocol::Raw;
    int lateMs = 0;             // when not given: 0 raw, kModbusDefaultLateMs in the Modbus modes
    long long simDelayUs = -1;  // -1: the wire time of each exchange at the line's baud rate
    LogLevel logLevel = LogLevel::Info;
    std::string logConfig;
    int threadStackKib = 256;
    int statsIntervalS = 60;
    // Modbus modes: refuse every request that is no read (exception 01):
    // the grant *=read.
    bool readOnly = false;
    // Modbus modes: the --grant rules in their order (protocol/Grants.h);
    // none (and no --read-only): every request is served.
    std::vector<Grant> grants;
    // The simulated Modbus slave's units (without --device): empty means 1..247.
    std::string simUnits;
    // With a request rule (Modbus modes): a partial request dropped after
    // this much silence. When not given: kModbusFrameTimeoutMs in the Modbus
    // modes; -1 (no rule) raw.
    int frameTimeoutMs = -1;
    // Prometheus text file written every stats interval; empty: none.
    std::string metricsFile;
    // The instance's name, the `name` label of every series in the metrics
    // file: an instance unit's NAME, so that the files of several daemons
    // can share one textfile collector.
    std::string name = kDefaultName;
    // The pcapng capture of both sides (--trace); empty: none. One file's
    // bound in MiB before it becomes FILE.1.
    std::string traceFile;
    int traceMaxMb = 64;
    // Modbus modes: pairs of a client's unit and the unit it reaches on the
    // line (every --unit-map in its order), each client unit and each line
    // unit once.
    std::vector<std::pair<uint8_t, uint8_t>> unitMap;
    // Modbus modes: the read cache. The age bound of a read no rule covers
    // (0: not cached), the --cache rules in their order, and the most
    // answers kept.
    int cacheMs = 0;
    std::vector<CacheRule> cacheRules;
    int cacheEntries = kDefaultCacheEntries;
    // --config as given: empty for none; a leading '-' makes a missing file
    // no error.
    std::string configFile;
    // Every option as given, the config file's first, each by its long name
    // with its value ("" for a flag): what a reload compares.
    std::vector<std::pair<std::string, std::string>> given;
};

// The Modbus serial line guide's turnaround after a broadcast.
constexpr int kModbusTurnaroundMs = 100;
// After a timeout in the Modbus modes, what still arrives within this window
// is read away rather than taken for the next request's answer: a slave that
// answers at 600 ms against -t 500 (100 ms late; 150 ms was measured to be
// enough) is then never delivered to the wrong master. A slave that does not
// answer at all costs this much more per request after the first.
constexpr int kModbusDefaultLateMs = 300;
// A partial Modbus request is dropped after this much silence from its client.
constexpr int kModbusFrameTimeoutMs = 1000;

// USB serial adapters hand received bytes to the host in bursts (FTDI chips
// every 16 ms by default), so the gap that ends an answer must be longer
// than a pause between bursts: 20 ms, or 4 character times on slow lines.
int DefaultGapMs(const LineSettings& line);

struct ParseResult {
    enum Outcome { Run, ExitSuccess, ExitUsage } outcome = Run;
    // For ExitSuccess: the text for stdout (help, version); for ExitUsage:
    // the one line for stderr, without its newline.
    std::string message;
};

// The longest one request handler call may take with these options: the
// request (up to 1024 bytes) and an answer (up to 260) on the wire, the
// timeout, the gap, the late window and the turnaround, the RS-485 delays,
// with --echo the echo's own wait, a network device's connect and connect
// delay and the exchange that an idle close cut short before the request
// went again, and a second of margin for a loaded system. A call still in
// progress after it is hung.
long long HandlerDeadlineMs(const Options& options);

// How the config file's text is read: true with the whole text, or false
// with errno's value in *error.
using ConfigReader = bool (*)(const std::string& path, std::string* text, int* error);
// The longest config file read.
constexpr size_t kMaxConfigFileBytes = 1 << 20;
// Reads a regular file of up to kMaxConfigFileBytes (EFBIG beyond it).
bool ReadConfigFile(const std::string& path, std::string* text, int* error);

// Parses argv with getopt_long and, with --config FILE, FILE's lines before
// the command line: one option a line, its long name without the dashes, a
// space and its value, a flag alone; blank lines and lines whose first
// character other than a space is '#' are skipped. The command line
// overrides the file; a repeatable option counts both. A bad line is an
// ExitUsage whose message starts with "FILE:LINE: ". Not thread safe
// (getopt's globals): call from the main thread only.
// Every value not given comes from the option table or, where it depends on
// --protocol or the line, from the rules above.
ParseResult ParseOptions(int argc, char** argv, Options* options, ConfigReader readConfig = ReadConfigFile);

// A --sim-units list: "N", "N-M" (N <= M) or several joined by commas,
// each unit from 1 to 247. On success *units holds them sorted, each once;
// false with what is wrong in *error.
bool ParseUnitList(const std::string& list, std::vector<uint8_t>* units, std::string* error);

// Which kind of device `device` names and, for a network device, its
// address; false with what is wrong in *error ("tcp://HOST:PORT" with an
// IPv4 address, a name or an [IPv6] literal, and a port from 1 to 65535).
bool ParseDevice(const std::string& device, DeviceKind* kind, NetworkAddress* address, std::string* error);
// True for the kinds reached over the network.
inline bool IsNetworkDevice(DeviceKind kind)
{
    return RowOf(kind).network;
}
// A --unit-map list: "FROM=TO" or several joined by commas, FROM from 1 to
// 247 and TO from 0 to 255 (whether the line takes it is checked with the
// device), no FROM twice and no TO twice, counting the pairs already in
// *pairs. On success they are appended to *pairs in their order; false with
// what is wrong in *error, and *pairs unchanged.
bool ParseUnitMap(const std::string& list, std::vector<std::pair<uint8_t, uint8_t>>* pairs, std::string* error);

// The long names of the options that `fresh` gives otherwise than
// `running` and that only a restart applies: all but those the option table
// marks reloadable (ReloadableOptionNames).
std::vector<std::string> OptionsNeedingRestart(const Options& running, const Options& fresh);
// "--read-only, --cache-ms, ...": the options a reload applies.
std::string ReloadableOptionNames();
// The grants the options give: --read-only's, then every --grant. Empty
// *error, or the first overlap (and the grants before it).
Grants MakeGrants(const Options& options, std::string* error);

std::string UsageText();
std::string ProtocolName(Protocol protocol);

#endif
