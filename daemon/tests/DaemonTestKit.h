// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_DAEMON_TEST_KIT_H
#define TARNLINKD_DAEMON_TEST_KIT_H

// Fixtures for the daemon's tests: the built tarnlinkd as a child process
// with its log captured, a pseudo-terminal standing in for the serial
// device behind a symlink, a device simulator on the master side, and a
// loopback TCP client.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace daemontest {

using std::chrono::milliseconds;

// In an environment entry, this value stands for the device:inode of the
// child's stderr, as systemd sets JOURNAL_STREAM ("JOURNAL_STREAM=" + it).
extern const char kStderrDeviceInode[];

// tarnlinkd run with `args`, its stdout and stderr read by a thread of ours.
class ChildDaemon {
public:
    // `environment`: extra NAME=value entries for the child. `program`: a
    // peer program to run in place of tarnlinkd (natively, by its path).
    // `launcher`: a command (absolute path first) that runs the daemon, e.g.
    // setpriv.
    explicit ChildDaemon(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
                         const std::string& program = "", const std::vector<std::string>& launcher = {});
    // Kills the child if it still runs.
    ~ChildDaemon();
    ChildDaemon(const ChildDaemon&) = delete;
    ChildDaemon& operator=(const ChildDaemon&) = delete;

    // The port from its "Listening on TCP port N" line, or -1 after `timeout`.
    int WaitPort(milliseconds timeout = milliseconds(10000));
    // Waits until `count` stderr lines contain `text`.
    bool WaitLog(const std::string& text, int count = 1, milliseconds timeout = milliseconds(10000));
    int CountLog(const std::string& text);
    std::vector<std::string> StderrLines();
    std::string Stdout();
    // The last stderr line containing `text`, or "".
    std::string LastLine(const std::string& text);

    void Signal(int signalNumber);
    // Waits for the exit; true with the waitpid status in *status.
    bool WaitExit(int* status, milliseconds timeout = milliseconds(15000));

private:
    void ReaderThread(int outFd, int errFd);

    pid_t pid_;         // test thread only
    bool reaped_;       // test thread only
    std::mutex mutex_;  // guards the three below: reader thread and test thread
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    std::string stdout_;
    std::thread reader_;
};

// The value of `key=` in a "stats:" line, or -1.
long long StatValue(const std::string& line, const std::string& key);

// A pseudo-terminal: the master stays with the test, the slave's path is
// given to the daemon (through a symlink, so it can be replaced).
struct PseudoTerminal {
    int master = -1;
    std::string slavePath;
};
PseudoTerminal OpenPseudoTerminal();
// Points `link` at `target` atomically (a new link renamed over the old).
void PointLink(const std::string& link, const std::string& target);

// Test requests are lines "Q c=<client> n=<seq> m=<mode> d=<delay ms> p=<payload>\n";
// mode A answers after the delay, L answers after the delay too but counts
// as late, N never answers. The answer is "R c=<client> n=<seq> p=<PAYLOAD>\n".
std::string Request(int client, int seq, char mode, int delayMs);
std::string Answer(int client, int seq);

// Plays the serial device on the master side of a pseudo-terminal. It
// checks that each request arrives alone and intact and that none arrives
// while an answer is still pending, and answers each after its delay.
class DeviceSimulator {
public:
    explicit DeviceSimulator(int masterFd);  // takes the descriptor
    // Stops and closes the master: for the daemon, the device is gone.
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    void Unplug();
    bool WaitReceived(int client, int seq, milliseconds timeout = milliseconds(10000));
    bool WaitAnswered(int client, int seq, milliseconds timeout = milliseconds(10000));
    int Received();
    long long LateBytesWritten();
    std::vector<std::string> Violations();

private:
    struct Pending {
        int client;
        int seq;
        bool late;
        int64_t dueNs;
    };
    void SimulatorThread();
    void Violation(const std::string& what);  // mutex_ held

    int master_;        // simulator thread, and Unplug() after the thread ended
    std::mutex mutex_;  // guards everything below: simulator thread and test thread
    std::condition_variable cond_;
    bool stopping_ = false;
    std::vector<std::pair<int, int>> received_;
    std::vector<std::pair<int, int>> answered_;
    std::vector<std::string> violations_;
    long long lateBytes_ = 0;
    std::thread thread_;
};

// Sends SIGTERM, expects exit status 0, returns the final stats line.
std::string StopCleanly(ChildDaemon& daemon);

// A TCP connection to 127.0.0.1:`port`; -1 if it cannot be made.
// `noDelay`: TCP_NODELAY, so that each send leaves as its own segment.
// `from`: the loopback address (127.x.y.z, host byte order) it comes from,
// so that a test can be a client of another address.
int ConnectLoopback(int port, bool noDelay = false, uint32_t from = 0x7F000001);
// A socket listening on 127.0.0.1 at a port of the kernel's choice, given
// in *port, with `backlog`; -1 if it cannot be made.
int ListenLoopback(int backlog, int* port);

// A blocking loopback client for line-shaped answers.
class LineClient {
public:
    explicit LineClient(int port);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    void Send(const std::string& bytes);
    // Everything received until a '\n' or `timeout`.
    std::string ReceiveLine(milliseconds timeout = milliseconds(5000));
    // Bytes that arrive within `window` (expected: none).
    std::string ReceiveWithin(milliseconds window);

private:
    int fd_ = -1;
};

// The whole file, or "" if it cannot be read.
std::string ReadFile(const std::string& path);
// Waits until the file contains `text`.
bool WaitFileContains(const std::string& path, const std::string& text, milliseconds timeout = milliseconds(10000));

// A private directory under /tmp, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace daemontest

#endif
