// SPDX-License-Identifier: MIT
// A host's own logging registry in place of libtarnhost's: its definition
// of cTarnlog::getLog keeps the archive's out of the link, and the library
// finds this one in the program when it is loaded.
#include <atomic>
#include <log4cpp/Category.hh>

#include "cTarnlog.h"

std::atomic<int> gRegistryLookups{0};

log4cpp::Category& cTarnlog::getLog(const char* name)
{
    ++gRegistryLookups;
    return log4cpp::Category::getInstance(std::string("host.") + name);
}
