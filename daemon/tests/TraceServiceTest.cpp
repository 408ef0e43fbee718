// SPDX-License-Identifier: MIT
// tarnlinkd --trace as a child process: a file that cannot be opened, a
// SIGHUP that cannot reopen it and one that can; and tshark reading the
// trace of four pymodbus masters on Debian's pymodbus RTU slave, in
// modbus-tcp and in modbus-rtu mode.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "DaemonTestKit.h"
#include "ModbusPeers.h"
#include "ModbusTestFrames.h"
#include "util/UniqueFd.h"

using namespace daemontest;

namespace {

constexpr char kTshark[] = "/usr/bin/tshark";

bool Exited(ChildDaemon& child, int code, milliseconds timeout = milliseconds(15000))
{
    int status = -1;
    return child.WaitExit(&status, timeout) && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// Whether getsockopt gives this process a whole TCP_INFO.
bool KernelTellsTheLastReceive()
{
    int port = 0;
    UniqueFd listener(ListenLoopback(1, &port));
    UniqueFd client(ConnectLoopback(port));
    tcp_info info;
    socklen_t length = sizeof info;
    return listener.Valid() && client.Valid() && getsockopt(client.Get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv;
}

}  // namespace

TEST(TraceServiceTest, UnopenableFileStopsTheStartAndAFailedReopenIsLoggedOnce)
{
    TempDir dir;
    ChildDaemon refused({"-p", "0", "--trace", dir.path() + "/missing/trace.pcapng"});
    EXPECT_TRUE(Exited(refused, 1));
    EXPECT_EQ(refused.CountLog("Cannot trace: cannot open trace file " + dir.path() + "/missing/trace.pcapng"), 1);

    const std::string folder = dir.path() + "/traces";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/trace.pcapng";
    ChildDaemon daemon({"-p", "0", "--trace", path, "--stats-interval", "0"});
    const int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The folder goes away: the reopen fails, once per SIGHUP, and the
    // daemon serves on.
    ASSERT_EQ(rename(folder.c_str(), (folder + ".gone").c_str()), 0);
    daemon.Signal(SIGHUP);
    EXPECT_TRUE(daemon.WaitLog("Trace file not reopened"));
    {
        LineClient client(port);
        client.Send("ping\n");
        EXPECT_EQ(client.ReceiveLine(), "ping\n");
    }
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    daemon.Signal(SIGHUP);
    for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "the second SIGHUP opened the file anew";
    EXPECT_EQ(daemon.CountLog("Trace file not reopened"), 1);
    StopCleanly(daemon);
}

// A trace that takes no more writes (a FIFO nobody reads, as a hung file
// system) neither holds up an answer nor the daemon's stop.
TEST(TraceServiceTest, StuckTraceKeepsNeitherAnswersNorTheStopWaiting)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // never read
    ASSERT_TRUE(reader.Valid());
    ChildDaemon daemon({"-p", "0", "--sim-delay-us", "0", "--stats-interval", "0", "--trace", fifo});
    const int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    {
        ByteClient client(port);
        const Bytes request(1000, 'x');
        // About 2 MB of records: the pipe and the buffer fill many times over.
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(client.Send(request));
            ASSERT_EQ(client.Receive(255).size(), 255u) << "answer " << i;
        }
    }
    const auto stopping = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(daemon.WaitExit(&status, milliseconds(30000))) << "the stop waited for the trace";
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(daemon.CountLog("takes no more writes; stopping without it"), 1);
    EXPECT_GT(StatValue(daemon.LastLine("stats:"), "trace_dropped"), 0);
}

// A request that waits for its turn behind a slow one is stamped when it
// came in, not when the handler got it: the trace shows a master's own
// timeout against the gateway's.
TEST(TraceServiceTest, WaitingRequestIsStampedWhenItCameIn)
{
    if (access(kTshark, X_OK) != 0)
        GTEST_SKIP() << "tshark missing: run scripts/install-deps.sh";
    if (!KernelTellsTheLastReceive())
        GTEST_SKIP() << "no TCP_INFO here (qemu-user passes only the int-sized TCP options): requests are stamped "
                        "when the handler gets them";
    TempDir dir;
    const std::string path = dir.path() + "/trace.pcapng";
    ChildDaemon daemon({"-p", "0", "--protocol", "modbus-tcp", "--sim-units", "1", "-t", "600", "--stats-interval", "0",
                        "--trace", path});
    const int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ByteClient slow(port), waiting(port);
    const auto sent = std::chrono::steady_clock::now();
    slow.Send(Mbap(1, {9, 3, 0, 0, 0, 1}));  // unit 9 does not answer: 600 ms
    std::this_thread::sleep_for(milliseconds(100));
    waiting.Send(Mbap(2, {1, 3, 0, 0, 0, 1}));
    EXPECT_EQ(slow.Receive(9).size(), 9u);
    EXPECT_EQ(waiting.Receive(11).size(), 11u);
    const double waitedS = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    StopCleanly(daemon);
    ChildDaemon tshark({"-r", path, "-Y", "mbtcp && tcp.dstport == 502", "-T", "fields", "-e", "frame.time_relative",
                        "-e", "mbtcp.trans_id"},
                       {}, kTshark);
    ASSERT_TRUE(Exited(tshark, 0, milliseconds(60000)));
    const std::vector<std::string> lines = Split(tshark.Stdout(), '\n');
    ASSERT_EQ(lines.size(), 2u) << tshark.Stdout();
    ASSERT_GE(waitedS, 0.6);
    // Sent 100 ms after the first, handled 600 ms after it.
    const double second = std::stod(Split(lines[1], '\t')[0]) - std::stod(Split(lines[0], '\t')[0]);
    EXPECT_EQ(Split(lines[1], '\t')[1], "2");
    EXPECT_GT(second, 0.05) << tshark.Stdout();
    EXPECT_LT(second, 0.4) << "stamped when the handler got it" << tshark.Stdout();
}

// Four masters each write a register of their own unit and read ten back;
// tshark, with no option for Modbus TCP and with the one documented option
// for Modbus RTU, finds every request and answer on both sides, with the
// masters' function codes, units, transaction ids and values; a request to
// a unit that does not answer shows the gateway's comments.
class TsharkTest : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        if (access(kTshark, X_OK) != 0 || access(kSocat, X_OK) != 0 || !PythonHasPymodbus())
            GTEST_SKIP() << "tshark, socat or python3-pymodbus missing: run scripts/install-deps.sh";
    }
};

TEST_P(TsharkTest, ReadsEveryRequestAndAnswerOnBothSides)
{
    const std::string mode = GetParam();
    const bool mbap = mode == "modbus-tcp";
    TempDir dir;
    const std::string slaveEnd = dir.path() + "/slave", lineEnd = dir.path() + "/line";
    ChildDaemon socat({"pty,raw,echo=0,link=" + slaveEnd, "pty,raw,echo=0,link=" + lineEnd}, {}, kSocat);
    for (int i = 0; i < 500 && (access(slaveEnd.c_str(), F_OK) != 0 || access(lineEnd.c_str(), F_OK) != 0); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ChildDaemon slave({MODBUS_PEER_PATH, "slave", slaveEnd, "--units", "8"}, {}, kPython);
    ASSERT_TRUE(slave.WaitLog("ready", 1, milliseconds(30000)));
    const std::string path = dir.path() + "/trace.pcapng";
    ChildDaemon daemon(
        {"-d", lineEnd, "-p", "0", "--protocol", mode, "-t", "200", "--stats-interval", "0", "--trace", path});
    const int port = daemon.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(daemon.WaitLog("Serial device " + lineEnd + " open"));
    constexpr int kMasters = 4;
    constexpr int kTransactions = 10;
    std::vector<std::unique_ptr<ChildDaemon>> masters;
    for (int unit = 1; unit <= kMasters; ++unit)
        masters.push_back(StartMaster(mbap ? "tcp" : "rtu-tcp", port, unit, std::to_string(kTransactions)));
    for (auto& master : masters) {
        std::string result = MasterResult(*master);
        EXPECT_EQ(JsonValue(result, "errors"), 0) << result;
        EXPECT_EQ(JsonValue(result, "wrong"), 0) << result;
    }
    {
        // Unit 9 is not served: 0x0B from the gateway (Modbus TCP), or
        // nothing (RTU).
        ByteClient client(port);
        const Bytes read = Frame({9, 3, 0, 0, 0, 1});
        client.Send(mbap ? Mbap(77, Bytes(read.begin(), read.end() - 2)) : read);
        EXPECT_EQ(client.Receive(mbap ? 9 : 1, milliseconds(mbap ? 5000 : 600)).size(), mbap ? 9u : 0u);
    }
    StopCleanly(daemon);

    // Modbus TCP needs no option; one -d decodes Modbus RTU, on either side.
    std::vector<std::string> args{"-r", path, "-d", "tcp.port==5020,mbrtu", "-Y", "mbtcp || mbrtu", "-T", "fields"};
    for (const char* field :
         {"frame.interface_name", "tcp.srcport", "tcp.dstport", "mbtcp.trans_id", "mbtcp.unit_id", "mbrtu.unit_id",
          "modbus.func_code", "modbus.regval_uint16", "frame.comment", "tcp.payload"})
        args.insert(args.end(), {"-e", field});
    ChildDaemon tshark(args, {}, kTshark);
    ASSERT_TRUE(Exited(tshark, 0, milliseconds(60000)));
    const std::vector<std::string> lines = Split(tshark.Stdout(), '\n');

    struct Side {
        int requests = 0, answers = 0;
        std::map<std::string, int> functionsByUnit;  // "unit/function" -> count
    } clients, line;
    std::map<std::string, std::string> written;  // a client's port -> the value it last wrote
    std::map<std::string, std::string> asked;    // a client's port -> "transaction/unit/function" asked
    int mismatched = 0, wrongValues = 0, commented = 0;
    for (const std::string& text : lines) {
        std::vector<std::string> f = Split(text, '\t');
        f.resize(10);
        const bool onClients = f[0] == "clients";
        const std::string server = mbap || !onClients ? (onClients ? "502" : "5020") : "5020";
        const bool request = f[2] == server;
        const std::string unit = f[4].empty() ? f[5] : f[4];
        Side& side = onClients ? clients : line;
        (request ? side.requests : side.answers) += 1;
        side.functionsByUnit[unit + "/" + f[6]] += 1;
        if (!f[8].empty())
            ++commented;
        if (!onClients)
            continue;
        const std::string peer = request ? f[1] : f[2];
        const std::string key = f[3] + "/" + unit + "/" + f[6];
        if (request) {
            asked[peer] = key;
            // The written value from the payload (in hex), after the MBAP
            // header or the RTU unit: function, address, value.
            const size_t value = (mbap ? 7 : 1) + 3;
            if (f[6] == "6" && f[9].size() >= 2 * (value + 2))
                written[peer] = std::to_string(std::stoi(f[9].substr(2 * value, 4), nullptr, 16));
        } else {
            mismatched += asked[peer] != key;
            // A read's first register holds what the master wrote before.
            const std::vector<std::string> values = Split(f[7], ',');
            if (f[6] == "3" && f[8].empty() && (values.empty() || values.front() != written[peer]))
                ++wrongValues;
        }
    }
    const int exchanges = kMasters * kTransactions * 2;
    // The dead unit's request shows on both sides; its answer only where the
    // gateway makes one.
    EXPECT_EQ(clients.requests, exchanges + 1);
    EXPECT_EQ(clients.answers, exchanges + (mbap ? 1 : 0));
    EXPECT_EQ(line.requests, exchanges + 1);
    EXPECT_EQ(line.answers, exchanges);
    for (int unit = 1; unit <= kMasters; ++unit) {
        for (const char* function : {"6", "3"}) {
            const std::string key = std::to_string(unit) + "/" + function;
            EXPECT_EQ(clients.functionsByUnit[key], 2 * kTransactions) << key;
            EXPECT_EQ(line.functionsByUnit[key], 2 * kTransactions) << key;
        }
    }
    EXPECT_EQ(mismatched, 0) << "an answer under another transaction, unit or function than its request";
    EXPECT_EQ(wrongValues, 0);
    // The dead unit's 0x0B answer is the gateway's own (Modbus TCP only).
    EXPECT_EQ(commented, mbap ? 1 : 0);

    // Without any option, Modbus TCP shows as such; the line's verdict on
    // the dead unit is a comment of its own.
    ChildDaemon plain({"-r", path, "-Y", mbap ? "mbtcp" : "frame.comment", "-T", "fields", "-e", "frame.comment"}, {},
                      kTshark);
    ASSERT_TRUE(Exited(plain, 0, milliseconds(60000)));
    const std::string out = plain.Stdout();
    EXPECT_EQ(Split(out, '\n').size(), mbap ? size_t(2 * exchanges + 2) : size_t(1)) << out;
    EXPECT_NE(out.find(mbap ? "exception 0B" : "no answer within the timeout"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, TsharkTest, testing::Values("modbus-tcp", "modbus-rtu"),
                         [](const testing::TestParamInfo<const char*>& mode) {
                             return std::string(mode.param) == "modbus-tcp" ? "ModbusTcp" : "ModbusRtu";
                         });
