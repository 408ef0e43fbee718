// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_TRACE_H
#define TARNLINKD_TRACE_H

// --trace FILE: both sides of the gateway in a pcapng capture that
// Wireshark and tshark decode with their stock dissectors.
//
// DESIGN
// - Two interfaces of raw IPv4: "clients" carries each client's requests
//   and answers as TCP payload between the client's address and port and
//   the daemon's; "line" carries each request as written to the device and
//   each answer as read. A line on the network shows its real connection; a
//   serial line (or the simulated slave) shows as a connection from
//   127.0.0.2 to 127.0.0.3.
// - The server's port is shown as the one Wireshark decodes by it: 502
//   for Modbus TCP (MBAP: client side in modbus-tcp mode, a modbus-tcp://
//   line), kRtuPort for Modbus RTU (client side in modbus-rtu mode, a tty
//   or tcp:// line in the Modbus modes), decoded with one option,
//   `-d tcp.port==5020,mbrtu`, as tshark has no port of its own for it.
//   Raw mode keeps the real ports. The real ones are in the interfaces'
//   descriptions.
// - Each direction of each connection keeps its own TCP sequence number, so
//   that Wireshark reassembles the stream; a bare ACK from the gateway
//   carries what it made of an answer (or of its absence), and every answer
//   the gateway made itself carries a comment saying so.
// - Off the request path: the request servicers and the line append records
//   to a bounded buffer under a mutex held only for a copy; the writer
//   thread swaps the buffer out and writes, every 50 ms or once a quarter
//   of the buffer is used, so that a record costs no system call. When the buffer is full, records
//   are dropped and counted (trace_dropped): no request ever waits for the
//   disk.
// - Bounded on disk: a file that would grow past the bound is renamed to
//   FILE.1 (replacing the older one) and FILE starts anew, with its own
//   section header, so that each opens whole. SIGHUP reopens FILE (after a
//   log rotation has moved it). Mode 0600: it holds what masters and devices
//   send.
//
// Thread safe, as described at each method.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "ThreadSafety.h"
#include "stats/Stats.h"
#include "trace/Pcapng.h"

namespace trace {

constexpr uint16_t kMbapPort = 502;
constexpr uint16_t kRtuPort = 5020;

enum class Interface : uint8_t { Clients = 0, Line = 1 };

// What the daemon carries, for the ports the trace shows.
enum class Carries { Raw, ModbusRtu, ModbusTcp };

struct Settings {
    std::string path;
    uint64_t maxBytes = 64ull << 20;  // one file's bound
    Carries clients = Carries::Raw;   // what clients speak
    Carries line = Carries::Raw;      // what the line speaks
    std::string lineName;             // the device, for the line's description
    size_t bufferBytes = 256 << 10;   // the bound of records waiting for the writer
};

class Writer {
public:
    // Opens FILE (appending a new section to what it holds) and starts the
    // writer thread; null with the reason in *error. `stats` counts drops;
    // it must outlive the writer.
    static std::unique_ptr<Writer> Open(const Settings& settings, Stats* stats, std::string* error);
    // Writes what is still buffered, then stops the thread and closes.
    ~Writer();
    // Writes what is still buffered and ends the thread, waiting at most
    // `bound`; false while a write is still stuck (a hung file system, a
    // FIFO nobody reads), and then the writer must be left alive: only for
    // a process on its way out. Main thread.
    bool Stop(std::chrono::milliseconds bound);

    // A record of `length` payload bytes from `from` to `to` at `timeUs`
    // (microseconds since the epoch); `comment` is a text with static
    // lifetime, or null. Any thread; never waits for the writer.
    void Add(Interface interface, const pcapng::Endpoint& from, const pcapng::Endpoint& to, uint64_t timeUs,
             const unsigned char* payload, int length, const char* comment);
    // Reopens FILE on the writer thread (SIGHUP); a failure is logged once
    // and the old file is kept. Any thread.
    void Reopen();
    // Waits until every record added so far has been written or dropped;
    // for tests and shutdown. Any thread but the writer's.
    void Flush();

    const Settings& settings() const { return settings_; }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

private:
    struct Head {
        uint64_t timeUs;
        pcapng::Endpoint from, to;
        const char* comment;
        uint16_t length;
        Interface interface;
    };
    struct Flow {
        uint32_t next[2] = {1, 1};  // the next sequence number each way: lower endpoint first
        uint64_t lastUs = 0;
    };

    Writer(const Settings& settings, Stats* stats);
    size_t WakeBytes() const { return settings_.bufferBytes / 4; }
    bool OpenFile(bool truncate, std::string* error);
    std::string Headers() const;
    void Run();
    // Turns one batch into blocks and writes them, rotating on the way.
    void WriteBatch(const std::vector<unsigned char>& batch);
    void Segment(const Head& head, const unsigned char* payload, std::string* out);
    bool WriteOut(const std::string& blocks, uint64_t records);
    void Rotate();

    const Settings settings_;  // set by the constructor
    Stats* const stats_;       // set by the constructor; internally locked

    // The request servicers, the line and the main thread add and ask; the
    // writer thread takes.
    Mutex mutex_;
    std::condition_variable wake_;                           // for the writer: records, a reopen, the stop
    std::condition_variable idle_;                           // for Flush: a batch written
    std::vector<unsigned char> pending_ GUARDED_BY(mutex_);  // records as Head + payload
    uint64_t added_ GUARDED_BY(mutex_) = 0;                  // records accepted so far
    uint64_t done_ GUARDED_BY(mutex_) = 0;                   // records written or dropped so far
    bool reopen_ GUARDED_BY(mutex_) = false;
    bool flush_ GUARDED_BY(mutex_) = false;  // Flush() waits
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool finished_ GUARDED_BY(mutex_) = false;  // the thread has written its last

    // Writer thread only (and Open before it starts, the destructor after
    // it ended).
    int fd_ = -1;
    uint64_t fileBytes_ = 0;
    bool failing_ = false;  // the last write failed and was logged
    uint16_t ipId_ = 0;
    std::map<std::pair<uint64_t, uint64_t>, Flow> flows_;
    std::thread thread_;  // Open and the destructor
};

// The writer the daemon's hooks use: set by the main thread before any
// client is served, cleared after the last is gone.
void Install(Writer* writer);
Writer* Installed();

// The hooks. Each does nothing without an installed writer.
// On a request servicer thread: a client's request as the handler got it
// (stamped when it came in, to the kernel's millisecond, if it waited for
// its turn), and the answer it gives back (with `comment` when the gateway
// made it).
void ClientRequest(const unsigned char* bytes, int length);
void ClientAnswer(const unsigned char* bytes, int length, const char* comment);
// On the line, under the daemon's mutex: bytes written to the device on
// `fd` (-1 for the simulated slave) and bytes read from it.
void LineSent(int fd, const unsigned char* bytes, int length);
void LineReceived(int fd, const unsigned char* bytes, int length, const char* comment = nullptr);
// What the gateway made of the last answer on the line (or of its absence):
// a bare ACK to the device with `comment`.
void LineVerdict(const char* comment);

}  // namespace trace

#endif
