// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_DAEMON_FACTORY_H
#define TARNLINKD_DAEMON_FACTORY_H

// Picks the daemon object for the options: the device (serial or on the
// network), the simulated
// Modbus slave (a Modbus mode without --device) or the simulated echo
// device (raw without --device), with its framer. Main thread, once.

#include <memory>
#include <string>

#include "DaemonObj.h"
#include "RequestFraming.h"
#include "config/Options.h"
#include "host/Reloader.h"
#include "stats/Stats.h"
#include "util/HandlerWatch.h"

// The daemon object, with its start line logged, and in *framing the request
// rule its protocol gives the listener; null with the reason in *error for a
// device that can never work. A serial daemon is already reconnecting.
// `stats` and `watch` must outlive it. *reloader, when not null, is set to
// what applies a reload to it.
std::unique_ptr<DaemonObj> MakeDaemon(const Options& options, Stats* stats, HandlerWatch* watch,
                                      RequestFraming* framing, std::string* error, Reloader* reloader = nullptr);

#endif
