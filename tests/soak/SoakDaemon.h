// SPDX-License-Identifier: MIT
#ifndef TARNLINK_SOAK_DAEMON_H
#define TARNLINK_SOAK_DAEMON_H

// The soak's daemon and the books it keeps for every well-behaved client.
//
// The daemon answers each request record with a tag derived from it, after a
// random delay, leaves the records flagged empty unanswered (length 0), and
// gives every other chunk a raw answer. For each well-behaved client slot it
// records, under the slot's mutex, which sequence number it handled last and
// every answer it produced, with whether the answer is owed: produced for the
// slot's current connection while that connection's listener round was still
// running and before the client began to close. Every owed answer must reach
// its client, in order; answers produced after the listener's destruction
// began, or after the client began to close, are not owed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "DaemonObj.h"

namespace soak {

using Clock = std::chrono::steady_clock;

// Counters of the whole run: written by every soak and handler thread, read
// by the watchdog and the final report. Relaxed atomics; nothing is ordered
// by them.
struct Stats {
    std::atomic<uint64_t> requestsServed{0};   // records and raw chunks the handler answered or skipped
    std::atomic<uint64_t> recordsAnswered{0};  // answer records produced
    std::atomic<uint64_t> emptyAnswers{0};     // records answered with length 0
    std::atomic<uint64_t> rawChunks{0};        // hostile chunks handled
    std::atomic<uint64_t> markers{0};          // wake-up markers seen by the handler
    std::atomic<uint64_t> answersChecked{0};   // answers verified by the clients that received them
    std::atomic<uint64_t> clientsChurned{0};   // connections opened by all clients
    std::atomic<uint64_t> hostileConnections{0};
    std::atomic<uint64_t> givenUp{0};             // requests presumed dropped while the daemon was disconnected
    std::atomic<uint64_t> staleHandled{0};        // records of a connection its client had already left
    std::atomic<uint64_t> shutdownDropped{0};     // owed answers still queued when a listener stop ended the client
    std::atomic<uint64_t> deliveredAfterStop{0};  // owed answers in flight at a stop that still arrived
    std::atomic<uint64_t> selfConnects{0};
    std::atomic<uint64_t> refusedConnects{0};
    std::atomic<uint64_t> rebindRetries{0};
    std::atomic<uint64_t> unaccepted{0};
    std::atomic<uint64_t> pileUpGaps{0};  // runs of answers dropped to clients that stopped reading        //
                                          // connections the kernel never handed to the listener
    // Failures: each must stay 0.
    std::atomic<uint64_t> misrouted{0};         // answer for another connection, or of the wrong kind
    std::atomic<uint64_t> lost{0};              // owed answer that never arrived
    std::atomic<uint64_t> corrupt{0};           // answer that does not match its request
    std::atomic<uint64_t> outOfOrder{0};        // requests of one connection handled out of order
    std::atomic<uint64_t> corruptRequests{0};   // a record chunk that arrived split or mangled
    std::atomic<uint64_t> badPadding{0};        // request buffer not zero past its length
    std::atomic<uint64_t> badMarkers{0};        // marker not 10 zero bytes with length -1
    std::atomic<uint64_t> overlapped{0};        // handler entered while another call was inside
    std::atomic<uint64_t> unhandled{0};         // request never handled while the daemon stayed connected
    std::atomic<uint64_t> unexpectedCloses{0};  // server closed a well-behaved connection outside a stop
    std::atomic<uint64_t> notClosedAfterStop{0};
    std::atomic<uint64_t> hostileWrong{0};  // raw answer matching nothing the hostile client sent

    // A stop may drop an answer that was still queued behind another entry, or
    // that its transmit servicer did not send within the destructor's grace
    // second; the stop must deliver most of what was in flight.
    bool StopDropsTooMany() const { return shutdownDropped > deliveredAfterStop; }
    uint64_t Failures() const;
};

struct Produced {
    uint32_t seq;
    bool owed;
    Clock::time_point at;
};

// One well-behaved client's books. All fields guarded by mutex, which the
// handler takes (inside the daemon's mutex) and the slot's client thread
// takes on its own.
struct Slot {
    std::mutex mutex;
    uint32_t gen = 0;               // current connection of this slot
    uint64_t roundState = 0;        // the daemon's round state when it connected
    bool closing = false;           // the client began to close: later answers are not owed
    uint32_t lastHandledSeq = 0;    // of the current connection
    std::deque<Produced> produced;  // answers produced for the current connection, not yet received
};

class SoakDaemon : public DaemonObj {
public:
    SoakDaemon(int slots, Stats& stats, unsigned seed, bool slowHandler);

    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                       int* responseLength) override;

    Slot& slot(uint32_t index) { return *slots_[index]; }

    // 2 * round + 1 while a listener is being destroyed and replaced, even
    // while a listener is up. Written by the main thread only.
    std::atomic<uint64_t> roundState{0};

    // The `connected` switch, with a word that lets a client tell whether a
    // request of its may have been dropped while it was off: (transitions << 1)
    // | off. Written by the toggling thread only; read by the clients.
    std::atomic<uint64_t> linkWord{0};
    void SwitchOff();
    void SwitchOn();

private:
    void HandleRecords(const unsigned char* request, int count, unsigned char* response, int* responseLength);
    void Delay();

    Stats& stats_;
    std::vector<std::unique_ptr<Slot>> slots_;
    bool slowHandler_;
    std::atomic<int> inside_{0};
    std::mt19937 random_;  // handler only: calls are serialised by the daemon's mutex
};

}  // namespace soak

#endif
