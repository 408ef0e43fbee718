// SPDX-License-Identifier: MIT
#include "line/SerialDevice.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "util/Clock.h"
#include "util/DeviceAllowHint.h"
#include "util/ErrorText.h"

namespace {
constexpr int64_t kNsPerMs = 1000000;
// A silence no line keeps: a drain with it ends only at its bound.
constexpr int64_t kNeverQuietNs = INT64_MAX / 4;

std::string Describe(const char* what, int savedErrno)
{
    return std::string(what) + ": " + ErrorText(savedErrno);
}

// Serial devices belong to a group (Debian: dialout) whose members may open
// them; named only if its members may read and write the device.
std::string PermissionHint(const std::string& path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "";
    group entry;
    group* found = nullptr;
    char buffer[1024];
    if (getgrgid_r(status.st_gid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return "";
    return std::string("; members of group ") + found->gr_name + " may open it";
}

tcflag_t SizeFlag(int dataBits)
{
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}
}  // namespace

SerialDevice::SerialDevice(Settings settings)
    : settings_(std::move(settings)), fd_(-1), dirty_(false), lastActivityNs_(0), lateUntilNs_(0), lineFreeNs_(0)
{
}

SerialDevice::~SerialDevice()
{
    Close();
}

SerialDevice::OpenResult SerialDevice::Open(std::string* error)
{
    Close();
    int fd = open(settings_.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int saved = errno;
        // A directory never becomes a serial device by waiting.
        if (saved == EISDIR) {
            *error = "not a serial device (a directory)";
            return OpenResult::Unsuitable;
        }
        *error = Describe("open", saved);
        if (saved == EACCES)
            *error += PermissionHint(settings_.path);
        *error += DeviceAllowHint(saved, settings_.path);
        return OpenResult::Absent;
    }
    auto fail = [&](OpenResult result, std::string why) {
        close(fd);
        *error = std::move(why);
        return result;
    };
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        int saved = errno;
        return fail(saved == ENOTTY ? OpenResult::Unsuitable : OpenResult::Absent,
                    saved == ENOTTY ? "not a serial device" : Describe("tcgetattr", saved));
    }
    // TIOCEXCL keeps other programs from opening the line (root excepted);
    // the flock also stops a second daemon run as root.
    if (ioctl(fd, TIOCEXCL) != 0)
        return fail(OpenResult::Absent, Describe("TIOCEXCL", errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int saved = errno;
        return fail(OpenResult::Absent, saved == EWOULDBLOCK ? "in use by another program" : Describe("flock", saved));
    }
    const LineSettings& line = settings_.line;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= SizeFlag(line.dataBits) | CLOCAL | CREAD;  // CLOCAL: modem lines never hang us up
    if (line.parity != Parity::None)
        tio.c_cflag |= PARENB | (line.parity == Parity::Odd ? PARODD : 0);
    if (line.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, line.speed);
    cfsetospeed(&tio, line.speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        int saved = errno;
        return fail(saved == EINVAL ? OpenResult::Unsuitable : OpenResult::Absent,
                    Describe("settings refused (tcsetattr)", saved));
    }
    // tcsetattr succeeds if any part was taken; check that all of it was.
    termios applied;
    if (tcgetattr(fd, &applied) != 0)
        return fail(OpenResult::Absent, Describe("tcgetattr", errno));
    const tcflag_t kChecked = CSIZE | PARENB | PARODD | CSTOPB;
    if ((applied.c_cflag & kChecked) != (tio.c_cflag & kChecked) || cfgetospeed(&applied) != line.speed)
        return fail(OpenResult::Unsuitable, "the driver does not accept " + std::to_string(line.baud) + " " +
                                                std::to_string(line.dataBits) + ParityName(line.parity).substr(0, 1) +
                                                std::to_string(line.stopBits));
    if (settings_.rs485) {
        serial_rs485 rs485;
        std::memset(&rs485, 0, sizeof rs485);
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;  // RTS high while sending, low after
        if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
            int saved = errno;
            return fail(OpenResult::Unsuitable,
                        Describe("the device does not support RS-485 mode (TIOCSRS485)", saved));
        }
    }
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    dirty_ = false;
    lastActivityNs_ = MonotonicNs();
    lateUntilNs_ = 0;
    lineFreeNs_ = 0;
    return OpenResult::Opened;
}

void SerialDevice::Close()
{
    if (fd_ < 0)
        return;
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
    dirty_ = false;
}

bool SerialDevice::HungUp()
{
    if (fd_ < 0)
        return false;
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0)
        return false;
    return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

SerialDevice::Wait SerialDevice::WaitFor(short events, int64_t deadlineNs)
{
    for (;;) {
        int64_t left = deadlineNs - MonotonicNs();
        if (left <= 0)
            left = 0;
        timespec timeout = ToTimespec(left);
        pollfd entry{fd_, events, 0};
        int ready = ppoll(&entry, 1, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Lost;
        }
        if (ready == 0)
            return Wait::Timeout;
        // Data that arrived before a hang-up is still read first.
        if (entry.revents & events)
            return Wait::Ready;
        if (entry.revents & (POLLHUP | POLLERR | POLLNVAL))
            return Wait::Lost;
    }
}

SerialDevice::Wait SerialDevice::DrainUntilQuiet(int64_t quietNs, int64_t boundNs, const char* where,
                                                 uint64_t* lateBytes, std::string* error)
{
    int64_t quietAt = MonotonicNs() + quietNs;
    unsigned char scratch[256];
    for (;;) {
        Wait wait = WaitFor(POLLIN, quietAt < boundNs ? quietAt : boundNs);
        if (wait == Wait::Lost) {
            *error = std::string("hang-up ") + where;
            return wait;
        }
        int64_t now = MonotonicNs();
        if (wait == Wait::Timeout)
            return now >= quietAt ? Wait::Ready : Wait::Timeout;
        ssize_t got = read(fd_, scratch, sizeof scratch);
        if (got > 0) {
            *lateBytes += static_cast<uint64_t>(got);
            lastActivityNs_ = now;
            quietAt = now + quietNs;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            *error = got == 0 ? std::string("end of file ") + where : Describe("read", errno);
            return Wait::Lost;
        }
    }
}

SerialDevice::Outcome SerialDevice::Exchange(const unsigned char* request, int length, unsigned char* response,
                                             int* responseLength, uint64_t* lateBytes, std::string* error)
{
    return Exchange(request, length, response, responseLength, Expect(), lateBytes, error);
}

SerialDevice::Outcome SerialDevice::Exchange(const unsigned char* request, int length, unsigned char* response,
                                             int* responseLength, const Expect& expect, uint64_t* lateBytes,
                                             std::string* error)
{
    *responseLength = 0;
    if (fd_ < 0 || length <= 0)
        return Outcome::NoAnswer;
    const int64_t timeoutNs = int64_t(settings_.timeoutMs) * kNsPerMs;
    const int64_t gapNs = int64_t(settings_.gapMs) * kNsPerMs;
    const int64_t requestWireNs = settings_.line.WireTimeUs(length) * 1000;

    // 0. The late window after a timeout: whatever comes in it is read away,
    //    however quiet the line is meanwhile.
    if (lateUntilNs_ > 0) {
        const int64_t windowEndNs = lateUntilNs_;
        lateUntilNs_ = 0;
        if (DrainUntilQuiet(kNeverQuietNs, windowEndNs, "in the late window", lateBytes, error) == Wait::Lost)
            return Outcome::Lost;
    }
    // 1. After a timeout, a late answer may still be on its way: read it away
    //    until the line is quiet. A line that never goes quiet gets no request.
    if (dirty_) {
        Wait drained = DrainUntilQuiet(gapNs, MonotonicNs() + timeoutNs + gapNs, "while draining", lateBytes, error);
        if (drained == Wait::Lost)
            return Outcome::Lost;
        if (drained == Wait::Timeout)
            return Outcome::NoAnswer;
        dirty_ = false;
    }
    // 2. Some devices need a pause before they listen again. On a Modbus
    //    line: the inter-frame silence after the last byte, and after a
    //    broadcast the turnaround that lets every slave act on it.
    if (settings_.modbusLine) {
        const int64_t silenceNs = settings_.line.baud > 19200 ? 1750000 : settings_.line.WireTimeUs(35) * 100;
        int64_t freeAt = lastActivityNs_ + silenceNs;
        SleepUntilNs(freeAt > lineFreeNs_ ? freeAt : lineFreeNs_);
    } else if (settings_.turnaroundMs > 0) {
        SleepUntilNs(lastActivityNs_ + int64_t(settings_.turnaroundMs) * kNsPerMs);
    }
    // 3. Whatever arrived unasked belongs to no one.
    int pending = 0;
    if (ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0)
        *lateBytes += static_cast<uint64_t>(pending);
    tcflush(fd_, TCIFLUSH);

    // 4. The whole request, bounded by twice its wire time plus the timeout.
    int64_t writeDeadline = MonotonicNs() + 2 * requestWireNs + timeoutNs;
    int written = 0;
    while (written < length) {
        ssize_t put = write(fd_, request + written, static_cast<size_t>(length - written));
        if (put > 0) {
            written += static_cast<int>(put);
            continue;
        }
        int saved = errno;
        if (put < 0 && saved == EINTR)
            continue;
        if (put < 0 && saved != EAGAIN) {
            *error = Describe("write", saved);
            return Outcome::Lost;
        }
        Wait wait = WaitFor(POLLOUT, writeDeadline);
        if (wait == Wait::Lost) {
            *error = "hang-up while writing";
            return Outcome::Lost;
        }
        if (wait == Wait::Timeout) {
            // Flow control or a stuck driver: drop the rest and start clean.
            tcflush(fd_, TCOFLUSH);
            dirty_ = true;
            lastActivityNs_ = MonotonicNs();
            return Outcome::NoAnswer;
        }
    }
    if (!expect.answer) {
        // Nothing comes back; the line is busy until the request has left
        // the wire and the slaves have had the turnaround to act on it.
        int64_t now = MonotonicNs();
        lastActivityNs_ = now + requestWireNs;
        lineFreeNs_ = lastActivityNs_ + int64_t(settings_.turnaroundMs) * kNsPerMs;
        return Outcome::Sent;
    }

    // 5. The first byte, within the timeout after the request left the wire;
    //    the rest until it is complete or the gap, and never beyond the
    //    overall deadline.
    int64_t firstDeadline = MonotonicNs() + requestWireNs + timeoutNs;
    const int64_t overallDeadline = firstDeadline + settings_.line.WireTimeUs(kMaxResponse) * 1000 + gapNs;
    int64_t deadline = firstDeadline;
    int got = 0;
    int complete = 0;  // length by the answer's own rule, once known
    bool cut = false;
    for (;;) {
        Wait wait = WaitFor(POLLIN, deadline);
        if (wait == Wait::Lost) {
            *error = "hang-up while reading";
            return Outcome::Lost;
        }
        if (wait == Wait::Timeout) {
            // Still dripping at the overall deadline: the device holds the line.
            cut = got > 0 && deadline == overallDeadline && MonotonicNs() < lastActivityNs_ + gapNs;
            break;
        }
        ssize_t n = read(fd_, response + got, static_cast<size_t>(kMaxResponse - got));
        if (n > 0) {
            got += static_cast<int>(n);
            lastActivityNs_ = MonotonicNs();
            if (expect.answerLength != nullptr) {
                complete = expect.answerLength(response, got);
                if (complete > 0 && got >= complete)
                    break;
            }
            if (got == kMaxResponse) {
                dirty_ = true;  // the device may not be done
                break;
            }
            deadline = lastActivityNs_ + gapNs;
            if (deadline > overallDeadline)
                deadline = overallDeadline;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            *error = n == 0 ? "end of file while reading" : Describe("read", errno);
            return Outcome::Lost;
        }
    }
    if (got == 0) {
        dirty_ = true;
        lastActivityNs_ = MonotonicNs();
        if (settings_.lateMs > 0)
            lateUntilNs_ = lastActivityNs_ + int64_t(settings_.lateMs) * kNsPerMs;
        return Outcome::NoAnswer;
    }
    if (cut) {
        dirty_ = true;
        *lateBytes += static_cast<uint64_t>(got);
        return Outcome::Cut;
    }
    if (expect.answerLength != nullptr && complete != Expect::kSilenceEnds) {
        if (complete <= 0 || complete > got) {
            // Truncated at the gap, or longer than any answer can be.
            dirty_ = true;
            *lateBytes += static_cast<uint64_t>(got);
            return Outcome::Cut;
        }
        if (got > complete) {
            // Bytes after a complete answer belong to no one.
            *lateBytes += static_cast<uint64_t>(got - complete);
            dirty_ = true;
            got = complete;
        }
    }
    *responseLength = got;
    return Outcome::Answered;
}
