// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_OPTIONS_H
#define TARNLINKD_OPTIONS_H

// The daemon's command line: parsed once by the main thread, before any
// thread starts, and read-only afterwards.

#include <termios.h>

#include <string>

enum class Parity { None, Even, Odd };
enum class LogLevel { Error, Info, Debug };
// What clients send and the line speaks: raw bytes, Modbus RTU frames over
// TCP, or Modbus TCP (MBAP) converted to RTU on the line.
enum class Protocol { Raw, ModbusRtu, ModbusTcp };

struct LineSettings {
    int baud = 115200;
    speed_t speed = B115200;  // termios constant for baud
    int dataBits = 8;
    Parity parity = Parity::None;
    int stopBits = 1;

    // Bits on the wire per character: start, data, parity, stop.
    int BitsPerCharacter() const { return 1 + dataBits + (parity == Parity::None ? 0 : 1) + stopBits; }
    // Time that `bytes` characters take on the wire, in microseconds, rounded up.
    long long WireTimeUs(long long bytes) const;
};

struct Options {
    int port = 5020;
    std::string device;  // empty: the built-in simulated device
    LineSettings line;
    int timeoutMs = 1000;
    int gapMs = -1;        // -1: DefaultGapMs(line) once parsing is done
    int turnaroundMs = 0;  // when not given: 0 raw, 100 in the Modbus modes
    bool rs485 = false;
    Protocol protocol = Protocol::Raw;
    int lateMs = 0;
    long long simDelayUs = -1;  // -1: the wire time of each exchange at the line's baud rate
    LogLevel logLevel = LogLevel::Info;
    std::string logConfig;
    int threadStackKib = 256;
    int statsIntervalS = 60;
    // Modbus modes: refuse every request that is no read (exception 01).
    bool readOnly = false;
    // The simulated Modbus slave's units (without --device): empty means 1..247.
    std::string simUnits;
    // With a request rule (Modbus modes): a partial request dropped after
    // this much silence; -1: the mode's default (1000 ms).
    int frameTimeoutMs = -1;
    // Prometheus text file written every stats interval; empty: none.
    std::string metricsFile;
};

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

// Parses argv with getopt_long. Not thread safe (getopt's globals): call
// from the main thread only.
ParseResult ParseOptions(int argc, char** argv, Options* options);

std::string UsageText();
std::string ParityName(Parity parity);
std::string ProtocolName(Protocol protocol);

#endif
