// SPDX-License-Identifier: MIT
#ifndef TARNLINK_CTARNLOG_H
#define TARNLINK_CTARNLOG_H

// The host's logging registry, as the library sees it.

#include <log4cpp/Category.hh>

class cTarnlog {
public:
    // Returns the log4cpp category of that name, creating it on first use.
    // Thread safe; the category stays valid for the life of the process.
    static log4cpp::Category& getLog(const char* name);
};

#endif
