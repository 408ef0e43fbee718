// SPDX-License-Identifier: MIT
#include "DaemonTestKit.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/ErrorText.h"

// Runs the daemon as a child process and plays the peers around it: a serial device on a pseudo
// terminal and TCP clients on loopback. A child's output is gathered by a reader thread under a
// mutex, and the waiting calls sleep on a condition variable that thread signals. The device
// simulator works the same way with its own thread, checking requests against the text Request()
// builds and replying with Answer(). Timeouts become absolute monotonic deadlines where a loop has
// to wait in several steps. Setup errors are reported as test failures, and the objects are left
// in a state their destructors can handle.
extern char** environ;

namespace daemontest {
namespace {

// The monotonic clock keeps deadlines right when the wall clock is set during a test.
int64_t NowNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t DeadlineNs(milliseconds timeout)
{
    return NowNs() + int64_t(timeout.count()) * 1000000;
}

// Rounds up, so 1,500,000 ns left gives 2 ms and a poll does not spin with a zero timeout just
// before the deadline. A passed deadline gives 0, since a negative timeout would make poll wait
// forever.
int MsLeft(int64_t deadlineNs)
{
    int64_t left = (deadlineNs - NowNs() + 999999) / 1000000;
    return static_cast<int>(std::max<int64_t>(0, left));
}

}  // namespace

// A placeholder for a value known only once the stderr pipe exists. A test puts it in an
// environment entry and the ChildDaemon constructor replaces its first occurrence there with the
// pipe's numbers.
const char kStderrDeviceInode[] = "<stderr device:inode>";

// The command is built in the order launcher, emulator, program, arguments. On failure pid_ stays
// or becomes -1 and no reader thread starts, which Signal(), WaitExit() and the destructor check
// for.
ChildDaemon::ChildDaemon(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                         const std::string& program, const std::vector<std::string>& launcher)
    : pid_(-1), reaped_(false)
{
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of any child. A stray copy of a write end in
    // another process would hold back the end of file that the reader waits for.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << ErrorText(errno);
        return;
    }
    // The emulator's words are separated by '|'; none in a native build.
    std::vector<std::string> all = launcher;
    // Only the default daemon binary runs under the emulator; a program named by the caller is
    // started directly. Empty words are dropped, so "a||b" gives two words.
    std::istringstream emulator(program.empty() ? TARNLINKD_EMULATOR : "");
    for (std::string word; std::getline(emulator, word, '|');)
        if (!word.empty())
            all.push_back(word);
    all.push_back(program.empty() ? TARNLINKD_PATH : program);
    all.insert(all.end(), args.begin(), args.end());
    // These pointers reach into the strings of `all`, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<std::string> extraEnvironment = environment;
    struct stat errStatus;
    // The child's stderr is a duplicate of err[1], so it has this same device and inode.
    if (fstat(err[1], &errStatus) == 0)
        for (std::string& entry : extraEnvironment) {
            size_t at = entry.find(kStderrDeviceInode);
            if (at != std::string::npos)
                entry.replace(at, std::strlen(kStderrDeviceInode),
                              std::to_string(errStatus.st_dev) + ":" + std::to_string(errStatus.st_ino));
        }
    // The test's entries go ahead of the inherited ones, so a lookup that scans from the front, as
    // glibc's getenv does, finds the test's value for a name present in both.
    std::vector<char*> envp;
    for (std::string& entry : extraEnvironment)
        envp.push_back(&entry[0]);
    for (char** entry = environ; *entry != nullptr; ++entry)
        envp.push_back(*entry);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps its output while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // No search of PATH takes place, so the first word has to be a path. The error comes back as
    // the result, not in errno.
    int result = posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the pipes would never reach end of file and
    // joining the reader would hang.
    close(out[1]);
    close(err[1]);
    if (result != 0) {
        ADD_FAILURE() << "posix_spawn " << all[0] << ": " << ErrorText(result);
        pid_ = -1;
        close(out[0]);
        close(err[0]);
        return;
    }
    // From here on the reader thread owns both read ends and closes them at end of file.
    reader_ = std::thread(&ChildDaemon::ReaderThread, this, out[0], err[0]);
}

// The kill has to come before the join, because the reader runs until the child's ends of the
// pipes are closed. waitpid then collects the child so that no zombie is left.
ChildDaemon::~ChildDaemon()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (reader_.joinable())
        reader_.join();
}

// Collects stdout as one text and stderr as lines, waking the waiters after each read that brought
// data.
void ChildDaemon::ReaderThread(int outFd, int errFd)
{
    // Stderr bytes after the last newline. Reading "ab\ncd" stores the line "ab" and keeps "cd"
    // until its newline or the end of file comes. Only this thread uses it, so it needs no lock.
    std::string partial;
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    // Until both pipes reach end of file, i.e. the child has exited.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hangup without data is noticed by read
            // returning 0.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                if (got < 0 && errno == EINTR)
                    continue;
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (i == 0) {
                stdout_.append(buffer, static_cast<size_t>(got));
            } else {
                partial.append(buffer, static_cast<size_t>(got));
                size_t newline;
                while ((newline = partial.find('\n')) != std::string::npos) {
                    lines_.push_back(partial.substr(0, newline));
                    partial.erase(0, newline + 1);
                }
            }
            cond_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!partial.empty())
        lines_.push_back(partial);
    cond_.notify_all();
}

// Counts matching lines since the child started, not since the call. To wait for a second reload,
// a test passes 2; with 1 the first reload's line would satisfy it at once.
bool ChildDaemon::WaitLog(const std::string& text, int count, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; }) >= count;
    });
}

// Counts what has been read so far without waiting. A line still on its way is missed, so a count
// is final only after WaitExit() has returned true.
int ChildDaemon::CountLog(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::string ChildDaemon::LastLine(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
        if (it->find(text) != std::string::npos)
            return *it;
    return "";
}

// Returns the number that follows the marker, or -1 if no such line comes in time. This is how a
// test learns the port when it starts the daemon with port 0.
int ChildDaemon::WaitPort(milliseconds timeout)
{
    const std::string marker = "Listening on TCP port ";
    if (!WaitLog(marker, 1, timeout))
        return -1;
    std::string line = LastLine(marker);
    return std::atoi(line.c_str() + line.find(marker) + marker.size());
}

std::vector<std::string> ChildDaemon::StderrLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::string ChildDaemon::Stdout()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stdout_;
}

// Once the child is reaped its process id may belong to another process, so nothing is sent.
void ChildDaemon::Signal(int signalNumber)
{
    if (pid_ > 0 && !reaped_)
        kill(pid_, signalNumber);
}

// Tries waitpid before looking at the deadline, so even a zero timeout notices a child that has
// already exited. After a timeout the child still runs and the destructor deals with it. After
// true, the whole output has been collected.
bool ChildDaemon::WaitExit(int* status, milliseconds timeout)
{
    if (pid_ <= 0)
        return false;
    int64_t deadline = DeadlineNs(timeout);
    for (;;) {
        pid_t done = waitpid(pid_, status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            if (reader_.joinable())
                reader_.join();  // the pipes are at end of file now
            return true;
        }
        if (NowNs() >= deadline)
            return false;
        timespec pause{0, 10L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The space before the key and the "=" after it force a whole-name match: "refused" does not match
// " read_only_refused=1". For "requests" in "stats: requests=12" the match is at 6, and 6 + 8 + 2
// leads to the "1". A missing key gives -1.
long long StatValue(const std::string& line, const std::string& key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return -1;
    return std::atoll(line.c_str() + at + key.size() + 2);
}

PseudoTerminal OpenPseudoTerminal()
{
    PseudoTerminal pty;
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. The slave
    // can be opened only after unlockpt.
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        ADD_FAILURE() << "posix_openpt: " << ErrorText(errno);
        return pty;
    }
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname_r: " << ErrorText(errno);
        return pty;
    }
    pty.slavePath = name;
    return pty;
}

// The new link is made under another name and renamed over the old one, so a process opening the
// path finds either the old target or the new, never a gap. The first unlink clears a leftover
// that would make symlink fail.
void PointLink(const std::string& link, const std::string& target)
{
    std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0) << ErrorText(errno);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0) << ErrorText(errno);
}

namespace {
// For client 1 and seq 2 the length is 5 + 33 = 38 and the first letter is 'a' + 13, an 'n'; the
// letters then run on, wrapping after 'z'. Both ends can compute it, so mixed-up or damaged data
// shows.
std::string Payload(int client, int seq)
{
    // Lengths 5..64, letters that depend on both numbers.
    size_t length = 5 + static_cast<size_t>((client * 7 + seq * 13) % 60);
    std::string payload;
    for (size_t i = 0; i < length; ++i)
        payload += static_cast<char>('a' + (client * 3 + seq * 5 + static_cast<int>(i)) % 26);
    return payload;
}
}  // namespace

// The mode tells the simulator what to do: 'A' and 'L' are answered after delayMs, and 'L' answers
// are also counted as late bytes. Another mode gets no answer.
std::string Request(int client, int seq, char mode, int delayMs)
{
    std::ostringstream text;
    text << "Q c=" << client << " n=" << seq << " m=" << mode << " d=" << delayMs << " p=" << Payload(client, seq)
         << "\n";
    return text.str();
}

// The payload comes back in capitals, so an echoed request cannot pass for its answer.
std::string Answer(int client, int seq)
{
    std::string payload = Payload(client, seq);
    std::transform(payload.begin(), payload.end(), payload.begin(), [](char c) { return char(c - 'a' + 'A'); });
    std::ostringstream text;
    text << "R c=" << client << " n=" << seq << " p=" << payload << "\n";
    return text.str();
}

// Takes over the master descriptor, which Unplug() closes.
DeviceSimulator::DeviceSimulator(int masterFd) : master_(masterFd)
{
    thread_ = std::thread(&DeviceSimulator::SimulatorThread, this);
}

DeviceSimulator::~DeviceSimulator()
{
    Unplug();
}

// The thread is joined before the descriptor is closed, so it never polls a closed or reused
// number. A second call does nothing, which lets a test unplug early and the destructor call it
// again.
void DeviceSimulator::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cond_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

// The caller must hold mutex_; taking it here as well would deadlock.
void DeviceSimulator::Violation(const std::string& what)
{
    violations_.push_back(what);
}

// Each round sends the answers that are due, waits briefly for input, then checks the complete
// lines that came. Unsent answers live only in this thread, so the lock is needed just for the
// records that tests read.
void DeviceSimulator::SimulatorThread()
{
    std::string input;
    std::vector<Pending> pending;
    int64_t partialSinceNs = 0;
    for (;;) {
        int64_t now = NowNs();
        // Answers that are due leave in one write each, as a device sends a frame.
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->dueNs > now) {
                ++it;
                continue;
            }
            std::string answer = Answer(it->client, it->seq);
            ssize_t put = write(master_, answer.data(), answer.size());
            // Taken after the write, so a slow write does not block the tests' queries.
            std::lock_guard<std::mutex> lock(mutex_);
            if (put != static_cast<ssize_t>(answer.size()))
                Violation("answer write failed");
            answered_.emplace_back(it->client, it->seq);
            if (it->late)
                lateBytes_ += static_cast<long long>(answer.size());
            cond_.notify_all();
            it = pending.erase(it);
        }
        // At most 20 ms, so that a stop is noticed soon; an answer due in 5 ms shortens the wait
        // to 5.
        int waitMs = 20;
        for (const Pending& p : pending)
            waitMs = std::min(waitMs, MsLeft(p.dueNs));
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Answers not yet due are dropped, as with a device pulled out mid-reply.
            if (stopping_)
                return;
        }
        pollfd entry{master_, POLLIN, 0};
        int ready = poll(&entry, 1, waitMs);
        if (ready <= 0)
            continue;
        if (!(entry.revents & POLLIN)) {
            // No slave open (the daemon has not opened it yet, or closed it).
            std::unique_lock<std::mutex> lock(mutex_);
            // With the slave closed, poll reports a hangup at once each time; this pause keeps the
            // loop from spinning, and Unplug() cuts it short.
            cond_.wait_for(lock, milliseconds(10), [this] { return stopping_; });
            continue;
        }
        char buffer[2048];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        if (input.empty())
            partialSinceNs = NowNs();
        input.append(buffer, static_cast<size_t>(got));
        size_t newline;
        while ((newline = input.find('\n')) != std::string::npos) {
            std::string line = input.substr(0, newline + 1);
            input.erase(0, newline + 1);
            std::lock_guard<std::mutex> lock(mutex_);
            // The line allows one request at a time, so bytes behind the newline, or a request
            // before the last answer has left, are recorded as violations. The request itself is
            // still handled.
            if (!input.empty())
                Violation(std::string("two requests at once: ").append(line).append(input));
            if (!pending.empty())
                Violation("request while an answer is pending: " + line);
            int client = -1;
            int seq = -1;
            int delay = -1;
            char mode = '?';
            char payload[256] = {0};
            // Parsing supplies the numbers, and the comparison with a rebuilt request then covers
            // each byte, payload included. The width 255 leaves room for the terminating NUL.
            if (std::sscanf(line.c_str(), "Q c=%d n=%d m=%c d=%d p=%255s", &client, &seq, &mode, &delay, payload) !=
                    5 ||
                line != Request(client, seq, mode, delay)) {
                Violation("damaged request: " + line);
                continue;
            }
            received_.emplace_back(client, seq);
            cond_.notify_all();
            if (mode == 'A' || mode == 'L')
                pending.push_back(Pending{client, seq, mode == 'L', NowNs() + int64_t(delay) * 1000000});
        }
        // A request cut off midway is reported after more than half a second and discarded, so
        // that it does not spoil the next one.
        if (!input.empty() && NowNs() - partialSinceNs > 500 * 1000000LL) {
            std::lock_guard<std::mutex> lock(mutex_);
            Violation("incomplete request: " + input);
            input.clear();
        }
    }
}

// Looks through all intact requests so far, so one that arrived before the call counts too.
bool DeviceSimulator::WaitReceived(int client, int seq, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
        return std::find(received_.begin(), received_.end(), std::make_pair(client, seq)) != received_.end();
    });
}

bool DeviceSimulator::WaitAnswered(int client, int seq, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] {
        return std::find(answered_.begin(), answered_.end(), std::make_pair(client, seq)) != answered_.end();
    });
}

int DeviceSimulator::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(received_.size());
}

long long DeviceSimulator::LateBytesWritten()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lateBytes_;
}

std::vector<std::string> DeviceSimulator::Violations()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return violations_;
}

// WaitExit() joins the reader, so the final stats line has been stored when LastLine() looks for
// it. Without one the result is empty, and StatValue() then gives -1.
std::string StopCleanly(ChildDaemon& daemon)
{
    daemon.Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(daemon.WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return daemon.LastLine("stats: ");
}

int ConnectLoopback(int port, bool noDelay, uint32_t from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (from != INADDR_LOOPBACK) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(from);
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            // close may overwrite errno, which callers such as LineClient print.
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    if (noDelay)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int ListenLoopback(int backlog, int* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

LineClient::LineClient(int port) : fd_(ConnectLoopback(port))
{
    if (fd_ < 0)
        ADD_FAILURE() << "connect to port " << port << ": " << ErrorText(errno);
}

LineClient::~LineClient()
{
    if (fd_ >= 0)
        close(fd_);
}

void LineClient::Send(const std::string& bytes)
{
    ASSERT_GE(fd_, 0);
    // With MSG_NOSIGNAL, a connection closed by the daemon fails this assertion instead of ending
    // the test process with SIGPIPE.
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Appends what arrives until `done` holds, the deadline passes or the
// connection ends.
static std::string ReceiveUntil(int fd, milliseconds window, bool (*done)(const std::string&))
{
    std::string received;
    // One deadline covers all the reads together, so data trickling in does not restart the wait.
    int64_t deadline = DeadlineNs(window);
    while (fd >= 0 && !done(received)) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, MsLeft(deadline)) <= 0)
            break;
        char buffer[512];
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        received.append(buffer, static_cast<size_t>(got));
    }
    return received;
}

// May hold more than one line if more arrived in the same read, and holds whatever came, without a
// newline, on a timeout or a closed connection.
std::string LineClient::ReceiveLine(milliseconds timeout)
{
    return ReceiveUntil(fd_, timeout, [](const std::string& text) { return text.find('\n') != std::string::npos; });
}

// Its condition never holds, so it waits out the window unless the connection ends; a test can
// thus show that nothing more came.
std::string LineClient::ReceiveWithin(milliseconds window)
{
    return ReceiveUntil(fd_, window, [](const std::string&) { return false; });
}

// A file that cannot be opened reads as empty, which lets WaitFileContains() wait for one that
// does not exist yet.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WaitFileContains(const std::string& path, const std::string& text, milliseconds timeout)
{
    int64_t deadline = DeadlineNs(timeout);
    while (ReadFile(path).find(text) == std::string::npos) {
        if (NowNs() >= deadline)
            return false;
        timespec pause{0, 10L * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/tarnlinkd-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << ErrorText(errno);
    path_ = pattern;
}

// Clears one level only: unlink does not remove subdirectories, and rmdir needs an empty
// directory. A symlink is removed itself, not its target.
TempDir::~TempDir()
{
    DIR* dir = opendir(path_.c_str());
    if (dir != nullptr) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is used by this thread only
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((path_ + "/" + name).c_str());
        }
        closedir(dir);
    }
    rmdir(path_.c_str());
}

}  // namespace daemontest
