// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_UNIQUE_FD_H
#define TARNLINKD_UNIQUE_FD_H

// Owns one file descriptor and closes it once: when destroyed, reset or
// closed. Movable, not copyable. Not thread safe: one owner at a time.

#include <unistd.h>

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds `fd`.
    void Reset(int fd = -1)
    {
        int old = std::exchange(fd_, fd);
        if (old >= 0)
            close(old);
    }
    // Closes now and returns close()'s result, for a caller that must know
    // whether the data reached the file (errno set on -1).
    int Close() { return fd_ >= 0 ? close(Release()) : 0; }

private:
    int fd_ = -1;
};

#endif
