// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>

#include "ConnectedClientObj.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;

namespace {

bool DescriptorOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

bool AllHandlesZero(ConnectedClientObj& client)
{
    return client.rxListenerThread == 0 && client.rxServicerThread == 0 && client.txServicerThread == 0;
}

// A client object over a loopback connection, with the test daemon.
struct ClientFixture : ClientTest {
    // Ends the client inside a test body whose handler captures its locals.
    void EndClient()
    {
        delete object;
        object = nullptr;
    }
    void Start(DaemonObj* daemonObj)
    {
        object = new ConnectedClientObj(serverFd, daemonObj);
        object->StartClient();
    }
    // One receive is one request: sends `text` and waits until the handler
    // has been called for it, before anything else is sent.
    void SendAndAwaitHandler(const std::string& text)
    {
        int callsBefore = daemon.Calls();
        SendToClient(text);
        ASSERT_TRUE(WaitUntil([&] { return daemon.Calls() > callsBefore; })) << text;
    }
    // The client still answers: an echoed "ping" comes back.
    void ExpectPingAnswered(const std::string& after)
    {
        SendToClient("ping");
        Bytes answer = ReceiveFromClient(4);
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "ping") << "after " << after;
    }

    // Outlives every client: TearDown deletes the object first.
    TestDaemon daemon;
};

}  // namespace

TEST_F(ClientFixture, ConstructedAndDeletedWithoutStartClosesOnlyItsSocket)
{
    object = new ConnectedClientObj(serverFd, nullptr);
    EXPECT_EQ(object->self, object);
    EXPECT_FALSE(object->running);
    EXPECT_TRUE(AllHandlesZero(*object));
    EXPECT_EQ(ThreadCount(), threadsBefore);
    delete object;
    object = nullptr;
    EXPECT_FALSE(DescriptorOpen(serverFd));
    EXPECT_TRUE(CapturingAppender::Instance().Lines().empty());
}

TEST_F(ClientFixture, EachRequestIsHandledAndAnsweredInOrder)
{
    Start(&daemon);
    EXPECT_TRUE(object->running);
    for (std::string request : {"alpha", "b", "the third request"}) {
        SendToClient(request);
        Bytes answer = ReceiveFromClient(request.size());
        EXPECT_EQ(std::string(answer.begin(), answer.end()), request);
    }
    EXPECT_EQ(daemon.Requests().size(), 3u);
    for (const char* line : {"Starting RxListenerThread", "Starting RxServicerThread", "Starting TxServicerThread"})
        EXPECT_EQ(ClientLines(Priority::DEBUG, line), 1) << line;
    EXPECT_FALSE(daemon.Overlapped());
}

TEST_F(ClientFixture, PeerClosingEndsAllThreadsAfterTheMarkerReachedTheHandler)
{
    std::atomic<bool> markerWasTenZeros{false};
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char*, int*) {
        if (length == -1)
            markerWasTenZeros = std::all_of(request, request + 10, [](unsigned char b) { return b == 0; });
    });
    Start(&daemon);
    SendToClient("one");
    ASSERT_TRUE(WaitUntil([&] { return daemon.Calls() == 1; }));
    // Let the servicer get back to its wait on the empty queue: the marker,
    // not its first test of the flag, must be what ends it.
    std::this_thread::sleep_for(milliseconds(100));
    close(peer);
    peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return AllHandlesZero(*object); }));
    EXPECT_FALSE(object->running);
    EXPECT_EQ(ClientLines(Priority::ERROR, "Client disconnected/Msg receive generated an error"), 1);
    for (const char* line : {"Ending RxListenerThread", "Ending RxServicerThread", "Ending TxServicerThread"})
        EXPECT_TRUE(CapturingAppender::Instance().WaitForCount("ConnectedClientObj", Priority::DEBUG, line, 1)) << line;
    EXPECT_EQ(daemon.Calls(), 2);
    EXPECT_EQ(daemon.MarkerCalls(), 1);
    EXPECT_TRUE(markerWasTenZeros);
    EndClient();
    // The last thread out closes the socket; the object stays until deleted.
    EXPECT_TRUE(WaitUntil([&] { return !DescriptorOpen(serverFd); }));
}

// A peer that closes with a reset fails the receive: the same error line as
// an orderly close, then the errno at debug.
TEST_F(ClientFixture, PeerResettingLogsTheReceiveErrnoAtDebugAfterTheErrorLine)
{
    Start(&daemon);
    // The answer is read first: a send still under way when the peer resets
    // would add an error line of its own.
    ExpectPingAnswered("the start");
    linger reset{1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(peer);
    peer = -1;
    ASSERT_TRUE(WaitUntil([&] { return AllHandlesZero(*object); }));
    std::vector<LogLine> lines = CapturingAppender::Instance().Lines();
    auto error = std::find_if(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.message == "Client disconnected/Msg receive generated an error";
    });
    ASSERT_NE(error, lines.end());
    const std::string errnoLine = "recv failed, errno " + std::to_string(ECONNRESET);
    auto debug =
        std::find_if(lines.begin(), lines.end(), [&](const LogLine& line) { return line.message == errnoLine; });
    ASSERT_NE(debug, lines.end()) << errnoLine;
    EXPECT_EQ(debug->priority, Priority::DEBUG);
    EXPECT_GT(debug - lines.begin(), error - lines.begin()) << "the errno follows the error line";
    EXPECT_EQ(ClientLines(Priority::ERROR, ""), 1);
}

TEST_F(ClientFixture, NullDaemonReportsEveryRequestAndAnswersNone)
{
    Start(nullptr);
    for (int i = 1; i <= 3; ++i) {
        SendToClient("request");
        ASSERT_TRUE(CapturingAppender::Instance().WaitForCount("ConnectedClientObj", Priority::ERROR,
                                                               "DaemonObj has not been initialized", i));
    }
    EXPECT_TRUE(ReceiveFromClient(1, milliseconds(200)).empty());
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(object->rxQueue->mutex);
        return object->rxQueue->buffers.empty();
    }));
}

TEST_F(ClientFixture, DisconnectedDaemonIsReportedUntilItConnects)
{
    daemon.SetConnected(false);
    Start(&daemon);
    const std::string notConnected = "A connection to the serial device has not yet been established";
    for (int i = 1; i <= 2; ++i) {
        SendToClient("early");
        ASSERT_TRUE(CapturingAppender::Instance().WaitForCount("DaemonObj", Priority::ERROR, notConnected, i));
    }
    EXPECT_EQ(daemon.Calls(), 0);
    EXPECT_EQ(pthread_mutex_trylock(&daemon.mutex), 0) << "mutex must not be taken for a disconnected daemon";
    pthread_mutex_unlock(&daemon.mutex);
    daemon.SetConnected(true);
    SendToClient("late");
    Bytes answer = ReceiveFromClient(4);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "late");
}

TEST_F(ClientFixture, ResponseLengthDecidesWhatIsSent)
{
    // The request's text names the length the handler reports; a follow-up
    // echo proves that nothing was sent for the lengths that send nothing.
    struct Case {
        const char* request;
        int reported;
        size_t expectedBytes;
    };
    const Case cases[] = {{"zero", 0, 0},     {"negative", -1, 0}, {"three", 3, 3},
                          {"full", 255, 255}, {"over", 256, 0},    {"far-over", 100000, 0}};
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        std::string text(reinterpret_cast<const char*>(request), length > 0 ? length : 0);
        for (const Case& c : cases)
            if (text == c.request) {
                std::fill(response, response + 255, 'x');
                *responseLength = c.reported;
                return;
            }
        TestDaemon::Echo(request, length, response, responseLength);
    });
    Start(&daemon);
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(SendAndAwaitHandler(c.request));
        Bytes answer = ReceiveFromClient(c.expectedBytes, milliseconds(3000));
        EXPECT_EQ(answer.size(), c.expectedBytes) << c.request;
        ExpectPingAnswered(c.request);
    }
    EndClient();
}

TEST_F(ClientFixture, BurstOverOneKilobyteBecomesSeveralZeroPaddedRequests)
{
    std::atomic<int> unpadded{0};
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char*, int*) {
        if (length > 0 && length < 1024 &&
            !std::all_of(request + length, request + 1024, [](unsigned char b) { return b == 0; }))
            ++unpadded;
    });
    Start(&daemon);
    std::string burst(3000, '\0');
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<char>(1 + i % 250);
    SendToClient(burst);
    ASSERT_TRUE(WaitUntil([&] {
        size_t total = 0;
        for (const Bytes& request : daemon.Requests())
            total += request.size();
        return total == burst.size();
    }));
    std::string joined;
    for (const Bytes& request : daemon.Requests()) {
        EXPECT_LE(request.size(), 1024u);
        joined.append(request.begin(), request.end());
    }
    EXPECT_EQ(joined, burst);
    EXPECT_GE(daemon.Requests().size(), 3u);
    EXPECT_EQ(unpadded, 0);
    EndClient();
}

TEST_F(ClientFixture, FailedSendIsReportedWithoutSigpipe)
{
    // Run the transmit body on this thread over a socket whose sending side
    // is shut: the send fails with EPIPE, which would raise SIGPIPE and end
    // the test process unless the send suppresses it.
    object = new ConnectedClientObj(serverFd, nullptr);
    object->running = true;
    shutdown(serverFd, SHUT_WR);
    object->txQueue->Push(new unsigned char[255](), 5);
    object->txQueue->Push(new unsigned char[255](), 5);
    object->TxServicerThread();
    EXPECT_FALSE(object->running);
    EXPECT_EQ(ClientLines(Priority::ERROR, "Error sending data 32\n"), 1);
    EXPECT_EQ(ClientLines(Priority::DEBUG, "Ending TxServicerThread"), 1);
    EXPECT_EQ(object->txQueue->buffers.size(), 1u) << "only the failed entry is removed";
}

TEST_F(ClientFixture, ThreadBodiesFindingRunningClearTouchNothing)
{
    struct Body {
        const char* name;
        void (*run)(ConnectedClientObj&);
        std::atomic<pthread_t>& (*handle)(ConnectedClientObj&);
    };
    const Body bodies[] = {
        {"RxListenerThread", [](ConnectedClientObj& c) { c.RxListenerThread(); },
         [](ConnectedClientObj& c) -> std::atomic<pthread_t>& { return c.rxListenerThread; }},
        {"RxServicerThread", [](ConnectedClientObj& c) { c.RxServicerThread(); },
         [](ConnectedClientObj& c) -> std::atomic<pthread_t>& { return c.rxServicerThread; }},
        {"TxServicerThread", [](ConnectedClientObj& c) { c.TxServicerThread(); },
         [](ConnectedClientObj& c) -> std::atomic<pthread_t>& { return c.txServicerThread; }},
    };
    object = new ConnectedClientObj(serverFd, &daemon);
    for (const Body& body : bodies) {
        body.handle(*object) = pthread_self();
        body.run(*object);
        EXPECT_EQ(body.handle(*object), 0u) << body.name;
        EXPECT_EQ(ClientLines(Priority::DEBUG, std::string("Starting ") + body.name), 1);
        EXPECT_EQ(ClientLines(Priority::DEBUG, std::string("Ending ") + body.name), 1);
    }
    EXPECT_EQ(daemon.Calls(), 0);
    // The request servicer's body names its socket only while it runs.
    EXPECT_EQ(ConnectedClientObj::CallingClientSocket(), -1);
    // Only the receive listener pushes, and only its two wake-up markers.
    ASSERT_EQ(object->rxQueue->lengths.size(), 1u);
    EXPECT_EQ(object->rxQueue->lengths.front(), -1);
    ASSERT_EQ(object->txQueue->lengths.size(), 1u);
    EXPECT_EQ(object->txQueue->lengths.front(), -1);
}

// Lifetime: deleting a client whose threads still run must wait for them;
// without that wait the sanitizer build reports a use after free.
TEST_F(ClientFixture, DeletedWhileServingWaitsForItsThreads)
{
    daemon.SetHandler([](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        std::this_thread::sleep_for(milliseconds(50));
        TestDaemon::Echo(request, length, response, responseLength);
    });
    Start(&daemon);
    SendToClient("in flight");
    ASSERT_TRUE(WaitUntil([&] { return daemon.Calls() >= 1; }));
    EXPECT_TRUE(object->running) << "deleted without Stop: the destructor itself must end the threads";
    delete object;
    object = nullptr;
    EXPECT_FALSE(DescriptorOpen(serverFd));
    EXPECT_EQ(ClientLines(Priority::ERROR, ""), 0) << "the destructor's wake-up is no client failure";
}

TEST_F(ClientFixture, DeletedWhileTheHandlerOutlastsTheGraceLeavesTheMutexFree)
{
    daemon.SetHandler([](const unsigned char*, int length, unsigned char*, int*) {
        if (length > 0)
            std::this_thread::sleep_for(milliseconds(3500));  // past the destructor's grace
    });
    Start(&daemon);
    SendToClient("slow");
    ASSERT_TRUE(WaitUntil([&] { return daemon.Calls() >= 1; }));
    delete object;  // asks the handler's thread to cancel; it must end only after the handler
    object = nullptr;
    EXPECT_EQ(pthread_mutex_trylock(&daemon.mutex), 0) << "daemon mutex left locked";
    pthread_mutex_unlock(&daemon.mutex);
}

// An exception out of the handler costs that request its answer, is logged
// once, and leaves the daemon's mutex free; the client goes on.
TEST_F(ClientFixture, HandlerExceptionsCostOneAnswerAndAreLoggedOnce)
{
    struct Case {
        const char* request;
        void (*raise)();
        const char* logged;
    };
    const Case cases[] = {
        {"runtime", [] { throw std::runtime_error("device on fire"); },
         "HandleRequest threw an exception: device on fire"},
        {"alloc", [] { throw std::bad_alloc(); }, "HandleRequest threw an exception: std::bad_alloc"},
        {"int", [] { throw 42; }, "HandleRequest threw an exception"},
    };
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        std::string text(reinterpret_cast<const char*>(request), length > 0 ? length : 0);
        for (const Case& c : cases)
            if (text == c.request) {
                *responseLength = 3;  // a length set before the throw sends nothing
                c.raise();
            }
        TestDaemon::Echo(request, length, response, responseLength);
    });
    Start(&daemon);
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(SendAndAwaitHandler(c.request));
        ExpectPingAnswered(c.request);
        EXPECT_EQ(ClientLines(Priority::ERROR, c.logged), 1) << c.request;
        EXPECT_EQ(pthread_mutex_trylock(&daemon.mutex), 0) << "mutex left locked after " << c.request;
        pthread_mutex_unlock(&daemon.mutex);
    }
    EXPECT_EQ(CapturingAppender::Instance().Count("", Priority::ERROR, ""), 3);
    EXPECT_TRUE(object->running);
}
