// SPDX-License-Identifier: MIT
// The --trace writer in-process: its blocks read back by a reader of the
// pcapng format written here, its TCP sequence numbers, rotation, reopening
// and the bounded buffer before a writer that cannot keep up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTestKit.h"
#include "ModbusTestFrames.h"
#include "host/Forwarder.h"
#include "host/SimulatedLine.h"
#include "line/TcpDevice.h"
#include "protocol/Framer.h"
#include "protocol/ModbusTcpLine.h"
#include "stats/Stats.h"
#include "trace/Trace.h"
#include "util/UniqueFd.h"

using namespace daemontest;

namespace {

// Packet headers hold their numbers high byte first. The bytes are unsigned, so no sign bit
// spreads: 0x13 0x9C gives 19 * 256 + 156 = 5020.
uint16_t Be16(const unsigned char* at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

uint32_t Be32(const unsigned char* at)
{
    return uint32_t(Be16(at)) << 16 | Be16(at + 2);
}

// Block fields are in the byte order of the machine that wrote them, here the one that reads them,
// so no swap is needed. The copy avoids a misaligned load, and the caller has to make sure that
// four bytes are left at `at`.
uint32_t Host32(const std::string& bytes, size_t at)
{
    uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The Internet checksum over `length` bytes; 0 when a checksum in them is right.
uint16_t Checksum(const unsigned char* bytes, int length, uint32_t sum = 0)
{
    for (int i = 0; i + 1 < length; i += 2)
        sum += Be16(bytes + i);
    // An odd last byte counts as the high half of a word whose low half is zero, as the checksum
    // rule pads it.
    if (length % 2)
        sum += uint32_t(bytes[length - 1]) << 8;
    // One fold can carry again, hence the loop: 0x2FFFE becomes 0xFFFE + 2 = 0x10000, and that
    // becomes 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    // Bytes that include their own right checksum add up to 0xFFFF, whose complement is the 0 that
    // Read() looks for.
    return static_cast<uint16_t>(~sum);
}

// One enhanced packet block taken apart. Addresses, ports and numbers are in host order, and the
// comment stays empty when the block carries none.
struct Packet {
    uint32_t interface = 0;
    uint64_t timeUs = 0;
    std::string comment;
    uint32_t from = 0, to = 0;
    uint16_t fromPort = 0, toPort = 0;
    uint32_t seq = 0, ack = 0;
    std::string payload;
    bool checksumsRight = false;
};

// What Read() found in one file. An empty file has no blocks and therefore no fault either, so the
// tests check counts as well as `fault`.
struct Capture {
    int sections = 0;
    int interfaces = 0;
    std::vector<std::string> interfaceNames;
    std::vector<Packet> packets;
    std::string fault;  // empty when every block was whole and known
};

// The options of a block from `at` to `end`: comment (1) and if_name (2).
void ReadOptions(const std::string& file, size_t at, size_t end, std::string* comment, std::string* name)
{
    // An option starts with two bytes of code and two of length, so fewer than four bytes left
    // cannot hold another one.
    while (at + 4 <= end) {
        uint16_t code, length;
        std::memcpy(&code, file.data() + at, 2);
        std::memcpy(&length, file.data() + at + 2, 2);
        // Code 0 ends the list, and whatever follows it up to the end of the block is no option.
        if (code == 0)
            return;
        std::string value = file.substr(at + 4, length);
        if (code == 1 && comment)
            *comment = value;
        if (code == 2 && name)
            *name = value;
        // The length leaves out the padding to four bytes. A comment of 13 bytes takes 4 + 16 = 20
        // bytes, and stepping by 17 would read the next option from inside the padding.
        at += 4 + (length + 3u) / 4 * 4;
    }
}

// Walks the file block by block, each one stepped over by its own length. A broken length ends the
// walk, since the next block cannot be found. A wrong magic or an unknown type is noted, and the
// walk goes on.
Capture Read(const std::string& path)
{
    Capture capture;
    const std::string file = ReadFile(path);
    size_t at = 0;
    while (at < file.size()) {
        // The smallest block has 12 bytes: type, length, and the length again at its end.
        if (at + 12 > file.size()) {
            capture.fault = "a block cut off at " + std::to_string(at);
            return capture;
        }
        const uint32_t type = Host32(file, at);
        const uint32_t total = Host32(file, at + 4);
        // The order of the tests matters. The trailing length may be read only once the block is
        // known to lie inside the file, and a length of at least 12 also ensures that the loop
        // moves forward.
        if (total < 12 || total % 4 != 0 || at + total > file.size() || Host32(file, at + total - 4) != total) {
            capture.fault = "a block of a wrong length at " + std::to_string(at);
            return capture;
        }
        if (type == pcapng::kSectionHeader) {
            ++capture.sections;
            if (Host32(file, at + 8) != pcapng::kByteOrderMagic)
                capture.fault = "no byte-order magic";
        } else if (type == pcapng::kInterfaceDescription) {
            ++capture.interfaces;
            std::string name;
            // Eight bytes of type and length and eight of link type and snapshot length come
            // before the options. The last four bytes of the block are its repeated length and
            // stay out of them.
            ReadOptions(file, at + 16, at + total - 4, nullptr, &name);
            capture.interfaceNames.push_back(name);
        } else if (type == pcapng::kEnhancedPacket) {
            Packet packet;
            packet.interface = Host32(file, at + 8);
            // The time is stored as two 32-bit words, the high one first, whatever the byte order
            // inside the words is.
            packet.timeUs = uint64_t(Host32(file, at + 12)) << 32 | Host32(file, at + 16);
            // This is the captured length. The original length at offset 24 is passed over, and
            // the packet itself begins at 28.
            const uint32_t length = Host32(file, at + 20);
            const auto* ip = reinterpret_cast<const unsigned char*>(file.data() + at + 28);
            // The reader counts on an IPv4 and a TCP header of 20 bytes each, both without
            // options. The payload is what follows these 40 bytes: a packet of 53 bytes carries
            // 13.
            const unsigned char* tcp = ip + 20;
            packet.from = Be32(ip + 12);
            packet.to = Be32(ip + 16);
            packet.fromPort = Be16(tcp);
            packet.toPort = Be16(tcp + 2);
            packet.seq = Be32(tcp + 4);
            packet.ack = Be32(tcp + 8);
            packet.payload.assign(reinterpret_cast<const char*>(tcp + 20), length - 40);
            // The TCP checksum also covers a pseudo header that is not in the packet: both
            // addresses, a zero, protocol number 6 and the length of the TCP part. Its sum is the
            // start value for the second Checksum() call below.
            unsigned char pseudo[12];
            std::memcpy(pseudo, ip + 12, 8);
            pseudo[8] = 0;
            pseudo[9] = 6;
            pseudo[10] = static_cast<unsigned char>((length - 20) >> 8);
            pseudo[11] = static_cast<unsigned char>(length - 20);
            uint32_t sum = 0;
            for (int i = 0; i < 12; i += 2)
                sum += Be16(pseudo + i);
            // The IP total length has to agree with the block's captured length, too, so a packet
            // with right sums but a wrong size still fails.
            packet.checksumsRight = Be16(ip + 2) == length && Checksum(ip, 20) == 0 &&
                                    Checksum(tcp, static_cast<int>(length) - 20, sum) == 0;
            // The packet is padded to four bytes before the options: with 53 bytes they start at
            // 28 + 56 = 84 from the start of the block.
            ReadOptions(file, at + 28 + (length + 3u) / 4 * 4, at + total - 4, &packet.comment, nullptr);
            capture.packets.push_back(packet);
        } else {
            capture.fault = "a block of unknown type " + std::to_string(type);
        }
        at += total;
    }
    return capture;
}

// Addresses are given in host order, 0x7F000001 being 127.0.0.1.
const pcapng::Endpoint kClient{0x7F000001, 40000};
const pcapng::Endpoint kDaemon{0x7F000001, 502};

// Adds two records on the clients' interface, the second with the endpoints swapped and one
// microsecond later. The comment goes to the answer alone.
void AddRequestAndAnswer(trace::Writer* writer, uint64_t timeUs, const std::string& request, const std::string& answer,
                         const char* comment = nullptr)
{
    writer->Add(trace::Interface::Clients, kClient, kDaemon, timeUs,
                reinterpret_cast<const unsigned char*>(request.data()), static_cast<int>(request.size()), nullptr);
    writer->Add(trace::Interface::Clients, kDaemon, kClient, timeUs + 1,
                reinterpret_cast<const unsigned char*>(answer.data()), static_cast<int>(answer.size()), comment);
}

trace::Settings SettingsFor(const std::string& path)
{
    trace::Settings settings;
    settings.path = path;
    settings.clients = trace::Carries::ModbusTcp;
    settings.line = trace::Carries::ModbusRtu;
    settings.lineName = "/dev/ttyUSB0";
    return settings;
}

}  // namespace

TEST(TraceTest, BlocksReadBackWithCommentsAndOneSequencePerDirection)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.pcapng";
    Stats stats;
    std::string error;
    auto writer = trace::Writer::Open(SettingsFor(path), &stats, &error);
    ASSERT_TRUE(writer) << error;
    AddRequestAndAnswer(writer.get(), 1000, "first request", "its answer");
    AddRequestAndAnswer(writer.get(), 2000, "second", "own answer", "tarnlinkd's own answer");
    // A record without payload still makes a packet, which carries the comment. Its endpoints are
    // new, so its numbers start at 1 again.
    writer->Add(trace::Interface::Line, {0x7F000002, 49152}, {0x7F000003, 5020}, 3000, nullptr, 0, "a verdict");
    // Records are buffered, so the file may be read only after a flush.
    writer->Flush();

    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "what masters and devices send is for the owner only";
    Capture capture = Read(path);
    ASSERT_EQ(capture.fault, "");
    EXPECT_EQ(capture.sections, 1);
    EXPECT_EQ(capture.interfaceNames, (std::vector<std::string>{"clients", "line"}));
    // The count has to be right before the loop below uses the same index for `expected`.
    ASSERT_EQ(capture.packets.size(), 5u);
    // The numbers follow from the payload lengths. "first request" has 13 bytes, so the client
    // goes on at 1 + 13 = 14. "its answer" has 10, so the daemon goes on at 11. After the 6 bytes
    // of "second" the daemon acknowledges 20.
    struct Expected {
        uint32_t interface;
        uint64_t timeUs;
        uint16_t fromPort;
        uint32_t seq, ack;
        std::string payload, comment;
    };
    // Each direction counts its own bytes; each acknowledges the other's.
    const Expected expected[] = {
        {0, 1000, 40000, 1, 1, "first request", ""}, {0, 1001, 502, 1, 14, "its answer", ""},
        {0, 2000, 40000, 14, 11, "second", ""},      {0, 2001, 502, 11, 20, "own answer", "tarnlinkd's own answer"},
        {1, 3000, 49152, 1, 1, "", "a verdict"},
    };
    for (size_t i = 0; i < capture.packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Packet& packet = capture.packets[i];
        EXPECT_EQ(packet.interface, expected[i].interface);
        EXPECT_EQ(packet.timeUs, expected[i].timeUs);
        EXPECT_EQ(packet.fromPort, expected[i].fromPort);
        EXPECT_EQ(packet.seq, expected[i].seq);
        EXPECT_EQ(packet.ack, expected[i].ack);
        EXPECT_EQ(packet.payload, expected[i].payload);
        EXPECT_EQ(packet.comment, expected[i].comment);
        EXPECT_TRUE(packet.checksumsRight);
    }
    EXPECT_EQ(stats.Take().traceDropped, 0u);
}

TEST(TraceTest, RotationKeepsTwoFilesThatEachReadWhole)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.pcapng";
    Stats stats;
    std::string error;
    trace::Settings settings = SettingsFor(path);
    // By the reader's offsets a record takes 32 bytes of block, 40 of headers and 200 of payload,
    // 272 in all. About 60 of the 800 fit into 16 KiB.
    settings.maxBytes = 16 << 10;
    auto writer = trace::Writer::Open(settings, &stats, &error);
    ASSERT_TRUE(writer) << error;
    const std::string request(200, 'q');
    // About 190 kB in all: rotated about a dozen times.
    for (int i = 0; i < 400; ++i) {
        AddRequestAndAnswer(writer.get(), 1000 + i * 10, request, request);
        // Flushing now and then keeps the loop from outrunning the writer and filling the buffer,
        // which would drop records and break the check for zero below.
        if (i % 50 == 0)
            writer->Flush();
    }
    writer->Flush();
    EXPECT_EQ(stats.Take().traceDropped, 0u);
    // One earlier file is kept. A further rotation replaces it and creates no ".2".
    EXPECT_NE(access((path + ".1").c_str(), F_OK), -1);
    EXPECT_EQ(access((path + ".2").c_str(), F_OK), -1);
    // The older file is read first. Sequence numbers start at 1, so 0 means that no file has been
    // read yet.
    uint32_t lastSeq = 0;
    for (const std::string& file : {path + ".1", path}) {
        SCOPED_TRACE(file);
        struct stat status;
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        EXPECT_LE(status.st_size, settings.maxBytes);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        Capture capture = Read(file);
        EXPECT_EQ(capture.fault, "");
        // A rotated file is read on its own, so it needs its own section header and both interface
        // descriptions; the packets refer to these by index.
        EXPECT_EQ(capture.sections, 1);
        EXPECT_EQ(capture.interfaces, 2);
        ASSERT_FALSE(capture.packets.empty());
        // The connection goes on across files: its numbers do not restart.
        if (lastSeq != 0) {
            // Requests and answers are equally long, so both directions advance in step and the
            // last packets can be compared whichever side sent them.
            EXPECT_GT(capture.packets.back().seq, lastSeq);
        }
        lastSeq = capture.packets.back().seq;
    }
}

TEST(TraceTest, ReopenStartsANewFileAfterItWasMovedAway)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.pcapng";
    Stats stats;
    std::string error;
    auto writer = trace::Writer::Open(SettingsFor(path), &stats, &error);
    ASSERT_TRUE(writer) << error;
    AddRequestAndAnswer(writer.get(), 1000, "before", "moved");
    writer->Flush();
    // A rename does not touch an open descriptor. Without Reopen() the later records would follow
    // the file to its new name.
    ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
    writer->Reopen();
    AddRequestAndAnswer(writer.get(), 2000, "after", "reopened");
    writer->Flush();
    EXPECT_EQ(Read(path + ".old").packets.size(), 2u);
    Capture reopened = Read(path);
    EXPECT_EQ(reopened.fault, "");
    EXPECT_EQ(reopened.sections, 1);
    ASSERT_EQ(reopened.packets.size(), 2u);
    EXPECT_EQ(reopened.packets[0].payload, "after");

    // An existing file gets a section of its own after what it holds.
    writer.reset();
    writer = trace::Writer::Open(SettingsFor(path), &stats, &error);
    ASSERT_TRUE(writer) << error;
    AddRequestAndAnswer(writer.get(), 3000, "restart", "appended");
    writer->Flush();
    Capture appended = Read(path);
    EXPECT_EQ(appended.fault, "");
    EXPECT_EQ(appended.sections, 2);
    EXPECT_EQ(appended.packets.size(), 4u);
}

TEST(TraceTest, FileThatCannotBeOpenedIsRefused)
{
    TempDir dir;
    Stats stats;
    std::string error;
    // The missing folders are not created: Open() gives no writer and puts the reason into
    // `error`.
    EXPECT_FALSE(trace::Writer::Open(SettingsFor(dir.path() + "/no/such/folder/trace.pcapng"), &stats, &error));
    EXPECT_NE(error.find("cannot open trace file"), std::string::npos) << error;
}

// A writer stuck on a pipe that nobody reads: every record past the bound
// is dropped and counted at once, and none waits for the disk.
TEST(TraceTest, BoundedBufferDropsAndCountsWhileTheWriterIsStuck)
{
    TempDir dir;
    const std::string path = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end comes first and does not block. Opening a FIFO for reading without
    // O_NONBLOCK would wait for a writer, and opening it for writing needs a reader to be there.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Stats stats;
    std::string error;
    trace::Settings settings = SettingsFor(path);
    settings.bufferBytes = 8 << 10;
    auto writer = trace::Writer::Open(settings, &stats, &error);
    ASSERT_TRUE(writer) << error;
    const std::string request(200, 'r');
    constexpr int kRecords = 20000;  // 4 MB: far more than the pipe and the buffer hold
    auto longest = std::chrono::steady_clock::duration::zero();
    // A pass adds two records, so half as many passes make kRecords.
    for (int i = 0; i < kRecords / 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        AddRequestAndAnswer(writer.get(), 1000 + i, request, request);
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    // Taken while nobody reads the pipe yet. The same counter is compared again after the drain,
    // which works because Take() does not set it back.
    const uint64_t dropped = stats.Take().traceDropped;
    EXPECT_GT(dropped, uint64_t(kRecords / 2));
    EXPECT_LT(longest, std::chrono::seconds(1)) << "a record waited for the writer";
    // Once the pipe is read, what was kept is written.
    std::thread drain([reader] {
        char buffer[65536];
        // Back to blocking reads: a pipe that is empty for a moment would otherwise return -1 and
        // end the loop early.
        fcntl(reader, F_SETFL, 0);
        while (read(reader, buffer, sizeof buffer) > 0) {
        }
    });
    writer->Flush();
    // Destroying the writer closes its end of the pipe. That gives the drain thread its end of
    // file, so it has to happen before the join.
    writer.reset();
    drain.join();
    close(reader);
    EXPECT_EQ(stats.Take().traceDropped, dropped) << "nothing kept was lost";
}

// A Modbus TCP request through the forwarder to the simulated slave under a
// unit map: both sides in the trace, the gateway's own answer and its
// verdict on the line commented, and each unit counted as the device's.
TEST(TraceTest, ForwarderTracesBothSidesAndCountsTheDeviceUnit)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.pcapng";
    Stats stats;
    std::string error;
    trace::Settings settings = SettingsFor(path);
    auto writer = trace::Writer::Open(settings, &stats, &error);
    ASSERT_TRUE(writer) << error;
    // The client's unit 1 becomes unit 5 on the line. Unit 3 is not in the map and goes out
    // unchanged.
    std::unique_ptr<Framer> framer = MakeFramer(Protocol::ModbusTcp, false, UnitMap({{1, 5}}));
    SimulatedLine line(LineSettings(), 20, {5});
    Forwarder forwarder(framer.get(), &stats);
    // The forwarder and the line are not handed the writer; they find the installed one. It is
    // taken out again before the flush.
    trace::Install(writer.get());
    unsigned char response[Framer::kMaxReply];
    // Returns a copy, since `response` is reused by the next call. Forward() is expected to
    // succeed for the silent unit as well, because an exception is an answer to the client.
    auto forward = [&](const Bytes& request) {
        int responseLength = 0;
        std::string lost;
        EXPECT_TRUE(forwarder.Forward(&line, request.data(), static_cast<int>(request.size()), response,
                                      &responseLength, &lost));
        return Bytes(response, response + responseLength);
    };
    const Bytes read = Mbap(7, {1, 3, 0, 2, 0, 1});
    const Bytes answered = forward(read);
    // The simulated slave serves unit 5 only, so this request runs into the timeout.
    const Bytes dead = Mbap(8, {3, 3, 0, 2, 0, 1});
    const Bytes refused = forward(dead);
    trace::Install(nullptr);
    writer->Flush();
    // Seven bytes of MBAP header with the unit, then the function with its error bit, 0x03 | 0x80
    // = 0x83, and the exception code.
    ASSERT_EQ(refused.size(), 9u);
    EXPECT_EQ(refused[7], 0x83);
    EXPECT_EQ(refused[8], 0x0B);

    Capture capture = Read(path);
    ASSERT_EQ(capture.fault, "");
    // A `toPort` of 0 means that the port is not compared.
    struct Expected {
        uint32_t interface;
        std::string payload;
        std::string comment;
        uint16_t toPort;
    };
    auto text = [](const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); };
    const Bytes lineRead = Frame({5, 3, 0, 2, 0, 1});  // under the device's unit
    const Bytes lineDead = Frame({3, 3, 0, 2, 0, 1});
    const Expected expected[] = {
        {0, text(read), "", trace::kMbapPort},
        {1, text(lineRead), "", trace::kRtuPort},
        {1, "", "", 49152},  // the slave's answer: checked below
        {0, text(answered), "", 0},
        {0, text(dead), "", trace::kMbapPort},
        {1, text(lineDead), "", trace::kRtuPort},
        {1, "", "tarnlinkd: no answer within the timeout", trace::kRtuPort},
        {0, text(refused), "tarnlinkd's own answer: no usable answer from the unit (exception 0B)", 0},
    };
    ASSERT_EQ(capture.packets.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < capture.packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Packet& packet = capture.packets[i];
        EXPECT_EQ(packet.interface, expected[i].interface);
        if (i != 2) {
            EXPECT_EQ(packet.payload, expected[i].payload);
        }
        EXPECT_EQ(packet.comment, expected[i].comment);
        if (expected[i].toPort != 0) {
            EXPECT_EQ(packet.toPort, expected[i].toPort);
        }
        EXPECT_TRUE(packet.checksumsRight);
    }
    // The client asked for unit 1, so a 5 here shows that the line side is recorded as it is on
    // the wire, before the unit is mapped back.
    EXPECT_EQ(static_cast<unsigned char>(capture.packets[2].payload[0]), 5) << "the slave answers as unit 5";
    EXPECT_EQ(capture.packets[3].fromPort, trace::kMbapPort);

    // The series carry the device's unit: 5 for the client's 1.
    Stats::Snapshot snapshot = stats.Take();
    // The units come in the order of their numbers, not of their requests: unit 5 was asked first
    // and stands second.
    ASSERT_EQ(snapshot.units.size(), 2u);
    EXPECT_EQ(snapshot.units[0].unit, 3);
    EXPECT_EQ(snapshot.units[0].timeouts, 1u);
    EXPECT_EQ(snapshot.units[1].unit, 5);
    EXPECT_EQ(snapshot.units[1].answers, 1u);
}

// The line to a Modbus TCP server: its MBAP frames under the gateway's own
// transaction ids, on the real connection, the server's port shown as 502.
TEST(TraceTest, ModbusTcpLineShowsTheGatewaysTransactionIds)
{
    TempDir dir;
    const std::string path = dir.path() + "/trace.pcapng";
    Stats stats;
    std::string error;
    trace::Settings settings = SettingsFor(path);
    settings.line = trace::Carries::ModbusTcp;
    auto writer = trace::Writer::Open(settings, &stats, &error);
    ASSERT_TRUE(writer) << error;
    int port = 0;
    UniqueFd listener(ListenLoopback(4, &port));
    ASSERT_TRUE(listener.Valid());
    TcpDevice tcp(TcpDevice::Settings{"modbus-tcp://127.0.0.1:" + std::to_string(port), "127.0.0.1", port, 1000, 0});
    ASSERT_EQ(tcp.Open(&error), Device::OpenResult::Opened) << error;
    // The kernel completes the connection from the listen backlog, so Open() above can return
    // before this accept, and one thread can play both ends.
    UniqueFd peer(accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.Valid());
    // The connection's own local port was chosen by the kernel and has to be asked for; the trace
    // is expected to show it.
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    ASSERT_EQ(getsockname(tcp.fd(), reinterpret_cast<sockaddr*>(&local), &localLength), 0);
    ModbusTcpLine line(&tcp, ModbusTcpLine::Timing{500, 20});
    line.Reset();
    // The RTU request handed to the line has no transaction id. The line adds its own, which is 1
    // for the first exchange.
    const Bytes request = Mbap(1, {1, 3, 0, 0, 0, 1});
    const Bytes answer = Mbap(1, {1, 3, 2, 0, 7});
    trace::Install(writer.get());
    std::thread device([&] {
        unsigned char got[12];
        size_t have = 0;
        // TCP may deliver the 12 bytes in pieces. An error or a closed connection ends the thread
        // without an answer, and the exchange below then fails.
        while (have < sizeof got) {
            ssize_t n = recv(peer.Get(), got + have, sizeof got - have, 0);
            if (n <= 0)
                return;
            have += static_cast<size_t>(n);
        }
        EXPECT_EQ(Bytes(got, got + have), request);
        EXPECT_EQ(send(peer.Get(), answer.data(), answer.size(), MSG_NOSIGNAL), ssize_t(answer.size()));
    });
    const Bytes rtu = Frame({1, 3, 0, 0, 0, 1});
    unsigned char buffer[Line::kMaxAnswer];
    int length = 0;
    uint64_t late = 0;
    EXPECT_EQ(line.Exchange(rtu.data(), static_cast<int>(rtu.size()), true, buffer, &length, &late, &error),
              Line::Outcome::Answered);
    device.join();
    trace::Install(nullptr);
    writer->Flush();

    Capture capture = Read(path);
    ASSERT_EQ(capture.fault, "");
    ASSERT_EQ(capture.packets.size(), 2u);
    const Packet& sent = capture.packets[0];
    const Packet& received = capture.packets[1];
    EXPECT_EQ(sent.interface, 1u);
    EXPECT_EQ(sent.payload, std::string(request.begin(), request.end()));
    EXPECT_EQ(sent.fromPort, ntohs(local.sin_port));
    EXPECT_EQ(sent.toPort, trace::kMbapPort);
    EXPECT_EQ(sent.to, 0x7F000001u);
    EXPECT_EQ(received.payload, std::string(answer.begin(), answer.end()));
    EXPECT_EQ(received.fromPort, trace::kMbapPort);
    // The server has sent nothing before, so its numbers start at 1, and it acknowledges the 12
    // request bytes with 13.
    EXPECT_EQ(received.seq, 1u);
    EXPECT_EQ(received.ack, 1u + request.size());
}
