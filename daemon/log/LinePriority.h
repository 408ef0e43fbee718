// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_LINE_PRIORITY_H
#define TARNLINKD_LINE_PRIORITY_H

// The priority this daemon gives a log line. The library logs a client that
// hangs up ("Client disconnected/Msg receive generated an error") at error
// level, also when the client simply closed its connection, as every client
// does in the end; in the daemon's log it is info, so that the errors
// (journalctl -p err, --log-level error) are the daemon's real ones. A
// failed receive is told apart by the library's own debug line with errno.
//
// Stateless: any thread.

#include <log4cpp/Priority.hh>
#include <string>

inline log4cpp::Priority::Value DaemonPriority(const std::string& category, const std::string& message,
                                               log4cpp::Priority::Value given)
{
    struct Demoted {
        const char* category;
        const char* message;
        log4cpp::Priority::Value priority;
    };
    static const Demoted kDemoted[] = {
        {"ConnectedClientObj", "Client disconnected/Msg receive generated an error", log4cpp::Priority::INFO},
    };
    for (const Demoted& line : kDemoted)
        if (message == line.message && category == line.category)
            return line.priority;
    return given;
}

#endif
