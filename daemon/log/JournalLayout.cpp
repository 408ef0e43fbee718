// SPDX-License-Identifier: MIT
#include "log/JournalLayout.h"

#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/Priority.hh>

int JournalLayout::SyslogPriority(int log4cppPriority)
{
    if (log4cppPriority < 0)
        return 0;
    int level = log4cppPriority / 100;
    return level > 7 ? 7 : level;
}

std::string JournalLayout::format(const log4cpp::LoggingEvent& event)
{
    // A trailing newline in the message would reach the journal as an
    // empty line of its own, at the stream's default priority.
    std::string::size_type end = event.message.find_last_not_of('\n');
    std::string line = "<";
    line += static_cast<char>('0' + SyslogPriority(event.priority));
    line += '>';
    line += log4cpp::Priority::getPriorityName(event.priority);
    line += ' ';
    line += event.categoryName;
    line += ": ";
    line.append(event.message, 0, end == std::string::npos ? 0 : end + 1);
    line += '\n';
    return line;
}
