// SPDX-License-Identifier: MIT
// A host's request rule: the handler gets whole requests however the bytes
// arrive, each with its own answer; bytes that are no request are dropped or
// close the connection; a partial request that stops is dropped in time;
// and the answer size the host sets is the one served.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ConnectedClientObj.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;

namespace {

// The test protocol: the first byte of a request is its whole length
// (2..255, so at least one byte of body); a 0 byte before a request is
// padding, a 0xFF byte a goodbye. 1 is a length no request can have.
constexpr unsigned char kPadding = 0x00;
constexpr unsigned char kGoodbye = 0xFF;
constexpr unsigned char kImpossible = 0x01;

RequestSplit LengthPrefixed(const unsigned char* bytes, int available, void*)
{
    if (bytes[0] == kPadding)
        return {RequestSplit::Discard, 1};
    if (bytes[0] == kGoodbye)
        return {RequestSplit::Close, 0};
    if (bytes[0] == kImpossible)
        return {RequestSplit::Complete, 0};
    if (available < bytes[0])
        return {RequestSplit::NeedMore, 0};
    return {RequestSplit::Complete, bytes[0]};
}

// As LengthPrefixed, but an 'n' starts a request that never ends: the held
// bytes reach 1024.
RequestSplit EndlessAtN(const unsigned char* bytes, int available, void* context)
{
    if (bytes[0] == 'n')
        return {RequestSplit::NeedMore, 0};
    return LengthPrefixed(bytes, available, context);
}

struct DropCount {
    std::atomic<int> drops{0};
    std::atomic<int> bytes{0};
};

void CountDrop(int bytes, void* context)
{
    auto* count = static_cast<DropCount*>(context);
    count->bytes = bytes;
    ++count->drops;
}

std::string Request(const std::string& body)
{
    return std::string(1, static_cast<char>(body.size() + 1)) + body;
}

Bytes AsBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A client object with a rule, over one end of a loopback connection.
struct FramingFixture : ClientTest {
    void SetUp() override
    {
        ClientTest::SetUp();
        framing.requestLength = &LengthPrefixed;
        framing.context = &dropped;
        framing.partialDropped = &CountDrop;
        // Every request the handler gets is zero-padded to 1024 bytes.
        daemon.SetHandler(
            [this](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
                for (int i = length; length >= 1 && i < 1024; ++i)
                    if (request[i] != 0)
                        padded = false;
                TestDaemon::Echo(request, length, response, responseLength);
            });
    }
    void TearDown() override
    {
        ClientTest::TearDown();
        EXPECT_TRUE(padded) << "a request was not followed by zeros";
    }
    // A fresh connection and client for the next row of a table; the log
    // starts empty again.
    void Reopen()
    {
        if (object != nullptr) {
            delete object;
            object = nullptr;
        } else {
            close(serverFd);
        }
        close(peer);
        auto [server, client] = ConnectedPair();
        serverFd = server;
        peer = client;
        CapturingAppender::Instance().Clear();
    }
    void Start()
    {
        object = new ConnectedClientObj(serverFd, &daemon);
        object->framing = framing;
        object->StartClient();
    }
    std::vector<Bytes> RealRequests() { return daemon.Requests(); }

    TestDaemon daemon;  // outlives every client: TearDown deletes the object first
    RequestFraming framing;
    DropCount dropped;
    std::atomic<bool> padded{true};
};

}  // namespace

// However the bytes of requests are cut into receives, each request reaches
// the handler whole and on its own, and the answers come back in order.
TEST_F(FramingFixture, RequestsReachTheHandlerWholeHoweverTheyArrive)
{
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // sent 30 ms apart
        std::vector<std::string> requests;
    };
    const std::string a = Request("alpha"), b = Request("bravo-bravo"), c = Request("c");
    const std::vector<Case> cases = {
        {"in two writes", {a.substr(0, 3), a.substr(3)}, {a}},
        {"in three writes", {a.substr(0, 1), a.substr(1, 2), a.substr(3)}, {a}},
        {"three in one write", {a + b + c}, {a, b, c}},
        {"cut across requests", {a + b.substr(0, 4), b.substr(4) + c}, {a, b, c}},
        {"padding dropped", {std::string(2, '\0') + a + std::string(1, '\0'), c}, {a, c}},
    };
    Start();
    size_t seen = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        for (const std::string& write : row.writes) {
            SendToClient(write);
            std::this_thread::sleep_for(milliseconds(30));
        }
        std::string answers;
        for (const std::string& request : row.requests)
            answers += request;
        Bytes received = ReceiveFromClient(answers.size());
        EXPECT_EQ(received, AsBytes(answers));
        std::vector<Bytes> requests = RealRequests();
        ASSERT_EQ(requests.size(), seen + row.requests.size());
        for (size_t i = 0; i < row.requests.size(); ++i)
            EXPECT_EQ(requests[seen + i], AsBytes(row.requests[i]));
        seen = requests.size();
    }
    EXPECT_EQ(dropped.drops, 0);
    EXPECT_EQ(ClientLines(Priority::ERROR, ""), 0);
}

// Thirty requests in one write: thirty handler calls, thirty answers, in
// order, each in a buffer of its own.
TEST_F(FramingFixture, PipelinedRequestsAreEachAnswered)
{
    Start();
    std::string all;
    for (int i = 0; i < 30; ++i)
        all += Request("write " + std::to_string(i));
    SendToClient(all);
    EXPECT_EQ(ReceiveFromClient(all.size()), AsBytes(all));
    EXPECT_EQ(RealRequests().size(), 30u);
}

// A partial request that gets no further byte for the frame time is
// dropped, counted and logged once at debug; the next request is served.
TEST_F(FramingFixture, APartialRequestThatStopsIsDropped)
{
    framing.partialTimeoutMs = 200;
    Start();
    SendToClient(Request("truncated").substr(0, 4));
    ASSERT_TRUE(WaitUntil([&] { return dropped.drops == 1; }, milliseconds(3000 + TimeSlackMs())));
    EXPECT_EQ(dropped.bytes, 4);
    EXPECT_TRUE(CapturingAppender::Instance().WaitForCount("ConnectedClientObj", Priority::DEBUG,
                                                           "Dropped a partial request of 4 bytes", 1));
    const std::string next = Request("next");
    SendToClient(next);
    EXPECT_EQ(ReceiveFromClient(next.size()), AsBytes(next));
    EXPECT_EQ(RealRequests(), std::vector<Bytes>{AsBytes(next)});
    EXPECT_EQ(dropped.drops, 1);
    EXPECT_EQ(ClientLines(Priority::ERROR, ""), 0);
}

// Bytes that keep coming are no stopped request: a slow sender is served.
TEST_F(FramingFixture, APartialRequestThatKeepsGrowingIsKept)
{
    framing.partialTimeoutMs = 200;
    Start();
    const std::string slow = Request("one byte at a time");
    for (char byte : slow) {
        SendToClient(std::string(1, byte));
        std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_EQ(ReceiveFromClient(slow.size()), AsBytes(slow));
    EXPECT_EQ(dropped.drops, 0);
}

// Close, and a rule that can never be met, end the client as a disconnect
// does: the peer sees the connection closed, one error line, and a debug
// line says why.
TEST_F(FramingFixture, CloseAndImpossibleLengthsEndTheClientLikeADisconnect)
{
    struct Case {
        const char* name;
        RequestSplit (*rule)(const unsigned char*, int, void*);
        std::string bytes;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"Close", &LengthPrefixed, std::string(1, static_cast<char>(kGoodbye)),
         "The request rule closed the connection"},
        {"a length of 0", &LengthPrefixed, std::string(1, static_cast<char>(kImpossible)) + "x",
         "The request rule gave a length it cannot mean, closing the connection"},
        {"1024 bytes and no end", &EndlessAtN, std::string(1100, 'n'),
         "The request rule gave a length it cannot mean, closing the connection"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Reopen();
        framing.requestLength = row.rule;
        Start();
        const std::string before = Request("before");
        SendToClient(before);
        EXPECT_EQ(ReceiveFromClient(before.size()), AsBytes(before));
        SendToClient(row.bytes);
        Bytes rest = ReceiveFromClient(1, milliseconds(5000));
        EXPECT_TRUE(rest.empty()) << "no answer to bytes that are no request";
        EXPECT_TRUE(CapturingAppender::Instance().WaitForCount(
            "ConnectedClientObj", Priority::ERROR, "Client disconnected/Msg receive generated an error", 1));
        EXPECT_EQ(ClientLines(Priority::DEBUG, row.why), 1);
        EXPECT_EQ(ClientLines(Priority::ERROR, ""), 1);
        EXPECT_TRUE(WaitUntil([&] { return object->rxListenerThread == 0 && object->rxServicerThread == 0; }));
    }
}

// The answer size the host sets is served whole; past it nothing is sent.
TEST_F(FramingFixture, TheHostsAnswerSizeIsServedWhole)
{
    struct Case {
        int maxResponseLength;  // as the host sets it
        int answer;             // what the handler reports
        bool sent;
    };
    const std::vector<Case> cases = {
        {255, 255, true}, {255, 260, false},  {260, 260, true},    {260, 261, false},
        {100, 255, true}, {5000, 1024, true}, {5000, 1025, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.maxResponseLength) + " / " + std::to_string(row.answer));
        Reopen();
        const int answer = row.answer;
        // A length past the buffer is only reported, never written.
        const int written = row.sent ? answer : 0;
        daemon.SetHandler(
            [answer, written](const unsigned char* request, int, unsigned char* response, int* responseLength) {
                for (int i = 0; i < written; ++i)
                    response[i] = static_cast<unsigned char>(request[1] + i);
                *responseLength = answer;
            });
        framing.maxResponseLength = row.maxResponseLength;
        Start();
        SendToClient(Request("a"));
        Bytes received = ReceiveFromClient(static_cast<size_t>(answer), milliseconds(row.sent ? 3000 : 500));
        ASSERT_EQ(received.size(), row.sent ? static_cast<size_t>(answer) : 0u);
        for (size_t i = 0; i < received.size(); ++i)
            ASSERT_EQ(received[i], static_cast<unsigned char>('a' + i));
    }
}

// With a rule the queue bounds still hold: a burst of small requests while
// the handler is held up leaves at most 16 queued, and none is lost.
TEST_F(FramingFixture, TheQueueBoundHoldsForRequestsCutFromOneReceive)
{
    std::mutex gateMutex;
    std::condition_variable gateCond;
    bool release = false;  // guarded by gateMutex
    daemon.SetHandler([&](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        std::unique_lock<std::mutex> lock(gateMutex);
        gateCond.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        TestDaemon::Echo(request, length, response, responseLength);
    });
    Start();
    std::string all;
    for (int i = 0; i < 100; ++i)
        all += Request(std::to_string(i % 10));
    SendToClient(all);
    ASSERT_TRUE(WaitUntil([&] { return object->rxQueue->Size() == 16; }));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(object->rxQueue->Size(), 16u) << "the bound of 16 requests";
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gateCond.notify_all();
    EXPECT_EQ(ReceiveFromClient(all.size()), AsBytes(all));
    EXPECT_EQ(RealRequests().size(), 100u);
}
