// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SERIAL_DEVICE_H
#define TARNLINKD_SERIAL_DEVICE_H

// One serial line: opening and configuring it, and one request/answer
// exchange at a time on it.
//
// Not thread safe: its owner calls every method under one lock (the
// daemon's mutex). All waits are bounded by monotonic deadlines.

#include <cstdint>
#include <string>

#include "config/Options.h"

class SerialDevice {
public:
    struct Settings {
        std::string path;
        LineSettings line;
        bool rs485 = false;
        int timeoutMs = 1000;
        int gapMs = 20;
        int turnaroundMs = 0;
        // After a timeout, bytes arriving this long are read away before
        // the next request goes out (0: off).
        int lateMs = 0;
        // Modbus RTU on the line: the next request waits the inter-frame
        // silence after the last byte, and the turnaround only after a
        // broadcast. Raw: no silence, the turnaround after every answer.
        bool modbusLine = false;
    };
    enum class OpenResult {
        Opened,
        Absent,      // missing, busy or failing now; may work later
        Unsuitable,  // not a serial device, or it refuses the settings
    };
    enum class Outcome {
        Answered,  // 1..255 bytes in the response
        NoAnswer,  // nothing within the timeout; the line is dirty now
        Lost,      // read/write error or hang-up; the caller closes the device
        Cut,       // an answer cut off by the gap, the size limit or the overall
                   // deadline before it was complete; dropped, the line is dirty
        Sent,      // a request that awaits no answer (broadcast) was written
    };
    // How one exchange ends.
    struct Expect {
        // Where an answer ends by its own content: its length, or 0 while
        // more bytes are needed, or -1 if only silence can tell. Null:
        // silence (the gap) alone ends it.
        int (*answerLength)(const unsigned char* answer, int available) = nullptr;
        static constexpr int kSilenceEnds = -1;
        bool answer = true;  // false: write the request, await nothing
    };
    static constexpr int kMaxResponse = 255;

    explicit SerialDevice(Settings settings);
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens the path non-blocking and exclusive, in raw mode with the
    // settings. On failure *error says why.
    OpenResult Open(std::string* error);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Drains a dirty line, discards stale input, writes the whole request
    // and reads the answer until gapMs of silence, 255 bytes, or no first
    // byte within timeoutMs. *lateBytes gets the bytes thrown away first;
    // on Lost, *error says why.
    Outcome Exchange(const unsigned char* request, int length, unsigned char* response, int* responseLength,
                     uint64_t* lateBytes, std::string* error);
    // The same, ended as `expect` says. Every exchange ends by an overall
    // deadline: the timeout, plus the wire time of a full answer, plus one
    // gap after the request left the wire, however the device drips bytes.
    Outcome Exchange(const unsigned char* request, int length, unsigned char* response, int* responseLength,
                     const Expect& expect, uint64_t* lateBytes, std::string* error);
    // The last answer was not used: drain the line before the next request.
    void MarkDirty() { dirty_ = true; }

    // True if the line reports a hang-up or an error now, without waiting.
    bool HungUp();
    // True after a timeout until the line has been drained.
    bool Dirty() const { return dirty_; }
    const Settings& settings() const { return settings_; }

private:
    enum class Wait { Ready, Timeout, Lost };
    Wait WaitFor(short events, int64_t deadlineNs);
    // Reads and counts bytes until the line has been quiet for quietNs
    // (Ready); gives up (Timeout) at boundNs. `where` ends a loss's reason.
    Wait DrainUntilQuiet(int64_t quietNs, int64_t boundNs, const char* where, uint64_t* lateBytes,
                         std::string* error);

    Settings settings_;
    int fd_;
    // The last answer ran into a timeout or filled the buffer: bytes may
    // still be coming, and must not reach the next request.
    bool dirty_;
    int64_t lastActivityNs_;  // last byte read, or end of the last wait
    int64_t lateUntilNs_;     // end of the late window after a timeout
    int64_t lineFreeNs_;      // no request before this (after a broadcast)
};

#endif
