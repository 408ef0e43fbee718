// SPDX-License-Identifier: MIT
#include "cTarnlog.h"

// Keeps no state: log4cpp's own registry makes equal names share one category.
log4cpp::Category& cTarnlog::getLog(const char* name)
{
    return log4cpp::Category::getInstance(name);
}
