// SPDX-License-Identifier: MIT
// tarnlinkd before devices on the network, all real third-party software:
// a Modbus TCP device (pymodbus's TCP server behind a wrapper that takes
// one connection at a time, as many devices in the field do), and a serial
// device server (socat between a TCP port and a pty, with the pymodbus RTU
// slave on the pty).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestKit.h"
#include "ModbusPeers.h"
#include "ModbusTestFrames.h"
#include "cTarnlog.h"
#include "host/DeviceLine.h"
#include "host/SerialDaemon.h"
#include "line/TcpDevice.h"
#include "protocol/Framer.h"
#include "protocol/ModbusTcpLine.h"
#include "stats/Stats.h"
#include "util/UniqueFd.h"

using namespace daemontest;

namespace {

using Clock = std::chrono::steady_clock;

// Reads holding register `address` of `unit` (unit and PDU).
Bytes Read(int unit, int address)
{
    return {static_cast<unsigned char>(unit), 3, 0, static_cast<unsigned char>(address), 0, 1};
}
// Its answer from the devices' initial data: register k of unit u is u*1000+k.
Bytes ReadAnswer(int unit, int address)
{
    int value = unit * 1000 + address;
    return {static_cast<unsigned char>(unit), 3, 2, static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value)};
}

// A device on the network that misbehaves on purpose, played by the test
// on a loopback socket: it takes one connection at a time, speaks Modbus
// TCP (modbus-tcp://) or RTU frames over the stream (tcp://), and answers
// reads of holding registers with base + address.
class ScriptedDevice {
public:
    struct Script {
        bool mbap = true;
        // Ends each connection this long after its answer (0: never),
        // reading nothing meanwhile: a request that arrives then is never
        // answered.
        int closeAfterAnswerMs = 0;
        bool reset = false;  // ends connections with a reset, not in order
        // The first answer's MBAP length claims 20 bytes and it carries 5.
        bool stuckFirstAnswer = false;
        // After each answer under id T, a frame of its own under T + 1.
        bool unaskedUnderTheNextId = false;
    };

    explicit ScriptedDevice(Script script) : script_(script)
    {
        listener_.Reset(ListenLoopback(8, &port_));
        EXPECT_TRUE(listener_.Valid());
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedDevice()
    {
        stopping_ = true;
        thread_.join();
    }
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    int port() const { return port_; }
    std::string Address(const char* scheme) const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    int Requests() const { return requests_; }
    int Connections() const { return connections_; }
    // A restart: other values from now on, and the connection ended by the
    // time this returns.
    void Restart(int base, bool reset)
    {
        base_ = base;
        restartReset_ = reset;
        restart_ = true;
        for (auto end = Clock::now() + std::chrono::seconds(2); restart_ && Clock::now() < end;)
            std::this_thread::sleep_for(milliseconds(1));
        EXPECT_FALSE(restart_);
    }

private:
    void End(UniqueFd& peer, bool reset)
    {
        if (reset) {
            linger abort{1, 0};
            setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        peer.Reset();
    }

    // The answer to one whole request in `in`, or 0 while it is incomplete.
    size_t Answer(const Bytes& in, Bytes* out)
    {
        const size_t header = script_.mbap ? 6 : 0;
        if (in.size() < header + 6 || (script_.mbap && in.size() < header + size_t(in[4] << 8 | in[5])))
            return 0;
        const size_t length = script_.mbap ? header + size_t(in[4] << 8 | in[5]) : 8;
        if (in.size() < length)
            return 0;
        const unsigned char unit = in[header];
        const int address = in[header + 2] << 8 | in[header + 3];
        const int value = base_ + address;
        Bytes pdu = in[header + 1] == 3
                        ? Bytes{unit, 3, 2, static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)}
                        : Bytes{unit, static_cast<unsigned char>(in[header + 1] | 0x80), 1};
        if (!script_.mbap) {
            *out = Frame(pdu);
            return length;
        }
        const int id = in[0] << 8 | in[1];
        *out = Mbap(id, pdu);
        if (script_.stuckFirstAnswer && requests_ == 0)
            (*out)[5] = 20;
        if (script_.unaskedUnderTheNextId)
            *out = Join(*out, Mbap(id + 1, {unit, 3, 2, 0xDE, 0xAD}));
        return length;
    }

    void Serve()
    {
        UniqueFd peer;
        Bytes in;
        std::chrono::steady_clock::time_point closeAt{};
        while (!stopping_) {
            if (peer.Valid() && restart_.exchange(false))
                End(peer, restartReset_);
            if (peer.Valid() && closeAt != std::chrono::steady_clock::time_point{} &&
                std::chrono::steady_clock::now() >= closeAt) {
                End(peer, script_.reset);
                closeAt = {};
            }
            pollfd entry{peer.Valid() ? peer.Get() : listener_.Get(), POLLIN, 0};
            const bool waitingToClose = closeAt != std::chrono::steady_clock::time_point{};
            if (poll(&entry, 1, waitingToClose ? 1 : 5) <= 0 || waitingToClose)
                continue;
            if (!peer.Valid()) {
                peer.Reset(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
                in.clear();
                ++connections_;
                continue;
            }
            unsigned char buffer[512];
            ssize_t n = recv(peer.Get(), buffer, sizeof buffer, 0);
            if (n <= 0) {
                peer.Reset();
                continue;
            }
            in.insert(in.end(), buffer, buffer + n);
            Bytes out;
            if (size_t used = Answer(in, &out)) {
                ++requests_;
                in.erase(in.begin(), in.begin() + static_cast<long>(used));
                (void)send(peer.Get(), out.data(), out.size(), MSG_NOSIGNAL);
                if (script_.closeAfterAnswerMs > 0)
                    closeAt = std::chrono::steady_clock::now() + milliseconds(script_.closeAfterAnswerMs);
            }
        }
    }

    const Script script_;
    UniqueFd listener_;  // set by the constructor
    int port_ = 0;       // set by the constructor
    std::atomic<int> base_{1000};
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::atomic<bool> restart_{false};
    std::atomic<bool> restartReset_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // the device's thread; touches the fields above only
};

// The daemon before a scripted device; *port its TCP port.
std::unique_ptr<ChildDaemon> StartBefore(const ScriptedDevice& device, const char* kind, std::vector<std::string> extra,
                                         int* port)
{
    std::vector<std::string> args{"-d", device.Address(kind), "-p",    "0",          "--stats-interval",
                                  "0",  "--log-level",        "debug", "--protocol", "modbus-tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto daemon = std::make_unique<ChildDaemon>(args);
    *port = daemon->WaitPort();
    EXPECT_TRUE(daemon->WaitLog("Network device " + device.Address(kind) + " open"));
    return daemon;
}

// One MBAP reply to a read of one register: an exception (9 bytes) or the
// answer (11).
Bytes ReceiveReply(ByteClient& client, milliseconds window = milliseconds(3000))
{
    Bytes got = client.Receive(9, window);
    if (got.size() == 9 && (got[7] & 0x80) == 0)
        got = Join(got, client.Receive(2, window));
    return got;
}

// A read's answer of `unit` with `value`.
Bytes ScriptedAnswer(int unit, int value)
{
    return {static_cast<unsigned char>(unit), 3, 2, static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value)};
}

class NetworkDeviceTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(kSocat, X_OK) != 0 || !PythonHasPymodbus())
            GTEST_SKIP() << "socat or python3-pymodbus missing: run scripts/install-deps.sh";
    }

    // The Modbus TCP device; its port. `port` 0 picks a free one.
    int StartTcpDevice(std::vector<std::string> extra = {}, int port = 0)
    {
        std::vector<std::string> args{MODBUS_PEER_PATH, "tcp-slave", "--port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        device_ = std::make_unique<ChildDaemon>(args, std::vector<std::string>{}, kPython);
        EXPECT_TRUE(device_->WaitLog("ready ", 1, milliseconds(30000)));
        return std::atoi(device_->LastLine("ready ").substr(6).c_str());
    }

    // The serial device server with its RTU slave; the server's port.
    int StartDeviceServer()
    {
        const std::string pty = dir_.path() + "/server-pty";
        server_ = std::make_unique<ChildDaemon>(
            std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + pty, "tcp-listen:0,bind=127.0.0.1,reuseaddr"},
            std::vector<std::string>{}, kSocat);
        EXPECT_TRUE(server_->WaitLog("listening on"));
        std::string line = server_->LastLine("listening on");
        slave_ = std::make_unique<ChildDaemon>(std::vector<std::string>{MODBUS_PEER_PATH, "slave", pty},
                                               std::vector<std::string>{}, kPython);
        EXPECT_TRUE(slave_->WaitLog("ready", 1, milliseconds(30000)));
        return std::atoi(line.substr(line.rfind(':') + 1).c_str());
    }

    std::unique_ptr<ChildDaemon> StartDaemon(const std::string& device, const std::string& protocol,
                                             std::vector<std::string> extra, int* port)
    {
        std::vector<std::string> args{"-d", device,        "-p",    "0",          "--stats-interval",
                                      "0",  "--log-level", "debug", "--protocol", protocol};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ChildDaemon>(args);
        *port = daemon->WaitPort();
        EXPECT_TRUE(daemon->WaitLog("Network device " + device + " open"));
        return daemon;
    }

    TempDir dir_;
    std::unique_ptr<ChildDaemon> device_;
    std::unique_ptr<ChildDaemon> server_;
    std::unique_ptr<ChildDaemon> slave_;
};

// Both kinds of network line serve pymodbus masters of both Modbus client
// protocols, the Modbus TCP device a plain socket's unit 0, the stream a
// raw client's RTU frame.
TEST_F(NetworkDeviceTest, BothKindsServeModbusTcpAndRtuMasters)
{
    for (const std::string kind : {"modbus-tcp", "tcp"}) {
        SCOPED_TRACE(kind);
        const int devicePort = kind == "tcp" ? StartDeviceServer() : StartTcpDevice();
        ASSERT_GT(devicePort, 0);
        const std::string device = kind + "://127.0.0.1:" + std::to_string(devicePort);
        for (const std::string protocol : {"modbus-tcp", "modbus-rtu"}) {
            SCOPED_TRACE(protocol);
            int port = 0;
            auto daemon = StartDaemon(device, protocol, {}, &port);
            ASSERT_GT(port, 0);
            std::vector<std::unique_ptr<ChildDaemon>> masters;
            for (int unit = 1; unit <= 2; ++unit)
                masters.push_back(StartMaster(protocol == "modbus-tcp" ? "tcp" : "rtu-tcp", port, unit, "20"));
            for (auto& master : masters) {
                std::string result = MasterResult(*master);
                EXPECT_EQ(JsonValue(result, "transactions"), 20) << result;
                EXPECT_EQ(JsonValue(result, "errors"), 0) << result;
                EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
            }
            if (kind == "modbus-tcp" && protocol == "modbus-tcp") {
                // Unit 0 is a unit of the device, not a broadcast.
                ByteClient client(port);
                ASSERT_TRUE(client.Send(Mbap(40, Read(0, 7))));
                EXPECT_EQ(client.Receive(11), Mbap(40, ReadAnswer(0, 7)));
            }
            std::string stats = StopCleanly(*daemon);
            EXPECT_EQ(StatValue(stats, "answers"), kind == "modbus-tcp" && protocol == "modbus-tcp" ? 81 : 80) << stats;
            EXPECT_EQ(StatValue(stats, "timeouts"), 0) << stats;
            EXPECT_EQ(StatValue(stats, "device_losses"), 0) << stats;
            // The serial device server takes one connection in its life.
            if (kind == "tcp")
                break;
        }
    }
    // Raw bytes over the stream: an RTU frame, its answer ended by the gap.
    const int devicePort = StartDeviceServer();
    int port = 0;
    auto daemon = StartDaemon("tcp://127.0.0.1:" + std::to_string(devicePort), "raw", {}, &port);
    ByteClient client(port);
    ASSERT_TRUE(client.Send(Frame(Read(3, 4))));
    EXPECT_EQ(client.Receive(7), Frame(ReadAnswer(3, 4)));
    StopCleanly(*daemon);
}

// Eight masters before a device that takes one connection: the daemon's
// one connection carries them all, one request at a time.
TEST_F(NetworkDeviceTest, EightMastersShareADeviceThatTakesOneConnection)
{
    const int devicePort = StartTcpDevice({"--delay-ms", "5"});
    ASSERT_GT(devicePort, 0);
    int port = 0;
    auto daemon = StartDaemon("modbus-tcp://127.0.0.1:" + std::to_string(devicePort), "modbus-tcp", {}, &port);
    ASSERT_GT(port, 0);
    constexpr int kMasters = 8;
    std::vector<std::unique_ptr<ChildDaemon>> masters;
    for (int unit = 1; unit <= kMasters; ++unit)
        masters.push_back(StartMaster("tcp", port, unit, "15"));
    for (auto& master : masters) {
        std::string result = MasterResult(*master);
        EXPECT_EQ(JsonValue(result, "transactions"), 15) << result;
        EXPECT_EQ(JsonValue(result, "errors"), 0) << result;
        EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
        EXPECT_EQ(JsonValue(result, "foreign"), 0) << result;
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "answers"), 2 * kMasters * 15) << stats;
    EXPECT_EQ(StatValue(stats, "timeouts"), 0) << stats;
    EXPECT_EQ(StatValue(stats, "mismatches"), 0) << stats;
    EXPECT_EQ(daemon->CountLog("open"), 1);
}

// Many devices end a connection that has been idle a while: the next
// request connects again at once and is served; no loss, no 0x0A.
TEST_F(NetworkDeviceTest, ADeviceThatDropsAnIdleConnectionIsConnectedAgainByTheNextRequest)
{
    const int devicePort = StartTcpDevice({"--idle-close-ms", "200"});
    ASSERT_GT(devicePort, 0);
    const std::string device = "modbus-tcp://127.0.0.1:" + std::to_string(devicePort);
    int port = 0;
    auto daemon = StartDaemon(device, "modbus-tcp", {}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(daemon->WaitLog("closed the idle connection", round, milliseconds(5000)));
        ASSERT_TRUE(client.Send(Mbap(round, Read(2, 3))));
        EXPECT_EQ(client.Receive(11, milliseconds(3000)), Mbap(round, ReadAnswer(2, 3)));
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "answers"), 2) << stats;
    EXPECT_EQ(StatValue(stats, "device_losses"), 0) << stats;
    EXPECT_EQ(StatValue(stats, "gw_path_unavailable"), 0) << stats;
    EXPECT_EQ(daemon->CountLog("lost"), 0);
}

// The device goes away and comes back on the same port: meanwhile every
// request gets 0x0A at once, the loss is logged once, and serving resumes.
TEST_F(NetworkDeviceTest, WhileTheDeviceIsDownRequestsGetPathUnavailableAndServingResumes)
{
    const int devicePort = StartTcpDevice();
    ASSERT_GT(devicePort, 0);
    int port = 0;
    auto daemon =
        StartDaemon("modbus-tcp://127.0.0.1:" + std::to_string(devicePort), "modbus-tcp", {"-t", "500"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    ASSERT_TRUE(client.Send(Mbap(1, Read(1, 1))));
    EXPECT_EQ(client.Receive(11), Mbap(1, ReadAnswer(1, 1)));

    device_->Signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(device_->WaitExit(&status));
    for (int transaction = 2; transaction <= 6; ++transaction) {
        auto sent = Clock::now();
        ASSERT_TRUE(client.Send(Mbap(transaction, Read(1, 1))));
        Bytes exception{1, 0x83, 0x0A};
        EXPECT_EQ(client.Receive(9, milliseconds(2000)), Mbap(transaction, exception));
        // At once, not after a timeout (a loose bound: the benchmark carries the figure).
        EXPECT_LT(Clock::now() - sent, milliseconds(400));
    }
    // The loss is logged before its first 0x0A goes out, but the log reaches
    // the test on its own pipe, which may lag behind the socket.
    EXPECT_TRUE(daemon->WaitLog("lost (", 1, milliseconds(5000)));
    EXPECT_EQ(daemon->CountLog("lost ("), 1);

    StartTcpDevice({}, devicePort);
    ASSERT_TRUE(daemon->WaitLog("is back", 1, milliseconds(5000)));
    ASSERT_TRUE(client.Send(Mbap(7, Read(1, 1))));
    EXPECT_EQ(client.Receive(11), Mbap(7, ReadAnswer(1, 1)));
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "device_losses"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "gw_path_unavailable"), 5) << stats;
    EXPECT_EQ(StatValue(stats, "answers"), 2) << stats;
}

// A unit map works on both kinds of network line: a master's unit 9 is
// the Modbus TCP device's unit 0 (a unit there, answered) or unit 2 behind
// the serial device server, and the answer comes back under unit 9.
TEST_F(NetworkDeviceTest, AUnitMapReachesTheDevicesUnitOnBothKinds)
{
    const struct {
        const char* kind;
        const char* protocol;
        int deviceUnit;
    } cases[] = {{"modbus-tcp", "modbus-rtu", 0}, {"tcp", "modbus-tcp", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const bool serverLine = std::string(c.kind) == "tcp";
        const int devicePort = serverLine ? StartDeviceServer() : StartTcpDevice();
        ASSERT_GT(devicePort, 0);
        int port = 0;
        auto daemon = StartDaemon(std::string(c.kind) + "://127.0.0.1:" + std::to_string(devicePort), c.protocol,
                                  {"--unit-map", "9=" + std::to_string(c.deviceUnit)}, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        Bytes answer = ReadAnswer(c.deviceUnit, 7);
        answer[0] = 9;
        if (serverLine) {
            ASSERT_TRUE(client.Send(Mbap(5, Read(9, 7))));
            EXPECT_EQ(client.Receive(11), Mbap(5, answer));
        } else {
            ASSERT_TRUE(client.Send(Frame(Read(9, 7))));
            EXPECT_EQ(client.Receive(7), Frame(answer));
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "answers"), 1) << stats;
    }
}

// A device whose connect never completes (its accept queue is full, so the
// kernel drops the SYNs): the reconnect thread waits out the timeout on
// each try, and meanwhile every request still gets 0x0A at once.
TEST(HangingConnectTest, RequestsGetPathUnavailableAtOnceWhileAConnectWaits)
{
    int devicePort = 0;
    UniqueFd listener(ListenLoopback(0, &devicePort));
    ASSERT_TRUE(listener.Valid());
    UniqueFd filler(ConnectLoopback(devicePort));  // never accepted: the queue is full
    ASSERT_TRUE(filler.Valid());

    ChildDaemon daemon({"-d", "modbus-tcp://127.0.0.1:" + std::to_string(devicePort), "-p", "0", "--stats-interval",
                        "0", "--protocol", "modbus-tcp", "-t", "2000"});
    const int port = daemon.WaitPort(milliseconds(20000));
    ASSERT_GT(port, 0);
    ASSERT_TRUE(daemon.WaitLog("no connection within the timeout"));
    ByteClient client(port);
    const Bytes exception{1, 0x83, 0x0A};
    for (int transaction = 1; transaction <= 8; ++transaction) {
        auto sent = Clock::now();
        ASSERT_TRUE(client.Send(Mbap(transaction, Read(1, 1))));
        EXPECT_EQ(client.Receive(9, milliseconds(5000)), Mbap(transaction, exception));
        // Not after the connect's 2 s (a loose bound: the benchmark carries the figure).
        EXPECT_LT(Clock::now() - sent, milliseconds(1000)) << transaction;
        std::this_thread::sleep_for(milliseconds(250));  // spread over the reconnect thread's tries
    }
    std::string stats = StopCleanly(daemon);
    EXPECT_EQ(StatValue(stats, "gw_path_unavailable"), 8) << stats;
}

// A device that ends each connection 5 ms after its answer: back-to-back
// requests cross the close, before any byte of their answer. Each is sent
// again on a new connection and answered; no loss, no 0x0A.
TEST(MisbehavingDeviceTest, AnIdleCloseThatCrossesARequestIsNoLoss)
{
    const struct {
        const char* kind;
        bool reset;
    } cases[] = {{"modbus-tcp", false}, {"modbus-tcp", true}, {"tcp", false}, {"tcp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.reset ? ", reset" : ", in order"));
        ScriptedDevice::Script script;
        script.mbap = std::string(c.kind) == "modbus-tcp";
        script.closeAfterAnswerMs = 5;
        script.reset = c.reset;
        ScriptedDevice device(script);
        int port = 0;
        auto daemon = StartBefore(device, c.kind, {}, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        int right = 0;
        for (int transaction = 1; transaction <= 10; ++transaction) {
            ASSERT_TRUE(client.Send(Mbap(transaction, Read(1, transaction))));
            right += ReceiveReply(client) == Mbap(transaction, ScriptedAnswer(1, 1000 + transaction));
        }
        EXPECT_EQ(right, 10);
        std::printf("%s%s: %d of 10 answered right\n", c.kind, c.reset ? " (reset)" : "", right);
        EXPECT_GE(device.Connections(), 2);
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "answers"), 10) << stats;
        EXPECT_EQ(StatValue(stats, "device_losses"), 0) << stats;
        EXPECT_EQ(StatValue(stats, "gw_path_unavailable"), 0) << stats;
        EXPECT_EQ(daemon->CountLog("lost"), 0);
    }
}

// A frame whose MBAP length claims more than it carries: the half-frame is
// dropped with the connection at the timeout, and the next request is
// answered right, not taken for its missing bytes.
TEST(MisbehavingDeviceTest, AFrameThatClaimsMoreThanItCarriesStallsNothing)
{
    ScriptedDevice::Script script;
    script.stuckFirstAnswer = true;
    ScriptedDevice device(script);
    int port = 0;
    auto daemon = StartBefore(device, "modbus-tcp", {"-t", "300"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const auto start = Clock::now();
    int transaction = 0;
    bool right = false;
    while (!right && transaction < 20) {
        ++transaction;
        ASSERT_TRUE(client.Send(Mbap(transaction, Read(1, 5))));
        Bytes got = ReceiveReply(client);
        right = got == Mbap(transaction, ScriptedAnswer(1, 1005));
        if (!right) {
            EXPECT_EQ(got, Mbap(transaction, {1, 0x83, modbus::kTargetFailedToRespond})) << transaction;
        }
    }
    EXPECT_TRUE(right);
    EXPECT_EQ(transaction, 2);
    std::printf("%s at request %d, %lld ms after the first\n", right ? "right again" : "still not right", transaction,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
    // A loose bound: the first request's timeout is 300 ms.
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "late_bytes"), 11) << stats;
    EXPECT_EQ(StatValue(stats, "device_losses"), 0) << stats;
}

// A device that sends a frame of its own under the id of the gateway's next
// request, before that request: it is read away, never the answer.
TEST(MisbehavingDeviceTest, AnUnaskedFrameUnderTheNextIdIsNeverAnAnswer)
{
    ScriptedDevice::Script script;
    script.unaskedUnderTheNextId = true;
    ScriptedDevice device(script);
    int port = 0;
    auto daemon = StartBefore(device, "modbus-tcp", {}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    for (int transaction = 1; transaction <= 5; ++transaction) {
        ASSERT_TRUE(client.Send(Mbap(transaction, Read(1, transaction))));
        EXPECT_EQ(ReceiveReply(client), Mbap(transaction, ScriptedAnswer(1, 1000 + transaction))) << transaction;
        // The unasked frame is in the daemon's socket before the next request.
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "answers"), 5) << stats;
    EXPECT_EQ(StatValue(stats, "late_bytes"), 4 * 11) << stats;
}

// The device restarts with other values and ends the connection, in order
// or with a reset: nothing cached from before is answered afterwards.
TEST(MisbehavingDeviceTest, EveryNewConnectionDropsTheCache)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "in order");
        ScriptedDevice device(ScriptedDevice::Script{});
        int port = 0;
        auto daemon = StartBefore(device, "modbus-tcp", {"--cache-ms", "60000"}, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        for (int transaction = 1; transaction <= 2; ++transaction) {
            ASSERT_TRUE(client.Send(Mbap(transaction, Read(1, 7))));
            EXPECT_EQ(ReceiveReply(client), Mbap(transaction, ScriptedAnswer(1, 1007)));
        }
        EXPECT_EQ(device.Requests(), 1);  // the second from the cache
        device.Restart(51000, reset);
        ASSERT_TRUE(daemon->WaitLog("closed the idle connection", 1, milliseconds(5000)));
        ASSERT_TRUE(client.Send(Mbap(3, Read(1, 7))));
        EXPECT_EQ(ReceiveReply(client), Mbap(3, ScriptedAnswer(1, 51007)));
        EXPECT_EQ(device.Requests(), 2);
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "device_losses"), 0) << stats;
    }
}

// On a Modbus TCP device unit 0 is a unit: its read is cached like any
// other and drops nothing.
TEST(MisbehavingDeviceTest, UnitZeroOfAModbusTcpDeviceIsAUnitForTheCache)
{
    ScriptedDevice device(ScriptedDevice::Script{});
    int port = 0;
    auto daemon = StartBefore(device, "modbus-tcp", {"--cache-ms", "60000"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const int units[] = {1, 0, 1, 0};
    for (int transaction = 1; transaction <= 4; ++transaction) {
        const int unit = units[transaction - 1];
        ASSERT_TRUE(client.Send(Mbap(transaction, Read(unit, 7))));
        EXPECT_EQ(ReceiveReply(client), Mbap(transaction, ScriptedAnswer(unit, 1007))) << transaction;
    }
    EXPECT_EQ(device.Requests(), 2);  // the last two from the cache
    StopCleanly(*daemon);
}

// The daemon object before a device whose name a test double resolves, in
// this process; requests go in as the library's servicers hand them over.
class NameResolutionTest : public testing::Test {
protected:
    void SetUp() override
    {
        device_ = std::make_unique<ScriptedDevice>(ScriptedDevice::Script{});
        const int port = device_->port();
        auto delayMs = delayMs_;
        auto calls = calls_;
        Resolver resolve = [delayMs, calls, port](const std::string&, int, std::vector<SocketAddress>* found,
                                                  std::string*) {
            ++*calls;
            std::this_thread::sleep_for(milliseconds(delayMs->load()));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            SocketAddress entry{};
            std::memcpy(&entry.storage, &address, sizeof address);
            entry.length = sizeof address;
            found->assign(1, entry);
            return true;
        };
        DeviceLine line;
        const std::string name = "modbus-tcp://device.test:" + std::to_string(port);
        line.device = std::make_unique<TcpDevice>(TcpDevice::Settings{name, "device.test", port, 1000, 0, resolve});
        line.line = std::make_unique<ModbusTcpLine>(line.device.get(), ModbusTcpLine::Timing{1000, 20});
        daemon_ = std::make_unique<SerialDaemon>(std::move(line), MakeFramer(Protocol::ModbusTcp), &stats_);
        std::string error;
        ASSERT_EQ(daemon_->ConnectAndTell(&error, true), Device::OpenResult::Opened) << error;
        daemon_->StartReconnecting();
    }

    // One request as a servicer hands it over, with the daemon's mutex; the
    // reply, and in *took how long the call took with the lock's wait.
    Bytes Ask(int transaction, int address, milliseconds* took)
    {
        const auto start = Clock::now();
        Bytes request = Mbap(transaction, Read(1, address));
        request.resize(1024);
        unsigned char response[260];
        int length = 0;
        pthread_mutex_lock(&daemon_->mutex);
        daemon_->HandleRequest(request.data(), 12, response, &length);
        pthread_mutex_unlock(&daemon_->mutex);
        *took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        return Bytes(response, response + length);
    }

    std::shared_ptr<std::atomic<int>> delayMs_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<ScriptedDevice> device_;
    Stats stats_;
    std::unique_ptr<SerialDaemon> daemon_;
};

// After an idle close the request connects to the address resolved last:
// a resolver that now takes 5 s delays it not at all.
TEST_F(NameResolutionTest, ASlowResolverDelaysNoRequestOfAnOpenDevice)
{
    milliseconds took{};
    EXPECT_EQ(Ask(1, 1, &took), Mbap(1, ScriptedAnswer(1, 1001)));
    *delayMs_ = 5000;
    milliseconds longest{};
    for (int transaction = 2; transaction <= 4; ++transaction) {
        device_->Restart(1000, transaction % 2 == 0);
        EXPECT_EQ(Ask(transaction, 1, &took), Mbap(transaction, ScriptedAnswer(1, 1001))) << transaction;
        // A loose bound: the lookup would take 5 s.
        EXPECT_LT(took.count(), 1500) << transaction;
        longest = std::max(longest, took);
    }
    std::printf("the longest request after an idle close: %lld ms\n", static_cast<long long>(longest.count()));
    EXPECT_EQ(*calls_, 1);
    EXPECT_EQ(stats_.Take().deviceLosses, 0u);
}

// The device is away and its name lookup hangs: requests are answered as
// away at once (the lookup runs outside the mutex, bounded by the connect
// timeout, one at a time), and stopping does not wait for the lookup.
TEST_F(NameResolutionTest, AHangingLookupBlocksNoRequestAndNoStop)
{
    milliseconds took{};
    EXPECT_EQ(Ask(1, 1, &took), Mbap(1, ScriptedAnswer(1, 1001)));
    *delayMs_ = 5000;
    device_.reset();  // gone: connecting again is refused, and the device is away
    EXPECT_EQ(Ask(2, 1, &took), Mbap(2, {1, 0x83, modbus::kGatewayPathUnavailable}));
    const auto end = Clock::now() + milliseconds(2500);
    for (int transaction = 3; Clock::now() < end; ++transaction) {
        EXPECT_EQ(Ask(transaction, 1, &took), Mbap(transaction, {1, 0x83, modbus::kGatewayPathUnavailable}));
        EXPECT_LT(took.count(), 500) << transaction;
        std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(*calls_, 2);  // the first, and one that still hangs
    const auto stopping = Clock::now();
    daemon_.reset();
    const auto stop = std::chrono::duration_cast<milliseconds>(Clock::now() - stopping);
    EXPECT_LT(stop.count(), 2000);
    std::printf("stopped in %lld ms\n", static_cast<long long>(stop.count()));
}

}  // namespace
