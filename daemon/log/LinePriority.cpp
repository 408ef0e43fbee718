// SPDX-License-Identifier: MIT
#include "log/LinePriority.h"

#include <log4cpp/Category.hh>

namespace {

struct Demoted {
    const char* category;
    const char* message;
    log4cpp::Priority::Value priority;
    // Written by SettleLinePriorities on the main thread before the other
    // threads start (their creation orders it before their reads); read by
    // every logging thread.
    bool shown;
};

Demoted gDemoted[] = {
    {"ConnectedClientObj", "Client disconnected/Msg receive generated an error", log4cpp::Priority::INFO, true},
};

}  // namespace

void SettleLinePriorities()
{
    for (Demoted& line : gDemoted)
        line.shown = log4cpp::Category::getInstance(line.category).isPriorityEnabled(line.priority);
}

bool DaemonPriority(const std::string& category, const std::string& message, log4cpp::Priority::Value given,
                    log4cpp::Priority::Value* priority)
{
    *priority = given;
    for (const Demoted& line : gDemoted)
        if (message == line.message && category == line.category) {
            *priority = line.priority;
            return line.shown;
        }
    return true;
}
