// SPDX-License-Identifier: MIT
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "ConnectedClientObj.h"
#include "TcpConnectionListener.h"
#include "TestKit.h"

using namespace testkit;
using log4cpp::Priority;

namespace {

using ServiceFixture = ListenerTest;

// Each client sends requests that name it and their sequence number, one
// at a time, and checks that every answer is the echo of its own request.
void RunClosedLoopClient(int port, int id, int requests, std::atomic<int>* wrong, std::atomic<int>* answered)
{
    // The id and the sequence number make every request text unique, so an answer meant for
    // another client or for an earlier request counts as wrong. An empty answer does too, since no
    // request is empty.
    TcpClient client(port);
    for (int sequence = 0; sequence < requests; ++sequence) {
        std::string request = "client " + std::to_string(id) + " request " + std::to_string(sequence);
        Bytes answer = client.RoundTrip(request);
        if (std::string(answer.begin(), answer.end()) != request)
            ++*wrong;
        else
            ++*answered;
    }
}

}  // namespace

// Handler calls of varying length mix the order in which the clients are served; the echo then
// shows whether an answer ever reaches the wrong connection.
TEST_F(ServiceFixture, ManyClientsEachGetExactlyTheirOwnAnswers)
{
    daemon.SetHandler([](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        // One generator for each thread that runs the handler, so none is shared. The pause is 0
        // to 199 microseconds.
        thread_local std::minstd_rand random(std::random_device{}());
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        TestDaemon::Echo(request, length, response, responseLength);
    });
    running = StartListener(&daemon);
    const int clients = UnderThreadSanitizer() ? 16 : 48;
    const int requests = 40;
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < clients; ++id)
        threads.emplace_back(RunClosedLoopClient, running.port, id, requests, &wrong, &answered);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
    // 48 clients with 40 requests each make 1920 answers, 640 under ThreadSanitizer. The counters
    // are final here because all threads have been joined.
    EXPECT_EQ(answered, clients * requests);
    EXPECT_FALSE(daemon.Overlapped()) << "handler calls overlapped";
}

// Inside HandleRequest the calling client's socket is its own: the handler
// answers with the port of the peer on it, which each client checks against
// its own; on any other thread there is none.
TEST_F(ServiceFixture, HandlerSeesItsOwnClientsSocket)
{
    EXPECT_EQ(ConnectedClientObj::CallingClientSocket(), -1);
    daemon.SetHandler([](const unsigned char*, int, unsigned char* response, int* responseLength) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int socket = ConnectedClientObj::CallingClientSocket();
        // The port stays 0 when there is no socket or the peer cannot be read, and the answer
        // "00000" then matches no client. Five padded digits, such as "08080" for 8080, give every
        // answer the length that the client's Receive(5) expects.
        const unsigned port = socket >= 0 && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0
                                  ? ntohs(peer.sin_port)
                                  : 0;
        *responseLength = std::snprintf(reinterpret_cast<char*>(response), 16, "%05u", port);
    });
    running = StartListener(&daemon);
    std::vector<std::unique_ptr<TcpClient>> clients;
    // All eight connections are open before the first request, so the handler has to tell live
    // sockets apart; later rounds repeat this on the same connections.
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<TcpClient>(running.port));
    for (int round = 0; round < 3; ++round) {
        for (auto& client : clients) {
            sockaddr_in own{};
            socklen_t length = sizeof own;
            // The local address of this end is the peer address that the handler reads on the
            // accepted socket.
            ASSERT_EQ(getsockname(client->fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
            char expected[16];
            std::snprintf(expected, sizeof expected, "%05u", static_cast<unsigned>(ntohs(own.sin_port)));
            client->Send(std::string("who"));
            Bytes answer = client->Receive(5);
            EXPECT_EQ(std::string(answer.begin(), answer.end()), expected);
        }
    }
}

TEST_F(ServiceFixture, SocketsNumberedAbove1024AreServed)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit raised = limit;
    // The soft limit can go no higher than the hard one. With a hard limit of 1024 the result is
    // below 1200, and the test is skipped before any limit is changed.
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
        GTEST_SKIP() << "descriptor limit cannot be raised past 1200";
    running = StartListener(&daemon);
    // Fill the low numbers so that the accepted sockets land above 1024,
    // where an fd_set wait would write past its end.
    std::vector<int> fillers;
    // open() returns the lowest free number, so once it returns 1100 or more, all lower numbers
    // are taken and the sockets opened next land above them.
    while (true) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    ASSERT_GE(fillers.back(), 1100);
    {
        TcpClient client(running.port);
        EXPECT_EQ(client.RoundTrip("high numbered"),
                  Bytes({'h', 'i', 'g', 'h', ' ', 'n', 'u', 'm', 'b', 'e', 'r', 'e', 'd'}));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(client.RoundTrip("again"), Bytes({'a', 'g', 'a', 'i', 'n'}));
    }
    for (int fd : fillers)
        close(fd);
    delete running.listener;
    running.listener = nullptr;
    // The limit holds for the whole process, so it is put back for the tests that follow.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(ServiceFixture, ListenerDestroyedUnderLoadAndReplacedOnTheSamePort)
{
    daemon.SetHandler([](const unsigned char* request, int length, unsigned char* response, int* responseLength) {
        // The calls run one at a time, so a round over 12 clients takes at least 3.6 ms and
        // requests are still waiting when the listener is deleted.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        TestDaemon::Echo(request, length, response, responseLength);
    });
    running = StartListener(&daemon);
    const int port = running.port;
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> load;
        // The id is captured by value because the loop changes it while the threads run. The rest
        // is captured by reference, which holds because the threads are joined before the round
        // ends.
        for (int id = 0; id < 12; ++id)
            load.emplace_back([&, id] {
                TcpClient client(port);
                for (int sequence = 0; !stop; ++sequence) {
                    std::string request =
                        std::to_string(round) + ":" + std::to_string(id) + ":" + std::to_string(sequence);
                    Bytes answer = client.RoundTrip(request, milliseconds(3000));
                    // An unanswered request is not counted as wrong; only a different answer is,
                    // such as "1:5:7" for "1:4:7".
                    if (answer.empty())
                        break;  // the listener went away under this client
                    if (std::string(answer.begin(), answer.end()) != request)
                        ++wrong;
                }
            });
        std::this_thread::sleep_for(milliseconds(200));
        // Deleted before `stop` is set, so that the clients are still sending while the destructor
        // runs.
        delete running.listener;
        running.listener = nullptr;
        stop = true;
        for (auto& thread : load)
            thread.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_FALSE(daemon.Overlapped());
        // Taking the mutex at once shows that no thread of the deleted listener left it locked. It
        // must be released again, or the next listener's handler calls would block.
        EXPECT_EQ(pthread_mutex_trylock(&daemon.mutex), 0);
        pthread_mutex_unlock(&daemon.mutex);
        running.listener = new TcpConnectionListener(port, &daemon);
        // Read before Start(): if the new listener logged its line first, the wait below would
        // look for one more that need not come.
        int waiting = WaitingLines();
        running.listener->Start();
        ASSERT_TRUE(WaitUntil([&] { return WaitingLines() > waiting; }));
        // Shows that the replacement serves on the old port before it takes the load of the next
        // round.
        TcpClient probe(port);
        EXPECT_EQ(probe.RoundTrip("probe"), Bytes({'p', 'r', 'o', 'b', 'e'}));
    }
    EXPECT_EQ(CapturingAppender::Instance().Count("TcpConnectionListener", Priority::ERROR, ""), 0);
}
