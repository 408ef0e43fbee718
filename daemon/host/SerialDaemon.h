// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_SERIAL_DAEMON_H
#define TARNLINKD_SERIAL_DAEMON_H

// The daemon object for a real device: a tty, or a device on the network
// (DeviceLine picks the kind; nothing here asks which).
//
// DESIGN
// - The library calls HandleRequest on its request servicer threads, one at
//   a time with DaemonObj::mutex held; the handler hands the request to the
//   protocol's framer and the line (Forwarder, Line).
// - The device is Open, IdleClosed (a network device ended an idle
//   connection, or its stream lost its place: the next request connects
//   again at once, within its own handler call) or Away (missing, lost,
//   refusing).
// - An idle close may cross a request: the device ends the connection
//   (end of file, reset) before any byte of the answer. The line says so
//   (Line::Connection::SendAgain), and the request is sent once more on a
//   new connection within the same handler call (RenewingLine); no loss.
//   A second end, or a connect that fails, is a loss.
// - A connect inside a request (Device::Reopen) goes to the address
//   resolved last: names are resolved only by Open, which runs in the
//   reconnect thread (or at start) outside the mutex.
// - Every connection made again drops what the device said before
//   (Forwarder::ForgetDevice): it may have restarted with other values.
// - The reconnect thread wakes every second. While the device is away it
//   tries to open it again, outside the mutex (a connect may take
//   --timeout-ms; requests meanwhile are answered as away and never touch
//   the device), and takes the mutex to put it to use. While it is open and
//   idle it looks for a hang-up or an idle close, with the mutex.
// - `connected` (SetConnected) is true while the device is open or idle
//   closed. A framer that answers while the device is away (Modbus TCP:
//   exception 0x0A) keeps it true throughout: the library drops a request
//   unanswered while `connected` is false, and a Modbus TCP master that
//   gets nothing waits out its own timeout and often closes the connection
//   with every queued request.
// - A loss and a return are logged once each; failed retries in between
//   are logged at debug level.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "DaemonObj.h"
#include "Mutex.h"
#include "host/DeviceLine.h"
#include "host/Forwarder.h"
#include "protocol/Framer.h"
#include "stats/Stats.h"
#include "util/HandlerWatch.h"

class SerialDaemon : public DaemonObj {
public:
    // `stats` and `watch` (may be null) must outlive the object. `cache`:
    // the read cache, or null for none.
    SerialDaemon(DeviceLine deviceLine, std::unique_ptr<Framer> framer, Stats* stats, HandlerWatch* watch = nullptr,
                 std::unique_ptr<GatewayCache> cache = nullptr);
    // Stops the reconnect thread and closes the device.
    ~SerialDaemon() override;

    // Try to open the device now if it is away; Connect() returns whether
    // it is up, ConnectAndTell() why not. Thread safe.
    bool Connect() override;
    // `atStart`: an unsuitable device is left to the caller to report.
    Device::OpenResult ConnectAndTell(std::string* error, bool atStart = false) EXCLUDES(openMutex_);

    // The library's request rule for this protocol. Thread safe.
    RequestFraming Framing(int frameTimeoutMs) const { return forwarder_.Framing(frameTimeoutMs); }

    // Called by the library with `mutex` held.
    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                       int* responseLength) override;

    // Starts / stops the reconnect thread. Main thread only, once each.
    void StartReconnecting();
    void StopReconnecting() EXCLUDES(stopMutex_);

private:
    enum class State { Open, IdleClosed, Away };

    // The device's line as the forwarder sees it: an exchange that crossed
    // an idle close is sent once more on a new connection. `mutex` held.
    class RenewingLine : public Line {
    public:
        explicit RenewingLine(SerialDaemon* owner) : owner_(owner) {}
        Outcome Exchange(const unsigned char* request, int length, bool awaitAnswer, unsigned char* answer,
                         int* answerLength, uint64_t* lateBytes, std::string* error) override;
        void MarkDirty() override;
        void Reset() override;
        Connection AfterExchange() const override;
        bool HasBroadcast() const override;

        // At most one new connection per request: one made for it already
        // that ends before answering is a loss.
        bool mayRenew = true;  // guarded by mutex

    private:
        SerialDaemon* const owner_;  // set by the constructor; outlives it
    };

    void ReconnectThread() EXCLUDES(stopMutex_);
    // The device just opened is put to use; `mutex` held. `again`: a
    // connection made again after an idle close, logged at debug level.
    void PutToUse(bool again = false);
    // Closes the connection the device ended and connects again to the
    // address resolved last; `mutex` held. False with the reason in *error
    // (the device is closed then).
    bool Renew(std::string* error);
    // Closes a connection that ended without a loss (an idle close, or a
    // stream that lost its place): the next request connects again; `mutex`
    // held.
    void CloseForRenewal();
    // Closes the device after a failure; `mutex` held.
    void LoseDevice(const std::string& why);
    // Looks at the open device without waiting; `mutex` held.
    void CheckDevice();

    Stats* stats_;                          // set by the constructor; internally locked
    HandlerWatch* watch_;                   // set by the constructor; atomic inside
    const std::unique_ptr<Framer> framer_;  // set by the constructor; stateless
    // What `mutex` guards says so in words: it carries no annotation (DaemonObj.h).
    // Guarded by mutex (DaemonObj's) while the state is Open or IdleClosed;
    // while it is Away only the holder of openMutex_ touches it.
    DeviceLine device_;
    Forwarder forwarder_;       // guarded by mutex
    RenewingLine renewing_;     // guarded by mutex
    std::atomic<State> state_;  // written with mutex held, out of Away only with openMutex_ too; read by any
    Mutex openMutex_;           // one open attempt at a time: the reconnect thread, Connect()
    bool everOpened_;           // guarded by mutex: a later open is a return
    bool outageLogged_;         // guarded by mutex: this outage's failure is logged
    std::thread reconnect_;     // main thread only
    Mutex stopMutex_;           // reconnect thread and main thread
    std::condition_variable stopCond_;
    bool stopping_ GUARDED_BY(stopMutex_);  // set once by StopReconnecting()
};

#endif
