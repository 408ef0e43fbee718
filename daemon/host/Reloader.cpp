// SPDX-License-Identifier: MIT
#include "host/Reloader.h"

#include <log4cpp/Category.hh>
#include <string>
#include <utility>
#include <vector>

#include "cTarnlog.h"

namespace {

log4cpp::Category& Log()
{
    return cTarnlog::getLog("tarnlinkd");
}

// "4=1,6=3", or "none".
std::string PairsText(const std::vector<std::pair<uint8_t, uint8_t>>& pairs)
{
    std::string text;
    for (const auto& [from, to] : pairs)
        text += (text.empty() ? "" : ",") + std::to_string(from) + "=" + std::to_string(to);
    return text.empty() ? "none" : text;
}

// The parser's line without its "tarnlinkd: " and " (see --help)".
std::string Bare(std::string message)
{
    const std::string prefix = "tarnlinkd: ";
    const std::string suffix = " (see --help)";
    if (message.compare(0, prefix.size(), prefix) == 0)
        message.erase(0, prefix.size());
    if (message.size() >= suffix.size() && message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0)
        message.erase(message.size() - suffix.size());
    return message;
}

// The grants in their fullest form, to tell whether a reload changes them.
std::vector<std::string> GrantTexts(const Options& options)
{
    std::vector<std::string> texts;
    for (const Grant& grant : options.grants)
        texts.push_back(FormatGrant(grant));
    return texts;
}

// The cache's rules as given: a change of them drops the cache's entries,
// and none, as a SIGHUP from logrotate, keeps them.
std::vector<std::pair<std::string, std::string>> CacheValues(const Options& options)
{
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& given : options.given)
        if (given.first == "cache" || given.first == "cache-ms")
            values.push_back(given);
    return values;
}

}  // namespace

Reloader::Reloader(const Options& running, pthread_mutex_t* daemonMutex, ModbusFramer* framer, GatewayCache* cache)
    : started_(running), applied_(running), daemonMutex_(daemonMutex), framer_(framer), cache_(cache)
{
}

void Reloader::Reload(int argc, char** argv)
{
    Options fresh;
    ParseResult parsed = ParseOptions(argc, argv, &fresh);
    if (parsed.outcome != ParseResult::Run) {
        Log().error("Reload refused, the configuration stays as it was: %s", Bare(parsed.message).c_str());
        return;
    }
    for (const std::string& name : OptionsNeedingRestart(started_, fresh))
        Log().warn("Reload: --%s changed; it needs a restart and stays as it was until then", name.c_str());
    // Without a cache at start there is none to give rules to.
    const bool cacheAsked = CachePolicy(fresh.cacheMs, fresh.cacheRules).Caches();
    if (cache_ == nullptr && cacheAsked)
        Log().warn("Reload: the read cache was off at start; turning it on needs a restart");
    const bool framerChanged = fresh.readOnly != applied_.readOnly || GrantTexts(fresh) != GrantTexts(applied_) ||
                               fresh.unitMap != applied_.unitMap;
    const bool cacheChanged = cache_ != nullptr && CacheValues(fresh) != CacheValues(applied_);
    std::string overlap;  // none: ParseOptions checked them
    if ((framerChanged && framer_ != nullptr) || cacheChanged) {
        pthread_mutex_lock(daemonMutex_);
        if (framer_ != nullptr)
            framer_->Reload(MakeGrants(fresh, &overlap), UnitMap(fresh.unitMap));
        if (cacheChanged)
            cache_->Reload(CachePolicy(fresh.cacheMs, fresh.cacheRules));
        pthread_mutex_unlock(daemonMutex_);
    }
    if (framer_ != nullptr) {
        applied_.readOnly = fresh.readOnly;
        applied_.grants = fresh.grants;
        applied_.unitMap = fresh.unitMap;
    }
    if (cache_ != nullptr) {
        applied_.cacheMs = fresh.cacheMs;
        applied_.cacheRules = fresh.cacheRules;
        applied_.given = fresh.given;
    }
    Log().info("Reloaded %s: read-only %s, unit map %s, read cache %s, grants %zu", ReloadableOptionNames().c_str(),
               applied_.readOnly ? "on" : "off", PairsText(applied_.unitMap).c_str(),
               cache_ == nullptr ? "off"
                                 : (std::to_string(applied_.cacheMs) + " ms unless a rule says otherwise, " +
                                    std::to_string(applied_.cacheRules.size()) + " rules")
                                       .c_str(),
               applied_.grants.size());
}
