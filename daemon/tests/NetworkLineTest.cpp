// SPDX-License-Identifier: MIT
// Network lines in-process: the device strings, the Modbus TCP line's
// framing of the device's stream and its transaction ids, and a TCP device
// played by the test on a loopback socket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "config/Options.h"
#include "line/LineExchange.h"
#include "line/TcpDevice.h"
#include "protocol/Framer.h"
#include "protocol/ModbusTcpLine.h"
#include "util/UniqueFd.h"

using namespace daemontest;

namespace {

// Polls `condition` for up to two seconds.
bool WaitFor(const std::function<bool()>& condition)
{
    // The condition is tested before the clock, so one that already holds returns at once without
    // a sleep, and false comes back only after a failed check past the deadline.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// One row of the table. Kind, host and port are compared only when valid is true, so the rejected
// rows carry mere fillers there.
struct DeviceString {
    const char* text;
    bool valid;
    DeviceKind kind;
    const char* host;
    int port;
};

TEST(DeviceStrings, KindAndAddressFromTheDeviceString)
{
    // The ports bracket the accepted range: 65535 passes, while 0 and 65536 fall just outside it.
    // A sign or a path after the number is refused too. An IPv6 host needs its brackets, since its
    // own colons can't be told from the one before the port, and the brackets are not part of the
    // host that comes back.
    const DeviceString cases[] = {
        {"/dev/ttyUSB0", true, DeviceKind::Tty, "", 0},
        {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", true, DeviceKind::Tty, "", 0},
        {"tcp://192.168.1.20:4001", true, DeviceKind::Tcp, "192.168.1.20", 4001},
        {"modbus-tcp://inverter.local:502", true, DeviceKind::ModbusTcp, "inverter.local", 502},
        {"modbus-tcp://[fd00::17]:1502", true, DeviceKind::ModbusTcp, "fd00::17", 1502},
        {"tcp://[::1]:65535", true, DeviceKind::Tcp, "::1", 65535},
        {"tcp://host", false, DeviceKind::Tty, "", 0},
        {"tcp://host:", false, DeviceKind::Tty, "", 0},
        {"tcp://:502", false, DeviceKind::Tty, "", 0},
        {"tcp://host:0", false, DeviceKind::Tty, "", 0},
        {"tcp://host:65536", false, DeviceKind::Tty, "", 0},
        {"tcp://host:+502", false, DeviceKind::Tty, "", 0},
        {"tcp://host:502/path", false, DeviceKind::Tty, "", 0},
        {"tcp://fd00::17:502", false, DeviceKind::Tty, "", 0},
        {"tcp://[fd00::17:502", false, DeviceKind::Tty, "", 0},
        {"rtu://host:502", false, DeviceKind::Tty, "", 0},
        {"", false, DeviceKind::Tty, "", 0},
    };
    for (const DeviceString& c : cases) {
        // Fresh outputs for each row, so that a value left by an earlier row can't satisfy a later
        // one. The serial rows expect an empty host and port 0.
        DeviceKind kind = DeviceKind::Tty;
        NetworkAddress address;
        std::string error;
        ASSERT_EQ(ParseDevice(c.text, &kind, &address, &error), c.valid) << c.text << ": " << error;
        if (!c.valid) {
            // A refused string must also come with a message, and its other outputs are not looked
            // at.
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(kind, c.kind) << c.text;
        EXPECT_EQ(address.host, c.host) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

// Each kind's row: its scheme names it, and what the options ask of it.
TEST(DeviceStrings, EachKindHasItsRow)
{
    const struct {
        DeviceKind kind;
        const char* device;
        bool network, needsModbus, everyUnit;
    } cases[] = {
        {DeviceKind::Tty, "/dev/ttyS0", false, false, false},
        {DeviceKind::Tcp, "tcp://h:1", true, false, false},
        {DeviceKind::ModbusTcp, "modbus-tcp://h:1", true, true, true},
    };
    for (const auto& c : cases) {
        const DeviceKindRow& row = RowOf(c.kind);
        EXPECT_EQ(row.kind, c.kind) << c.device;
        ASSERT_EQ(RowFor(c.device), &row) << c.device;
        EXPECT_EQ(row.network, c.network) << c.device;
        EXPECT_EQ(row.needsModbus, c.needsModbus) << c.device;
        EXPECT_EQ(row.everyUnit, c.everyUnit) << c.device;
    }
    EXPECT_EQ(RowFor("rtu://h:1"), nullptr);
    EXPECT_EQ(Schemes(), "tcp:// or modbus-tcp://");
}

TEST(DeviceStrings, ANetworkDevicesConnectCountsInTheHandlersDeadline)
{
    Options tty;
    tty.device = "/dev/ttyS0";
    Options network = tty;
    network.device = "modbus-tcp://127.0.0.1:502";
    network.deviceKind = DeviceKind::ModbusTcp;
    network.connectDelayMs = 250;
    network.gapMs = 20;
    tty.gapMs = 20;
    // A connect, and the exchange an idle close cut short before the request went again.
    EXPECT_EQ(HandlerDeadlineMs(network) - HandlerDeadlineMs(tty), 2 * network.timeoutMs + 20 + 250);
}

// One row for ScanUpstream. The length is that of the first whole frame, whether ours or stale, so
// the caller knows how much to take off the stream; it is 0 for incomplete and garbled input.
struct UpstreamCase {
    const char* name;
    Bytes bytes;
    UpstreamFrame frame;
    int length;
};

TEST(UpstreamFrames, CutByTheLengthFieldAndToldApartByTheTransactionId)
{
    // The length field holds 5, counting the unit id and what follows it; the six bytes up to and
    // including that field come on top, which makes 6 + 5.
    const Bytes answer = Mbap(7, {1, 3, 2, 0, 5});  // 11 bytes
    // Id 0x0107 shares its low byte with 7, so both bytes have to be compared. A wrong protocol id
    // or an impossible length is reported from the first six bytes, without waiting for more. The
    // largest length accepted is 254, for a frame of 6 + 254 = 260 bytes; 255 is already garbled.
    const UpstreamCase cases[] = {
        {"the answer", answer, UpstreamFrame::Ours, 11},
        {"the answer and more", Join(answer, Mbap(8, {1, 3, 2, 0, 6})), UpstreamFrame::Ours, 11},
        {"an earlier request's", Mbap(6, {1, 3, 2, 0, 5}), UpstreamFrame::Stale, 11},
        {"a later id is no answer either", Mbap(0x0107, {1, 3, 2, 0, 5}), UpstreamFrame::Stale, 11},
        {"nothing", {}, UpstreamFrame::Incomplete, 0},
        {"half a header", {0, 7, 0}, UpstreamFrame::Incomplete, 0},
        {"header without the rest", {0, 7, 0, 0, 0, 5, 1}, UpstreamFrame::Incomplete, 0},
        {"one byte short", Bytes(answer.begin(), answer.end() - 1), UpstreamFrame::Incomplete, 0},
        {"protocol id 1", {0, 7, 0, 1, 0, 5, 1, 3, 2, 0, 5}, UpstreamFrame::Garbled, 0},
        {"protocol id 1, header only", {0, 7, 0, 1, 0, 5}, UpstreamFrame::Garbled, 0},
        {"length 1: no function", {0, 7, 0, 0, 0, 1, 1}, UpstreamFrame::Garbled, 0},
        {"length 255: longer than any PDU", {0, 7, 0, 0, 0, 255}, UpstreamFrame::Garbled, 0},
        {"the longest answer", Mbap(7, Bytes(254, 3)), UpstreamFrame::Ours, 260},
    };
    for (const UpstreamCase& c : cases) {
        // Starts at a value no row expects, so the scan has to write the length even when it finds
        // no frame.
        int length = -1;
        EXPECT_EQ(ScanUpstream(c.bytes.data(), Size(c.bytes), 7, &length), c.frame) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
}

TEST(UpstreamFrames, RequestsGoOutAsMbapWithoutTheirCrc)
{
    // Each pair is an RTU frame with its CRC and the same request behind an MBAP header. Unit 0
    // and unit 247 pass through unchanged like the others.
    const std::pair<Bytes, Bytes> cases[] = {
        {Frame({1, 3, 0, 0, 0, 2}), Mbap(0x1234, {1, 3, 0, 0, 0, 2})},
        {Frame({0, 6, 0, 100, 0, 42}), Mbap(0x1234, {0, 6, 0, 100, 0, 42})},
        {Frame({247, 16, 0, 1, 0, 1, 2, 0xAB, 0xCD}), Mbap(0x1234, {247, 16, 0, 1, 0, 1, 2, 0xAB, 0xCD})},
    };
    for (const auto& c : cases) {
        // Two CRC bytes go and six header bytes come, a net gain of four: the 8-byte read becomes
        // 12 bytes. The buffer has exactly that size, so comparing it whole also checks that no
        // byte was left unwritten.
        Bytes out(c.first.size() + 4);
        ASSERT_EQ(RtuToMbapRequest(0x1234, c.first.data(), Size(c.first), out.data()), Size(c.second));
        EXPECT_EQ(out, c.second);
    }
}

// A device on a loopback socket, played by the test.
class LoopbackDevice {
public:
    LoopbackDevice()
    {
        listener_.Reset(ListenLoopback(4, &port_));
        EXPECT_TRUE(listener_.Valid());
    }
    int port() const { return port_; }
    void Accept() { peer_.Reset(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC)); }
    void Hangup() { peer_.Reset(); }
    // Ends the connection with a reset (SO_LINGER 0).
    void Reset()
    {
        linger abort{1, 0};
        setsockopt(peer_.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        peer_.Reset();
    }
    // The next `count` bytes the line wrote, or fewer after two seconds.
    Bytes Read(size_t count)
    {
        Bytes got;
        while (got.size() < count) {
            pollfd entry{peer_.Get(), POLLIN, 0};
            if (poll(&entry, 1, 2000) <= 0)
                break;
            unsigned char buffer[512];
            ssize_t n = recv(peer_.Get(), buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    void Write(const Bytes& bytes)
    {
        EXPECT_EQ(send(peer_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), Size(bytes));
    }

private:
    // Held for the object's whole life. Destroying the object gives up the port, which the refused
    // connect test relies on.
    UniqueFd listener_;
    UniqueFd peer_;
    int port_ = 0;
};

TcpDevice::Settings Loopback(int port)
{
    // The string says modbus-tcp even in the test that speaks plain RTU over the stream; host and
    // port are handed over separately from it.
    return TcpDevice::Settings{"modbus-tcp://127.0.0.1:" + std::to_string(port), "127.0.0.1", port, 1000, 0};
}

// What the device does with one request, under the request's id T.
struct MbapExchange {
    const char* name;
    Bytes unasked;  // sent by the device before the request, and come by then
    std::function<void(LoopbackDevice&, int)> device;
    Line::Outcome outcome;
    Bytes answer;        // RTU form, when Answered
    uint64_t lateBytes;  // read away on the way, this exchange and the next
    Line::Connection connection;
};

// Test names and failure messages show the row by its name.
void PrintTo(const MbapExchange& row, std::ostream* out)
{
    *out << row.name;
}

// Adds nothing to the base class; it gives the suite its name and its parameter type.
class ModbusTcpLineTest : public testing::TestWithParam<MbapExchange> {};

// Eight bytes with the CRC, which is what the stream test reads, and twelve in MBAP form, which is
// what the Modbus TCP cases read.
const Bytes kRequest = Frame({1, 3, 0, 0, 0, 1});

// Every case runs as the second exchange of a connection (so that an
// earlier id exists) and is followed by a third that the device answers
// at once: the stream must have kept its place, or the line must have
// asked for a new connection, on which the third goes.
TEST_P(ModbusTcpLineTest, TakesOnlyTheAnswerUnderItsIdAndKeepsItsPlaceInTheStream)
{
    const MbapExchange& c = GetParam();
    LoopbackDevice device;
    TcpDevice tcp(Loopback(device.port()));
    std::string error;
    ASSERT_EQ(tcp.Open(&error), Device::OpenResult::Opened) << error;
    device.Accept();
    ModbusTcpLine line(&tcp, ModbusTcpLine::Timing{200, 20});
    line.Reset();
    EXPECT_FALSE(line.HasBroadcast());

    auto exchange = [&](bool await, Bytes* answer, uint64_t* late) {
        unsigned char buffer[Line::kMaxAnswer];
        int length = 0;
        std::string why;
        Line::Outcome outcome = line.Exchange(kRequest.data(), Size(kRequest), await, buffer, &length, late, &why);
        answer->assign(buffer, buffer + length);
        return outcome;
    };
    auto answerAtOnce = [&](int transaction) {
        Bytes request = device.Read(12);
        EXPECT_EQ(request, Mbap(transaction, {1, 3, 0, 0, 0, 1}));
        device.Write(Mbap(transaction, {1, 3, 2, 0, static_cast<unsigned char>(transaction)}));
    };

    Bytes answer;
    uint64_t late = 0;
    std::thread first([&] { answerAtOnce(1); });
    EXPECT_EQ(exchange(true, &answer, &late), Line::Outcome::Answered);
    first.join();
    EXPECT_EQ(line.AfterExchange(), Line::Connection::Keep);

    if (!c.unasked.empty()) {
        device.Write(c.unasked);
        pollfd entry{tcp.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 2000), 1);
    }
    std::thread second([&] { c.device(device, 2); });
    EXPECT_EQ(exchange(false, &answer, &late), c.outcome) << c.name;
    second.join();
    EXPECT_EQ(line.AfterExchange(), c.connection) << c.name;
    if (c.outcome == Line::Outcome::Answered) {
        EXPECT_EQ(answer, c.answer) << c.name;
    }
    if (c.outcome == Line::Outcome::Lost && c.connection == Line::Connection::Keep) {
        EXPECT_EQ(late, c.lateBytes) << c.name;
        return;
    }
    if (c.connection != Line::Connection::Keep) {
        ASSERT_EQ(tcp.Reopen(&error), Device::OpenResult::Opened) << error;
        device.Accept();
        line.Reset();
    }
    std::thread third([&] { answerAtOnce(3); });
    EXPECT_EQ(exchange(true, &answer, &late), Line::Outcome::Answered) << c.name;
    third.join();
    EXPECT_EQ(answer, Frame({1, 3, 2, 0, 3})) << c.name;
    EXPECT_EQ(late, c.lateBytes) << c.name;
}

void Answer(LoopbackDevice& device, int transaction, const Bytes& pdu)
{
    // Reading the request first ensures that the answer can't reach the line before the request
    // has gone out.
    device.Read(12);
    device.Write(Mbap(transaction, pdu));
}

// Ends the connection with a reset rather than in order.
void ResetBeforeAnswering(LoopbackDevice& device, int)
{
    device.Read(12);
    device.Reset();
}

using C = Line::Connection;

INSTANTIATE_TEST_SUITE_P(
    Table, ModbusTcpLineTest,
    testing::Values(
        // Unit 0 too: no broadcast on TCP, the line waits (awaitAnswer false here).
        MbapExchange{"Answered",
                     {},
                     [](LoopbackDevice& d, int id) {
                         Answer(d, id, {1, 3, 2, 0, 9});
                     },
                     Line::Outcome::Answered,
                     Frame({1, 3, 2, 0, 9}),
                     0,
                     C::Keep},
        MbapExchange{"ExceptionAnswer",
                     {},
                     [](LoopbackDevice& d, int id) {
                         Answer(d, id, {1, 0x83, 2});
                     },
                     Line::Outcome::Answered,
                     Frame({1, 0x83, 2}),
                     0,
                     C::Keep},
        MbapExchange{"StaleAnswerFirst",
                     {},
                     [](LoopbackDevice& d, int id) {
                         d.Read(12);
                         d.Write(Join(Mbap(id - 1, {1, 3, 2, 0, 8}), Mbap(id, {1, 3, 2, 0, 9})));
                     },
                     Line::Outcome::Answered,
                     Frame({1, 3, 2, 0, 9}),
                     11,
                     C::Keep},
        // A frame under the id the request is about to carry, come before it
        // went out, is no answer to it.
        MbapExchange{"UnaskedUnderTheNextId", Mbap(2, {1, 3, 2, 0xDE, 0xAD}),
                     [](LoopbackDevice& d, int id) {
                         Answer(d, id, {1, 3, 2, 0, 9});
                     },
                     Line::Outcome::Answered, Frame({1, 3, 2, 0, 9}), 11, C::Keep},
        MbapExchange{"InPieces",
                     {},
                     [](LoopbackDevice& d, int id) {
                         d.Read(12);
                         Bytes whole = Mbap(id, {1, 3, 2, 0, 9});
                         d.Write(Bytes(whole.begin(), whole.begin() + 3));
                         std::this_thread::sleep_for(milliseconds(5));
                         d.Write(Bytes(whole.begin() + 3, whole.end()));
                     },
                     Line::Outcome::Answered,
                     Frame({1, 3, 2, 0, 9}),
                     0,
                     C::Keep},
        MbapExchange{"OnlyAStaleAnswer",
                     {},
                     [](LoopbackDevice& d, int id) {
                         Answer(d, id - 1, {1, 3, 2, 0, 8});
                     },
                     Line::Outcome::NoAnswer,
                     {},
                     11,
                     C::Keep},
        MbapExchange{
            "Silence", {}, [](LoopbackDevice& d, int) { d.Read(12); }, Line::Outcome::NoAnswer, {}, 0, C::Keep},
        // Its rest would come after the timeout: the 8 bytes are dropped with the connection.
        MbapExchange{"CutOffByTheTimeout",
                     {},
                     [](LoopbackDevice& d, int id) {
                         d.Read(12);
                         Bytes whole = Mbap(id, {1, 3, 2, 0, 9});
                         d.Write(Bytes(whole.begin(), whole.begin() + 8));
                     },
                     Line::Outcome::Cut,
                     {},
                     8,
                     C::Renew},
        // The length field claims 20 bytes, 5 come: the half-frame would
        // take the next answers for its rest.
        MbapExchange{"ALengthThatClaimsMoreThanItCarries",
                     {},
                     [](LoopbackDevice& d, int id) {
                         d.Read(12);
                         Bytes stuck = Mbap(id, {1, 3, 2, 0, 9});
                         stuck[5] = 20;
                         d.Write(stuck);
                     },
                     Line::Outcome::Cut,
                     {},
                     11,
                     C::Renew},
        MbapExchange{"PartOfAnUnaskedFrameBeforeTheRequest",
                     Bytes{0, 9, 0, 0, 0, 5, 1},
                     [](LoopbackDevice&, int) {},
                     Line::Outcome::Lost,
                     {},
                     7,
                     C::SendAgain},
        MbapExchange{"NotModbusTcp",
                     {},
                     [](LoopbackDevice& d, int id) {
                         d.Read(12);
                         d.Write({0, static_cast<unsigned char>(id), 0, 1, 0, 5, 1, 3, 2, 0, 9});
                     },
                     Line::Outcome::Lost,
                     {},
                     0,
                     C::Keep},
        // An end before any byte of the answer is an idle close that crossed the request.
        MbapExchange{"DeviceClosesBeforeAnswering",
                     {},
                     [](LoopbackDevice& d, int) {
                         d.Read(12);
                         d.Hangup();
                     },
                     Line::Outcome::Lost,
                     {},
                     0,
                     C::SendAgain},
        MbapExchange{
            "DeviceResetsBeforeAnswering", {}, &ResetBeforeAnswering, Line::Outcome::Lost, {}, 0, C::SendAgain},
        // A late answer still unread at the close does not hide it.
        MbapExchange{"DeviceClosesAfterALateAnswer",
                     Mbap(1, {1, 3, 2, 0, 1}),
                     [](LoopbackDevice& d, int) { d.Hangup(); },
                     Line::Outcome::Lost,
                     {},
                     11,
                     C::SendAgain},
        MbapExchange{"DeviceHangsUpMidAnswer",
                     {},
                     [](LoopbackDevice& d, int id) {
                         d.Read(12);
                         Bytes whole = Mbap(id, {1, 3, 2, 0, 9});
                         d.Write(Bytes(whole.begin(), whole.begin() + 4));
                         std::this_thread::sleep_for(milliseconds(20));
                         d.Hangup();
                     },
                     Line::Outcome::Lost,
                     {},
                     4,
                     C::Keep}),
    [](const testing::TestParamInfo<MbapExchange>& row) { return row.param.name; });

// tcp://: the serial line's exchange over a stream, ended by the frame's
// length; a device that ends the connection while idle is told from a loss.
TEST(TcpDeviceTest, AStreamCarriesTheRtuExchangeAndAnIdleCloseIsNoLoss)
{
    LoopbackDevice device;
    TcpDevice tcp(Loopback(device.port()));
    std::string error;
    ASSERT_EQ(tcp.Open(&error), Device::OpenResult::Opened) << error;
    device.Accept();
    // Even a 256-byte frame costs no wire time here, since a network line has no baud rate to
    // reckon with.
    EXPECT_EQ(tcp.WireTimeNs(256), 0);
    LineSettings slow;
    slow.baud = 1200;  // no part on a network line
    LineExchange line(&tcp, LineExchange::Timing{500, 20, 0}, MakeFramer(Protocol::ModbusRtu)->Policy(slow, 0));
    line.Reset();
    std::thread slave([&] {
        // The request arrives in RTU form, CRC included and with no MBAP header: 8 bytes, not 12.
        EXPECT_EQ(device.Read(8), kRequest);
        device.Write(Frame({1, 3, 2, 0, 9}));
    });
    unsigned char answer[Line::kMaxAnswer];
    int length = 0;
    uint64_t late = 0;
    // Taken just before the exchange, so the measured time includes the device's reading and
    // answering.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(line.Exchange(kRequest.data(), Size(kRequest), true, answer, &length, &late, &error),
              Line::Outcome::Answered);
    slave.join();
    EXPECT_EQ(Bytes(answer, answer + length), Frame({1, 3, 2, 0, 9}));
    // Ended by its length, not by the gap (a loose bound: well under 1200 baud's wire time).
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(150));

    // Three unasked bytes while no exchange runs: the device must still count as up with input
    // waiting, and discarding reports how many bytes it threw away.
    device.Write({1, 2, 3});
    ASSERT_TRUE(WaitFor([&] { return tcp.Check() == Device::Health::Up; }));
    EXPECT_EQ(tcp.DiscardInput(), 3u);
    device.Hangup();
    // Polled, because the close may take a moment to show on the line's side. No exchange is
    // running, so it is reported as the peer's close.
    EXPECT_TRUE(WaitFor([&] { return tcp.Check() == Device::Health::ClosedByPeer; }));
}

// A close behind unread bytes is still a close; one that crosses an
// exchange before any byte of its answer asks for the request to go again,
// one in the middle of the answer does not.
TEST(TcpDeviceTest, AnIdleCloseIsToldApartFromALossAlsoBehindLateBytesAndAcrossAnExchange)
{
    LoopbackDevice device;
    TcpDevice tcp(Loopback(device.port()));
    std::string error;
    ASSERT_EQ(tcp.Open(&error), Device::OpenResult::Opened) << error;
    device.Accept();
    device.Write({1, 2, 3});
    device.Hangup();
    EXPECT_TRUE(WaitFor([&] { return tcp.Check() == Device::Health::ClosedByPeer; }));

    LineExchange line(&tcp, LineExchange::Timing{500, 20, 0}, MakeFramer(Protocol::ModbusRtu)->Policy({}, 0));
    const struct {
        const char* name;
        size_t answerBytes;  // of the answer, before the device hangs up
        Line::Connection connection;
    } cases[] = {{"before the answer", 0, Line::Connection::SendAgain}, {"in the answer", 3, Line::Connection::Keep}};
    for (const auto& c : cases) {
        ASSERT_EQ(tcp.Reopen(&error), Device::OpenResult::Opened) << error;
        device.Accept();
        line.Reset();
        std::thread slave([&] {
            EXPECT_EQ(device.Read(8), kRequest);
            const Bytes answer = Frame({1, 3, 2, 0, 9});
            if (c.answerBytes > 0)
                device.Write(Bytes(answer.begin(), answer.begin() + static_cast<long>(c.answerBytes)));
            device.Hangup();
        });
        unsigned char answer[Line::kMaxAnswer];
        int length = 0;
        uint64_t late = 0;
        EXPECT_EQ(line.Exchange(kRequest.data(), Size(kRequest), true, answer, &length, &late, &error),
                  Line::Outcome::Lost)
            << c.name;
        slave.join();
        EXPECT_EQ(line.AfterExchange(), c.connection) << c.name;
    }
}

TEST(TcpDeviceTest, ARefusedConnectIsAnAbsentDevice)
{
    int port = 0;
    {
        // The inner scope destroys the listener but keeps its number, which leaves a port where
        // nothing listens and a connect is refused at once.
        LoopbackDevice gone;
        port = gone.port();
    }
    TcpDevice tcp(Loopback(port));
    std::string error;
    // A refused connect counts as a device that isn't there for now; the reason goes into the
    // message and nothing stays open.
    EXPECT_EQ(tcp.Open(&error), Device::OpenResult::Absent);
    EXPECT_NE(error.find("connect: Connection refused"), std::string::npos) << error;
    EXPECT_FALSE(tcp.IsOpen());
}

}  // namespace
