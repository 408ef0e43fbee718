// SPDX-License-Identifier: MIT
#include "config/Options.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "cache/ReadCache.h"
#include "protocol/ModbusFrame.h"
#include "util/ErrorText.h"
#include "util/UniqueFd.h"

#ifndef TARNLINK_VERSION
// The build may define the version; without that, --version prints "tarnlinkd unknown".
#define TARNLINK_VERSION "unknown"
#endif

namespace {

// Pairs a rate as the user writes it with the termios constant for it. The baud row copies both at
// once, so the two fields in the line settings stay in step.
struct BaudRate {
    int baud;
    speed_t speed;
};
// The baud row's usage text spells these rates out by hand, so a rate added here has to be added
// there too, and the row's error message names the lowest and the highest.
constexpr BaudRate kBaudRates[] = {
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
};

// What a row's parser found wrong with a value: what it expected (the usual
// "invalid value ... expected ..." line), or a line of its own.
struct Problem {
    // BadValue puts the rejected value and the option's name in front of this text.
    std::string expected;
    // A complete message, which BadValue prefers over `expected`. It suits a failure that is not
    // about the value's form, such as a file that cannot be read.
    std::string line;
    // Success is both texts being empty, so a parser that fails has to return some text, or its
    // value counts as accepted.
    bool Ok() const { return expected.empty() && line.empty(); }
};
Problem Fine()
{
    return Problem{};
}
Problem Expected(std::string what)
{
    return Problem{std::move(what), ""};
}

// A whole decimal number within [low, high], or false.
bool ParseNumber(const char* text, long long low, long long high, long long* value)
{
    // strtoll would read nothing from an empty text, return 0 and leave end on the closing NUL,
    // which the test below takes for a complete number.
    if (text == nullptr || *text == '\0')
        return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // make a good number fail.
    errno = 0;
    char* end = nullptr;
    // Base 10 reads "010" as ten, not as octal. Leading white space and a sign pass here, so
    // callers that must refuse "+5" check the characters themselves.
    long long parsed = std::strtoll(text, &end, 10);
    // "12x" leaves end on the x, and a number too big for long long sets errno; both are refused.
    // *value is written after these tests, so a failed parse leaves it as it was.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

// The items of a comma-separated list, empty ones included: "" gives one.
std::vector<std::string> CommaItems(const std::string& list)
{
    // "1,,2" gives "1", "" and "2", and "1," gives "1" and "". At least one item comes back, so a
    // caller may read the first without asking for the size; an empty item is left for the
    // caller's number check to refuse.
    std::vector<std::string> items;
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

// A number within [low, high] into *field; otherwise "<unit> from low to high".
template <typename Field>
Problem SetNumber(const char* text, long long low, long long high, const char* unit, Field* field)
{
    // The bounds are tested on the long long, before the cast, so a row must pass bounds that fit
    // its field's type. The message comes from the same bounds, e.g. "a TCP port from 0 to 65535",
    // and a refused value leaves the field alone.
    long long number = 0;
    if (!ParseNumber(text, low, high, &number))
        return Expected(std::string(unit) + " from " + std::to_string(low) + " to " + std::to_string(high));
    *field = static_cast<Field>(number);
    return Fine();
}

// One of the named values into *field; otherwise `expected`.
template <typename Field>
Problem SetChoice(const char* text, std::initializer_list<std::pair<const char*, Field>> choices, const char* expected,
                  Field* field)
{
    // Names match exactly, case included: "None" is refused where "none" is a choice. `expected`
    // repeats the names by hand, so a new choice goes into both.
    for (const auto& choice : choices)
        if (std::strcmp(text, choice.first) == 0) {
            *field = choice.second;
            return Fine();
        }
    return Expected(expected);
}

// A non-empty path into *field; otherwise `expected`.
Problem SetPath(const char* text, const char* expected, std::string* field)
{
    // Emptiness is all that is tested; whether the file can be opened does not show at this point.
    if (*text == '\0')
        return Expected(expected);
    *field = text;
    return Fine();
}

// The kernel clamps each RS-485 delay to this.
constexpr long long kMaxRs485DelayMs = 100;

// One row per option: its names, the default (parsed by the same row before
// the command line, and shown in the usage text), the usage text, and how
// its value is checked and stored. The flag rows get a null value.
struct OptionRow {
    // The long name without dashes. getopt_long matches it, a config line spells it this way, and
    // Options::given records it, which OptionsNeedingRestart looks up later.
    const char* name;
    char shortName;            // 0: long only
    const char* valueName;     // nullptr: a flag without a value
    const char* defaultValue;  // nullptr: none, or one that depends on other options (the help says)
    const char* help;
    // Null for help and version, which ParseOptions answers itself before any value is applied.
    // ConfigLines refuses a row without it, and OptionsNeedingRestart skips it.
    Problem (*apply)(const char* value, Options* options);
    // Each time it is given counts, in the config file and on the command
    // line alike; otherwise the command line's value replaces the file's.
    bool repeatable = false;
    // SIGHUP applies a change of it to the running daemon (ReloadableOf);
    // a change of any other option waits for a restart.
    bool reloadable = false;
};

// The order of the rows is the order of the usage text, of the defaults and of the names reported
// for a restart. A default runs through its own row's apply and ParseOptions ignores the result,
// so it must be a value that apply accepts. Codes of long-only rows are computed from the position
// on each run, so a row may be inserted anywhere.
const OptionRow kOptionRows[] = {
    {"port", 'p', "N", "5020", "TCP port to listen on, every IPv4 address; 0 picks a free port and logs it",
     [](const char* v, Options* o) { return SetNumber(v, 0, 65535, "a TCP port", &o->port); }},
    {"device", 'd', "DEVICE", nullptr,
     "the device to share (default: simulated):\n"
     "a serial device, e.g. /dev/ttyUSB0 or a /dev/serial/by-id/... link;\n"
     "tcp://HOST:PORT, a TCP byte stream that carries what the serial line would (a serial device server); "
     "--baud and the serial settings play no part;\n"
     "modbus-tcp://HOST:PORT (Modbus modes), a Modbus TCP server, asked under the gateway's own transaction ids.\n"
     "HOST is an IPv4 address, a name (resolved when connecting to a device that is away; after an idle close the "
     "address found last is used) or an [IPv6] literal. A network device is "
     "connected at start, again at once after it closed an idle connection, and every second while it is away",
     [](const char* v, Options* o) {
         // ParseDevice fills in the kind and the address. The text is kept as well, because
         // ResolvePerMode takes an empty `device` to mean that none was given.
         std::string error;
         if (!ParseDevice(v, &o->deviceKind, &o->deviceAddress, &error))
             return Expected("a device path, tcp://HOST:PORT or modbus-tcp://HOST:PORT (" + error + ")");
         o->device = v;
         return Fine();
     }},
    {"baud", 'b', "N", "115200", "1200 1800 2400 4800 9600 19200 38400 57600 115200 230400 460800 500000 576000 921600",
     [](const char* v, Options* o) {
         long long number = 0;
         // The number must equal an entry of the table, so 14400, although between two rates, is
         // refused. The wide range here just filters out what is no positive number.
         if (ParseNumber(v, 1, INT_MAX, &number))
             for (const BaudRate& rate : kBaudRates)
                 if (rate.baud == number) {
                     o->line.baud = rate.baud;
                     o->line.speed = rate.speed;
                     return Fine();
                 }
         return Expected("a standard rate from 1200 to 921600");
     }},
    {"data-bits", 0, "N", "8", "5, 6, 7 or 8",
     [](const char* v, Options* o) {
         // With an empty unit, SetNumber's message would read " from 5 to 8", so it serves as the
         // sign of failure and the list of values takes its place.
         Problem problem = SetNumber(v, 5, 8, "", &o->line.dataBits);
         return problem.Ok() ? problem : Expected("5, 6, 7 or 8");
     }},
    {"parity", 0, "P", "none", "none, even or odd",
     [](const char* v, Options* o) {
         return SetChoice(v, {{"none", Parity::None}, {"even", Parity::Even}, {"odd", Parity::Odd}},
                          "none, even or odd", &o->line.parity);
     }},
    {"stop-bits", 0, "N", "1", "1 or 2",
     [](const char* v, Options* o) {
         Problem problem = SetNumber(v, 1, 2, "", &o->line.stopBits);
         return problem.Ok() ? problem : Expected("1 or 2");
     }},
    {"timeout-ms", 't', "N", "1000",
     "wait this long for the first byte of an answer, counted from the end of the request on the wire",
     [](const char* v, Options* o) { return SetNumber(v, 1, 600000, "milliseconds", &o->timeoutMs); }},
    {"gap-ms", 'g', "N", nullptr,
     "silence that ends an answer (default 20, or 4 character times if longer, i.e. below 2400 baud).\n"
     "USB adapters deliver received bytes in bursts (FTDI chips every 16 ms by default), so a shorter gap can cut an "
     "answer in two. With a native UART, or an FTDI latency_timer of 1 ms, a few ms are enough.",
     [](const char* v, Options* o) { return SetNumber(v, 1, 60000, "milliseconds", &o->gapMs); }},
    {"turnaround-ms", 0, "N", nullptr,
     "pause between the end of one answer and the next request on the line (default 0); in the Modbus modes "
     "only after a broadcast (default {modbus-turnaround-ms})",
     [](const char* v, Options* o) { return SetNumber(v, 0, 60000, "milliseconds", &o->turnaroundMs); }},
    {"protocol", 0, "P", "raw",
     "raw, modbus-rtu or modbus-tcp\n"
     "raw: any bytes, an answer ends after --gap-ms;\n"
     "modbus-rtu: clients send RTU frames (CRC checked), an answer ends when its frame is complete and is "
     "delivered only if its CRC, unit and function fit;\n"
     "modbus-tcp: clients speak Modbus TCP (MBAP), the line RTU. Without --device both serve a simulated slave",
     [](const char* v, Options* o) {
         return SetChoice(
             v, {{"raw", Protocol::Raw}, {"modbus-rtu", Protocol::ModbusRtu}, {"modbus-tcp", Protocol::ModbusTcp}},
             "raw, modbus-rtu or modbus-tcp", &o->protocol);
     }},
    {"late-ms", 0, "N", nullptr,
     "after a timeout, read away what arrives for N ms more before the next request (default 0: off; {modbus-late-ms} "
     "in the "
     "Modbus modes, so that a late answer never reaches the next master)",
     [](const char* v, Options* o) { return SetNumber(v, 0, 600000, "milliseconds", &o->lateMs); }},
    {"connect-delay-ms", 0, "N", "0",
     "network devices: wait N ms after each connect before the first request, for devices that need it",
     [](const char* v, Options* o) { return SetNumber(v, 0, 60000, "milliseconds", &o->connectDelayMs); }},
    {"frame-timeout-ms", 0, "MS", nullptr,
     "Modbus modes: drop a client's partial request after MS of silence (default {modbus-frame-timeout-ms})",
     [](const char* v, Options* o) { return SetNumber(v, 1, 600000, "milliseconds", &o->frameTimeoutMs); }},
    {"read-only", 0, nullptr, nullptr,
     "Modbus modes: the grant *=read (see --grant): answer every request that is no read (any function but 1, 2, "
     "3, 4 and the descriptions 7, 11, 12, 17 and 43/14) with exception 01, without touching the line (modbus-rtu: "
     "only for a unit that has answered before, silence otherwise, as on a bus without that slave)",
     [](const char*, Options* o) {
         // The flag is kept apart from o->grants; MakeGrants turns it into a grant, ahead of the
         // given ones.
         o->readOnly = true;
         return Fine();
     },
     false, true},
    {"grant", 0, "WHO=RIGHT[:UNIT[:FUNCTIONS[:FIRST-LAST]]]", nullptr,
     "Modbus modes, repeatable: who may send which request, e.g. --grant '*=read' --grant "
     "192.168.10.5=write:1:6,16:100-119. Once one is given, a request is served only if a grant whose WHO matches "
     "its client covers its unit, its function and all of its range; any other is answered with exception 01 "
     "without touching the line (modbus-rtu: only for a unit that has answered before).\n"
     "WHO: *, an IPv4 address or prefix (192.168.1.0/24), or a role name (which no client carries yet);\n"
     "RIGHT: read (functions 1 to 4; and 7, 11, 12, 17 and 43/14, which describe the device, for the whole unit) "
     "or write (those, 5, 6, 15, 16, 22 and 23 (its read and its write range), and for the whole unit 8 and "
     "every other function);\n"
     "UNIT: the client's unit before --unit-map, 0 (the broadcast) to 247, or * (every unit, the broadcast "
     "too);\n"
     "FUNCTIONS: function codes that narrow the right, e.g. 3,16 (43 is 43/14), or *;\n"
     "FIRST-LAST: the addresses, in whichever table the function reads or writes.\n"
     "Two grants of the same WHO that both cover some unit, function and address are refused; --read-only "
     "counts as *=read",
     [](const char* v, Options* o) {
         Grant grant;
         std::string error;
         if (!ParseGrant(v, &grant, &error))
             return Expected("WHO=RIGHT[:UNIT[:FUNCTIONS[:FIRST-LAST]]] such as 192.168.10.5=write:1:6,16:100-119 (" +
                             error + ")");
         // Grants add up, those of the config file first. Whether two of them overlap is not asked
         // here but in ResolvePerMode, when all of them and --read-only are known.
         o->grants.push_back(grant);
         return Fine();
     },
     true, true},
    {"cache-ms", 0, "N", nullptr,
     "Modbus modes: answer a read (functions 1 to 4) from the device's answer to a read of the same unit and "
     "function that covers its addresses, for up to N ms after that went to the line, without the line; once "
     "that has aged, the covering read goes to the line again in its place. A write through the gateway first "
     "drops the answers whose unit, table and range it overlaps (default 0: no cache)",
     [](const char* v, Options* o) { return SetNumber(v, 0, kMaxCacheAgeMs, "milliseconds", &o->cacheMs); }, false,
     true},
    {"cache", 0, "RULE", nullptr,
     "Modbus modes, repeatable: UNIT[:FUNCTION[:FIRST-LAST]]=MS, e.g. --cache 1:3:0-99=5000 --cache "
     "1:3:150-151=0. A read takes the most specific rule that covers it whole (the narrowest range, then unit and "
     "function, then unit; the shortest MS among equals), else --cache-ms; =0 never caches, e.g. a clock. UNIT "
     "is the unit the masters ask, before --unit-map",
     [](const char* v, Options* o) {
         CacheRule rule;
         std::string error;
         if (!ParseCacheRule(v, &rule, &error))
             return Expected("UNIT[:FUNCTION[:FIRST-LAST]]=MS such as 1:3:0-99=5000 (" + error + ")");
         // Rules add up as grants do, in the order file, then command line.
         o->cacheRules.push_back(rule);
         return Fine();
     },
     true, true},
    {"cache-entries", 0, "N", nullptr,
     "Modbus modes: keep at most N answers, the least recently used out (default {cache-entries}, about "
     "{cache-entry-bytes} bytes each)",
     [](const char* v, Options* o) { return SetNumber(v, 1, 65536, "answers", &o->cacheEntries); }},
    {"sim-units", 0, "LIST", nullptr,
     "Modbus modes without --device: the units the simulated slave answers, e.g. 1,2,10-20 (default 1-247)",
     [](const char* v, Options* o) {
         // The parsed units serve the check alone; the option keeps the text.
         std::vector<uint8_t> units;
         std::string error;
         if (!ParseUnitList(v, &units, &error))
             return Expected("units from 1 to 247 such as 1,2,10-20 (" + error + ")");
         o->simUnits = v;
         return Fine();
     }},
    {"unit-map", 0, "FROM=TO[,...]", nullptr,
     "Modbus modes, repeatable: a client's unit FROM reaches the device as unit TO, and its answer comes back as "
     "FROM, e.g. 1=3,2=7; units without an entry pass unchanged. FROM from 1 to 247, TO too, or from 0 to 255 for "
     "a modbus-tcp:// device (some answer only on 0 or 255); no unit twice on either side, across every --unit-map",
     [](const char* v, Options* o) {
         std::string error;
         // The value is parsed twice. The first pass, onto an empty list, finds what is wrong with
         // the value itself and gives the usual message. The second adds it to the pairs already
         // given, so what can still fail there is a clash with one of those: after 1=3, the value
         // 2=3 passes alone and is refused with the rest.
         std::vector<std::pair<uint8_t, uint8_t>> alone;
         if (!ParseUnitMap(v, &alone, &error))
             return Expected("pairs FROM=TO of units such as 1=3,2=7 (" + error + ")");
         // Each --unit-map adds its pairs; a unit an earlier one maps is refused.
         if (!ParseUnitMap(v, &o->unitMap, &error))
             return Problem{"", "--unit-map " + std::string(v) + ": " + error + " (with an earlier --unit-map)"};
         return Fine();
     },
     true, true},
    {"rs485", 0, nullptr, nullptr,
     "switch on the kernel's RS-485 mode (RTS high while sending, no delays) for UARTs whose driver does the "
     "direction control (serial devices only); --rs485-rts and --rs485-delay-ms imply it",
     [](const char*, Options* o) {
         o->rs485.enabled = true;
         return Fine();
     }},
    {"rs485-rts", 0, "high|low", nullptr,
     "RS-485 mode: the RTS level while sending, high or low (default high); low for transceivers and HATs "
     "whose driver enable is active low",
     [](const char* v, Options* o) {
         // Set before the value is checked. That does no harm for a bad value, since ParseOptions
         // then gives up the whole set of options it was building.
         o->rs485.enabled = true;
         return SetChoice(v, {{"high", true}, {"low", false}}, "high or low", &o->rs485.rtsHighWhileSending);
     }},
    {"rs485-delay-ms", 0, "BEFORE[,AFTER]", nullptr,
     "RS-485 mode: RTS is set BEFORE ms before the first byte and kept AFTER ms after the last (the kernel's "
     "delay_rts_before_send and delay_rts_after_send, 0 to 100 each; default 0,0). The answer's timeout counts "
     "from the end of both",
     [](const char* v, Options* o) {
         o->rs485.enabled = true;
         // "5" means 5 before and 0 after, and "5,10" sets both. "5," has an empty second item and
         // fails, as do three items. The last test refuses "+5" and " 5", which ParseNumber would
         // let through.
         const std::vector<std::string> delays = CommaItems(v);
         long long before = 0;
         long long after = 0;
         if (delays.size() > 2 || !ParseNumber(delays[0].c_str(), 0, kMaxRs485DelayMs, &before) ||
             (delays.size() == 2 && !ParseNumber(delays[1].c_str(), 0, kMaxRs485DelayMs, &after)) ||
             std::string(v).find_first_not_of("0123456789,") != std::string::npos)
             return Expected("milliseconds from 0 to 100, or two of them joined by a comma");
         o->rs485.delayBeforeSendMs = static_cast<int>(before);
         o->rs485.delayAfterSendMs = static_cast<int>(after);
         return Fine();
     }},
    {"echo", 0, nullptr, nullptr,
     "serial devices: the adapter hands back every byte sent (a half-duplex RS-485 adapter without echo "
     "suppression). After "
     "each request, as many bytes are read and compared with it. A match is discarded and the answer read as "
     "usual; a mismatch fails the exchange like a garbled answer, counted as echo_mismatch",
     [](const char*, Options* o) {
         o->echo = true;
         return Fine();
     }},
    {"sim-delay-us", 0, "N", nullptr,
     "simulated device's answer delay (default: the time request and answer take on a wire at --baud; 0 "
     "answers at once)",
     [](const char* v, Options* o) { return SetNumber(v, 0, 60000000, "microseconds", &o->simDelayUs); }},
    {"log-level", 0, "L", "info", "error, info or debug; log to stderr",
     [](const char* v, Options* o) {
         return SetChoice(v, {{"error", LogLevel::Error}, {"info", LogLevel::Info}, {"debug", LogLevel::Debug}},
                          "error, info or debug", &o->logLevel);
     }},
    {"log-config", 0, "FILE", nullptr,
     "log4cpp properties file, used in place of the built-in stderr log. Exit 2 if a log file in it cannot be "
     "opened, or if a RollingFileAppender's maxBackupIndex (0 to 1000) or maxFileSize (bytes) is not a whole "
     "number in range",
     [](const char* v, Options* o) {
         // Asked while parsing, so an unreadable file is reported as a bad option, with the
         // system's reason.
         if (access(v, R_OK) != 0) {
             // Copied at once: building the message calls library code that may change errno.
             int error = errno;
             return Problem{"", "cannot read --log-config file '" + std::string(v) + "': " + ErrorText(error)};
         }
         o->logConfig = v;
         return Fine();
     }},
    {"thread-stack-kib", 0, "N", "256",
     "default stack of every thread, in KiB, so thousands of clients fit a 32-bit address space; 0 keeps the "
     "system's default",
     [](const char* v, Options* o) {
         // 0 keeps the system's default; below 16 KiB no thread can start.
         long long number = 0;
         // The valid values are 0 and 16 to 65536. SetNumber knows a single range and could not
         // leave out 1 to 15, so the test is written out here.
         if (!ParseNumber(v, 0, 65536, &number) || (number != 0 && number < 16))
             return Expected("0 or KiB from 16 to 65536");
         o->threadStackKib = static_cast<int>(number);
         return Fine();
     }},
    {"stats-interval", 0, "S", "60",
     "log the counters every S seconds (and refresh --metrics-file and the systemd status); 0: only at shutdown",
     [](const char* v, Options* o) { return SetNumber(v, 0, 86400, "seconds", &o->statsIntervalS); }},
    {"metrics-file", 0, "PATH", nullptr,
     "write the counters there in the Prometheus text format every stats interval and at exit, replaced "
     "atomically, e.g. for node_exporter's textfile collector (default: none)",
     [](const char* v, Options* o) { return SetPath(v, "a file path", &o->metricsFile); }},
    {"name", 0, "NAME", kDefaultName,
     "the instance's name\n"
     "Every series in --metrics-file carries it as the label name=\"NAME\", so that the files of several daemons "
     "can share one collector. The unit tarnlinkd@NAME passes its NAME "
     "(%i); an empty NAME, as %i is for tarnlinkd.service, means the default",
     [](const char* v, Options* o) {
         const std::string name = v;
         // iscntrl is defined for unsigned char values and EOF. A plain char of a UTF-8 name may
         // be negative, hence the cast.
         if (name.size() > kMaxNameLength ||
             std::any_of(name.begin(), name.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }))
             return Expected("up to " + std::to_string(kMaxNameLength) + " characters without control characters");
         // An empty name given on the command line therefore also puts the default back in place
         // of a name from the config file.
         o->name = name.empty() ? kDefaultName : name;
         return Fine();
     }},
    {"trace", 0, "FILE", nullptr,
     "write both sides of the gateway to FILE, a pcapng capture for Wireshark or tshark (mode 0600: it holds what "
     "masters and devices send); SIGHUP reopens it. Exit 1 if it cannot be opened (default: none)",
     [](const char* v, Options* o) { return SetPath(v, "a file path", &o->traceFile); }},
    {"trace-max-mb", 0, "N", "64",
     "with --trace: once FILE would pass N MiB it becomes FILE.1 (replacing the older one) and FILE starts anew",
     [](const char* v, Options* o) { return SetNumber(v, 1, 4096, "MiB", &o->traceMaxMb); }},
    {"config", 0, "FILE", nullptr,
     "read options from FILE before the command line, one a line: the long name without its dashes, a space and "
     "the value (timeout-ms 500), a flag alone (read-only); blank lines and lines starting with # are skipped. The "
     "command line overrides the file, and an option that may repeat counts both. A leading - (-FILE) makes a "
     "missing file no error, as the units use it. SIGHUP reads it again",
     [](const char* v, Options* o) {
         // A lone "-" would leave an empty path once ParseOptions takes the dash off. The dash
         // itself stays in configFile, where ParseOptions reads it as the leave to be missing.
         if (*v == '\0' || std::strcmp(v, "-") == 0)
             return Expected("a file path, after a - if the file may be missing");
         o->configFile = v;
         return Fine();
     }},
    {"help", 'h', nullptr, nullptr, "show this help and exit", nullptr},
    {"version", 'V', nullptr, nullptr, "show the version and exit", nullptr},
};

// 256 is above any character code, so such a row cannot be taken for a short name nor for getopt's
// own '?' and ':'. data-bits, for example, is row 3 and gets 259.
constexpr int kLongOnlyBase = 256;  // getopt's code for row i without a short name: kLongOnlyBase + i

const OptionRow* RowOf(int code)
{
    // The reverse of the codes ParseOptions hands to getopt_long; the two formulas must stay the
    // same. No row has '?' as its short name, so that code finds none.
    for (const OptionRow& row : kOptionRows)
        if (code == row.shortName ||
            (row.shortName == 0 && code == kLongOnlyBase + static_cast<int>(&row - kOptionRows)))
            return &row;
    return nullptr;
}

ParseResult Usage(const std::string& line)
{
    // The one place that sets ExitUsage. The message is a single line without a newline at its
    // end, unlike the texts for --help and --version, which carry theirs.
    ParseResult result;
    result.outcome = ParseResult::ExitUsage;
    result.message = "tarnlinkd: " + line + " (see --help)";
    return result;
}

// `where`: "" on the command line, "FILE:LINE: " for a line of the config
// file, which names the option as the file does, without its dashes.
ParseResult BadValue(const OptionRow& row, const char* value, const Problem& problem, const std::string& where = "")
{
    if (!problem.line.empty())
        return Usage(where + problem.line);
    // On the command line this gives "invalid value '0' for --timeout-ms: expected milliseconds
    // from 1 to 600000". For a config file the place comes first and the dashes are left out, as
    // the file spells the name.
    return Usage(where + "invalid value '" + std::string(value) + "' for " + (where.empty() ? "--" : "") + row.name +
                 ": expected " + problem.expected);
}

// The usage column: "  -p, --port N" or "      --parity P".
std::string RowLabel(const OptionRow& row)
{
    // Both beginnings are eight characters long, so the long names line up whether or not a row
    // has a short one.
    std::string label = row.shortName != 0 ? std::string("  -") + row.shortName + ", --" : "      --";
    label += row.name;
    if (row.valueName != nullptr)
        label += std::string(" ") + row.valueName;
    return label;
}

// Words of `text` in lines of at most `width` characters after `indent`
// spaces; a newline in `text` starts a new line.
std::string Wrap(const std::string& text, size_t indent, size_t width)
{
    std::string out;
    // Counts the characters after the indent, so `width` does not include it.
    size_t column = 0;
    bool lineEmpty = true;
    size_t i = 0;
    while (i < text.size()) {
        // A newline ends the line at once, even an empty one, so two in a row leave a blank line
        // without an indent.
        if (text[i] == '\n') {
            out += '\n';
            column = 0;
            lineEmpty = true;
            ++i;
            continue;
        }
        // Spaces are dropped here and put back one at a time between words, so a run of them
        // shrinks to one and none is left at the end of a line.
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        size_t end = text.find_first_of(" \n", i);
        if (end == std::string::npos)
            end = text.size();
        size_t length = end - i;
        // The 1 is the space before the word. With a width of 54 and 50 characters on the line, a
        // word of 3 still fits and one of 4 moves down. A word longer than the width is never
        // split: on an empty line this test is skipped and the word runs over.
        if (!lineEmpty && column + 1 + length > width) {
            out += '\n';
            column = 0;
            lineEmpty = true;
        }
        if (lineEmpty) {
            out.append(indent, ' ');
        } else {
            out += ' ';
            ++column;
        }
        out.append(text, i, length);
        column += length;
        lineEmpty = false;
        i = end;
    }
    // The result ends in a newline unless it is empty, so UsageText can append the next row
    // directly.
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

// The mode's values for what the command line left unset (-1).
ParseResult ResolvePerMode(Options* parsed)
{
    // Runs after the config file and the command line are merged. Options come in any order, so a
    // rule that ties two of them together cannot be checked while one is applied. When a check
    // fails, *parsed may be partly filled in; ParseOptions then drops it.
    const bool modbus = parsed->protocol != Protocol::Raw;
    const char* const modes = "--protocol modbus-rtu or modbus-tcp";
    if (parsed->readOnly && !modbus)
        return Usage(std::string("--read-only needs ") + modes);
    if (!parsed->grants.empty() && !modbus)
        return Usage(std::string("--grant needs ") + modes + ": raw mode cannot tell a read from a write");
    std::string overlap;
    // Called for its message; the Grants it returns are not used. --read-only together with
    // --grant '*=read' is caught here, because the flag counts as that same grant.
    MakeGrants(*parsed, &overlap);
    if (!overlap.empty())
        return Usage(overlap);
    if (parsed->frameTimeoutMs >= 0 && !modbus)
        return Usage(std::string("--frame-timeout-ms needs ") + modes);  // raw mode has no request rule
    if (!parsed->simUnits.empty() && !modbus)
        return Usage(std::string("--sim-units needs ") + modes);
    if (!parsed->unitMap.empty() && !modbus)
        return Usage(std::string("--unit-map needs ") + modes);
    // Raw bytes tell no read from a write: there is nothing a cache could keep coherent.
    for (const char* given :
         {parsed->cacheMs >= 0 ? "--cache-ms" : nullptr, !parsed->cacheRules.empty() ? "--cache" : nullptr,
          parsed->cacheEntries >= 0 ? "--cache-entries" : nullptr})
        if (given != nullptr && !modbus)
            return Usage(std::string(given) + " needs " + modes + ": raw mode cannot tell a read from a write");
    // Filled in after the raw mode check above, which needs the -1 to tell an option that was not
    // given: --cache-ms 0 is refused in raw mode, although it asks for no cache.
    if (parsed->cacheMs < 0)
        parsed->cacheMs = 0;
    if (parsed->cacheEntries < 0)
        parsed->cacheEntries = kDefaultCacheEntries;
    if (!parsed->simUnits.empty() && !parsed->device.empty())
        return Usage("--sim-units is for the simulated slave: it cannot be used with --device");
    // Without --device the simulated device has no line to set.
    if (parsed->device.empty() && parsed->rs485.enabled)
        return Usage("--rs485, --rs485-rts and --rs485-delay-ms are for serial devices: give one with --device");
    if (parsed->device.empty() && parsed->echo)
        return Usage("--echo is for serial devices: give one with --device");
    // Without --device the parsed kind says nothing, so the tty's row, which has no special
    // demands, stands in for the simulated device.
    const DeviceKindRow& kind = RowOf(parsed->device.empty() ? DeviceKind::Tty : parsed->deviceKind);
    const bool network = !parsed->device.empty() && kind.network;
    if (network && parsed->rs485.enabled)
        return Usage("--rs485, --rs485-rts and --rs485-delay-ms are for serial devices, not tcp:// or modbus-tcp://");
    if (network && parsed->echo)
        return Usage("--echo is for serial devices, not tcp:// or modbus-tcp://");
    // On a serial line (also behind tcp://) unit 0 is the broadcast and
    // 248 to 255 are reserved; a Modbus TCP server may answer on any unit.
    const bool anyUnit = !parsed->device.empty() && kind.everyUnit;
    for (const auto& [from, to] : parsed->unitMap)
        if (!anyUnit && (to == modbus::kBroadcast || to > modbus::kMaxUnit))
            return Usage("--unit-map " + std::to_string(from) + "=" + std::to_string(to) + ": unit " +
                         std::to_string(to) + (to == modbus::kBroadcast ? " is the broadcast" : " is reserved") +
                         " on a serial line; only a modbus-tcp:// device takes units 0 and 248 to 255");
    // kind.scheme is not null here: the one row without a scheme, the tty's, does not need Modbus.
    if (!parsed->device.empty() && kind.needsModbus && !modbus)
        return Usage(std::string("--device ") + kind.scheme + "... needs " + modes);
    // This option has a real default of 0, not -1, so 0 passes for any device.
    if (parsed->connectDelayMs > 0 && !network)
        return Usage("--connect-delay-ms is for network devices (" + Schemes() + ")");
    // Worked out this late because the gap depends on the character time, and so on the final baud
    // rate and character format.
    if (parsed->gapMs < 0)
        parsed->gapMs = DefaultGapMs(parsed->line);
    if (parsed->turnaroundMs < 0)
        parsed->turnaroundMs = modbus ? kModbusTurnaroundMs : 0;
    // A late answer could otherwise be taken for the answer to the next request, so the Modbus
    // modes have a default of their own while raw mode waits for nothing more.
    if (parsed->lateMs < 0)
        parsed->lateMs = modbus ? kModbusDefaultLateMs : 0;
    // In raw mode the field keeps its -1, so whoever reads it has to expect a negative value
    // there.
    if (parsed->frameTimeoutMs < 0 && modbus)
        parsed->frameTimeoutMs = kModbusFrameTimeoutMs;
    return ParseResult{};
}

// An option as given: its row, its value (empty for a flag), and where: ""
// on the command line, "FILE:LINE: " on a line of the config file.
struct Given {
    // Points into kOptionRows, which lives as long as the program, so a Given may be copied freely
    // and rows may be compared by address.
    const OptionRow* row;
    std::string value;
    std::string where;
};

bool IsBlank(char c)
{
    // The carriage return counts, so a file with CRLF line ends reads like one with plain
    // newlines.
    return c == ' ' || c == '\t' || c == '\r';
}

// The options on the lines of a config file's `text`, in their order, into
// *given; an ExitUsage naming the first bad line otherwise. Nothing is
// applied here: the values are checked by their rows afterwards.
ParseResult ConfigLines(const std::string& path, const std::string& text, std::vector<Given>* given)
{
    // One entry per option seen, searched from the start; a file has few enough options for that.
    std::vector<std::pair<const OptionRow*, int>> firstLine;  // each option that may not repeat, and its line
    int number = 0;
    size_t start = 0;
    // A last line without a newline ends at the end of the text. A newline at the very end starts
    // no further line, since start is then equal to the size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Blank lines and comments count too, so the number in a message is the one an editor
        // shows.
        ++number;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        size_t first = 0;
        while (first < line.size() && IsBlank(line[first]))
            ++first;
        size_t last = line.size();
        while (last > first && IsBlank(line[last - 1]))
            --last;
        // A # opens a comment only as the first character that is not blank. Further on it belongs
        // to the value, so a line cannot carry a remark after its option.
        if (first == last || line[first] == '#')
            continue;
        line = line.substr(first, last - first);
        // Values go to the rows as C strings, so a NUL would cut one short without a word and the
        // rest of the line would be lost.
        if (line.find('\0') != std::string::npos)
            return Usage(where + "a NUL byte in the line");
        size_t nameEnd = 0;
        while (nameEnd < line.size() && !IsBlank(line[nameEnd]))
            ++nameEnd;
        // The name ends at the first blank and the value is the rest of the line with its inner
        // blanks. Quotes have no meaning here and stay in the value: grant *=read needs none,
        // unlike in a shell.
        const std::string name = line.substr(0, nameEnd);
        size_t valueStart = nameEnd;
        while (valueStart < line.size() && IsBlank(line[valueStart]))
            ++valueStart;
        const std::string value = line.substr(valueStart);
        const OptionRow* row = nullptr;
        // The name has to match in full. On the command line getopt_long also takes a unique
        // beginning, such as --time for --timeout-ms.
        for (const OptionRow& candidate : kOptionRows)
            if (name == candidate.name)
                row = &candidate;
        if (row == nullptr) {
            // Two likely slips get a message of their own: "--timeout-ms 500", with the dashes of
            // the command line, and "timeout-ms=500", with an equals sign. The second is
            // recognised when the part before the sign is a known name.
            if (name.compare(0, 2, "--") == 0)
                return Usage(where + "unknown option '" + name + "': a line names it without its dashes");
            size_t equals = name.find('=');
            for (const OptionRow& candidate : kOptionRows)
                if (equals != std::string::npos && name.compare(0, equals, candidate.name) == 0 &&
                    std::strlen(candidate.name) == equals)
                    return Usage(where + "'" + name + "': a space parts the name from its value");
            return Usage(where + "unknown option '" + name + "'");
        }
        // help and version have no apply. config has one, but a file that named another would have
        // no effect, since ParseOptions looks for the file on the command line before it reads
        // any.
        if (row->apply == nullptr || std::strcmp(row->name, "config") == 0)
            return Usage(where + "'" + name + "' belongs on the command line, not in a config file");
        if (row->valueName == nullptr && !value.empty())
            return Usage(where + "option '" + name + "' takes no value");
        if (row->valueName != nullptr && value.empty())
            return Usage(where + "option '" + name + "' needs a value");
        if (!row->repeatable) {
            // Stricter than the command line, where the last value of a repeated option simply
            // counts. Here both lines are named, so that the wrong one can be removed.
            for (const auto& [seen, seenOn] : firstLine)
                if (seen == row)
                    return Usage(where + "option '" + name + "' is given twice (first on line " +
                                 std::to_string(seenOn) + "); only a repeatable option may repeat");
            firstLine.emplace_back(row, number);
        }
        given->push_back(Given{row, value, where});
    }
    return ParseResult{};
}

}  // namespace

Grants MakeGrants(const Options& options, std::string* error)
{
    // `error` should be empty on entry, because the caller learns of a refusal by its text. The
    // loop stops at the first refused grant, so the message stays that grant's, and the Grants
    // returned then hold just the ones before it.
    Grants grants;
    if (options.readOnly)
        grants.Add(Grants::ReadOnly(), error);  // the first grant overlaps none
    for (const Grant& grant : options.grants)
        if (!grants.Add(grant, error))
            break;
    return grants;
}

bool ParseUnitList(const std::string& list, std::vector<uint8_t>* units, std::string* error)
{
    // One bit per unit makes repeats and overlapping ranges harmless and puts the result in
    // ascending order: "3,1-2,2" gives 1, 2 and 3.
    std::bitset<256> chosen;
    for (const std::string& item : CommaItems(list)) {
        size_t dash = item.find('-');
        long long low = 0;
        long long high = 0;
        // The text is split at the first dash. "5-" and "-5" leave one side empty, and in "1-2-3"
        // the second half "2-3" stops at its dash, so all three are refused.
        bool numbers = dash == std::string::npos ? ParseNumber(item.c_str(), 1, 247, &low)
                                                 : ParseNumber(item.substr(0, dash).c_str(), 1, 247, &low) &&
                                                       ParseNumber(item.substr(dash + 1).c_str(), 1, 247, &high);
        // strtoll also takes a sign and leading white space.
        if (!numbers || item.find_first_not_of("0123456789-") != std::string::npos) {
            *error = "'" + item + "' is not a unit from 1 to 247 nor a range N-M of them";
            return false;
        }
        if (dash == std::string::npos)
            high = low;
        else if (high < low) {
            *error = "the range '" + item + "' ends before it starts";
            return false;
        }
        for (long long unit = low; unit <= high; ++unit)
            chosen.set(static_cast<size_t>(unit));
    }
    // *units is replaced only once the whole list has passed; after an error it still holds what
    // the caller had.
    units->clear();
    for (size_t unit = 1; unit < chosen.size(); ++unit)
        if (chosen[unit])
            units->push_back(static_cast<uint8_t>(unit));
    return true;
}

bool ParseDevice(const std::string& device, DeviceKind* kind, NetworkAddress* address, std::string* error)
{
    if (device.empty()) {
        *error = "empty";
        return false;
    }
    // Null means that "://" was found but no row has that scheme, so `scheme` is a real position
    // when the message below uses it.
    const DeviceKindRow* row = RowFor(device);
    const size_t scheme = device.find("://");
    if (row == nullptr) {
        *error = "unknown scheme '" + device.substr(0, scheme + 3) + "'";
        return false;
    }
    if (row->scheme == nullptr) {
        *kind = row->kind;
        *address = NetworkAddress{};
        return true;
    }
    const std::string rest = device.substr(scheme + 3);
    // The last colon parts host and port, which keeps an IPv6 literal whole: "[::1]:502" gives
    // "[::1]" and "502".
    size_t colon = rest.rfind(':');
    std::string host = colon == std::string::npos ? "" : rest.substr(0, colon);
    // The brackets come off, so the address holds "::1". Without them, "::1:502" could be read in
    // more than one way; its host still has colons, so it is cleared and fails the test below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    else if (host.find_first_of("[]:") != std::string::npos)
        host.clear();  // an IPv6 address goes in brackets
    long long port = 0;
    // Without a colon the host is empty, which ends the test before the port is looked at. The
    // digit check is there for "+502", which ParseNumber would take.
    if (host.empty() || host.find_first_of("/ ") != std::string::npos ||
        !ParseNumber(rest.substr(colon + 1).c_str(), 1, 65535, &port) ||
        rest.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        *error = "'" + rest + "' is not HOST:PORT with a port from 1 to 65535";
        return false;
    }
    *kind = row->kind;
    *address = NetworkAddress{host, static_cast<int>(port)};
    return true;
}

bool ParseUnitMap(const std::string& list, std::vector<std::pair<uint8_t, uint8_t>>* pairs, std::string* error)
{
    // Works on a copy that starts with the pairs already given, and hands it back at the end. A
    // list with one bad item thus adds none of its pairs.
    std::vector<std::pair<uint8_t, uint8_t>> parsed = *pairs;
    std::bitset<256> fromSeen;
    std::bitset<256> toSeen;
    // The earlier pairs are marked first, so the tests below find a clash with them as they do one
    // within the list.
    for (const auto& [from, to] : parsed) {
        fromSeen.set(from);
        toSeen.set(to);
    }
    for (const std::string& item : CommaItems(list)) {
        size_t equals = item.find('=');
        long long from = 0;
        long long to = 0;
        // strtoll also takes a sign and leading white space.
        if (equals == std::string::npos || item.find_first_not_of("0123456789=") != std::string::npos ||
            !ParseNumber(item.substr(0, equals).c_str(), 1, 247, &from) ||
            !ParseNumber(item.substr(equals + 1).c_str(), 0, 255, &to)) {
            *error = "'" + item + "' is no pair FROM=TO with FROM from 1 to 247 and TO from 0 to 255";
            return false;
        }
        // A unit may appear once on each side, so each answer's unit leads back to a single client
        // unit. The sides are kept apart, so "1=2,2=1" is valid and swaps two units.
        if (fromSeen[static_cast<size_t>(from)]) {
            *error = "unit " + std::to_string(from) + " is mapped twice";
            return false;
        }
        if (toSeen[static_cast<size_t>(to)]) {
            *error = "two units go to unit " + std::to_string(to);
            return false;
        }
        fromSeen.set(static_cast<size_t>(from));
        toSeen.set(static_cast<size_t>(to));
        parsed.emplace_back(static_cast<uint8_t>(from), static_cast<uint8_t>(to));
    }
    *pairs = std::move(parsed);
    return true;
}

int DefaultGapMs(const LineSettings& line)
{
    // Rounded up to whole milliseconds, so the gap is never shorter than four characters. 33334 us
    // becomes 34 ms; 16667 us becomes 17 ms, which the minimum below raises to 20.
    long long fourCharactersMs = (line.WireTimeUs(4) + 999) / 1000;
    return static_cast<int>(std::max<long long>(20, fourCharactersMs));
}

long long HandlerDeadlineMs(const Options& options)
{
    // The result adds up the longest each step of one exchange may take, so that a request still
    // running past it counts as stuck. In raw mode with the default options it comes to 1000 + 20
    // + 1000 = 2020 ms on top of the wire time and the RS-485 delay; a network device adds 2 *
    // 1000 + 20 more. A new wait in the exchange has to be added here as well.
    constexpr long long kMarginMs = 1000;
    long long wireMs = (options.line.WireTimeUs(1024 + 260) + 999) / 1000 + options.rs485.SendDelayMs();
    // The echo of a request comes within the timeout after the request left.
    if (options.echo)
        wireMs += (options.line.WireTimeUs(1024) + 999) / 1000 + options.rs485.SendDelayMs() + options.timeoutMs;
    // A network device that closed its idle connection is connected again
    // within the request, once, before the exchange or after one that the
    // close cut short.
    if (!options.device.empty() && IsNetworkDevice(options.deviceKind))
        wireMs += 2 * options.timeoutMs + std::max(options.gapMs, 0) + options.connectDelayMs;
    // The max keeps a gap that is still unset, -1, from shortening the deadline.
    return wireMs + options.timeoutMs + std::max(options.gapMs, 0) + options.lateMs + options.turnaroundMs + kMarginMs;
}

std::string ProtocolName(Protocol protocol)
{
    // The names are the ones the protocol row accepts, so the two must change together. Raw leaves
    // the switch and shares the return after it, which also gives a value outside the enum a name.
    switch (protocol) {
        case Protocol::ModbusRtu:
            return "modbus-rtu";
        case Protocol::ModbusTcp:
            return "modbus-tcp";
        case Protocol::Raw:
            break;
    }
    return "raw";
}

std::string UsageText()
{
    constexpr size_t kHelpColumn = 26;
    constexpr size_t kWidth = 80;
    std::string text =
        "Usage: tarnlinkd [OPTION]...\n"
        "Shares one device, serial or on the network, with any number of TCP clients:\n"
        "each chunk a client sends is written to the device as one request, and the\n"
        "device's answer goes back to that client only. Requests from all clients reach\n"
        "the device one at a time. Without --device, a built-in simulated device\n"
        "answers each request with its first 255 bytes.\n"
        "\n";
    for (const OptionRow& row : kOptionRows) {
        // Built from the option table, so a new row shows up in the help without a change here;
        // the text before and after the rows is written by hand.
        std::string label = RowLabel(row);
        std::string help = row.help;
        // The per-mode defaults, from the constants that set them.
        const std::pair<const char*, int> kModeDefaults[] = {
            {"{modbus-turnaround-ms}", kModbusTurnaroundMs},      {"{modbus-late-ms}", kModbusDefaultLateMs},
            {"{modbus-frame-timeout-ms}", kModbusFrameTimeoutMs}, {"{cache-entries}", kDefaultCacheEntries},
            {"{cache-entry-bytes}", ReadCache::kEntryBytes},
        };
        // Each placeholder is replaced where it first occurs in a help text, so a row may use each
        // of them once. This comes before the wrapping, because the number's length decides where
        // lines break.
        for (const auto& value : kModeDefaults) {
            size_t at = help.find(value.first);
            if (at != std::string::npos)
                help.replace(at, std::strlen(value.first), std::to_string(value.second));
        }
        // The default ends the first line of a help with lines of its own.
        if (row.defaultValue != nullptr)
            help.insert(std::min(help.find('\n'), help.size()), std::string(" (default ") + row.defaultValue + ")");
        // Leaves 80 - 26 = 54 characters for the text. "  -p, --port N" is 14 characters long and
        // takes the place of the first 14 of the 26 spaces, so the help still begins in its
        // column. The label must leave two spaces before it, so one longer than 24 gets its own
        // line.
        std::string wrapped = Wrap(help, kHelpColumn, kWidth - kHelpColumn);
        // The label replaces the first line's indent, or stands on a line of
        // its own when it is too long for the column.
        if (label.size() + 2 <= kHelpColumn)
            text += label + wrapped.substr(label.size());
        else
            text += label + "\n" + wrapped;
    }
    // This part is already broken into lines and does not pass through Wrap. The option names in
    // its middle come from the table, so that line grows with each reloadable row.
    text +=
        "\n"
        "A client sends one request and waits for its answer before the next: in raw\n"
        "mode the service has no framing, and TCP may join two quick sends into one\n"
        "request.\n"
        "SIGINT or SIGTERM stops the daemon with exit status 0, also while it starts.\n"
        "SIGHUP reopens the log files and keeps every client connected: logrotate may\n"
        "rename them and then send it. It also reads the options again, the --config\n"
        "file anew, and applies " +
        ReloadableOptionNames() +
        "\n"
        "from the next request on; a change of any other option is logged and waits for\n"
        "a restart, and a file with an error changes nothing (its line is logged).\n"
        "\n"
        "When stderr is the systemd journal (JOURNAL_STREAM names it), each line of the\n"
        "built-in log starts with its syslog priority (<3> for errors) in place of the\n"
        "time stamp. A line that repeats within a second is written once; its repeats\n"
        "follow as one line \"last message repeated N times\". Under a unit of\n"
        "Type=notify the daemon tells systemd READY=1 once it listens, the counters in\n"
        "STATUS= every few seconds, and, with WatchdogSec=, WATCHDOG=1 while its accept\n"
        "loop runs and no request is stuck past its deadline.\n"
        "\n"
        "Exit status:\n"
        "  0  after SIGINT or SIGTERM\n"
        "  1  the port cannot be opened, or a device that can never work (not a\n"
        "     terminal, a directory, no RS-485 support): restarting does not help\n"
        "  2  a bad option or --log-config, with one line on stderr naming it\n"
        "A missing or busy device is no failure: the daemon serves and tries to open it\n"
        "every second. The units do not restart after 1 or 2.\n";
    return text;
}

bool ReadConfigFile(const std::string& path, std::string* text, int* error)
{
    // Non-blocking: a FIFO named by mistake must not hold the start.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // The status is taken from the open descriptor, not from the path, so the file that is checked
    // is the one that is read even if the name changes hands in between. An error of open reaches
    // the caller as its errno value, and ParseOptions relies on ENOENT for a missing file.
    struct stat status {};
    if (!fd.Valid() || fstat(fd.Get(), &status) != 0) {
        *error = errno;
        return false;
    }
    // Opening a directory for reading succeeds, so it has to be refused here. Other kinds, such as
    // a FIFO or a device, get EINVAL.
    if (!S_ISREG(status.st_mode)) {
        *error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    std::string read;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(fd.Get(), buffer, sizeof buffer);
        // A signal that arrives before any data is no error; the read is simply tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            *error = errno;
            return false;
        }
        if (count == 0)
            break;
        read.append(buffer, static_cast<size_t>(count));
        // Tested after each piece and not against the size in `status`, so a file that grows while
        // it is read cannot take more than the limit and one buffer. A file of exactly the limit
        // passes.
        if (read.size() > kMaxConfigFileBytes) {
            *error = EFBIG;
            return false;
        }
    }
    *text = std::move(read);
    return true;
}

ParseResult ParseOptions(int argc, char** argv, Options* options, ConfigReader readConfig)
{
    // Everything is gathered in this copy, and *options is written at the very end. After an error
    // or --help the caller's options are unchanged, so those of a running daemon survive a bad
    // file.
    Options parsed;
    for (const OptionRow& row : kOptionRows)
        if (row.defaultValue != nullptr)
            row.apply(row.defaultValue, &parsed);
    // Unset until the end: their defaults depend on the protocol and line.
    parsed.gapMs = -1;
    parsed.turnaroundMs = -1;
    parsed.lateMs = -1;
    parsed.frameTimeoutMs = -1;
    // Unset until the end: refused in raw mode when given.
    parsed.cacheMs = -1;
    parsed.cacheEntries = -1;

    std::vector<option> longOptions;
    std::string shortOptions = ":";  // ':' reports a missing value apart from an unknown option
    for (const OptionRow& row : kOptionRows) {
        // The code getopt_long returns for this row, which RowOf turns back into the row.
        int code = row.shortName != 0 ? row.shortName : kLongOnlyBase + static_cast<int>(&row - kOptionRows);
        longOptions.push_back({row.name, row.valueName != nullptr ? required_argument : no_argument, nullptr, code});
        if (row.shortName != 0)
            shortOptions += std::string(1, row.shortName) + (row.valueName != nullptr ? ":" : "");
    }
    // getopt_long finds the end of the array by this entry of zeros.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // The command line is read whole first: the config file it names comes
    // before it.
    std::vector<Given> commandLine;
    opterr = 0;  // our own one-line messages
    // getopt keeps its position in a global, so without this a second parse in the same process
    // would start where the first one stopped.
    optind = 1;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread only, the one thread that calls getopt
        int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
        if (code == -1)
            break;
        // Answered as soon as it is met: an unknown option before it is still reported, while one
        // after it is not seen, and no value has been checked yet.
        if (code == 'h')
            return ParseResult{ParseResult::ExitSuccess, UsageText()};
        if (code == 'V')
            return ParseResult{ParseResult::ExitSuccess, std::string("tarnlinkd ") + TARNLINK_VERSION + "\n"};
        if (code == ':')
            return Usage("option '" + std::string(argv[optind - 1]) + "' needs a value");
        const OptionRow* row = RowOf(code);
        if (row == nullptr || code == '?') {
            // Unknown, ambiguous, or a value given to an option without one.
            std::string given = argv[optind - 1];
            if (given.compare(0, 2, "--") != 0 && optopt != 0)
                return Usage(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            // For "--echo=1" getopt knows the option and leaves its code in optopt; for an unknown
            // or ambiguous long name optopt is 0. That tells the two messages apart, and both name
            // the option without its value.
            size_t equals = given.find('=');
            if (equals != std::string::npos && optopt != 0)
                return Usage("option '" + given.substr(0, equals) + "' takes no value");
            return Usage("unknown option '" + given.substr(0, equals) + "'");
        }
        // Kept and not applied yet, since the lines of the config file have to come first. The
        // value is copied into the Given.
        commandLine.push_back(Given{row, optarg != nullptr ? optarg : "", ""});
    }
    // getopt_long moves arguments that are no options to the end, so the first of them is found
    // here wherever it stood.
    if (optind < argc)
        return Usage("unexpected argument '" + std::string(argv[optind]) + "'");

    std::vector<Given> all;
    // Only --config is applied ahead of the rest, and the last one given counts. It is applied
    // again below with all the others, which stores the same value.
    for (const Given& given : commandLine)
        if (std::strcmp(given.row->name, "config") == 0) {
            Problem problem = given.row->apply(given.value.c_str(), &parsed);
            if (!problem.Ok())
                return BadValue(*given.row, given.value.c_str(), problem);
        }
    if (!parsed.configFile.empty()) {
        // "-/etc/x.conf" reads /etc/x.conf and goes on without it if it does not exist. Any other
        // failure, such as missing permission, is still an error, because the file is there and
        // would be ignored.
        const bool mayBeMissing = parsed.configFile[0] == '-';
        const std::string path = mayBeMissing ? parsed.configFile.substr(1) : parsed.configFile;
        std::string text;
        int error = 0;
        if (readConfig(path, &text, &error)) {
            ParseResult lines = ConfigLines(path, text, &all);
            if (lines.outcome != ParseResult::Run)
                return lines;
        } else if (!(mayBeMissing && error == ENOENT)) {
            return Usage("cannot read --config file '" + path + "': " +
                         (error == EFBIG ? "larger than " + std::to_string(kMaxConfigFileBytes / 1024) + " KiB"
                                         : ErrorText(error)));
        }
    }
    // The order makes the command line win: with baud 9600 in the file and --baud 19200, the later
    // value overwrites the field. Repeatable options append, so both sources count.
    all.insert(all.end(), commandLine.begin(), commandLine.end());
    for (const Given& given : all) {
        Problem problem = given.row->apply(given.value.c_str(), &parsed);
        if (!problem.Ok())
            return BadValue(*given.row, given.value.c_str(), problem, given.where);
        // Recorded in the order applied, with the values as text; OptionsNeedingRestart compares
        // two such lists. Defaults are not recorded.
        parsed.given.emplace_back(given.row->name, given.value);
    }
    ParseResult resolved = ResolvePerMode(&parsed);
    if (resolved.outcome != ParseResult::Run)
        return resolved;
    *options = parsed;
    return ParseResult{};
}

std::vector<std::string> OptionsNeedingRestart(const Options& running, const Options& fresh)
{
    // What counts of an option: every value of one that repeats, else the
    // last one given (none: its default).
    auto values = [](const Options& options, const OptionRow& row) {
        std::vector<std::string> found;
        for (const auto& [name, value] : options.given)
            if (name == row.name) {
                // Keeps just the last value, the one in force. If the command line sets
                // --timeout-ms, a change of timeout-ms in the file makes no difference and is not
                // reported.
                if (!row.repeatable)
                    found.clear();
                found.push_back(value);
            }
        return found;
    };
    std::vector<std::string> changed;
    // Values are compared as written, not as parsed: timeout-ms 1000 added to a file that had no
    // such line counts as a change, although 1000 is the default.
    for (const OptionRow& row : kOptionRows)
        if (!row.reloadable && row.apply != nullptr && values(running, row) != values(fresh, row))
            changed.push_back(row.name);
    return changed;
}

std::string ReloadableOptionNames()
{
    // Gives "--read-only, --grant" and so on, in the order of the table. The names come from the
    // same flag OptionsNeedingRestart tests, so the help and the reload agree on which options
    // wait for a restart.
    std::string names;
    for (const OptionRow& row : kOptionRows)
        if (row.reloadable)
            names += std::string(names.empty() ? "--" : ", --") + row.name;
    return names;
}
