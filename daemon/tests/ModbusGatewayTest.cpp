// SPDX-License-Identifier: MIT
// tarnlinkd in its Modbus modes before a scripted slave: the test plays the
// slave on the master side of a pseudo-terminal, sees every byte that
// reaches the line, and answers late, wrongly or not at all on purpose.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "protocol/ModbusFrame.h"

using namespace daemontest;

namespace {

using Clock = std::chrono::steady_clock;

Bytes MbapException(int transaction, int unit, int function, int code)
{
    return Mbap(transaction, {static_cast<unsigned char>(unit), static_cast<unsigned char>(function | 0x80),
                              static_cast<unsigned char>(code)});
}

class ModbusGatewayTest : public testing::Test {
protected:
    void SetUp() override
    {
        link_ = dir_.path() + "/ttyMB";
        PseudoTerminal pty = OpenPseudoTerminal();
        ASSERT_GE(pty.master, 0);
        slavePath_ = pty.slavePath;
        PointLink(link_, slavePath_);
        line_ = std::make_unique<LineEnd>(pty.master);
    }

    // tarnlinkd on the pty; *port its TCP port.
    std::unique_ptr<ChildDaemon> Start(const std::string& protocol, std::vector<std::string> extra, int* port,
                                       const std::string& device = "")
    {
        std::vector<std::string> args{"-d",
                                      device.empty() ? link_ : device,
                                      "-p",
                                      "0",
                                      "--stats-interval",
                                      "0",
                                      "--log-level",
                                      "debug",
                                      "--protocol",
                                      protocol};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = std::make_unique<ChildDaemon>(args);
        *port = daemon->WaitPort();
        if (device.empty()) {
            EXPECT_TRUE(daemon->WaitLog("Serial device " + link_ + " open"));
        }
        return daemon;
    }

    // After `refused` requests that the line never saw: another client's
    // valid read is the first frame the line sees and its answer comes
    // back; the daemon counts the refusals as rejected and one request.
    void ExpectOnlyAReadAfterTheRefusals(ChildDaemon& daemon, int port, bool mbap, size_t refused)
    {
        EXPECT_TRUE(line_->Quiet(milliseconds(200)));
        const Bytes read{1, 3, 0, 7, 0, 1};
        const Bytes answer{1, 3, 2, 0x12, 0x34};
        ByteClient client(port);
        EXPECT_TRUE(client.Send(mbap ? Mbap(40, read) : Frame(read)));
        EXPECT_EQ(line_->ReadFrame(), Frame(read));
        line_->Write(Frame(answer));
        const Bytes reply = mbap ? Mbap(40, answer) : Frame(answer);
        EXPECT_EQ(client.Receive(reply.size()), reply);
        std::string stats = StopCleanly(daemon);
        EXPECT_EQ(StatValue(stats, "rejected"), static_cast<long long>(refused)) << stats;
        EXPECT_EQ(StatValue(stats, "requests"), 1) << stats;
    }

    TempDir dir_;
    std::string link_;
    std::string slavePath_;
    std::unique_ptr<LineEnd> line_;
};

TEST_F(ModbusGatewayTest, ASilentSlaveGetsExceptionTargetFailedToRespondInModbusTcpAndSilenceInRtu)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        int port = 0;
        auto daemon = Start(mode, {"-t", "300"}, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        const Bytes rtu = Frame({1, 3, 0, 0, 0, 2});
        const Bytes request = mode == "modbus-tcp" ? Mbap(1, {1, 3, 0, 0, 0, 2}) : rtu;
        auto sent = Clock::now();
        ASSERT_TRUE(client.Send(request));
        EXPECT_EQ(line_->ReadFrame(), rtu);
        if (mode == "modbus-tcp") {
            EXPECT_EQ(client.Receive(9, milliseconds(3000)), MbapException(1, 1, 3, 0x0B));
            auto tookMs = std::chrono::duration_cast<milliseconds>(Clock::now() - sent).count();
            // The exception follows the timeout at once (a loose bound: the
            // benchmark carries the figure).
            EXPECT_GE(tookMs, 290);
            EXPECT_LT(tookMs, 1300);
        } else {
            EXPECT_TRUE(client.Receive(1, milliseconds(800)).empty());
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "timeouts"), 1) << stats;
        EXPECT_EQ(StatValue(stats, "gw_no_response"), mode == "modbus-tcp" ? 1 : 0) << stats;
    }
}

TEST_F(ModbusGatewayTest, WhileTheDeviceIsAwayModbusTcpAnswersPathUnavailableWithoutTheLine)
{
    const std::string missing = dir_.path() + "/ttyAWAY";
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        int port = 0;
        auto daemon = Start(mode, {"-t", "300"}, &port, missing);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(daemon->WaitLog("not available"));
        ByteClient client(port);
        if (mode == "modbus-tcp") {
            ASSERT_TRUE(client.Send(Mbap(5, {2, 4, 0, 0, 0, 1})));
            EXPECT_EQ(client.Receive(9, milliseconds(1000)), MbapException(5, 2, 4, 0x0A));
        } else {
            ASSERT_TRUE(client.Send(Frame({2, 4, 0, 0, 0, 1})));
            EXPECT_TRUE(client.Receive(1, milliseconds(500)).empty());
        }
        // The device arrives: requests go to the line again.
        PointLink(missing, slavePath_);
        ASSERT_TRUE(daemon->WaitLog("Serial device " + missing + " open", 1, milliseconds(5000)));
        const Bytes rtu = Frame({2, 4, 0, 0, 0, 1});
        ASSERT_TRUE(client.Send(mode == "modbus-tcp" ? Mbap(6, {2, 4, 0, 0, 0, 1}) : rtu));
        EXPECT_EQ(line_->ReadFrame(), rtu);
        line_->Write(Frame({2, 4, 2, 0, 9}));
        if (mode == "modbus-tcp")
            EXPECT_EQ(client.Receive(11), Mbap(6, {2, 4, 2, 0, 9}));
        else
            EXPECT_EQ(client.Receive(7), Frame({2, 4, 2, 0, 9}));
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "gw_path_unavailable"), mode == "modbus-tcp" ? 1 : 0) << stats;
        EXPECT_EQ(StatValue(stats, "answers"), 1) << stats;
        unlink(missing.c_str());
    }
}

TEST_F(ModbusGatewayTest, MalformedModbusTcpPdusGetException03AndNeverReachTheLine)
{
    int port = 0;
    auto daemon = Start("modbus-tcp", {"-t", "300"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const std::vector<Bytes> malformed = {
        {1, 3, 0, 0, 0},                     // a read one byte short
        {1, 6, 0},                           // a write without its value
        {1, 16, 0, 1, 0, 2, 4, 0, 1},        // a multiple write cut short
        {1, 3, 0, 0, 0, 1, 0},               // a read one byte long
        {1, 15, 0, 0, 0, 9, 2, 0xFF, 1, 7},  // a byte beyond its byte count
    };
    int transaction = 20;
    for (const Bytes& unitAndPdu : malformed) {
        SCOPED_TRACE(testing::PrintToString(unitAndPdu));
        ASSERT_TRUE(client.Send(Mbap(transaction, unitAndPdu)));
        EXPECT_EQ(client.Receive(9, milliseconds(1000)), MbapException(transaction, 1, unitAndPdu[1], 3));
        ++transaction;
    }
    ExpectOnlyAReadAfterTheRefusals(*daemon, port, true, malformed.size());
}

// Without a late window, a write's answer that comes after its timeout
// meets the next master's write to the same unit. It echoes another
// address and value, so it is dropped instead of delivered.
TEST_F(ModbusGatewayTest, ALateAnswerToAnotherMastersWriteIsNotDelivered)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        const bool tcp = mode == "modbus-tcp";
        int port = 0;
        auto daemon = Start(mode, {"-t", "200", "--late-ms", "0"}, &port);
        ASSERT_GT(port, 0);
        ByteClient first(port);
        ByteClient second(port);
        const Bytes firstWrite = Frame({1, 6, 0, 10, 0, 1});
        const Bytes secondWrite = Frame({1, 6, 0, 20, 0, 2});
        ASSERT_TRUE(first.Send(tcp ? Mbap(1, {1, 6, 0, 10, 0, 1}) : firstWrite));
        EXPECT_EQ(line_->ReadFrame(), firstWrite);
        if (tcp)
            EXPECT_EQ(first.Receive(9), MbapException(1, 1, 6, 0x0B));
        else
            EXPECT_TRUE(first.Receive(1, milliseconds(400)).empty());
        ASSERT_TRUE(second.Send(tcp ? Mbap(2, {1, 6, 0, 20, 0, 2}) : secondWrite));
        EXPECT_EQ(line_->ReadFrame(), secondWrite);
        line_->Write(firstWrite);  // the first write's answer, late
        if (tcp)
            EXPECT_EQ(second.Receive(9), MbapException(2, 1, 6, 0x0B));
        else
            EXPECT_TRUE(second.Receive(1, milliseconds(400)).empty());
        // The line serves on.
        ASSERT_TRUE(second.Send(tcp ? Mbap(3, {1, 6, 0, 20, 0, 2}) : secondWrite));
        EXPECT_EQ(line_->ReadFrame(), secondWrite);
        line_->Write(secondWrite);
        const Bytes acknowledged = tcp ? Mbap(3, {1, 6, 0, 20, 0, 2}) : secondWrite;
        EXPECT_EQ(second.Receive(acknowledged.size()), acknowledged);
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "mismatches"), 1) << stats;
        EXPECT_EQ(StatValue(stats, "answers"), 1) << stats;
    }
}

TEST_F(ModbusGatewayTest, ReadOnlyRefusesEveryRequestThatIsNoReadWithoutTheLine)
{
    int port = 0;
    auto daemon = Start("modbus-tcp", {"--read-only"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const std::vector<Bytes> refused = {
        {1, 5, 0, 1, 0xFF, 0},                     // write single coil
        {1, 6, 0, 1, 0, 7},                        // write single register
        {1, 15, 0, 0, 0, 8, 1, 0xFF},              // write multiple coils
        {1, 16, 0, 0, 0, 1, 2, 0, 7},              // write multiple registers
        {1, 22, 0, 1, 0, 0xFF, 0, 0},              // mask write
        {1, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 7},  // read/write multiple
        {1, 8, 0, 1, 0, 0},                        // diagnostics: restart
        {1, 43, 13, 0, 0},                         // encapsulated, not device identification
        {0, 6, 0, 1, 0, 7},                        // a broadcast write
    };
    int transaction = 1;
    for (const Bytes& unitAndPdu : refused) {
        SCOPED_TRACE(testing::PrintToString(unitAndPdu));
        ASSERT_TRUE(client.Send(Mbap(transaction, unitAndPdu)));
        EXPECT_EQ(client.Receive(9, milliseconds(1000)), MbapException(transaction, unitAndPdu[0], unitAndPdu[1], 1));
        ++transaction;
    }
    EXPECT_TRUE(line_->Quiet(milliseconds(200)));
    const std::vector<Bytes> reads = {
        {1, 1, 0, 0, 0, 8}, {1, 2, 0, 0, 0, 8}, {1, 3, 0, 0, 0, 1}, {1, 4, 0, 0, 0, 1}, {1, 43, 14, 1, 0}};
    for (const Bytes& unitAndPdu : reads) {
        SCOPED_TRACE(testing::PrintToString(unitAndPdu));
        ASSERT_TRUE(client.Send(Mbap(transaction, unitAndPdu)));
        EXPECT_EQ(line_->ReadFrame(), Frame(unitAndPdu));
        line_->Write(Frame({1, static_cast<unsigned char>(unitAndPdu[1] | 0x80), 2}));
        EXPECT_EQ(client.Receive(9), MbapException(transaction, 1, unitAndPdu[1], 2));
        ++transaction;
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "read_only_refused"), static_cast<long long>(refused.size())) << stats;
    EXPECT_EQ(StatValue(stats, "requests"), static_cast<long long>(reads.size())) << stats;
    EXPECT_EQ(daemon->CountLog("read-only"), static_cast<int>(refused.size()));

    // Modbus RTU: the refusal is an RTU exception frame with its CRC, for a
    // unit that has answered before; before that the master hears nothing,
    // as it would from a bus without that slave.
    auto rtuDaemon = Start("modbus-rtu", {"--read-only"}, &port);
    ByteClient rtuClient(port);
    const Bytes write = Frame({3, 16, 0, 0, 0, 1, 2, 0, 7});
    ASSERT_TRUE(rtuClient.Send(write));
    EXPECT_TRUE(rtuClient.Receive(1, milliseconds(500)).empty());
    ASSERT_TRUE(rtuClient.Send(Frame({3, 4, 0, 0, 0, 1})));
    EXPECT_EQ(line_->ReadFrame(), Frame({3, 4, 0, 0, 0, 1}));
    line_->Write(Frame({3, 0x84, 2}));
    EXPECT_EQ(rtuClient.Receive(5), Frame({3, 0x84, 2}));
    ASSERT_TRUE(rtuClient.Send(write));
    EXPECT_EQ(rtuClient.Receive(5, milliseconds(1000)), Frame({3, 0x90, 1}));
    EXPECT_TRUE(line_->Quiet(milliseconds(200)));
    EXPECT_EQ(StatValue(StopCleanly(*rtuDaemon), "read_only_refused"), 2);
}

// The line sees the device's unit and the client its own, in both framings.
TEST_F(ModbusGatewayTest, AUnitMapSendsTheClientsUnitToTheDeviceAndBack)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        const bool tcp = mode == "modbus-tcp";
        int port = 0;
        auto daemon = Start(mode, {"--unit-map", "7=1,1=7"}, &port);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(daemon->WaitLog("Unit map 7=1,1=7"));
        ByteClient client(port);
        const struct {
            unsigned char client;
            unsigned char device;
        } steps[] = {{7, 1}, {1, 7}, {3, 3}};
        int transaction = 1;
        for (const auto& step : steps) {
            SCOPED_TRACE(int(step.client));
            ASSERT_TRUE(client.Send(tcp ? Mbap(transaction, {step.client, 3, 0, 4, 0, 1})
                                        : Frame({step.client, 3, 0, 4, 0, 1})));
            EXPECT_EQ(line_->ReadFrame(), Frame({step.device, 3, 0, 4, 0, 1}));
            line_->Write(Frame({step.device, 3, 2, 0, step.device}));
            const Bytes answer = tcp ? Mbap(transaction, {step.client, 3, 2, 0, step.device})
                                     : Frame({step.client, 3, 2, 0, step.device});
            EXPECT_EQ(client.Receive(answer.size()), answer);
            ++transaction;
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "answers"), 3) << stats;
    }
}

// In modbus-rtu the master hears what it would on a bus. A well-formed
// request goes to the line whatever its values, and the slave's exception
// comes back, or nothing where no slave has the unit (18 here, as in
// libmodbus's own client tests). A whole frame of the wrong length never
// reaches the line: the gateway answers it 03 as a slave would, but only
// under a unit that has answered before. A bad CRC or a broadcast gets
// nothing.
TEST_F(ModbusGatewayTest, InModbusRtuTheGatewayAnswersOnlyWhatASlaveWould)
{
    int port = 0;
    auto daemon = Start("modbus-rtu", {"-t", "300"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    // Unit 17 answers once: a slave that is there.
    ASSERT_TRUE(client.Send(Frame({17, 3, 0, 0, 0, 1})));
    EXPECT_EQ(line_->ReadFrame(), Frame({17, 3, 0, 0, 0, 1}));
    line_->Write(Frame({17, 3, 2, 0, 1}));
    EXPECT_EQ(client.Receive(7), Frame({17, 3, 2, 0, 1}));

    Bytes badCrc = Frame({17, 3, 0, 0, 0, 1});
    badCrc.back() ^= 1;
    const struct {
        const char* name;
        Bytes request;
        bool toLine;
        Bytes slaveAnswers;  // what the slave writes back, if it went to the line
        Bytes reply;
    } steps[] = {
        {"65535 registers of unit 18", Frame({18, 3, 0, 1, 0xFF, 0xFF}), true, {}, {}},
        {"an answer's shape sent to unit 18", Frame({18, 3, 4, 0, 0, 0, 0}), false, {}, {}},
        {"0 registers with values to unit 18", Frame({18, 16, 0, 0, 0, 0, 0, 2, 0x2B, 0, 1, 0, 0x64}), false, {}, {}},
        {"126 registers of unit 17", Frame({17, 3, 0, 0, 0, 126}), true, Frame({17, 0x83, 3}), Frame({17, 0x83, 3})},
        {"0 coils of unit 17", Frame({17, 1, 0, 0, 0, 0}), true, Frame({17, 0x81, 3}), Frame({17, 0x81, 3})},
        {"0 registers with values to unit 17",
         Frame({17, 16, 0, 0, 0, 0, 0, 2, 0x2B, 0, 1, 0, 0x64}),
         false,
         {},
         Frame({17, 0x90, 3})},
        {"0 coils with values to unit 17",
         Frame({17, 15, 0, 0, 0, 0, 0, 2, 0x2B, 0, 1, 0, 0x64}),
         false,
         {},
         Frame({17, 0x8F, 3})},
        {"a read of unit 17 a byte short", Frame({17, 3, 0, 0, 0}), false, {}, Frame({17, 0x83, 3})},
        {"a bad CRC to unit 17", badCrc, false, {}, {}},
        {"a broadcast of 0 registers with a value", Frame({0, 16, 0, 0, 0, 0, 0, 0, 7}), false, {}, {}},
    };
    int rejected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(client.Send(step.request));
        if (step.toLine) {
            EXPECT_EQ(line_->ReadFrame(), step.request);
            if (!step.slaveAnswers.empty())
                line_->Write(step.slaveAnswers);
        } else {
            ++rejected;
        }
        if (step.reply.empty())
            EXPECT_TRUE(client.Receive(1, milliseconds(600)).empty());
        else
            EXPECT_EQ(client.Receive(step.reply.size(), milliseconds(2000)), step.reply);
        if (!step.toLine) {
            EXPECT_TRUE(line_->Quiet(milliseconds(50)));
        }
    }
    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "rejected"), rejected) << stats;
    EXPECT_EQ(StatValue(stats, "requests"), 4) << stats;
    EXPECT_EQ(StatValue(stats, "answers"), 3) << stats;
    EXPECT_EQ(StatValue(stats, "timeouts"), 1) << stats;
}

// An adapter that hands back what was sent, played on the line's end: it
// echoes each request as it came (or garbled), then answers.
TEST_F(ModbusGatewayTest, WithEchoTheEchoIsReadAwayAndAGarbledOneFailsTheExchange)
{
    for (const std::string mode : {"modbus-tcp", "modbus-rtu"}) {
        SCOPED_TRACE(mode);
        const bool tcp = mode == "modbus-tcp";
        const std::string metrics = dir_.path() + "/tarnlinkd.prom";
        int port = 0;
        auto daemon = Start(mode, {"--echo", "-t", "300", "--metrics-file", metrics}, &port);
        ASSERT_GT(port, 0);
        ByteClient client(port);
        const Bytes rtu = Frame({1, 3, 0, 2, 0, 1});
        const Bytes answer = Frame({1, 3, 2, 0, 5});
        const struct {
            bool garbled;
            int transaction;
        } steps[] = {{false, 1}, {true, 2}, {false, 3}};
        for (const auto& step : steps) {
            SCOPED_TRACE(step.transaction);
            ASSERT_TRUE(client.Send(tcp ? Mbap(step.transaction, {1, 3, 0, 2, 0, 1}) : rtu));
            ASSERT_EQ(line_->ReadFrame(), rtu);
            Bytes echo = rtu;
            if (step.garbled)
                echo[3] ^= 0x10;  // a bit flipped on the bus
            line_->Write(Join(echo, answer));
            if (step.garbled && tcp)
                EXPECT_EQ(client.Receive(9), MbapException(step.transaction, 1, 3, 0x0B));
            else if (step.garbled)
                EXPECT_TRUE(client.Receive(1, milliseconds(500)).empty());
            else
                EXPECT_EQ(client.Receive(tcp ? 11 : 7), tcp ? Mbap(step.transaction, {1, 3, 2, 0, 5}) : answer);
        }
        std::string stats = StopCleanly(*daemon);
        EXPECT_EQ(StatValue(stats, "echo_mismatch"), 1) << stats;
        EXPECT_EQ(StatValue(stats, "answers"), 2) << stats;
        EXPECT_EQ(StatValue(stats, "gw_no_response"), tcp ? 1 : 0) << stats;
        EXPECT_NE(ReadFile(metrics).find("\ntarnlinkd_echo_mismatches_total{name=\"tarnlinkd\"} 1\n"),
                  std::string::npos);
    }
}

TEST_F(ModbusGatewayTest, RequestsSplitAcrossSegmentsOrPipelinedAreEachServed)
{
    int port = 0;
    auto daemon = Start("modbus-tcp", {"--frame-timeout-ms", "200"}, &port);
    ASSERT_GT(port, 0);
    ByteClient client(port);
    const Bytes request = Mbap(7, {1, 3, 0, 5, 0, 1});
    const Bytes answer = Mbap(7, {1, 3, 2, 0, 5});
    // In two and in three writes, 30 ms apart.
    for (std::vector<size_t> cuts : {std::vector<size_t>{5}, std::vector<size_t>{3, 8}}) {
        SCOPED_TRACE(cuts.size() + 1);
        size_t from = 0;
        cuts.push_back(request.size());
        for (size_t cut : cuts) {
            ASSERT_TRUE(client.Send(
                Bytes(request.begin() + static_cast<long>(from), request.begin() + static_cast<long>(cut))));
            from = cut;
            if (cut < request.size())
                std::this_thread::sleep_for(milliseconds(30));  // the pause under test
        }
        EXPECT_EQ(line_->ReadFrame(), Frame({1, 3, 0, 5, 0, 1}));
        line_->Write(Frame({1, 3, 2, 0, 5}));
        EXPECT_EQ(client.Receive(answer.size()), answer);
    }

    // 30 writes in one segment: each reaches the line and is acknowledged, in order.
    constexpr int kWrites = 30;
    Bytes pipelined;
    Bytes acknowledged;
    for (int k = 0; k < kWrites; ++k) {
        Bytes one = Mbap(100 + k, {1, 6, 0, static_cast<unsigned char>(k), 0, static_cast<unsigned char>(k)});
        pipelined.insert(pipelined.end(), one.begin(), one.end());
        acknowledged.insert(acknowledged.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(client.Send(pipelined));
    for (int k = 0; k < kWrites; ++k) {
        Bytes frame = line_->ReadFrame();
        ASSERT_EQ(frame, Frame({1, 6, 0, static_cast<unsigned char>(k), 0, static_cast<unsigned char>(k)})) << k;
        line_->Write(frame);
    }
    EXPECT_EQ(client.Receive(acknowledged.size()), acknowledged);

    // A partial request that gets no further byte is dropped after the
    // frame timeout; the next request is read from a clean start.
    ASSERT_TRUE(client.Send(Bytes(request.begin(), request.begin() + 5)));
    ASSERT_TRUE(daemon->WaitLog("Dropped a partial request of 5 bytes"));
    ASSERT_TRUE(client.Send(request));
    EXPECT_EQ(line_->ReadFrame(), Frame({1, 3, 0, 5, 0, 1}));
    line_->Write(Frame({1, 3, 2, 0, 5}));
    EXPECT_EQ(client.Receive(answer.size()), answer);

    // A header that no Modbus TCP client sends closes the connection.
    ASSERT_TRUE(client.Send({0, 1, 0, 0, 1, 0, 1, 3, 0, 0, 0, 1}));  // length 256
    EXPECT_TRUE(client.Closed(milliseconds(2000)));
    EXPECT_TRUE(line_->Quiet(milliseconds(100)));

    std::string stats = StopCleanly(*daemon);
    EXPECT_EQ(StatValue(stats, "answers"), 2 + kWrites + 1) << stats;
    EXPECT_EQ(StatValue(stats, "partial_dropped"), 1) << stats;

    // An RTU frame in two writes is one request.
    auto rtuDaemon = Start("modbus-rtu", {}, &port);
    ByteClient rtuClient(port);
    const Bytes frame = Frame({2, 3, 0, 1, 0, 1});
    ASSERT_TRUE(rtuClient.Send(Bytes(frame.begin(), frame.begin() + 3)));
    std::this_thread::sleep_for(milliseconds(30));  // the pause under test
    ASSERT_TRUE(rtuClient.Send(Bytes(frame.begin() + 3, frame.end())));
    EXPECT_EQ(line_->ReadFrame(), frame);
    line_->Write(Frame({2, 3, 2, 0, 1}));
    EXPECT_EQ(rtuClient.Receive(7), Frame({2, 3, 2, 0, 1}));
    EXPECT_EQ(StatValue(StopCleanly(*rtuDaemon), "answers"), 1);
}

}  // namespace
