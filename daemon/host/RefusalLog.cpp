// SPDX-License-Identifier: MIT
#include "host/RefusalLog.h"

bool RefusalLog::Admit(const AccessClient& client, int64_t nowNs, uint64_t* unlogged)
{
    const Key key{client.known, client.address, client.port, client.role};
    auto found = clients_.find(key);
    if (found == clients_.end()) {
        if (clients_.size() >= kMaxClients) {
            for (auto it = clients_.begin(); it != clients_.end();)
                it = nowNs - it->second.loggedNs >= kIntervalNs ? clients_.erase(it) : std::next(it);
            if (clients_.size() >= kMaxClients)
                return false;
        }
        clients_.emplace(key, Entry{nowNs, 0});
        *unlogged = 0;
        return true;
    }
    Entry& entry = found->second;
    if (nowNs - entry.loggedNs < kIntervalNs) {
        ++entry.unlogged;
        return false;
    }
    *unlogged = entry.unlogged;
    entry = Entry{nowNs, 0};
    return true;
}
