// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_MODBUS_PEERS_H
#define TARNLINKD_MODBUS_PEERS_H

// Third-party Modbus peers for the tests (modbus_peer.py on Debian's
// python3-pymodbus, socat, mbpoll), each run as a child process.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DaemonTestKit.h"

namespace daemontest {

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kMbpoll[] = "/usr/bin/mbpoll";

inline bool PythonHasPymodbus()
{
    ChildDaemon probe({"-c", "import pymodbus, serial_asyncio"}, {}, kPython);
    int status = -1;
    return probe.WaitExit(&status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The value of "key": N in a JSON line, or -1.
inline long long JsonValue(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return -1;
    return std::atoll(json.c_str() + at + key.size() + 4);
}

// A pymodbus master (kind rtu-tcp or tcp) on `unit` in a process of its
// own: `count` transactions, or 3 seconds' worth when empty.
inline std::unique_ptr<ChildDaemon> StartMaster(const std::string& kind, int port, int unit, const std::string& count,
                                                const std::string& timeout = "5", std::vector<std::string> extra = {})
{
    std::vector<std::string> args{MODBUS_PEER_PATH,
                                  "master",
                                  kind,
                                  "127.0.0.1:" + std::to_string(port),
                                  "--unit",
                                  std::to_string(unit),
                                  count == "" ? "--seconds" : "--count",
                                  count == "" ? "3" : count,
                                  "--timeout",
                                  timeout};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildDaemon>(args, std::vector<std::string>{}, kPython);
}

// A master's JSON result line, once it has exited with status 0.
inline std::string MasterResult(ChildDaemon& master)
{
    int status = -1;
    EXPECT_TRUE(master.WaitExit(&status, milliseconds(120000)));
    std::string out = master.Stdout();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

}  // namespace daemontest

#endif
