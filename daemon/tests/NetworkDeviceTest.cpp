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

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestKit.h"
#include "ModbusPeers.h"
#include "ModbusTestFrames.h"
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

}  // namespace
