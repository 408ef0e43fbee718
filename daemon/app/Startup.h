// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_STARTUP_H
#define TARNLINKD_STARTUP_H

// The steps of the start before the daemon serves. Main thread only, in
// this order, the first two before any other thread exists.

#include <string>

#include "util/UniqueFd.h"

// From the first moment: SIGINT and SIGTERM end the process at once (the
// log's set-up may block on a FIFO or a hung file system), SIGHUP waits for
// the log, SIGPIPE is ignored.
void StopAtOnceWhileStarting();

// Every later thread, the library's included, gets this stack size; a probe
// thread proves that threads can start with it. 0 keeps the system's.
bool SetDefaultThreadStack(int kib, std::string* error);

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and so in every thread
// started afterwards, and opens the signalfd that receives them.
bool ReceiveSignalsThroughFd(UniqueFd* signalFd, std::string* error);

#endif
