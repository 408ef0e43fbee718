// SPDX-License-Identifier: MIT
#include "line/SerialPort.h"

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
#include <cstring>
#include <utility>

#include "util/DeviceAllowHint.h"
#include "util/ErrorText.h"

namespace {
// Opens a tty for one owner, configures it and then serves writes, flushes and hang-up checks on
// it. Open works on a local descriptor and stores it in fd_ as its last step, so fd_ >= 0 means a
// fully configured port and a failed Open leaves the object closed. Write, DiscardInput and
// DiscardOutput use fd_ unchecked and so need a successful Open first, while Close and HungUp
// accept a closed port.
std::string Describe(const char* what, int savedErrno)
{
    return std::string(what) + ": " + ErrorText(savedErrno);
}

// Serial devices belong to a group (Debian: dialout) whose members may open
// them; named only if its members may read and write the device.
std::string PermissionHint(const std::string& path)
{
    struct stat status;
    // Both group bits are needed: mode 0660 passes, 0640 yields no hint.
    if (stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return "";
    group entry;
    group* found = nullptr;
    char buffer[1024];
    // A group id without an entry returns 0 but leaves found null. The name lives in buffer, so it
    // is copied into the result before returning.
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

SerialPort::SerialPort(Settings settings) : settings_(std::move(settings)), fd_(-1) {}

SerialPort::~SerialPort()
{
    Close();
}

SerialPort::OpenResult SerialPort::Open(std::string* error)
{
    // A descriptor still held from an earlier Open would keep its flock and make this one fail as
    // in use.
    Close();
    // O_NOCTTY keeps the tty from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier.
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
    // The reason is built before the body runs, so an errno passed to Describe is read before
    // close can change it. Closing also drops the flock.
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
    // CSIZE is a multi-bit field, so it is cleared before the new size is ORed in: CS7 over a
    // leftover CS8 would stay CS8.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= SizeFlag(line.dataBits) | CLOCAL | CREAD;  // CLOCAL: modem lines never hang us up
    if (line.parity != Parity::None)
        tio.c_cflag |= PARENB | (line.parity == Parity::Odd ? PARODD : 0);
    if (line.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    // With software flow control on, bytes 0x11 and 0x13 in binary data would be taken as control
    // characters.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero, a read returns at once with whatever has arrived.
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
    // Just the frame format is compared, since a driver may change other flags.
    const tcflag_t kChecked = CSIZE | PARENB | PARODD | CSTOPB;
    if ((applied.c_cflag & kChecked) != (tio.c_cflag & kChecked) || cfgetospeed(&applied) != line.speed)
        return fail(OpenResult::Unsuitable, "the driver does not accept " + std::to_string(line.baud) + " " +
                                                std::to_string(line.dataBits) + ParityName(line.parity).substr(0, 1) +
                                                std::to_string(line.stopBits));
    if (settings_.rs485.enabled) {
        serial_rs485 rs485;
        std::memset(&rs485, 0, sizeof rs485);
        // The flags give RTS's level while sending and after: one high, the other low.
        rs485.flags = SER_RS485_ENABLED |
                      (settings_.rs485.rtsHighWhileSending ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND);
        rs485.delay_rts_before_send = static_cast<__u32>(settings_.rs485.delayBeforeSendMs);
        rs485.delay_rts_after_send = static_cast<__u32>(settings_.rs485.delayAfterSendMs);
        if (ioctl(fd, TIOCSRS485, &rs485) != 0) {
            int saved = errno;
            return fail(OpenResult::Unsuitable,
                        Describe("the device does not support RS-485 mode (TIOCSRS485)", saved));
        }
    }
    // Bytes received before the settings took effect may be garbled, so the flush comes after
    // them.
    tcflush(fd, TCIOFLUSH);
    fd_ = fd;
    return OpenResult::Opened;
}

void SerialPort::Close()
{
    if (fd_ < 0)
        return;
    // The exclusive flag belongs to the tty, not to this descriptor, and would outlast the close
    // if another process still had it open.
    ioctl(fd_, TIOCNXCL);
    close(fd_);
    fd_ = -1;
}

bool SerialPort::HungUp()
{
    if (fd_ < 0)
        return false;
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 0) <= 0)
        return false;
    // poll reports these three events unasked; waiting input alone is no hang-up.
    return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

long SerialPort::Write(const unsigned char* bytes, int length)
{
    // The descriptor is non-blocking, so this may take fewer bytes than length, or return -1 with
    // EAGAIN when the output buffer is full.
    return write(fd_, bytes, static_cast<size_t>(length));
}

uint64_t SerialPort::DiscardInput()
{
    int pending = 0;
    // Counted before the flush, which leaves nothing to count. If counting fails the result is 0,
    // but the input is still discarded.
    if (ioctl(fd_, FIONREAD, &pending) != 0 || pending < 0)
        pending = 0;
    tcflush(fd_, TCIFLUSH);
    return static_cast<uint64_t>(pending);
}

void SerialPort::DiscardOutput()
{
    // Drops what is written but not yet transmitted; received bytes stay.
    tcflush(fd_, TCOFLUSH);
}
