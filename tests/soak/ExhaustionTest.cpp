// SPDX-License-Identifier: MIT
// The service when the process runs out of descriptors or threads. Each test
// lowers a limit of the whole process and restores it before it ends; ctest
// runs every test in a process of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestKit.h"

using namespace testkit;

namespace {

// Lowers the soft limit of one resource until Restore() or destruction.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t value) : resource_(resource)
    {
        getrlimit(resource_, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = value;
        EXPECT_EQ(setrlimit(resource_, &lowered), 0) << std::strerror(errno);
        rlimit now{};
        getrlimit(resource_, &now);
        effective_ = now.rlim_cur == value;
    }
    // False where the limit is accepted but not applied (user-mode emulators
    // keep their own address space limits).
    bool Effective() const { return effective_; }
    ~SoftLimit() { Restore(); }
    void Restore()
    {
        if (!restored_)
            setrlimit(resource_, &saved_);
        restored_ = true;
    }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;

private:
    int resource_;
    rlimit saved_{};
    bool restored_ = false;
    bool effective_ = false;
};

// Makes thread creation fail inside this process only: new threads get a
// huge default stack, and the address space may grow by one and a half such
// stacks, so at most one more thread can start. Works as root (unlike
// RLIMIT_NPROC) and under the sanitizers, whose own reservations are already
// counted in the current size. Restore() lifts both again.
class ThreadLimit {
public:
    static constexpr size_t kStack = size_t(128) << 20;

    ThreadLimit()
    {
        pthread_getattr_default_np(&savedAttr_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, kStack);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
        limit_ = std::make_unique<SoftLimit>(RLIMIT_AS, AddressSpaceBytes() + kStack + kStack / 2);
    }
    ~ThreadLimit() { Restore(); }
    bool Effective() const { return limit_ != nullptr && limit_->Effective(); }
    void Restore()
    {
        if (limit_ == nullptr)
            return;
        limit_.reset();
        pthread_setattr_default_np(&savedAttr_);
        pthread_attr_destroy(&savedAttr_);
    }

private:
    static rlim_t AddressSpaceBytes()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 7, "VmSize:") == 0)
                return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
        ADD_FAILURE() << "no VmSize";
        return RLIM_INFINITY;
    }

    pthread_attr_t savedAttr_{};
    std::unique_ptr<SoftLimit> limit_;
};

// The number the next new descriptor would get.
int LowestFreeDescriptor()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

double ProcessCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int FailedConnectionLines()
{
    return ListenerLines(log4cpp::Priority::INFO, "Failed Connection");
}

std::string Text(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

class Exhaustion : public ::testing::Test {
protected:
    void SetUp() override
    {
        CapturingAppender::Instance().Clear();
        descriptors_ = OpenDescriptorCount();
        threads_ = ThreadCount();
        service_ = StartListener(&daemon_);
        ASSERT_NE(service_.port, 0);
    }
    void TearDown() override
    {
        delete service_.listener;
        EXPECT_TRUE(ResourcesBackTo(descriptors_, threads_))
            << "descriptors " << OpenDescriptorCount() << " (were " << descriptors_ << "), threads " << ThreadCount()
            << " (were " << threads_ << ")";
        EXPECT_FALSE(daemon_.Overlapped());
    }

    // Connects and waits until the accept loop has registered the client.
    std::unique_ptr<TcpClient> Connect()
    {
        int before = WaitingLines();
        auto client = std::make_unique<TcpClient>(service_.port);
        EXPECT_TRUE(WaitUntil([&] { return WaitingLines() > before; })) << "connection never accepted";
        return client;
    }

    TestDaemon daemon_;
    RunningListener service_;
    int descriptors_ = 0;
    int threads_ = 0;
};

TEST_F(Exhaustion, OutOfDescriptorsTheAcceptLoopPausesAndServiceResumesByItself)
{
    auto served = Connect();
    ASSERT_EQ(Text(served->RoundTrip("before")), "before");

    // Sockets made while descriptors are free; they connect once none are.
    constexpr int kWaiting = 3;
    int waiting[kWaiting];
    for (int& fd : waiting)
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(service_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    SoftLimit noDescriptors(RLIMIT_NOFILE, static_cast<rlim_t>(LowestFreeDescriptor()));
    int failedBefore = FailedConnectionLines();
    for (int fd : waiting)
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_TRUE(WaitUntil([&] { return FailedConnectionLines() > failedBefore; }))
        << "accept never failed with the descriptors used up";

    // A measured second of lasting EMFILE: a loop that retried at once would
    // log thousands of lines and burn a core; one that pauses ~100 ms per
    // failure logs about ten.
    int linesAtStart = FailedConnectionLines();
    double cpuAtStart = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    WaitUntil([] { return false; }, milliseconds(1000));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int lines = FailedConnectionLines() - linesAtStart;
    double cpu = ProcessCpuSeconds() - cpuAtStart;
    EXPECT_GE(lines, 1) << "the loop stopped retrying";
    EXPECT_LE(lines, 40) << "the accept loop retries without a pause";
    EXPECT_LT(cpu, 0.5 * wall) << "the process spun while accept failed";

    // The client already connected needs no descriptor and is still served.
    EXPECT_EQ(Text(served->RoundTrip("during")), "during");

    noDescriptors.Restore();
    // Nobody touches the listener: the pending connections are accepted and
    // served as soon as descriptors are free again.
    for (int fd : waiting) {
        ASSERT_EQ(send(fd, "resumed", 7, MSG_NOSIGNAL), 7);
        std::string answer;
        WaitUntil([&] {
            char buffer[16];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                answer.append(buffer, static_cast<size_t>(n));
            return answer.size() >= 7;
        });
        EXPECT_EQ(answer, "resumed");
    }
    EXPECT_EQ(Text(served->RoundTrip("after")), "after");
    for (int fd : waiting)
        close(fd);
}

TEST_F(Exhaustion, OutOfThreadsUnservedClientsAreEndedAndPrunedOthersKeepWorking)
{
    std::vector<std::unique_ptr<TcpClient>> early;
    for (int i = 0; i < 2; ++i) {
        early.push_back(Connect());
        ASSERT_EQ(Text(early.back()->RoundTrip("early")), "early");
    }

    // Room for one more thread at most: no new client gets its three.
    ThreadLimit noThreads;
    if (!noThreads.Effective())
        GTEST_SKIP() << "the address space limit does not take here";
    std::vector<std::unique_ptr<TcpClient>> late;
    for (int i = 0; i < 4; ++i)
        late.push_back(Connect());
    // Each is closed at once, by the one thread it may have got or by its
    // start itself, not left open until the next connection prunes it.
    for (auto& client : late) {
        client->Send(std::string("late"));
        EXPECT_TRUE(client->Receive(4, milliseconds(1500)).empty()) << "served without its threads";
        EXPECT_TRUE(client->WaitClosedByPeer()) << "an unserved client stays open until the next accept";
    }
    for (auto& client : early)
        EXPECT_EQ(Text(client->RoundTrip("still")), "still");
    // The limit did bite: besides the listener and the early clients, at most
    // one thread could start.
    EXPECT_LE(ThreadCount(), threads_ + 1 + 2 * 3 + 1);

    noThreads.Restore();
    // The next connection prunes the ended clients and is itself served.
    auto next = Connect();
    EXPECT_EQ(Text(next->RoundTrip("served again")), "served again");
    for (auto& client : early)
        EXPECT_EQ(Text(client->RoundTrip("after")), "after");
    // The socket of every unserved client was closed exactly once; with its
    // peers gone the process is back to one listener and three clients.
    late.clear();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threads_ + 1 + 3 * 3; }))
        << "threads " << ThreadCount() << ", expected " << threads_ + 10;
}

// Clients that send as fast as they can and never read their answers cost
// their queue bounds each and no more, so a thousand of them leave the host's
// memory (a 32-bit address space included) and its other clients alone.
TEST_F(Exhaustion, AThousandFloodingClientsThatNeverReadStayWithinTheQueueBounds)
{
    // The sanitizer builds are several times slower to accept; the bounds
    // show with fewer clients there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int clients = 200;
#else
    const int clients = 1000;
#endif
    daemon_.SetRecording(false);
    SoftLimit descriptors(RLIMIT_NOFILE, 4096);
    // Three threads per client fit a 32-bit address space only with small
    // stacks, as in the daemon. ThreadSanitizer needs more.
    pthread_attr_t saved;
    pthread_getattr_default_np(&saved);
    if (!UnderThreadSanitizer()) {
        pthread_attr_t small;
        pthread_attr_init(&small);
        pthread_attr_setstacksize(&small, 256 * 1024);
        pthread_setattr_default_np(&small);
        pthread_attr_destroy(&small);
    }
    // Connected with at most 8 waiting in the listen backlog (10): a full
    // backlog drops handshakes, and a connection may then look established
    // to the client although the server never queues it.
    auto received = [] { return ListenerLines(log4cpp::Priority::INFO, "Received connection from 127.0.0.1"); };
    std::vector<std::unique_ptr<TcpClient>> flooders;
    for (int i = 0; i < clients; ++i) {
        ASSERT_TRUE(WaitUntil([&] { return i - received() < 8; }, milliseconds(60000)));
        flooders.push_back(std::make_unique<TcpClient>(service_.port));
        ASSERT_GE(flooders.back()->fd(), 0);
        fcntl(flooders.back()->fd(), F_SETFL, fcntl(flooders.back()->fd(), F_GETFL) | O_NONBLOCK);
    }
    auto probe = std::make_unique<TcpClient>(service_.port);
    // One "Waiting for a connection" at the start and one after each return
    // of accept: once all are accepted and the loop waits again, every
    // client is registered.
    bool registered = WaitUntil(
        [&] { return received() == clients + 1 && WaitingLines() == 1 + received() + FailedConnectionLines(); },
        milliseconds(300000));
    ASSERT_TRUE(registered) << received() << " accepted, " << FailedConnectionLines() << " failed accepts, "
                            << WaitingLines() << " waiting lines";
    long rssBefore = ResidentKiB();
    // Every client sends 100-byte requests until TCP holds it back, over and
    // over: its answers pile up unread.
    const std::string request(100, 'f');
    long long sent = 0;
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
        bool any = false;
        for (auto& client : flooders) {
            for (int burst = 0; burst < 64; ++burst) {
                ssize_t n = send(client->fd(), request.data(), request.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += n;
                any = true;
            }
        }
        if (!any)
            std::this_thread::sleep_for(milliseconds(20));
    }
    long rssAfter = ResidentKiB();
    std::cout << "[ figure   ] " << clients << " flooding clients that never read: " << sent / 1024
              << " KiB sent, resident size " << rssBefore << " -> " << rssAfter << " KiB\n";
    size_t maxRx = 0, maxTx = 0;
    for (ConnectedClientObj* client : service_.listener->clients) {
        std::lock_guard<std::mutex> rxLock(client->rxQueue->mutex);
        maxRx = std::max(maxRx, client->rxQueue->buffers.size());
        std::lock_guard<std::mutex> txLock(client->txQueue->mutex);
        maxTx = std::max(maxTx, client->txQueue->buffers.size());
    }
    EXPECT_LE(maxRx, 16u);
    EXPECT_LE(maxTx, 16u);
    // Queues, buffers and the stack pages the threads touch: well under
    // 128 KiB a client, where unbounded queues grow by the sent volume. A
    // sanitizer's allocator keeps freed memory in quarantine instead.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(rssAfter - rssBefore, 128L * clients);
#endif
    auto roundTrip = std::chrono::steady_clock::now();
    EXPECT_EQ(Text(probe->RoundTrip("still served")), "still served");
    EXPECT_LT(std::chrono::steady_clock::now() - roundTrip, milliseconds(1000 + TimeSlackMs()));
    EXPECT_EQ(CapturingAppender::Instance().Count("", log4cpp::Priority::ERROR, "Out of memory, ending the client"), 0);
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
    delete service_.listener;
    service_.listener = nullptr;
    flooders.clear();
}

}  // namespace
