// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_RELOADER_H
#define TARNLINKD_RELOADER_H

// SIGHUP's reload: the options read again (the config file and the same
// command line), and what may change while the daemon serves applied to it
// for the next request on: the grants (--read-only's too) and the unit map in the framer, the
// read cache's rules. Every client stays connected; a request in progress
// ends under the settings it started with, since the new ones are put in
// place under the daemon's mutex, which every request holds throughout.
// Whatever else changed is logged as waiting for a restart and stays as it
// was; a file or command line with an error changes nothing.
//
// Main thread only.

#include <pthread.h>

#include "cache/GatewayCache.h"
#include "config/Options.h"
#include "protocol/ModbusFramer.h"

// The polled reads of a poll plan, once the daemon has one, are reloaded
// here too, beside the cache's rules.
class Reloader {
public:
    Reloader() = default;
    // `daemonMutex` (DaemonObj::mutex) and, when not null, `framer` and
    // `cache` must outlive it: those of the daemon that serves `running`.
    Reloader(const Options& running, pthread_mutex_t* daemonMutex, ModbusFramer* framer, GatewayCache* cache);

    // Parses argv again and applies what it may (see above), each outcome
    // logged.
    void Reload(int argc, char** argv);

private:
    Options started_;                         // main thread only: the options the daemon started with
    Options applied_;                         // main thread only: the reloadable settings in force
    pthread_mutex_t* daemonMutex_ = nullptr;  // the daemon's; set by the constructor
    ModbusFramer* framer_ = nullptr;          // set by the constructor; guarded by the daemon's mutex
    GatewayCache* cache_ = nullptr;           // set by the constructor; guarded by the daemon's mutex
};

#endif
