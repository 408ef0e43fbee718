// SPDX-License-Identifier: MIT
#include "trace/Trace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <log4cpp/Category.hh>
#include <system_error>

#include "ConnectedClientObj.h"
#include "cTarnlog.h"
#include "util/ErrorText.h"

namespace trace {
namespace {

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// A serial line (or the simulated slave) shows as a connection between
// these two addresses; a client whose address cannot be had, as the last.
constexpr uint32_t kSerialGateway = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kSerialDevice = 0x7F000003;   // 127.0.0.3
constexpr uint16_t kSerialGatewayPort = 49152;
constexpr uint32_t kUnknownClient = 0x7F000004;  // 127.0.0.4
// Checked in Segment after a lookup may have added a flow, so the map passes this size by at most
// one entry before it is pruned.
constexpr size_t kMaxFlows = 4096;
constexpr uint64_t kFlowIdleUs = 600ull * 1000000;  // a connection this quiet may be forgotten
constexpr int kMaxPayload = 1024;                   // the longest request the library hands over
// The writer writes what came at least this often, and at once when a
// quarter of the buffer is used.
constexpr std::chrono::milliseconds kWritePeriod(50);

// Not owned here: whoever installs a writer must keep it alive while a hook may still be using it.
// The release store in Install pairs with the acquire load in Installed, so a thread that sees the
// pointer also sees the writer fully built.
std::atomic<Writer*> installed{nullptr};

// Wall-clock time, because the records carry microseconds since the epoch. It can step backwards,
// so later code must not assume that stamps only grow.
uint64_t NowUs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint16_t ShownPort(Carries carries, uint16_t real)
{
    switch (carries) {
        case Carries::ModbusTcp:
            return kMbapPort;
        case Carries::ModbusRtu:
            return kRtuPort;
        case Carries::Raw:
            break;
    }
    return real;
}

const char* CarriesName(Carries carries)
{
    switch (carries) {
        case Carries::ModbusTcp:
            return "Modbus TCP";
        case Carries::ModbusRtu:
            return "Modbus RTU";
        case Carries::Raw:
            break;
    }
    return "raw bytes";
}

bool Inet(int fd, bool peer, pcapng::Endpoint* endpoint)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    int result = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0 || address.sin_family != AF_INET)
        return false;
    endpoint->address = ntohl(address.sin_addr.s_addr);
    endpoint->port = ntohs(address.sin_port);
    return true;
}

// A request servicer serves one client for its whole life: its ends are
// looked up once per thread.
struct ClientEnds {
    // Neither a descriptor nor -1, so a thread's first call finds a difference and fills in both
    // ends even if it has no socket.
    int socket = -2;
    pcapng::Endpoint client;
    pcapng::Endpoint daemon;
};
thread_local ClientEnds clientEnds;  // per request servicer thread

const ClientEnds& Client(const Writer& writer)
{
    const int socket = ConnectedClientObj::CallingClientSocket();
    // The cache is keyed on the descriptor number alone, so it relies on a thread not moving on to
    // another client that was given the same number.
    if (clientEnds.socket != socket) {
        clientEnds.socket = socket;
        if (socket < 0 || !Inet(socket, true, &clientEnds.client))
            clientEnds.client = {kUnknownClient, 1};
        if (socket < 0 || !Inet(socket, false, &clientEnds.daemon))
            clientEnds.daemon = {0x7F000001, 0};
        // Done after the fallback too: with no address to be had, the port becomes 502 or 5020 in
        // the Modbus modes and stays 0 in raw mode.
        clientEnds.daemon.port = ShownPort(writer.settings().clients, clientEnds.daemon.port);
    }
    return clientEnds;
}

// The last connection on the line, for LineVerdict. The line's hooks run
// under the daemon's mutex; this one guards it for the tests that drive a
// line alone.
Mutex lineMutex;
pcapng::Endpoint lineGateway GUARDED_BY(lineMutex);
pcapng::Endpoint lineDevice GUARDED_BY(lineMutex);

// Finds both ends of the line and remembers them for LineVerdict, which gets no descriptor. Either
// both addresses are real or both are replaced: if only the second lookup fails, the gateway end
// already filled in is overwritten as well, so a real address is not paired with a loopback one.
void LineEnds(const Writer& writer, int fd, pcapng::Endpoint* gateway, pcapng::Endpoint* device)
{
    if (fd < 0 || !Inet(fd, false, gateway) || !Inet(fd, true, device)) {
        *gateway = {kSerialGateway, kSerialGatewayPort};
        *device = {kSerialDevice, 0};
    }
    device->port = ShownPort(writer.settings().line, device->port);
    MutexLock lock(lineMutex);
    lineGateway = *gateway;
    lineDevice = *device;
}

uint64_t Key(const pcapng::Endpoint& endpoint)
{
    return uint64_t(endpoint.address) << 16 | endpoint.port;
}

}  // namespace

void Install(Writer* writer)
{
    installed.store(writer, std::memory_order_release);
}

Writer* Installed()
{
    return installed.load(std::memory_order_acquire);
}

// When the client's last bytes came in: a request that waited for its turn
// behind other clients' is stamped then, not when the handler got it, so
// that a master's own timeout shows. The kernel counts in milliseconds (to
// a jiffy); a request that did not wait keeps the handler's microseconds.
uint64_t ReceivedUs(int socket, uint64_t nowUs)
{
    tcp_info info;
    socklen_t length = sizeof info;
    // The kernel sets `length` to what it filled in, which may be less than this tcp_info; the
    // field is read only if it lies wholly within that.
    if (socket < 0 || getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
        return nowUs;
    const uint64_t agoUs = uint64_t(info.tcpi_last_data_recv) * 1000u;
    // With 35 ms since the last data, the stamp is nowUs - 35000. The upper check keeps the
    // unsigned subtraction from wrapping around.
    return agoUs > 0 && agoUs < nowUs ? nowUs - agoUs : nowUs;
}

void ClientRequest(const unsigned char* bytes, int length)
{
    if (Writer* writer = Installed()) {
        const ClientEnds& ends = Client(*writer);
        writer->Add(Interface::Clients, ends.client, ends.daemon, ReceivedUs(ends.socket, NowUs()), bytes, length,
                    nullptr);
    }
}

void ClientAnswer(const unsigned char* bytes, int length, const char* comment)
{
    if (Writer* writer = Installed()) {
        const ClientEnds& ends = Client(*writer);
        writer->Add(Interface::Clients, ends.daemon, ends.client, NowUs(), bytes, length, comment);
    }
}

void LineSent(int fd, const unsigned char* bytes, int length)
{
    if (Writer* writer = Installed()) {
        pcapng::Endpoint gateway, device;
        LineEnds(*writer, fd, &gateway, &device);
        writer->Add(Interface::Line, gateway, device, NowUs(), bytes, length, nullptr);
    }
}

void LineReceived(int fd, const unsigned char* bytes, int length, const char* comment)
{
    if (Writer* writer = Installed()) {
        pcapng::Endpoint gateway, device;
        LineEnds(*writer, fd, &gateway, &device);
        writer->Add(Interface::Line, device, gateway, NowUs(), bytes, length, comment);
    }
}

void LineVerdict(const char* comment)
{
    if (Writer* writer = Installed()) {
        pcapng::Endpoint gateway, device;
        {
            // The ends are copied in a scope of their own so that lineMutex is released before Add
            // takes the writer's mutex; the two are not held together here.
            MutexLock lock(lineMutex);
            gateway = lineGateway;
            device = lineDevice;
        }
        // An address of 0 means that nothing has been sent or received on the line yet, so there
        // is no connection to attach the comment to.
        if (device.address != 0)
            writer->Add(Interface::Line, gateway, device, NowUs(), nullptr, 0, comment);
    }
}

std::unique_ptr<Writer> Writer::Open(const Settings& settings, Stats* stats, std::string* error)
{
    std::unique_ptr<Writer> writer(new Writer(settings, stats));
    // The file is opened and its headers written before the thread exists, so a bad path is
    // reported to the caller and fd_ needs no lock.
    if (!writer->OpenFile(false, error))
        return nullptr;
    try {
        writer->thread_ = std::thread(&Writer::Run, writer.get());
    } catch (const std::system_error& failed) {
        *error = std::string("cannot start the trace writer thread: ") + failed.what();
        // Destroys the writer. Its thread is not joinable, so Stop returns at once and the
        // destructor only closes the file.
        return nullptr;
    }
    return writer;
}

Writer::Writer(const Settings& settings, Stats* stats) : settings_(settings), stats_(stats)
{
    MutexLock lock(mutex_);
    // Run reserves as much for its batch. The two vectors change places at each swap, so Add,
    // which keeps within bufferBytes, does not have to allocate while it holds the mutex.
    pending_.reserve(settings_.bufferBytes);
}

Writer::~Writer()
{
    // The bound only limits this wait; the join after it waits for the thread however long a write
    // takes.
    Stop(std::chrono::hours(24));
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

// Asks the thread to finish and waits for finished_, but does not join; the destructor does that.
// A second call is harmless, as finished_ stays true.
bool Writer::Stop(std::chrono::milliseconds bound)
{
    if (!thread_.joinable())
        return true;  // never started: the file could not be opened
    UniqueLock lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
    return lock.WaitFor(idle_, bound, [this]() REQUIRES(mutex_) { return finished_; });
}

void Writer::Add(Interface interface, const pcapng::Endpoint& from, const pcapng::Endpoint& to, uint64_t timeUs,
                 const unsigned char* payload, int length, const char* comment)
{
    if (length < 0)
        return;
    // Longer payloads are cut, not refused. Segment's packet array is sized by the same constant,
    // so this clamp is what keeps it from overflowing, and the length also fits Head's 16 bits.
    length = std::min(length, kMaxPayload);
    const Head head{timeUs, from, to, comment, static_cast<uint16_t>(length), interface};
    {
        MutexLock lock(mutex_);
        // A record goes in whole or not at all, since WriteBatch finds each Head by stepping over
        // the payload before it.
        if (pending_.size() + sizeof head + static_cast<size_t>(length) <= settings_.bufferBytes) {
            const unsigned char* raw = reinterpret_cast<const unsigned char*>(&head);
            pending_.insert(pending_.end(), raw, raw + sizeof head);
            if (length > 0)
                pending_.insert(pending_.end(), payload, payload + length);
            // Counted under the same lock as the insertion, so added_ always matches what has been
            // put into pending_; Flush and Run depend on that.
            ++added_;
            // Woken early only for a buffer filling up: a wake-up per
            // record would cost each request a system call.
            if (pending_.size() >= WakeBytes() && pending_.size() - sizeof head - size_t(length) < WakeBytes())
                wake_.notify_one();
            return;
        }
    }
    stats_->AddEvent(Stats::Event::TraceDropped);
}

void Writer::Reopen()
{
    {
        MutexLock lock(mutex_);
        reopen_ = true;
    }
    wake_.notify_one();
}

void Writer::Flush()
{
    UniqueLock lock(mutex_);
    // Records that other threads add after this point do not prolong the wait. Dropped ones count
    // as done, so a failing disk does not block it.
    const uint64_t target = added_;
    flush_ = true;
    wake_.notify_one();
    lock.Wait(idle_, [&]() REQUIRES(mutex_) { return done_ >= target; });
}

std::string Writer::Headers() const
{
    const std::string rtu = "decode with -d tcp.port==" + std::to_string(kRtuPort) + ",mbrtu";
    auto side = [&](Carries carries, const char* what) {
        std::string text = std::string(what) + ": " + CarriesName(carries);
        if (carries == Carries::ModbusTcp)
            text += ", the server's port shown as " + std::to_string(kMbapPort);
        else if (carries == Carries::ModbusRtu)
            text += ", the server's port shown as " + std::to_string(kRtuPort) + " (" + rtu + ")";
        return text;
    };
    std::string out;
    const std::string clients = side(settings_.clients, "clients of tarnlinkd");
    // An empty name or one beginning with "/" is taken for a serial line, and its description
    // explains the loopback addresses.
    const std::string line = side(settings_.line, ("the line to " + settings_.lineName).c_str()) +
                             (settings_.lineName.rfind("/", 0) == 0 || settings_.lineName.empty()
                                  ? ", a serial line shown as 127.0.0.2 to 127.0.0.3"
                                  : "");
    pcapng::AppendSectionHeader(&out, std::string("tarnlinkd ") + TARNLINK_VERSION, clients + "; " + line);
    pcapng::AppendInterface(&out, "clients", clients);
    pcapng::AppendInterface(&out, "line", line);
    return out;
}

// Opens the file and writes a new section's headers before touching fd_, so on failure the
// previous descriptor and fileBytes_ still hold and the writer can go on with them.
bool Writer::OpenFile(bool truncate, std::string* error)
{
    int fd = open(settings_.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    struct stat status;
    // The mode given to open counts only when the file is created, so fchmod also narrows one that
    // already existed. The size from fstat is where a half-written header is cut off again.
    if (fd < 0 || fchmod(fd, 0600) != 0 || fstat(fd, &status) != 0) {
        int saved = errno;
        *error = "cannot open trace file " + settings_.path + ": " + ErrorText(saved);
        if (fd >= 0)
            close(fd);
        return false;
    }
    const std::string headers = Headers();
    ssize_t written = write(fd, headers.data(), headers.size());
    if (written != static_cast<ssize_t>(headers.size())) {
        // A short write sets no errno, so it is reported as a full disk.
        int saved = written < 0 ? errno : ENOSPC;
        if (ftruncate(fd, status.st_size) != 0) {
            // What was written of the header stays; the next section starts anew.
        }
        *error = "cannot write trace file " + settings_.path + ": " + ErrorText(saved);
        close(fd);
        return false;
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
    fileBytes_ = static_cast<uint64_t>(status.st_size) + headers.size();
    return true;
}

// Moves the full file aside and starts a new one. The open descriptor follows the renamed file, so
// OpenFile must succeed before records go to the new one.
void Writer::Rotate()
{
    const std::string older = settings_.path + ".1";
    std::string error;
    if (rename(settings_.path.c_str(), older.c_str()) != 0) {
        int saved = errno;
        error = "cannot rename " + settings_.path + " to " + older + ": " + ErrorText(saved);
    } else if (OpenFile(true, &error)) {
        return;
    } else {
        // This descriptor now refers to the file renamed to ".1". Closing it keeps that file from
        // growing further, and with fd_ at -1 WriteOut drops and counts what it is given.
        close(fd_);
        fd_ = -1;
    }
    if (!failing_)
        Log().error("Trace file not rotated (%s); records are dropped and counted until it works", error.c_str());
    failing_ = true;
}

bool Writer::WriteOut(const std::string& blocks, uint64_t records)
{
    // Returns before failing_ is touched: having nothing to write does not show that the file
    // works again.
    if (blocks.empty())
        return true;
    size_t done = 0;
    int saved = 0;
    while (fd_ >= 0 && done < blocks.size()) {
        ssize_t written = write(fd_, blocks.data() + done, blocks.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            saved = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (fd_ >= 0 && done == blocks.size()) {
        // Advanced only after the blocks are written in full, so on failure it still marks the end
        // of the last whole block, which is where the file is cut back to.
        fileBytes_ += blocks.size();
        if (failing_)
            Log().info("Trace file %s written again", settings_.path.c_str());
        failing_ = false;
        return true;
    }
    // A part of a block would spoil the rest of the file for a reader.
    if (fd_ >= 0 && done > 0 && ftruncate(fd_, static_cast<off_t>(fileBytes_)) != 0)
        saved = errno;
    // All records of the call count as dropped, including those whose blocks were written before
    // the error, because the truncation takes them out again.
    stats_->AddEvent(Stats::Event::TraceDropped, records);
    // With fd_ at -1 the cause was already logged when the rotation failed.
    if (!failing_ && fd_ >= 0)
        Log().error("Trace file %s not written (%s); records are dropped and counted until a write succeeds",
                    settings_.path.c_str(), ErrorText(saved).c_str());
    failing_ = true;
    return false;
}

void Writer::Segment(const Head& head, const unsigned char* payload, std::string* out)
{
    const uint64_t from = Key(head.from), to = Key(head.to);
    // The pair is ordered by key, so both directions of a connection find the same Flow, and `way`
    // tells them apart.
    Flow& flow = flows_[from < to ? std::make_pair(from, to) : std::make_pair(to, from)];
    const int way = from < to ? 0 : 1;
    const uint32_t seq = flow.next[way];
    // A 12-byte request from the lower endpoint has seq 1 and ack 1 and moves next[0] to 13; an
    // 11-byte answer then has seq 1 and ack 13. An empty payload moves nothing, and the 32-bit
    // wrap is that of TCP itself.
    flow.next[way] += head.length;
    flow.lastUs = head.timeUs;
    unsigned char packet[pcapng::kIpTcpHeaders + kMaxPayload];
    const int length =
        pcapng::MakeTcpSegment(head.from, head.to, seq, flow.next[1 - way], ++ipId_, payload, head.length, packet);
    pcapng::AppendPacket(out, static_cast<uint32_t>(head.interface), head.timeUs, packet, length, head.comment);
    // Flows idle for more than ten minutes before this record go first. If that is not enough, all
    // are forgotten, and connections still in use start again at sequence number 1. `flow` may
    // dangle after this, so it must not be used below.
    if (flows_.size() > kMaxFlows) {
        for (auto it = flows_.begin(); it != flows_.end();)
            it = it->second.lastUs + kFlowIdleUs < head.timeUs ? flows_.erase(it) : std::next(it);
        if (flows_.size() > kMaxFlows)
            flows_.clear();
    }
}

void Writer::WriteBatch(const std::vector<unsigned char>& batch)
{
    std::string out;
    std::string block;
    uint64_t records = 0;
    for (size_t at = 0; at < batch.size();) {
        Head head;
        // Copied out because records are packed without padding, so a Head may begin at an address
        // not aligned for it.
        std::memcpy(&head, &batch[at], sizeof head);
        block.clear();
        Segment(head, &batch[at + sizeof head], &block);
        at += sizeof head + head.length;
        // The sum is the file's size once `out` and this block are written. With a bound of 1000,
        // 700 in the file, 250 gathered and a block of 80, it is 1030: the 250 go to the old file
        // and the block opens the new one.
        if (fileBytes_ + out.size() + block.size() > settings_.maxBytes) {
            WriteOut(out, records);
            out.clear();
            records = 0;
            Rotate();
        }
        out += block;
        ++records;
    }
    WriteOut(out, records);
}

void Writer::Run()
{
    std::vector<unsigned char> batch;
    batch.reserve(settings_.bufferBytes);
    UniqueLock lock(mutex_);
    for (;;) {
        // A timeout also goes on from here, with whatever has been added; an empty batch passes
        // through harmlessly.
        lock.WaitFor(wake_, kWritePeriod, [this]() REQUIRES(mutex_) {
            return stopping_ || reopen_ || flush_ || pending_.size() >= WakeBytes();
        });
        flush_ = false;
        const bool reopen = reopen_;
        const bool stop = stopping_;
        reopen_ = false;
        batch.swap(pending_);
        // Read under the same lock as the swap, so it counts exactly the records taken up to and
        // including this batch.
        const uint64_t taken = added_;
        // Unlocked for all file work, so that a slow disk does not hold up Add.
        lock.Unlock();
        // Done before the batch is written, so these records already go to the reopened file.
        if (reopen) {
            std::string error;
            if (!OpenFile(false, &error))
                Log().error("Trace file not reopened (%s); writing on to the old one", error.c_str());
        }
        if (!batch.empty())
            WriteBatch(batch);
        batch.clear();
        lock.Lock();
        done_ = taken;
        idle_.notify_all();
        // Records may have been added while the lock was released. If so, another round follows at
        // once, since stopping_ stays set, and the thread ends only with an empty buffer.
        if (stop && pending_.empty()) {
            finished_ = true;
            idle_.notify_all();
            return;
        }
    }
}

}  // namespace trace
