// SPDX-License-Identifier: MIT
// tarnlinkd in its Modbus modes between real third-party Modbus software:
// Debian's pymodbus as the RTU slave on one end of a socat pty pair, and
// pymodbus and mbpoll as masters over TCP; a plain socket sends the frame
// shapes that no well-behaved master sends.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "DaemonTestKit.h"
#include "ModbusPeers.h"
#include "ModbusTestFrames.h"
#include "protocol/ModbusFrame.h"

using namespace daemontest;

namespace {

// Reads holding registers [address, address + count) of `unit`.
Bytes ReadRequest(int unit, int address, int count)
{
    return Frame({static_cast<unsigned char>(unit), 3, static_cast<unsigned char>(address >> 8),
                  static_cast<unsigned char>(address), 0, static_cast<unsigned char>(count)});
}

// The answer of the slave's initial data: register k of unit u is u*1000+k.
Bytes ReadAnswer(int unit, int address, int count, int firstValue = -1)
{
    Bytes body{static_cast<unsigned char>(unit), 3, static_cast<unsigned char>(2 * count)};
    for (int k = address; k < address + count; ++k) {
        int value = (k == address && firstValue >= 0) ? firstValue : unit * 1000 + k;
        body.push_back(static_cast<unsigned char>(value >> 8));
        body.push_back(static_cast<unsigned char>(value));
    }
    return Frame(body);
}

class ModbusServiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(kSocat, X_OK) != 0 || access(kMbpoll, X_OK) != 0 || !PythonHasPymodbus())
            GTEST_SKIP() << "socat, mbpoll or python3-pymodbus missing: run scripts/install-deps.sh";
        slaveEnd_ = dir_.path() + "/slave";
        lineEnd_ = dir_.path() + "/line";
        socat_ = std::make_unique<ChildDaemon>(
            std::vector<std::string>{"pty,raw,echo=0,link=" + slaveEnd_, "pty,raw,echo=0,link=" + lineEnd_},
            std::vector<std::string>{}, kSocat);
        for (int i = 0; i < 500 && (access(slaveEnd_.c_str(), F_OK) != 0 || access(lineEnd_.c_str(), F_OK) != 0); ++i)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(access(lineEnd_.c_str(), F_OK), 0) << "socat made no pty pair";
    }

    void StartSlave(int delayMs = 0)
    {
        slave_ = std::make_unique<ChildDaemon>(std::vector<std::string>{MODBUS_PEER_PATH, "slave", slaveEnd_, "--units",
                                                                        "8", "--delay-ms", std::to_string(delayMs)},
                                               std::vector<std::string>{}, kPython);
        ASSERT_TRUE(slave_->WaitLog("ready", 1, milliseconds(30000)));
    }

    std::unique_ptr<ChildDaemon> StartDaemon(std::vector<std::string> extra, int* port)
    {
        std::vector<std::string> args{"-d", lineEnd_, "-p", "0", "--stats-interval", "0", "--log-level", "debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ChildDaemon>(args);
        *port = daemon->WaitPort();
        EXPECT_TRUE(daemon->WaitLog("Serial device " + lineEnd_ + " open"));
        return daemon;
    }

    TempDir dir_;
    std::string slaveEnd_;
    std::string lineEnd_;
    std::unique_ptr<ChildDaemon> socat_;
    std::unique_ptr<ChildDaemon> slave_;
};

TEST_F(ModbusServiceTest, RtuMastersEachReadAndWriteTheirOwnUnit)
{
    StartSlave();
    int port = 0;
    auto daemon = StartDaemon({"--protocol", "modbus-rtu"}, &port);
    ASSERT_GT(port, 0);
    constexpr int kMasters = 3;
    constexpr int kTransactions = 40;
    std::vector<std::unique_ptr<ChildDaemon>> masters;
    for (int unit = 1; unit <= kMasters; ++unit)
        masters.push_back(StartMaster("rtu-tcp", port, unit, std::to_string(kTransactions)));
    for (auto& master : masters) {
        std::string result = MasterResult(*master);
        EXPECT_EQ(JsonValue(result, "transactions"), kTransactions) << result;
        EXPECT_EQ(JsonValue(result, "errors"), 0) << result;
        EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
        EXPECT_EQ(JsonValue(result, "foreign"), 0) << result;
    }
    std::string stats = StopCleanly(*daemon);
    // A transaction is a write and a read.
    EXPECT_EQ(StatValue(stats, "answers"), 2 * kMasters * kTransactions) << stats;
    EXPECT_EQ(StatValue(stats, "crc_errors"), 0) << stats;
    EXPECT_EQ(StatValue(stats, "mismatches"), 0) << stats;
    EXPECT_EQ(StatValue(stats, "rejected"), 0) << stats;
}

TEST_F(ModbusServiceTest, RtuFrameShapesFromAPlainSocket)
{
    StartSlave();
    int port = 0;
    auto daemon = StartDaemon({"--protocol", "modbus-rtu", "-t", "300", "--frame-timeout-ms", "200"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);

    // Two frames in one receive: both answered, in order.
    client.Send(Join(ReadRequest(1, 2, 3), ReadRequest(2, 5, 1)));
    Bytes both = Join(ReadAnswer(1, 2, 3), ReadAnswer(2, 5, 1));
    EXPECT_EQ(client.Receive(both.size()), both);

    // A bad CRC never reaches the line and gets nothing; a truncated frame
    // waits for its last byte until the frame timeout, then is dropped.
    Bytes bad = ReadRequest(1, 0, 1);
    bad.back() ^= 0xFF;
    client.Send(bad);
    EXPECT_TRUE(client.Receive(1, milliseconds(300)).empty());
    Bytes truncated = ReadRequest(1, 0, 1);
    truncated.pop_back();
    client.Send(truncated);
    EXPECT_TRUE(client.Receive(1, milliseconds(500)).empty());

    // The slave's exception comes back as it is.
    client.Send(ReadRequest(1, 199, 5));
    EXPECT_EQ(client.Receive(5), Frame({1, 0x83, 2}));

    // A broadcast gets no answer, and every unit has acted on it.
    client.Send(Frame({0, 6, 0, 100, 0x12, 0x34}));
    EXPECT_TRUE(client.Receive(1, milliseconds(300)).empty());
    for (int unit : {1, 2, 8}) {
        client.Send(ReadRequest(unit, 100, 1));
        EXPECT_EQ(client.Receive(7), ReadAnswer(unit, 100, 1, 0x1234)) << "unit " << unit;
    }

    // A unit that is not there: a timeout, and the line serves on.
    client.Send(ReadRequest(9, 0, 1));
    EXPECT_TRUE(client.Receive(1, milliseconds(500)).empty());
    client.Send(ReadRequest(3, 0, 2));
    EXPECT_EQ(client.Receive(9), ReadAnswer(3, 0, 2));

    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "rejected"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "partial_dropped"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "broadcasts"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "timeouts"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "answers"), 7) << stats;
    EXPECT_GE(daemon->CountLog("Rejected a request of"), 1);
}

TEST_F(ModbusServiceTest, TcpMastersPymodbusAndMbpoll)
{
    StartSlave();
    int port = 0;
    auto daemon = StartDaemon({"--protocol", "modbus-tcp"}, &port);
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<ChildDaemon>> masters;
    for (int unit = 1; unit <= 2; ++unit)
        masters.push_back(StartMaster("tcp", port, unit, "30"));
    ChildDaemon mbpoll(
        {"-m", "tcp", "-a", "3", "-r", "2", "-c", "3", "-t", "4", "-0", "-1", "-p", std::to_string(port), "127.0.0.1"},
        {}, kMbpoll);
    for (auto& master : masters) {
        std::string result = MasterResult(*master);
        EXPECT_EQ(JsonValue(result, "transactions"), 30) << result;
        EXPECT_EQ(JsonValue(result, "errors"), 0) << result;
        EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
        EXPECT_EQ(JsonValue(result, "foreign"), 0) << result;
    }
    int status = -1;
    ASSERT_TRUE(mbpoll.WaitExit(&status));
    std::string polled = mbpoll.Stdout();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << polled;
    for (int k = 2; k <= 4; ++k)
        EXPECT_NE(polled.find("[" + std::to_string(k) + "]: \t" + std::to_string(3000 + k)), std::string::npos)
            << polled;

    ByteClient client(port);
    // Two requests in one receive, each answered under its own id.
    client.Send({0, 7, 0, 0, 0, 6, 4, 3, 0, 1, 0, 1, 0, 8, 0, 0, 0, 6, 5, 3, 0, 2, 0, 1});
    Bytes expected{0, 7, 0, 0, 0, 5, 4, 3, 2, 0x0F, 0xA1, 0, 8, 0, 0, 0, 5, 5, 3, 2, 0x13, 0x8A};
    EXPECT_EQ(client.Receive(expected.size()), expected);
    // The longest reads, 124 and 125 registers (answers of 258 and 260 bytes).
    for (int count : {124, 125}) {
        client.Send({0, 9, 0, 0, 0, 6, 7, 3, 0, 0, 0, static_cast<unsigned char>(count)});
        Bytes rtu = ReadAnswer(7, 0, count);
        Bytes mbap{0, 9, 0, 0, 0, static_cast<unsigned char>(rtu.size() - 2)};
        mbap.insert(mbap.end(), rtu.begin(), rtu.end() - 2);
        EXPECT_EQ(client.Receive(mbap.size(), milliseconds(2000)), mbap) << count << " registers";
    }
    // Unit 255 is the gateway itself, which has no data: exception 0A.
    client.Send({0, 10, 0, 0, 0, 6, 255, 3, 0, 0, 0, 1});
    EXPECT_EQ(client.Receive(9, milliseconds(1000)), (Bytes{0, 10, 0, 0, 0, 3, 255, 0x83, 0x0A}));
    // Unit 0 is a broadcast on the line, without an answer.
    client.Send({0, 12, 0, 0, 0, 6, 0, 6, 0, 100, 0, 42});
    EXPECT_TRUE(client.Receive(1, milliseconds(300)).empty());
    client.Send({0, 13, 0, 0, 0, 6, 6, 3, 0, 100, 0, 1});
    EXPECT_EQ(client.Receive(11), (Bytes{0, 13, 0, 0, 0, 5, 6, 3, 2, 0, 42}));
    // A frame that is not Modbus TCP gets nothing: the connection closes.
    client.Send({0, 11, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1});
    EXPECT_TRUE(client.Receive(1, milliseconds(1000)).empty());
    EXPECT_TRUE(client.Closed(milliseconds(1000)));

    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "rejected"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "gw_path_unavailable"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "broadcasts"), 1) << stats;
    EXPECT_EQ(StatValue(stats, "mismatches"), 0) << stats;
}

// The slave answers in 600 ms, the daemon waits 500: late answers reach
// the line while the next master's request is out. Their unit gives them
// away, so they are dropped instead of delivered to another master.
TEST_F(ModbusServiceTest, ASlowSlaveNeverAnswersTheWrongMaster)
{
    StartSlave(600);
    int port = 0;
    auto daemon = StartDaemon({"--protocol", "modbus-rtu", "-t", "500"}, &port);
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<ChildDaemon>> masters;
    for (int unit = 1; unit <= 4; ++unit)
        masters.push_back(StartMaster("rtu-tcp", port, unit, "", "1.5"));
    for (auto& master : masters) {
        std::string result = MasterResult(*master);
        EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
        EXPECT_EQ(JsonValue(result, "foreign"), 0) << result;
    }
    // A late answer from a master's own unit to the same function cannot be
    // told from the answer to its next request; the masters' value checks
    // catch those (counted as errors there, never as wrong values).
    // How many late answers meet another master's exchange (and are dropped
    // as mismatches) depends on the machine's pace; that the slave was too
    // slow does not.
    std::string stats = StopCleanly(*daemon);
    EXPECT_GE(StatValue(stats, "timeouts"), 1) << stats;
}

// Without --device the Modbus modes serve the simulated slave, through the
// same framers: pymodbus and mbpoll read and write it as a real device.
TEST_F(ModbusServiceTest, WithoutADeviceTheSimulatedSlaveServesPymodbusAndMbpoll)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        ChildDaemon daemon({"--protocol", mode, "-p", "0", "--stats-interval", "0", "--sim-units", "1-3"});
        int port = daemon.WaitPort();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(daemon.WaitLog("serving the simulated Modbus slave"));
        std::vector<std::unique_ptr<ChildDaemon>> masters;
        // Each simulated unit has a data model of its own: both masters
        // write and read the same registers, each of its own unit.
        for (int unit = 1; unit <= 2; ++unit)
            masters.push_back(StartMaster(mode == "modbus-tcp" ? "tcp" : "rtu-tcp", port, unit, "20", "5",
                                          {"--blank", "--register", "20"}));
        for (auto& master : masters) {
            std::string result = MasterResult(*master);
            EXPECT_EQ(JsonValue(result, "transactions"), 20) << result;
            EXPECT_EQ(JsonValue(result, "errors"), 0) << result;
            EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
        }
        if (mode == "modbus-tcp") {
            ChildDaemon write({"-m", "tcp", "-a", "3", "-r", "101", "-t", "4", "-1", "-p", std::to_string(port),
                               "127.0.0.1", "11", "12"},
                              {}, kMbpoll);
            int status = -1;
            ASSERT_TRUE(write.WaitExit(&status));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << write.Stdout();
            ChildDaemon read(
                {"-m", "tcp", "-a", "3", "-r", "101", "-c", "3", "-1", "-p", std::to_string(port), "127.0.0.1"}, {},
                kMbpoll);
            ASSERT_TRUE(read.WaitExit(&status));
            std::string polled = read.Stdout();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << polled;
            EXPECT_NE(polled.find("[101]: \t11"), std::string::npos) << polled;
            EXPECT_NE(polled.find("[102]: \t12"), std::string::npos) << polled;
            EXPECT_NE(polled.find("[103]: \t0"), std::string::npos) << polled;
        }
        std::string stats = StopCleanly(daemon);
        EXPECT_EQ(StatValue(stats, "mismatches"), 0) << stats;
        EXPECT_EQ(StatValue(stats, "timeouts"), 0) << stats;
    }
}

}  // namespace
