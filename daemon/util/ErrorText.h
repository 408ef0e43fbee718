// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_ERROR_TEXT_H
#define TARNLINKD_ERROR_TEXT_H

// strerror for any thread: the handler, the reconnect thread and the main
// thread may all describe an error at once.

#include <string.h>

#include <string>

inline std::string ErrorText(int errorNumber)
{
    char buffer[128];
    // GNU strerror_r: returns the text, in buffer or static.
    return strerror_r(errorNumber, buffer, sizeof buffer);
}

#endif
