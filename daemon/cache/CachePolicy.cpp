// SPDX-License-Identifier: MIT
#include "cache/CachePolicy.h"

#include <utility>

#include "util/AddressRange.h"

namespace {

// Decimal digits only (no sign, no spaces), within [low, high].
bool Number(const std::string& text, long long low, long long high, long long* value)
{
    // Nine digits at most, so std::stoll can neither overflow nor throw. Leading zeros pass: "007"
    // is 7.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoll(text);
    return *value >= low && *value <= high;
}

// How specific a rule is: lower is more specific. A range rule ranks by its
// width, before every rule without a range.
long long Rank(const CacheRule& rule)
{
    // The widest range, 0-65535, ranks 65535, just below 0x10000 (65536), so even that beats a
    // rule for unit and function.
    if (rule.ranged)
        return rule.last - rule.first;
    return rule.function != 0 ? 0x10000 : 0x10001;
}

}  // namespace

bool ParseCacheRule(const std::string& text, CacheRule* rule, std::string* error)
{
    const std::string expected = "UNIT[:FUNCTION[:FIRST-LAST]]=MS such as 1:3:0-99=5000";
    size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = "no '=MS': expected " + expected;
        return false;
    }
    const std::string scope = text.substr(0, equals);
    const std::string age = text.substr(equals + 1);
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t colon = scope.find(':', start);
        parts.push_back(scope.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    CacheRule parsed;
    long long value = 0;
    if (parts.size() > 3) {
        *error = "too many parts: expected " + expected;
        return false;
    }
    if (!Number(parts[0], 1, 247, &value)) {
        *error = "'" + parts[0] + "' is not a unit from 1 to 247";
        return false;
    }
    parsed.unit = static_cast<uint8_t>(value);
    if (parts.size() >= 2) {
        if (!Number(parts[1], 1, 4, &value)) {
            *error = "'" + parts[1] + "' is not a read function 1, 2, 3 or 4";
            return false;
        }
        parsed.function = static_cast<uint8_t>(value);
    }
    if (parts.size() == 3) {
        if (!ParseAddressRange(parts[2], 9, &parsed.first, &parsed.last, error))
            return false;
        parsed.ranged = true;
    }
    if (!Number(age, 0, kMaxCacheAgeMs, &value)) {
        *error = "'" + age + "' is not milliseconds from 0 to " + std::to_string(kMaxCacheAgeMs);
        return false;
    }
    parsed.ageMs = static_cast<int>(value);
    *rule = parsed;
    return true;
}

CachePolicy::CachePolicy(int defaultAgeMs, std::vector<CacheRule> rules)
    : defaultAgeMs_(defaultAgeMs), rules_(std::move(rules))
{
}

int CachePolicy::AgeMs(uint8_t unit, uint8_t function, uint16_t first, uint16_t quantity) const
{
    // Computed in a wide type: two addresses from 65535 end at 65536, beyond every range, where 16
    // bits would wrap to 0 and could match.
    const long long last = static_cast<long long>(first) + quantity - 1;
    const CacheRule* best = nullptr;
    for (const CacheRule& rule : rules_) {
        if (rule.unit != unit || (rule.function != 0 && rule.function != function))
            continue;
        // Partial cover does not count: a read of 95-104 is not held by 0-99 and falls to a wider
        // rule or the default.
        if (rule.ranged && (first < rule.first || last > rule.last))
            continue;
        // With rules 1=1000, 1:3=500 and 1:3:0-99=5000, function 3 reading 0-9 of unit 1 gets 5000
        // ms, reading 95-104 gets 500, and function 4 gets 1000. The order of the rules does not
        // affect the result.
        if (best == nullptr || Rank(rule) < Rank(*best) || (Rank(rule) == Rank(*best) && rule.ageMs < best->ageMs))
            best = &rule;
    }
    return best != nullptr ? best->ageMs : defaultAgeMs_;
}

bool CachePolicy::Caches() const
{
    if (defaultAgeMs_ > 0)
        return true;
    // One rule with a positive age is enough, even with a default of 0; MakeGatewayCache uses this
    // to decide whether to build a cache.
    for (const CacheRule& rule : rules_)
        if (rule.ageMs > 0)
            return true;
    return false;
}
