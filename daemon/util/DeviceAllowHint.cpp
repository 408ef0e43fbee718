// SPDX-License-Identifier: MIT
#include "util/DeviceAllowHint.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

// Builds the advice added to a device-open error when systemd's device list is the likely cause.
// The two-argument overload gathers the environment, cgroup text and resolved device path, then
// hands them to the four-argument one. That one and UnitFromCgroup work from their arguments
// alone, and no state is kept between calls.
bool RunsUnderSystemd()
{
    for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
        const char* value = getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing in the daemon sets the environment
        // A variable that is set but empty counts as absent.
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

std::string UnitFromCgroup(const std::string& cgroupText)
{
    // Lines "ID:CONTROLLERS:PATH"; the unit is the path's last ".service".
    std::istringstream lines(cgroupText);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(".service");
        while (at != std::string::npos) {
            size_t start = line.rfind('/', at);
            size_t end = at + sizeof ".service" - 1;
            // The suffix must end a path component: "/system.slice/a.service/sub" yields
            // "a.service", while "/a.service.d" is passed over.
            if (start != std::string::npos && (end == line.size() || line[end] == '/'))
                found = line.substr(start + 1, end - start - 1);
            // Searching on lets a nested unit, or one on a later line, replace the earlier find.
            at = line.find(".service", end);
        }
    }
    return found.empty() ? "tarnlinkd.service" : found;
}

std::string DeviceAllowHint(int errorNumber, const std::string& devicePath, bool underSystemd, const std::string& unit)
{
    if (errorNumber != EPERM || !underSystemd)
        return "";
    return "; the unit's DeviceAllow= does not allow this device: add it with 'systemctl edit " + unit +
           "' and the lines '[Service]' and 'DeviceAllow=" + devicePath + " rw', then restart the unit";
}

std::string DeviceAllowHint(int errorNumber, const std::string& devicePath)
{
    if (errorNumber != EPERM || !RunsUnderSystemd())
        return "";
    std::ifstream in("/proc/self/cgroup");
    // An unreadable file leaves this empty, which selects the default unit name.
    std::string cgroup((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // DeviceAllow= takes the device node, not a /dev/serial/by-id link.
    char real[PATH_MAX];
    // If the path cannot be resolved, the hint shows it as given.
    std::string node = realpath(devicePath.c_str(), real) != nullptr ? real : devicePath;
    return DeviceAllowHint(errorNumber, node, true, UnitFromCgroup(cgroup));
}
