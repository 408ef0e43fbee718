// SPDX-License-Identifier: MIT
#include "TestKit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <log4cpp/Category.hh>

namespace testkit {

namespace {
// Clear() empties the vector but keeps its capacity, so room reserved once serves later tests too,
// up to 65536 lines between two Clear() calls.
constexpr size_t kReservedLines = 1 << 16;
}  // namespace

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout)
{
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // One last check after the deadline: the thread may have been kept off the CPU since the
        // previous check, and a condition that came true meanwhile still counts.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

CapturingAppender::CapturingAppender() : log4cpp::AppenderSkeleton("capture")
{
    // Room for every line of a test up front: a growing vector would make
    // small allocations of its own while a test fails one of a chosen size.
    lines_.reserve(kReservedLines);
}

CapturingAppender& CapturingAppender::Instance()
{
    // Owned by the root category once added; never destroyed before exit.
    static CapturingAppender* instance = [] {
        auto* appender = new CapturingAppender();
        log4cpp::Category& root = log4cpp::Category::getRoot();
        // The root's earlier appenders go first, so that it delivers its events to the capture
        // alone. The static initialiser runs this set-up once, even if threads race to the first
        // call.
        root.removeAllAppenders();
        root.setPriority(log4cpp::Priority::DEBUG);
        root.addAppender(appender);
        return appender;
    }();
    return *instance;
}

void CapturingAppender::_append(const log4cpp::LoggingEvent& event)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({event.categoryName, event.priority, event.message});
}

void CapturingAppender::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<LogLine> CapturingAppender::Lines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so the caller can walk it while other threads keep logging.
    return lines_;
}

int CapturingAppender::Count(const std::string& category, log4cpp::Priority::Value priority, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    // The priority must be equal, not just at least as severe: a WARN line does not count when
    // INFO is asked for.
    for (const LogLine& line : lines_)
        if ((category.empty() || line.category == category) && line.priority == priority &&
            (message.empty() || line.message == message))
            ++count;
    return count;
}

bool CapturingAppender::WaitForCount(const std::string& category, log4cpp::Priority::Value priority,
                                     const std::string& message, int atLeast, milliseconds timeout)
{
    // Count() takes the lock afresh for each poll and drops it in between, so logging threads can
    // add the awaited line.
    return WaitUntil([&] { return Count(category, priority, message) >= atLeast; }, timeout);
}

int ListenerLines(log4cpp::Priority::Value priority, const std::string& message)
{
    return CapturingAppender::Instance().Count("TcpConnectionListener", priority, message);
}

int ClientLines(log4cpp::Priority::Value priority, const std::string& message)
{
    return CapturingAppender::Instance().Count("ConnectedClientObj", priority, message);
}

TestDaemon::TestDaemon(bool isConnected) : handler_(&TestDaemon::Echo)
{
    SetConnected(isConnected);
}

void TestDaemon::Echo(const unsigned char* request, int length, unsigned char* response, int* responseLength)
{
    // Without valid bytes, neither the response nor its length is written.
    if (length <= 0)
        return;
    // At most 255 bytes are echoed: a request of 300 bytes gets its first 255 back.
    int n = length < 255 ? length : 255;
    std::memcpy(response, request, static_cast<size_t>(n));
    *responseLength = n;
}

void TestDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response, int* responseLength)
{
    // fetch_add returns the value before the increment: 0 for a thread alone in here, 1 for a
    // second one entering meanwhile. The flag is never cleared, so one overlap marks the daemon
    // for good.
    if (inside_.fetch_add(1) != 0)
        overlapped_ = true;
    ++calls_;
    // The handler is copied under the lock but called outside it. A handler that blocks then holds
    // up neither SetHandler() nor Requests(), and replacing it does not destroy the function still
    // running.
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        handler = handler_;
        // A negative length cannot bound a byte range, so such calls are only counted. A zero
        // length shows up in calls_ alone.
        if (requestLength >= 1 && recording_)
            requests_.emplace_back(request, request + requestLength);
    }
    if (requestLength < 0)
        ++markerCalls_;
    handler(request, requestLength, response, responseLength);
    inside_.fetch_sub(1);
}

void TestDaemon::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = std::move(handler);
}

std::vector<Bytes> TestDaemon::Requests()
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    return requests_;
}

TcpClient::TcpClient(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // This records a failure without leaving the constructor, so the test goes on with fd_ at
        // -1: Connected() is false and Receive() returns nothing at once.
        ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

TcpClient::~TcpClient()
{
    Close();
}

void TcpClient::Send(const Bytes& bytes)
{
    ASSERT_GE(fd_, 0);
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process. The assertion leaves only this function, so the caller carries on after a
    // failure.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

Bytes ReceiveFrom(int fd, size_t count, milliseconds timeout)
{
    Bytes received;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd >= 0 && received.size() < count) {
        // The time left is worked out anew each round, so bytes trickling in cannot stretch the
        // total wait beyond the timeout.
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0)
            continue;
        unsigned char buffer[4096];
        // Never reads past `count`, so later bytes stay in the socket for the next call. For 5000
        // bytes, the first read takes up to 4096 and, if it gets them all, the next at most 904.
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, count - received.size()), 0);
        // On end of stream or an error the caller gets what has arrived so far, which may be
        // shorter than `count`.
        if (n <= 0)
            break;
        received.insert(received.end(), buffer, buffer + n);
    }
    return received;
}

Bytes TcpClient::Receive(size_t count, milliseconds timeout)
{
    return ReceiveFrom(fd_, count, timeout);
}

bool TcpClient::WaitClosedByPeer(milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 50) <= 0)
            continue;
        unsigned char buffer[256];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        // Data that arrives before the close is read and dropped. An error such as a connection
        // reset counts as closed, just like an end of stream.
        if (n <= 0)
            return true;
    }
    return false;
}

Bytes TcpClient::RoundTrip(const std::string& text, milliseconds timeout)
{
    Send(text);
    return Receive(text.size(), timeout);
}

void TcpClient::Close()
{
    // Closing twice does nothing, so the destructor may follow an explicit Close() or
    // CloseWithReset().
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void TcpClient::CloseWithReset()
{
    if (fd_ >= 0) {
        // Lingering switched on with a time of zero makes close() discard unsent data and reset
        // the connection, so it must be set before Close().
        linger option{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        Close();
    }
}

int WaitingLines()
{
    return ListenerLines(log4cpp::Priority::INFO, "Waiting for a connection");
}

RunningListener StartListener(DaemonObj* daemon)
{
    RunningListener running;
    // Counted before Start(), because the log may already hold such lines from another listener;
    // only a further one shows that this listener is ready.
    int before = WaitingLines();
    running.listener = new TcpConnectionListener(0, daemon);
    running.listener->Start();
    EXPECT_TRUE(WaitUntil([&] { return WaitingLines() > before; })) << "listener never listened";
    // The log line is written after listen(): listenSocket is settled.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Port 0 let the system choose, so the real number is read back from the socket. If that
    // fails, port stays 0 and the expectation below reports it.
    if (getsockname(running.listener->listenSocket, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
        running.port = ntohs(bound.sin_port);
    EXPECT_NE(running.port, 0);
    return running;
}

std::pair<int, int> ConnectedPair()
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The backlog lets connect() finish before anyone accepts, which is why one thread can set up
    // both ends in turn.
    listen(server, 1);
    // Overwrites the address with the port the system picked; the connect() below needs it.
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(server);
    return {accepted, client};
}

static int CountEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    // With descriptors 0, 1 and 2 open, the listing also shows the one opendir() took, so 4
    // entries give 3.
    return count - (std::strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);  // the DIR itself
}

int OpenDescriptorCount()
{
    return CountEntries("/proc/self/fd");
}

int ThreadCount()
{
    return CountEntries("/proc/self/task");
}

std::vector<int> ThreadIds()
{
    std::vector<int> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ids.push_back(std::atoi(entry->d_name));
    closedir(dir);
    return ids;
}

std::vector<int> ThreadsStartedBy(const std::function<void()>& action)
{
    std::vector<int> before = ThreadIds();
    action();
    std::vector<int> started;
    // Compares two snapshots: a thread that both started and ended during the action is not
    // reported.
    for (int id : ThreadIds())
        if (std::find(before.begin(), before.end(), id) == before.end())
            started.push_back(id);
    return started;
}

char ThreadState(int tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state follows the thread's name, which stands in parentheses and may itself contain
    // spaces or ')'. Hence the search for the last one: in "42 (a) b) S 1" it finds the one before
    // " S", and the state is two characters on. A thread that is gone gives empty text and so '?'.
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool ThreadsAsleep(const std::vector<int>& tids)
{
    for (int tid : tids)
        if (ThreadState(tid) != 'S')
            return false;
    // An empty list gives false, so a test that found no threads does not pass as if they were
    // asleep.
    return !tids.empty();
}

namespace {
bool InitRobust(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    bool robust = pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return robust;
}

// Whether a robust mutex reports its holder's death here. Where the kernel
// is not told of a thread's robust mutexes (qemu-arm's user mode lacks
// set_robust_list) the probe stays locked for good, so it is never freed.
bool OwnerDeathReported()
{
#if defined(__SANITIZE_THREAD__)
    // Its clocked lock does not follow a dead owner: it would take the
    // mutex as never locked, and the dead thread as holding it.
    return false;
#else
    // Probed once per process, so the wait of up to two seconds is paid a single time.
    static const bool reported = [] {
        static pthread_mutex_t probe;
        if (!InitRobust(&probe))
            return false;
        DieHolding(&probe);
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        // pthread_mutex_timedlock() takes an absolute CLOCK_REALTIME time, not a duration.
        until.tv_sec += 2;
        if (pthread_mutex_timedlock(&probe, &until) != EOWNERDEAD)
            return false;
        // Must come before the unlock: a robust mutex unlocked while still inconsistent can never
        // be locked again.
        pthread_mutex_consistent(&probe);
        pthread_mutex_unlock(&probe);
        pthread_mutex_destroy(&probe);
        return true;
    }();
    return reported;
#endif
}
}  // namespace

bool InitRobustMutex(pthread_mutex_t* mutex)
{
    if (OwnerDeathReported() && InitRobust(mutex))
        return true;
    pthread_mutex_init(mutex, nullptr);
    return false;
}

void DieHolding(pthread_mutex_t* mutex)
{
    // The join makes sure the thread has ended before this returns, so the caller's next lock
    // meets a dead owner, not a live one.
    std::thread([mutex] { pthread_mutex_lock(mutex); }).join();
}

bool ResourcesBackTo(int descriptors, int threads, milliseconds timeout)
{
    // At most, not exactly: a thread or descriptor from the baseline that has since gone away is
    // no leak.
    return WaitUntil([&] { return OpenDescriptorCount() <= descriptors && ThreadCount() <= threads; }, timeout);
}

void ListenerTest::SetUp()
{
    CapturingAppender::Instance().Clear();
    descriptorsBefore = OpenDescriptorCount();
    threadsBefore = ThreadCount();
}

void ListenerTest::TearDown()
{
    // The listener goes while the daemon member it was given still exists, and before the counts
    // are compared.
    delete running.listener;
    running.listener = nullptr;
    EXPECT_TRUE(ResourcesBackTo(descriptorsBefore, threadsBefore)) << "descriptors or threads left behind";
}

void ClientTest::SetUp()
{
    CapturingAppender::Instance().Clear();
    // Taken before the pair is created, so both sockets must be closed again by the end.
    // TearDown() closes only `peer`; `serverFd` has to be closed by the object or the test.
    descriptorsBefore = OpenDescriptorCount();
    threadsBefore = ThreadCount();
    auto [server, client] = ConnectedPair();
    serverFd = server;
    peer = client;
}

void ClientTest::TearDown()
{
    delete object;
    object = nullptr;
    if (peer >= 0)
        close(peer);
    EXPECT_TRUE(ResourcesBackTo(descriptorsBefore, threadsBefore)) << "descriptors or threads left behind";
}

void ClientTest::SendToClient(const std::string& bytes)
{
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

Bytes ClientTest::ReceiveFromClient(size_t count, milliseconds timeout)
{
    return ReceiveFrom(peer, count, timeout);
}

bool UnderThreadSanitizer()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

// The ARM case is tested first, so a sanitizer build for ARM gets 3000 and not 1000.
int TimeSlackMs()
{
#if defined(__arm__)
    return 3000;  // the 32-bit build runs under qemu-arm
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return 1000;
#else
    return 0;
#endif
}

}  // namespace testkit
