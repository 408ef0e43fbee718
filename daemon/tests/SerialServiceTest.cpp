// SPDX-License-Identifier: MIT
// The daemon serving a pseudo-terminal as its serial device, with the
// device simulator on the master side and real TCP clients on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "DaemonTestKit.h"

using namespace daemontest;

namespace {

class SerialServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        link_ = dir_.path() + "/ttyTEST";
        PseudoTerminal pty = OpenPseudoTerminal();
        ASSERT_GE(pty.master, 0);
        PointLink(link_, pty.slavePath);
        device_ = std::make_unique<DeviceSimulator>(pty.master);
    }

    void TearDown() override
    {
        if (device_) {
            std::vector<std::string> violations = device_->Violations();
            EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations[0];
        }
    }

    std::vector<std::string> Args(std::vector<std::string> extra)
    {
        std::vector<std::string> args{"-d", link_, "-p", "0", "--stats-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    TempDir dir_;
    std::string link_;
    std::unique_ptr<DeviceSimulator> device_;
};

TEST_F(SerialServiceTest, SeveralClientsEachGetExactlyTheirOwnAnswers)
{
    ChildDaemon daemon(Args({"-t", "300", "-g", "30"}));
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(daemon.WaitLog("Serial device " + link_ + " open"));

    constexpr int kClients = 4;
    constexpr int kRequests = 6;
    std::vector<std::string> failures[kClients];
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            LineClient client(port);
            for (int n = 0; n < kRequests; ++n) {
                // Every third request of a client is never answered.
                bool unanswered = (n + c) % 3 == 2;
                client.Send(Request(c, n, unanswered ? 'N' : 'A', (c * 5 + n * 3) % 20));
                if (!unanswered) {
                    std::string got = client.ReceiveLine();
                    if (got != Answer(c, n))
                        failures[c].push_back("request " + std::to_string(n) + " got '" + got + "'");
                    continue;
                }
                // The client contract: wait before the next request. Once the
                // device has the request, nothing may come within the timeout.
                if (!device_->WaitReceived(c, n))
                    failures[c].push_back("request " + std::to_string(n) + " never reached the device");
                std::string stray = client.ReceiveWithin(milliseconds(450));
                if (!stray.empty())
                    failures[c].push_back("unanswered request " + std::to_string(n) + " got '" + stray + "'");
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    for (int c = 0; c < kClients; ++c)
        EXPECT_TRUE(failures[c].empty()) << "client " << c << ": " << failures[c][0];
    EXPECT_EQ(device_->Received(), kClients * kRequests);

    std::string stats = StopCleanly(daemon);
    EXPECT_EQ(StatValue(stats, "requests"), kClients * kRequests) << stats;
    EXPECT_EQ(StatValue(stats, "answers"), kClients * kRequests - 8) << stats;
    EXPECT_EQ(StatValue(stats, "timeouts"), 8) << stats;
    EXPECT_GT(StatValue(stats, "handler_us_p50"), 0) << stats;
    EXPECT_GE(StatValue(stats, "handler_us_p99"), 300000) << stats;
}

// A late answer arrives after the daemon gave up on it, while the next
// client's request waits, or before that request comes. Either way it is
// read away and counted, and the next client gets only its own answer.
struct LateCase {
    const char* name;
    bool nextWaitsForLateAnswer;
};
// Test names and failure messages show the row by its name.
void PrintTo(const LateCase& row, std::ostream* out)
{
    *out << row.name;
}

class LateAnswerTest : public SerialServiceTest, public testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswerTest, NeverReachesTheNextClient)
{
    // Timeout 300 ms, gap 200 ms: the answer at 400 ms falls after the
    // timeout and inside the drain, with 100 ms to spare on either side.
    ChildDaemon daemon(Args({"-t", "300", "-g", "200"}));
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(daemon.WaitLog("Serial device " + link_ + " open"));
    LineClient slow(port);
    LineClient next(port);

    slow.Send(Request(1, 0, 'L', 400));
    ASSERT_TRUE(device_->WaitReceived(1, 0));
    if (GetParam().nextWaitsForLateAnswer) {
        ASSERT_TRUE(device_->WaitAnswered(1, 0));
    }
    next.Send(Request(2, 0, 'A', 5));
    EXPECT_EQ(next.ReceiveLine(), Answer(2, 0));
    EXPECT_EQ(slow.ReceiveWithin(milliseconds(300)), "");

    // The line is clean again: both clients are served.
    slow.Send(Request(1, 1, 'A', 0));
    EXPECT_EQ(slow.ReceiveLine(), Answer(1, 1));
    next.Send(Request(2, 1, 'A', 0));
    EXPECT_EQ(next.ReceiveLine(), Answer(2, 1));

    std::string stats = StopCleanly(daemon);
    EXPECT_EQ(StatValue(stats, "requests"), 4) << stats;
    EXPECT_EQ(StatValue(stats, "answers"), 3) << stats;
    EXPECT_EQ(StatValue(stats, "timeouts"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "late_bytes"), device_->LateBytesWritten()) << stats;
    EXPECT_GT(device_->LateBytesWritten(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, LateAnswerTest,
                         testing::Values(LateCase{"NextRequestAlreadyWaiting", false},
                                         LateCase{"NextRequestAfterTheLateAnswer", true}),
                         [](const testing::TestParamInfo<LateCase>& row) { return row.param.name; });

// The device goes away and comes back as a new pseudo-terminal behind the
// same link: pulled out while serving, or absent when the daemon starts.
struct PlugCase {
    const char* name;
    bool presentAtStart;
};
// Test names and failure messages show the row by its name.
void PrintTo(const PlugCase& row, std::ostream* out)
{
    *out << row.name;
}

class PlugTest : public SerialServiceTest, public testing::WithParamInterface<PlugCase> {};

TEST_P(PlugTest, ServingResumesWhenTheDeviceIsBack)
{
    const bool presentAtStart = GetParam().presentAtStart;
    if (!presentAtStart) {
        device_.reset();
        unlink(link_.c_str());
    }
    ChildDaemon daemon(Args({"-t", "300", "-g", "20"}));
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    LineClient client(port);
    int seq = 0;
    if (presentAtStart) {
        ASSERT_TRUE(daemon.WaitLog("Serial device " + link_ + " open"));
        client.Send(Request(1, seq, 'A', 0));
        EXPECT_EQ(client.ReceiveLine(), Answer(1, seq));
        ++seq;
        device_->Unplug();  // master closed: the daemon sees a hang-up
        ASSERT_TRUE(daemon.WaitLog("Serial device " + link_ + " lost"));
    } else {
        ASSERT_TRUE(daemon.WaitLog("Serial device " + link_ + " not available"));
    }

    // Away: requests get no answer, the library says why.
    int notEstablished = daemon.CountLog("A connection to the serial device has not yet been established");
    client.Send(Request(1, seq++, 'A', 0));
    EXPECT_TRUE(daemon.WaitLog("A connection to the serial device has not yet been established", notEstablished + 1));
    EXPECT_EQ(client.ReceiveWithin(milliseconds(200)), "");

    PseudoTerminal pty = OpenPseudoTerminal();
    ASSERT_GE(pty.master, 0);
    PointLink(link_, pty.slavePath);
    device_ = std::make_unique<DeviceSimulator>(pty.master);
    ASSERT_TRUE(
        daemon.WaitLog(presentAtStart ? "Serial device " + link_ + " is back" : "Serial device " + link_ + " open"));

    client.Send(Request(1, seq, 'A', 0));
    EXPECT_EQ(client.ReceiveLine(), Answer(1, seq));
    LineClient late(port);
    late.Send(Request(2, 0, 'A', 0));
    EXPECT_EQ(late.ReceiveLine(), Answer(2, 0));

    // Each loss and each return once; failed retries only at debug level.
    std::string stats = StopCleanly(daemon);
    EXPECT_EQ(daemon.CountLog(" lost ("), presentAtStart ? 1 : 0);
    EXPECT_EQ(daemon.CountLog(" not available ("), presentAtStart ? 0 : 1);
    EXPECT_EQ(daemon.CountLog(" is back"), presentAtStart ? 1 : 0);
    EXPECT_EQ(StatValue(stats, "device_losses"), presentAtStart ? 1 : 0) << stats;
}

INSTANTIATE_TEST_SUITE_P(Table, PlugTest,
                         testing::Values(PlugCase{"PulledOutAndPluggedBack", true}, PlugCase{"AbsentAtStart", false}),
                         [](const testing::TestParamInfo<PlugCase>& row) { return row.param.name; });

// The built-in simulated device, and an orderly stop with clients attached.
struct StopCase {
    const char* name;
    int signalNumber;
    const char* logged;
};
// Test names and failure messages show the row by its name.
void PrintTo(const StopCase& row, std::ostream* out)
{
    *out << row.name;
}

class StopTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopTest, SignalWithClientsConnectedExits0)
{
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "300000", "--stats-interval", "1"});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    EXPECT_NE(daemon.StderrLines().at(0).find("serving the built-in simulated device"), std::string::npos);
    LineClient idle(port);
    idle.Send("ping\n");
    EXPECT_EQ(idle.ReceiveLine(), "ping\n");
    LineClient busy(port);
    LineClient silent(port);
    busy.Send("pong\n");  // still in the handler when the signal comes
    ASSERT_TRUE(daemon.WaitLog("Received connection from 127.0.0.1", 3));
    ASSERT_TRUE(daemon.WaitLog("stats: "));  // --stats-interval 1

    daemon.Signal(GetParam().signalNumber);
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(&status));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(daemon.CountLog(GetParam().logged), 1);
    EXPECT_EQ(daemon.CountLog("tarnlinkd stopped"), 1);
    std::string stats = daemon.LastLine("stats: ");
    EXPECT_GE(StatValue(stats, "requests"), 1) << stats;
    EXPECT_GE(StatValue(stats, "busy_us_mean"), 300000) << stats;
}

INSTANTIATE_TEST_SUITE_P(Table, StopTest,
                         testing::Values(StopCase{"Sigterm", SIGTERM, "Received SIGTERM"},
                                         StopCase{"Sigint", SIGINT, "Received SIGINT"}),
                         [](const testing::TestParamInfo<StopCase>& row) { return row.param.name; });

// Two daemons on one device: the second waits for it, as for a missing one.
TEST_F(SerialServiceTest, ADeviceInUseIsNotShared)
{
    ChildDaemon first(Args({}));
    ASSERT_GT(first.WaitPort(), 0);
    ASSERT_TRUE(first.WaitLog("Serial device " + link_ + " open"));
    ChildDaemon second(Args({}));
    ASSERT_GT(second.WaitPort(), 0);
    EXPECT_TRUE(second.WaitLog("Serial device " + link_ + " not available (in use by another program)"));
    StopCleanly(second);
    StopCleanly(first);
}

#if defined(TARNLINK_HAVE_SYSTEMD)
// Type=notify: READY=1 reaches the notify socket once the port listens.
TEST(SystemdTest, ReadinessIsReportedOnceListening)
{
    TempDir dir;
    std::string path = dir.path() + "/notify";
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ChildDaemon daemon({"-p", "0", "--stats-interval", "0"}, {"NOTIFY_SOCKET=" + path});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    std::string messages;
    for (int i = 0; i < 2 && messages.find("STOPPING=1") == std::string::npos; ++i) {
        pollfd entry{notify, POLLIN, 0};
        if (i == 1)
            daemon.Signal(SIGTERM);
        if (poll(&entry, 1, 10000) != 1)
            break;
        char buffer[512];
        ssize_t got = recv(notify, buffer, sizeof buffer, 0);
        if (got > 0)
            messages.append(buffer, static_cast<size_t>(got)).append("\n");
    }
    EXPECT_NE(messages.find("READY=1"), std::string::npos) << messages;
    EXPECT_NE(messages.find("Listening on TCP port " + std::to_string(port)), std::string::npos) << messages;
    EXPECT_NE(messages.find("STOPPING=1"), std::string::npos) << messages;
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(notify);
}
#endif

TEST(SimulatedDeviceTest, AnswersWithTheFirst255BytesAtOnce)
{
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "0"});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    LineClient client(port);
    std::string request(300, 'x');
    for (size_t i = 0; i < request.size(); ++i)
        request[i] = static_cast<char>('a' + i % 26);
    client.Send(request);
    std::string answer = client.ReceiveWithin(milliseconds(500));
    EXPECT_EQ(answer, request.substr(0, 255));
    std::string stats = StopCleanly(daemon);
    EXPECT_EQ(StatValue(stats, "answers"), 1) << stats;
}

}  // namespace

// A device that never answers (a powered-off slave): stopping waits for the
// one exchange under way, not one per client.
TEST(SilentDeviceTest, SigtermWithTwoHundredClientsWaitingExitsWithinOneExchange)
{
    TempDir dir;
    const std::string link = dir.path() + "/ttySILENT";
    PseudoTerminal pty = OpenPseudoTerminal();  // the master is held and never answers
    ASSERT_GE(pty.master, 0);
    PointLink(link, pty.slavePath);
    const int timeoutMs = 500;
    ChildDaemon daemon({"-d", link, "-p", "0", "--stats-interval", "0", "--timeout-ms", std::to_string(timeoutMs)});
    int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(daemon.WaitLog("Serial device " + link + " open"));
    const int clients = 200;
    std::vector<std::unique_ptr<LineClient>> connected;
    for (int c = 0; c < clients; ++c)
        connected.push_back(std::make_unique<LineClient>(port));
    ASSERT_TRUE(daemon.WaitLog("Received connection from 127.0.0.1", clients, milliseconds(30000)));
    for (int c = 0; c < clients; ++c)
        connected[c]->Send(Request(c, 0, 'N', 0));
    std::this_thread::sleep_for(milliseconds(300));  // the requests reach their servicers

    auto signalled = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(&status, milliseconds(60000)));
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    std::cout << "[ figure   ] exit " << took << " ms after SIGTERM with " << clients
              << " clients waiting on a silent device (bound " << 1000 + timeoutMs + 1000 << " ms)\n";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Under emulation everything runs several times slower.
    const long long slack = std::string(TARNLINKD_EMULATOR).empty() ? 0 : 3000;
    EXPECT_LE(took, 1000 + timeoutMs + 1000 + slack);
    close(pty.master);
}
