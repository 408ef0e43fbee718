// SPDX-License-Identifier: MIT
#include "host/DaemonFactory.h"

#include <log4cpp/Category.hh>
#include <utility>
#include <vector>

#include "cTarnlog.h"
#include "cache/GatewayCache.h"
#include "host/DeviceLine.h"
#include "host/SerialDaemon.h"
#include "host/SimulatedDaemon.h"
#include "host/SimulatedSlaveDaemon.h"
#include "protocol/Framer.h"
#include "protocol/ModbusFramer.h"
#include "protocol/ModbusSlave.h"

namespace {
// Turns the parsed options into one ready daemon object. MakeDaemon builds the framer first,
// because its answer about the line picks the branch: without a device string, a framer that
// speaks Modbus RTU leads to the simulated slave and one that does not to the simulated echo,
// while a device string leads to a SerialDaemon on the line from MakeDeviceLine. Framer and cache
// are handed over to the daemon that uses them; stats and watch go in as bare pointers and stay
// the caller's. The small helpers above it only build log text and the cache.
log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// Gives a form such as "19200 8E1". The first letter of the parity name is shifted from lower to
// upper case, so that name must start with a lower-case letter: 'e' - 'a' + 'A' is 'E'.
std::string LineName(const LineSettings& line)
{
    return std::to_string(line.baud) + " " + std::to_string(line.dataBits) +
           static_cast<char>(ParityName(line.parity)[0] - 'a' + 'A') + std::to_string(line.stopBits);
}

// The read cache the options ask for, with its line in the log; null for none.
std::unique_ptr<GatewayCache> MakeCache(const Options& options, Stats* stats)
{
    std::unique_ptr<GatewayCache> cache =
        MakeGatewayCache(options.cacheMs, options.cacheRules, options.cacheEntries, stats);
    // Logged only when a cache was really made. The count prints as "1 rule", but "0 rules" or "2
    // rules".
    if (cache)
        Log().info("Read cache on: %d ms unless a rule says otherwise, %zu rule%s, at most %d answers", options.cacheMs,
                   options.cacheRules.size(), options.cacheRules.size() == 1 ? "" : "s", options.cacheEntries);
    return cache;
}

// " RS-485 (RTS low while sending, delays 5/2 ms), echo", or "".
std::string Rs485Name(const Rs485Settings& rs485, bool echo)
{
    std::string name;
    if (rs485.enabled)
        name = std::string(" RS-485 (RTS ") + (rs485.rtsHighWhileSending ? "high" : "low") + " while sending, delays " +
               std::to_string(rs485.delayBeforeSendMs) + "/" + std::to_string(rs485.delayAfterSendMs) + " ms)";
    // The caller prints this straight after the line's name, so the separator has to come from
    // here: " echo" alone, or ", echo" behind the RS-485 part.
    if (echo)
        name += std::string(rs485.enabled ? "," : "") + " echo";
    return name;
}

}  // namespace

std::unique_ptr<DaemonObj> MakeDaemon(const Options& options, Stats* stats, HandlerWatch* watch,
                                      RequestFraming* framing, std::string* error, Reloader* reloader)
{
    std::string overlap;  // none: the options were checked
    const Grants grants = MakeGrants(options, &overlap);
    std::unique_ptr<Framer> framer = MakeFramer(options.protocol, grants, UnitMap(options.unitMap));
    if (!grants.Empty() && !grants.OnlyReadOnly()) {
        std::string list;
        for (const Grant& grant : grants.All())
            list += (list.empty() ? "" : " ") + FormatGrant(grant);
        Log().info("Access grants %s: every other request is refused with exception 01", list.c_str());
    }
    // What a reload changes, owned by the daemon object from here on.
    auto* modbusFramer = dynamic_cast<ModbusFramer*>(framer.get());
    Reloader unused;
    if (reloader == nullptr)
        reloader = &unused;
    if (!options.unitMap.empty()) {
        std::string pairs;
        for (const auto& [from, to] : options.unitMap)
            pairs += (pairs.empty() ? "" : ",") + std::to_string(from) + "=" + std::to_string(to);
        Log().info("Unit map %s: a client's unit FROM reaches the device as TO", pairs.c_str());
    }
    if (options.device.empty() && framer->LineSpeaksModbusRtu()) {
        const std::string unitList = options.simUnits.empty() ? "1-247" : options.simUnits;
        std::vector<uint8_t> units;
        if (!ParseUnitList(unitList, &units, error))
            return nullptr;
        std::unique_ptr<GatewayCache> cache = MakeCache(options, stats);
        GatewayCache* reloadedCache = cache.get();
        auto* simulated = new SimulatedSlaveDaemon(options.line, options.timeoutMs, units, std::move(framer), stats,
                                                   watch, std::move(cache));
        *reloader = Reloader(options, &simulated->mutex, modbusFramer, reloadedCache);
        *framing = simulated->Framing(options.frameTimeoutMs);
        Log().info(
            "tarnlinkd %s serving the simulated Modbus slave (no --device given), protocol %s: units %s, "
            "answers after the wire time at %d baud",
            TARNLINK_VERSION, ProtocolName(options.protocol).c_str(), unitList.c_str(), options.line.baud);
        return std::unique_ptr<DaemonObj>(simulated);
    }
    if (options.device.empty()) {
        auto* simulated = new SimulatedDaemon(options.line, options.simDelayUs, stats, watch);
        *reloader = Reloader(options, &simulated->mutex, nullptr, nullptr);
        std::string delay = options.simDelayUs >= 0
                                ? std::to_string(options.simDelayUs) + " us"
                                : "the wire time at " + std::to_string(options.line.baud) + " baud (" +
                                      std::to_string(simulated->DelayUs(1)) + " us for a 1-byte request)";
        Log().info(
            "tarnlinkd %s serving the built-in simulated device (no --device given): it answers each request "
            "with its first 255 bytes after %s",
            TARNLINK_VERSION, delay.c_str());
        return std::unique_ptr<DaemonObj>(simulated);
    }
    const LinePolicy policy = framer->Policy(options.line, options.turnaroundMs);
    std::unique_ptr<GatewayCache> cache = MakeCache(options, stats);
    GatewayCache* reloadedCache = cache.get();
    std::unique_ptr<SerialDaemon> serial(
        new SerialDaemon(MakeDeviceLine(options, policy), std::move(framer), stats, watch, std::move(cache)));
    *framing = serial->Framing(options.frameTimeoutMs);
    if (IsNetworkDevice(options.deviceKind))
        Log().info(
            "tarnlinkd %s serving network device %s, protocol %s (timeout %d ms, gap %d ms, turnaround %d ms, "
            "late window %d ms, connect delay %d ms)",
            TARNLINK_VERSION, options.device.c_str(), ProtocolName(options.protocol).c_str(), options.timeoutMs,
            options.gapMs, options.turnaroundMs, options.lateMs, options.connectDelayMs);
    else
        Log().info(
            "tarnlinkd %s serving serial device %s at %s%s, protocol %s (timeout %d ms, gap %d ms, "
            "turnaround %d ms, late window %d ms)",
            TARNLINK_VERSION, options.device.c_str(), LineName(options.line).c_str(),
            Rs485Name(options.rs485, options.echo).c_str(), ProtocolName(options.protocol).c_str(), options.timeoutMs,
            options.gapMs, options.turnaroundMs, options.lateMs);
    // A missing device is waited for; one that can never work is an error.
    if (serial->ConnectAndTell(error, true) == Device::OpenResult::Unsuitable)
        return nullptr;
    *reloader = Reloader(options, &serial->mutex, modbusFramer, reloadedCache);
    serial->StartReconnecting();
    return std::unique_ptr<DaemonObj>(serial.release());
}
