// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_LINE_PRIORITY_H
#define TARNLINKD_LINE_PRIORITY_H

// The priority this daemon gives a log line. The library logs a client that
// hangs up ("Client disconnected/Msg receive generated an error") at error
// level, also when the client simply closed its connection, as every client
// does in the end; in the daemon's log it is info, so that the errors
// (journalctl -p err, --log-level error) are the daemon's real ones. A
// failed receive is told apart by the library's own debug line with errno.

#include <log4cpp/Priority.hh>
#include <string>

// Notes, for each line given another priority, whether its category logs
// that priority. Main thread, once the categories' levels are set and
// before any other thread logs: a logging thread may not look categories
// up itself (log4cpp's registry lock inside an appender's lock).
void SettleLinePriorities();

// The priority to write the line at in *priority; false if its category
// does not log the line at that priority. Any thread.
bool DaemonPriority(const std::string& category, const std::string& message, log4cpp::Priority::Value given,
                    log4cpp::Priority::Value* priority);

#endif
