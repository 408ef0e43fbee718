// SPDX-License-Identifier: MIT
#include "line/Device.h"

#include <poll.h>

#include <cerrno>

#include "util/Clock.h"

DeviceWait WaitOnDevice(int fd, short events, int64_t deadlineNs)
{
    for (;;) {
        // Worked out again on each pass, so a wait restarted after EINTR gets only the time that
        // is left.
        timespec timeout = ToTimespec(deadlineNs - MonotonicNs());
        pollfd entry{fd, events, 0};
        int ready = ppoll(&entry, 1, &timeout, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return DeviceWait::Lost;
        if (ready == 0)
            return DeviceWait::Timeout;
        if (entry.revents & events)
            return DeviceWait::Ready;
        // poll reports POLLERR, POLLHUP and POLLNVAL unasked, which is how an entry can be ready
        // with none of `events` set.
        return DeviceWait::Lost;
    }
}

DeviceWait WriteAllToDevice(Device* device, const unsigned char* bytes, int length, int64_t deadlineNs, int* savedErrno)
{
    int written = 0;
    while (written < length) {
        long put = device->Write(bytes + written, length - written);
        if (put > 0) {
            written += static_cast<int>(put);
            continue;
        }
        // Saved before another call can overwrite it. It means something only if `put` is
        // negative; a `put` of 0 waits for room just as EAGAIN does.
        int saved = errno;
        if (put < 0 && saved == EINTR)
            continue;
        if (put < 0 && saved != EAGAIN) {
            *savedErrno = saved;
            return DeviceWait::Lost;
        }
        // The deadline counts only here, when the device takes no more; writes that keep making
        // progress never look at it.
        DeviceWait wait = WaitOnDevice(device->fd(), POLLOUT, deadlineNs);
        if (wait != DeviceWait::Ready) {
            *savedErrno = 0;
            return wait;
        }
    }
    return DeviceWait::Ready;
}
