// SPDX-License-Identifier: MIT
#ifndef TARNLINK_TEST_KIT_H
#define TARNLINK_TEST_KIT_H

// Shared fixtures for the library's tests: a capturing log4cpp appender on
// the real categories, a configurable test daemon, loopback TCP clients and
// process resource counts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <log4cpp/AppenderSkeleton.hh>
#include <log4cpp/Priority.hh>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonObj.h"
#include "TcpConnectionListener.h"

namespace testkit {

using Bytes = std::vector<unsigned char>;
using std::chrono::milliseconds;

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout = milliseconds(10000));

struct LogLine {
    std::string category;
    log4cpp::Priority::Value priority;
    std::string message;
};

// Records every log event of the process. Installed on the root category at
// debug level by the test main; tests call Clear() first.
class CapturingAppender : public log4cpp::AppenderSkeleton {
public:
    CapturingAppender();
    static CapturingAppender& Instance();

    void Clear();
    std::vector<LogLine> Lines();
    // Lines matching all three; an empty category or message matches any.
    int Count(const std::string& category, log4cpp::Priority::Value priority, const std::string& message);
    bool WaitForCount(const std::string& category, log4cpp::Priority::Value priority, const std::string& message,
                      int atLeast, milliseconds timeout = milliseconds(10000));

    void close() override {}
    bool requiresLayout() const override { return false; }
    void setLayout(log4cpp::Layout*) override {}

protected:
    void _append(const log4cpp::LoggingEvent& event) override;

private:
    std::mutex mutex_;  // guards lines_; taken by every logging thread and the test
    std::vector<LogLine> lines_;
};

// Shortcuts for the library's three categories.
int ListenerLines(log4cpp::Priority::Value priority, const std::string& message);
int ClientLines(log4cpp::Priority::Value priority, const std::string& message);

// A daemon whose handler is a function; it checks that handler calls never
// overlap and keeps every request it saw. Default: echo the request.
class TestDaemon : public DaemonObj {
public:
    using Handler =
        std::function<void(const unsigned char* request, int length, unsigned char* response, int* responseLength)>;
    explicit TestDaemon(bool isConnected = true);

    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                       int* responseLength) override;

    void SetHandler(Handler handler);
    int Calls() const { return calls_; }
    int MarkerCalls() const { return markerCalls_; }
    bool Overlapped() const { return overlapped_; }
    std::vector<Bytes> Requests();  // valid bytes of each request with length >= 1
    // Off: requests are no longer kept (for loads that would fill memory).
    void SetRecording(bool on) { recording_ = on; }

    static void Echo(const unsigned char* request, int length, unsigned char* response, int* responseLength);

private:
    std::mutex handlerMutex_;  // guards handler_ and requests_ (test thread vs servicers)
    Handler handler_;
    std::vector<Bytes> requests_;
    std::atomic<int> inside_{0};  // servicer threads inside HandleRequest
    std::atomic<int> calls_{0};
    std::atomic<int> markerCalls_{0};
    std::atomic<bool> overlapped_{false};
    std::atomic<bool> recording_{true};
};

// A blocking loopback TCP client.
class TcpClient {
public:
    explicit TcpClient(int port);  // connects to 127.0.0.1:port, fails the test otherwise
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Send(const Bytes& bytes);
    void Send(const std::string& text) { Send(Bytes(text.begin(), text.end())); }
    // Reads until `count` bytes arrived or `timeout` passed.
    Bytes Receive(size_t count, milliseconds timeout = milliseconds(5000));
    // True once the server has closed the connection (EOF within timeout).
    bool WaitClosedByPeer(milliseconds timeout = milliseconds(10000));
    // A request and its complete answer of the same size.
    Bytes RoundTrip(const std::string& text, milliseconds timeout = milliseconds(5000));
    void Close();
    void CloseWithReset();  // SO_LINGER 0: the peer sees an RST

private:
    int fd_ = -1;
};

// Reads from `fd` until `count` bytes arrived, the peer closed, or `timeout`
// passed.
Bytes ReceiveFrom(int fd, size_t count, milliseconds timeout);

// A listener on an ephemeral port, started and listening.
struct RunningListener {
    TcpConnectionListener* listener = nullptr;
    int port = 0;
};
// Starts a listener on port 0 and waits for its first "Waiting for a
// connection" line; returns the port the system chose.
RunningListener StartListener(DaemonObj* daemon);
// Lines of "Waiting for a connection" so far; a new one means the previous
// connection is fully registered and the loop is back in accept.
int WaitingLines();

// A connected pair of loopback TCP sockets: {server side, client side}.
std::pair<int, int> ConnectedPair();

int OpenDescriptorCount();
int ThreadCount();
// This process's thread ids, and those that appeared while `action` ran.
std::vector<int> ThreadIds();
std::vector<int> ThreadsStartedBy(const std::function<void()>& action);
// The scheduler's state of one of this process's threads: 'R' running or
// runnable, 'S' asleep (parked on a futex, in poll, ...), '?' gone.
char ThreadState(int tid);
// Whether every one of `tids` (at least one) is asleep.
bool ThreadsAsleep(const std::vector<int>& tids);
// Initialises `mutex` as a robust mutex; false (and a plain mutex) where
// a holder's death is not reported (qemu-arm's user mode lacks
// set_robust_list) or ThreadSanitizer cannot follow it.
bool InitRobustMutex(pthread_mutex_t* mutex);
// A thread that locks `mutex` and ends holding it: the next lock of a
// robust mutex reports EOWNERDEAD.
void DieHolding(pthread_mutex_t* mutex);
// Waits until the process is back to these counts (threads end a moment
// after they have signalled their end).
bool ResourcesBackTo(int descriptors, int threads, milliseconds timeout = milliseconds(10000));

// A test that owns a daemon and a listener, starts with an empty log and
// ends with the process's descriptors and threads back where they were.
struct ListenerTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override;
    TestDaemon daemon;
    RunningListener running;
    int descriptorsBefore = 0;
    int threadsBefore = 0;
};

// A client object over one end of a loopback connection; the test holds the
// other end as `peer`, constructs `object` itself, and ends with an empty
// log behind it and the process's descriptors and threads back where they
// were. The daemon a test gives the object must be declared in the derived
// fixture: TearDown deletes the object before any member goes.
struct ClientTest : ::testing::Test {
    void SetUp() override;
    void TearDown() override;
    void SendToClient(const std::string& bytes);
    Bytes ReceiveFromClient(size_t count, milliseconds timeout = milliseconds(3000));
    int descriptorsBefore = 0;
    int threadsBefore = 0;
    int serverFd = -1;
    int peer = -1;
    ConnectedClientObj* object = nullptr;
};

// Sanitizer builds change timings and the thread creation interceptors.
bool UnderThreadSanitizer();
// What a time bound may add in a sanitizer build or under emulation, in ms.
int TimeSlackMs();

}  // namespace testkit

#endif
