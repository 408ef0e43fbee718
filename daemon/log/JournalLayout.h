// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_JOURNAL_LAYOUT_H
#define TARNLINKD_JOURNAL_LAYOUT_H

// The built-in log's line when stderr is the systemd journal: the syslog
// priority as a "<N>" prefix (sd-daemon.h's SD_ERR and the like), which
// journald takes off and keeps as the line's priority, then the level,
// category and message; no time stamp, the journal has its own.
//
// Stateless: any thread may format with it.

#include <log4cpp/Layout.hh>
#include <string>

class JournalLayout : public log4cpp::Layout {
public:
    std::string format(const log4cpp::LoggingEvent& event) override;

    // log4cpp's levels are the syslog levels times 100 (ERROR 300 is
    // LOG_ERR 3, INFO 600 is LOG_INFO 6); NOTSET and anything above debug
    // count as debug.
    static int SyslogPriority(int log4cppPriority);
};

#endif
