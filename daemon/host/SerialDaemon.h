// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SERIAL_DAEMON_H
#define TARNLINKD_SERIAL_DAEMON_H

// The daemon object for a real serial device.
//
// DESIGN
// - The library calls HandleRequest on its request servicer threads, one at
//   a time with DaemonObj::mutex held; the handler runs one exchange on the
//   device (see SerialDevice).
// - The reconnect thread wakes every second. While the device is away it
//   tries to open it again; while it is up and idle it checks for a
//   hang-up. It takes the same mutex for both, so the device is never
//   opened or closed while a handler uses it.
// - `connected` (SetConnected) is true exactly while the device is open
//   and configured; it is written only with the mutex held.
// - A loss and a return are logged once each; failed retries in between
//   are logged at debug level.
// - With a Modbus protocol, a receive is split into frames (RTU, or MBAP
//   converted to RTU); each frame is one exchange, checked before it goes
//   out and its answer checked before it comes back (ModbusFrame).

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "DaemonObj.h"
#include "config/Options.h"
#include "line/SerialDevice.h"
#include "stats/Stats.h"
#include "util/HandlerWatch.h"

class SerialDaemon : public DaemonObj {
public:
    // `stats` and `watch` (may be null) must outlive the object.
    SerialDaemon(const SerialDevice::Settings& settings, Stats* stats, Protocol protocol = Protocol::Raw,
                 HandlerWatch* watch = nullptr);
    // Stops the reconnect thread and closes the device.
    ~SerialDaemon() override;

    // Try to open the device now (they take the mutex); Connect() returns
    // whether it is up, ConnectAndTell() why not. Thread safe.
    bool Connect() override;
    // `atStart`: an unsuitable device is left to the caller to report.
    SerialDevice::OpenResult ConnectAndTell(std::string* error, bool atStart = false);

    // Called by the library with `mutex` held.
    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                       int* responseLength) override;

    // Starts / stops the reconnect thread. Main thread only, once each.
    void StartReconnecting();
    void StopReconnecting();

private:
    void ReconnectThread();
    // Closes the device after a failure; `mutex` held.
    void LoseDevice(const std::string& why);
    // The handler per protocol; `mutex` held.
    void HandleRaw(const unsigned char* request, int requestLength, unsigned char* response, int* responseLength);
    void HandleRtu(const unsigned char* request, int requestLength, unsigned char* response, int* responseLength);
    void HandleTcp(const unsigned char* request, int requestLength, unsigned char* response, int* responseLength);
    // One RTU frame on the line; *answerLength > 0 for an answer that fits
    // the request. False once the device is lost.
    bool ExchangeFrame(const unsigned char* frame, int frameLength, unsigned char* answer, int* answerLength);
    // Appends one answer to the response at *out if it fits beside the
    // answers before it (else drops and counts it); `mutex` held.
    void AppendAnswer(unsigned char* response, int* out, const unsigned char* answer, int length);

    Stats* stats_;           // set by the constructor; internally locked
    HandlerWatch* watch_;    // set by the constructor; atomic inside
    const Protocol protocol_;  // set by the constructor, never changed
    SerialDevice device_;    // guarded by mutex (DaemonObj's)
    bool everOpened_;        // guarded by mutex: a later open is a return
    bool outageLogged_;      // guarded by mutex: this outage's failure is logged
    std::thread reconnect_;  // main thread only
    std::mutex stopMutex_;   // guards stopping_; reconnect thread and main thread
    std::condition_variable stopCond_;
    bool stopping_;  // guarded by stopMutex_
};

#endif
