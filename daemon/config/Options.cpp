// SPDX-License-Identifier: MIT
#include "config/Options.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/ErrorText.h"

#ifndef TARNLINK_VERSION
#define TARNLINK_VERSION "unknown"
#endif

namespace {

struct BaudRate {
    int baud;
    speed_t speed;
};
constexpr BaudRate kBaudRates[] = {
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400},
    {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600},
};

enum LongOnly {
    kDataBits = 256,
    kParity,
    kStopBits,
    kTurnaround,
    kRs485,
    kSimDelay,
    kLogLevel,
    kLogConfig,
    kThreadStack,
    kStatsInterval,
    kProtocol,
    kLateMs,
};

const option kLongOptions[] = {
    {"port", required_argument, nullptr, 'p'},
    {"device", required_argument, nullptr, 'd'},
    {"baud", required_argument, nullptr, 'b'},
    {"data-bits", required_argument, nullptr, kDataBits},
    {"parity", required_argument, nullptr, kParity},
    {"stop-bits", required_argument, nullptr, kStopBits},
    {"timeout-ms", required_argument, nullptr, 't'},
    {"gap-ms", required_argument, nullptr, 'g'},
    {"turnaround-ms", required_argument, nullptr, kTurnaround},
    {"rs485", no_argument, nullptr, kRs485},
    {"sim-delay-us", required_argument, nullptr, kSimDelay},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"log-config", required_argument, nullptr, kLogConfig},
    {"thread-stack-kib", required_argument, nullptr, kThreadStack},
    {"stats-interval", required_argument, nullptr, kStatsInterval},
    {"protocol", required_argument, nullptr, kProtocol},
    {"late-ms", required_argument, nullptr, kLateMs},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
const char kShortOptions[] = ":p:d:b:t:g:hV";

std::string OptionName(int code)
{
    for (const option* o = kLongOptions; o->name != nullptr; ++o)
        if (o->val == code)
            return std::string("--") + o->name;
    return "?";
}

// A whole decimal number within [low, high], or false.
bool ParseNumber(const char* text, long long low, long long high, long long* value)
{
    if (text == nullptr || *text == '\0')
        return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = parsed;
    return true;
}

ParseResult Usage(const std::string& line)
{
    ParseResult result;
    result.outcome = ParseResult::ExitUsage;
    result.message = "tarnlinkd: " + line + " (see --help)";
    return result;
}

ParseResult BadValue(int code, const char* value, const std::string& expected)
{
    return Usage("invalid value '" + std::string(value) + "' for " + OptionName(code) + ": expected " + expected);
}

}  // namespace

long long LineSettings::WireTimeUs(long long bytes) const
{
    long long bits = bytes * BitsPerCharacter();
    return (bits * 1000000 + baud - 1) / baud;
}

int DefaultGapMs(const LineSettings& line)
{
    long long fourCharactersMs = (line.WireTimeUs(4) + 999) / 1000;
    return static_cast<int>(std::max<long long>(20, fourCharactersMs));
}

std::string ParityName(Parity parity)
{
    switch (parity) {
        case Parity::Even:
            return "even";
        case Parity::Odd:
            return "odd";
        case Parity::None:
            break;
    }
    return "none";
}

std::string ProtocolName(Protocol protocol)
{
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
    return "Usage: tarnlinkd [OPTION]...\n"
           "Shares one serial device with any number of TCP clients: each chunk a client\n"
           "sends is written to the device as one request, and the device's answer goes\n"
           "back to that client only. Requests from all clients reach the device one at a\n"
           "time. Without --device, a built-in simulated device answers each request with\n"
           "its first 255 bytes.\n"
           "\n"
           "  -p, --port N            TCP port to listen on, every IPv4 address (default\n"
           "                          5020; 0 picks a free port and logs it)\n"
           "  -d, --device PATH       serial device, e.g. /dev/ttyUSB0 or a\n"
           "                          /dev/serial/by-id/... link (default: simulated)\n"
           "  -b, --baud N            1200 1800 2400 4800 9600 19200 38400 57600 115200\n"
           "                          230400 460800 500000 576000 921600 (default 115200)\n"
           "      --data-bits N       5, 6, 7 or 8 (default 8)\n"
           "      --parity P          none, even or odd (default none)\n"
           "      --stop-bits N       1 or 2 (default 1)\n"
           "  -t, --timeout-ms N      wait this long for the first byte of an answer,\n"
           "                          counted from the end of the request on the wire\n"
           "                          (default 1000)\n"
           "  -g, --gap-ms N          silence that ends an answer (default 20, or 4\n"
           "                          character times if longer, i.e. below 2400 baud).\n"
           "                          USB adapters deliver received bytes in bursts (FTDI\n"
           "                          chips every 16 ms by default), so a shorter gap can\n"
           "                          cut an answer in two. With a native UART, or an FTDI\n"
           "                          latency_timer of 1 ms, a few ms are enough.\n"
           "      --turnaround-ms N   pause between the end of one answer and the next\n"
           "                          request on the line (default 0); in the Modbus\n"
           "                          modes only after a broadcast (default 100)\n"
           "      --protocol P        raw, modbus-rtu or modbus-tcp (default raw):\n"
           "                          raw: any bytes, an answer ends after --gap-ms;\n"
           "                          modbus-rtu: clients send RTU frames (CRC checked),\n"
           "                          an answer ends when its frame is complete and is\n"
           "                          delivered only if its CRC, unit and function fit;\n"
           "                          modbus-tcp: clients speak Modbus TCP (MBAP), the\n"
           "                          line RTU. Both Modbus modes need --device\n"
           "      --late-ms N         after a timeout, read away what arrives for N ms\n"
           "                          more before the next request (default 0: off)\n"
           "      --rs485             switch on the kernel's RS-485 mode (RTS high while\n"
           "                          sending) for adapters that need direction control\n"
           "      --sim-delay-us N    simulated device's answer delay (default: the time\n"
           "                          request and answer take on a wire at --baud; 0\n"
           "                          answers at once)\n"
           "      --log-level L       error, info or debug (default info); log to stderr\n"
           "      --log-config FILE   log4cpp properties file, used in place of the\n"
           "                          built-in stderr log. Exit 2 if a log file in it\n"
           "                          cannot be opened, or if a RollingFileAppender's\n"
           "                          maxBackupIndex (0 to 1000) or maxFileSize (bytes)\n"
           "                          is not a whole number in range\n"
           "      --thread-stack-kib N  default stack of every thread, in KiB (default\n"
           "                          256, so thousands of clients fit a 32-bit address\n"
           "                          space; 0 keeps the system's default)\n"
           "      --stats-interval S  log the counters every S seconds (default 60; 0:\n"
           "                          only at shutdown)\n"
           "  -h, --help              show this help and exit\n"
           "  -V, --version           show the version and exit\n"
           "\n"
           "A client sends one request and waits for its answer before the next: in raw\n"
           "mode the service has no framing, and TCP may join two quick sends into one\n"
           "request.\n"
           "SIGINT or SIGTERM stops the daemon with exit status 0, also while it starts.\n"
           "SIGHUP reopens the log files and keeps every client connected: logrotate may\n"
           "rename them and then send it. A bad option or --log-config exits 2; a device\n"
           "that can never work (not a terminal, a directory) exits 1.\n"
           "\n"
           "When stderr is the systemd journal (JOURNAL_STREAM names it), each line of the\n"
           "built-in log starts with its syslog priority (<3> for errors) in place of the\n"
           "time stamp. A line that repeats within a second is written once; its repeats\n"
           "follow as one line \"last message repeated N times\".\n";
}

ParseResult ParseOptions(int argc, char** argv, Options* options)
{
    Options parsed;
    bool gapGiven = false;
    bool turnaroundGiven = false;
    opterr = 0;  // our own one-line messages
    optind = 1;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): main thread, before any other thread exists
        int code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (code == -1)
            break;
        long long number = 0;
        switch (code) {
            case 'p':
                if (!ParseNumber(optarg, 0, 65535, &number))
                    return BadValue(code, optarg, "a TCP port from 0 to 65535");
                parsed.port = static_cast<int>(number);
                break;
            case 'd':
                if (*optarg == '\0')
                    return BadValue(code, optarg, "a device path");
                parsed.device = optarg;
                break;
            case 'b': {
                const BaudRate* found = nullptr;
                if (ParseNumber(optarg, 1, INT_MAX, &number))
                    for (const BaudRate& rate : kBaudRates)
                        if (rate.baud == number)
                            found = &rate;
                if (found == nullptr)
                    return BadValue(code, optarg, "a standard rate from 1200 to 921600");
                parsed.line.baud = found->baud;
                parsed.line.speed = found->speed;
                break;
            }
            case kDataBits:
                if (!ParseNumber(optarg, 5, 8, &number))
                    return BadValue(code, optarg, "5, 6, 7 or 8");
                parsed.line.dataBits = static_cast<int>(number);
                break;
            case kParity:
                if (std::strcmp(optarg, "none") == 0)
                    parsed.line.parity = Parity::None;
                else if (std::strcmp(optarg, "even") == 0)
                    parsed.line.parity = Parity::Even;
                else if (std::strcmp(optarg, "odd") == 0)
                    parsed.line.parity = Parity::Odd;
                else
                    return BadValue(code, optarg, "none, even or odd");
                break;
            case kStopBits:
                if (!ParseNumber(optarg, 1, 2, &number))
                    return BadValue(code, optarg, "1 or 2");
                parsed.line.stopBits = static_cast<int>(number);
                break;
            case 't':
                if (!ParseNumber(optarg, 1, 600000, &number))
                    return BadValue(code, optarg, "milliseconds from 1 to 600000");
                parsed.timeoutMs = static_cast<int>(number);
                break;
            case 'g':
                if (!ParseNumber(optarg, 1, 60000, &number))
                    return BadValue(code, optarg, "milliseconds from 1 to 60000");
                parsed.gapMs = static_cast<int>(number);
                gapGiven = true;
                break;
            case kTurnaround:
                if (!ParseNumber(optarg, 0, 60000, &number))
                    return BadValue(code, optarg, "milliseconds from 0 to 60000");
                parsed.turnaroundMs = static_cast<int>(number);
                turnaroundGiven = true;
                break;
            case kRs485:
                parsed.rs485 = true;
                break;
            case kSimDelay:
                if (!ParseNumber(optarg, 0, 60000000, &number))
                    return BadValue(code, optarg, "microseconds from 0 to 60000000");
                parsed.simDelayUs = number;
                break;
            case kLogLevel:
                if (std::strcmp(optarg, "error") == 0)
                    parsed.logLevel = LogLevel::Error;
                else if (std::strcmp(optarg, "info") == 0)
                    parsed.logLevel = LogLevel::Info;
                else if (std::strcmp(optarg, "debug") == 0)
                    parsed.logLevel = LogLevel::Debug;
                else
                    return BadValue(code, optarg, "error, info or debug");
                break;
            case kLogConfig:
                if (access(optarg, R_OK) != 0)
                    return Usage("cannot read --log-config file '" + std::string(optarg) + "': " + ErrorText(errno));
                parsed.logConfig = optarg;
                break;
            case kThreadStack:
                // 0 keeps the system's default; below 16 KiB no thread can start.
                if (!ParseNumber(optarg, 0, 65536, &number) || (number != 0 && number < 16))
                    return BadValue(code, optarg, "0 or KiB from 16 to 65536");
                parsed.threadStackKib = static_cast<int>(number);
                break;
            case kStatsInterval:
                if (!ParseNumber(optarg, 0, 86400, &number))
                    return BadValue(code, optarg, "seconds from 0 to 86400");
                parsed.statsIntervalS = static_cast<int>(number);
                break;
            case kProtocol:
                if (std::strcmp(optarg, "raw") == 0)
                    parsed.protocol = Protocol::Raw;
                else if (std::strcmp(optarg, "modbus-rtu") == 0)
                    parsed.protocol = Protocol::ModbusRtu;
                else if (std::strcmp(optarg, "modbus-tcp") == 0)
                    parsed.protocol = Protocol::ModbusTcp;
                else
                    return BadValue(code, optarg, "raw, modbus-rtu or modbus-tcp");
                break;
            case kLateMs:
                if (!ParseNumber(optarg, 0, 600000, &number))
                    return BadValue(code, optarg, "milliseconds from 0 to 600000");
                parsed.lateMs = static_cast<int>(number);
                break;
            case 'h':
                return ParseResult{ParseResult::ExitSuccess, UsageText()};
            case 'V':
                return ParseResult{ParseResult::ExitSuccess, std::string("tarnlinkd ") + TARNLINK_VERSION + "\n"};
            case ':':
                return Usage("option '" + std::string(argv[optind - 1]) + "' needs a value");
            default: {
                // '?': unknown, ambiguous, or a value given to an option without one.
                std::string given = argv[optind - 1];
                if (given.compare(0, 2, "--") != 0 && optopt != 0)
                    return Usage(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                size_t equals = given.find('=');
                if (equals != std::string::npos && optopt != 0)
                    return Usage("option '" + given.substr(0, equals) + "' takes no value");
                return Usage("unknown option '" + given.substr(0, equals) + "'");
            }
        }
    }
    if (optind < argc)
        return Usage("unexpected argument '" + std::string(argv[optind]) + "'");
    if (!gapGiven)
        parsed.gapMs = DefaultGapMs(parsed.line);
    if (parsed.protocol != Protocol::Raw) {
        if (parsed.device.empty())
            return Usage("--protocol " + ProtocolName(parsed.protocol) + " needs --device");
        // The Modbus serial line guide's turnaround after a broadcast.
        if (!turnaroundGiven)
            parsed.turnaroundMs = 100;
    }
    *options = parsed;
    return ParseResult{};
}
