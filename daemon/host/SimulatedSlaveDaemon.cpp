// SPDX-License-Identifier: MIT
#include "host/SimulatedSlaveDaemon.h"

#include <utility>

#include "host/CallingClient.h"

// Hands requests to the forwarder, which runs them on the simulated line. The forwarder borrows
// framer_'s raw pointer, so framer_ must stay declared before it: built first, destroyed last.
SimulatedSlaveDaemon::SimulatedSlaveDaemon(const LineSettings& line, int timeoutMs, const std::vector<uint8_t>& units,
                                           std::unique_ptr<Framer> framer, Stats* stats, HandlerWatch* watch,
                                           std::unique_ptr<GatewayCache> cache)
    : framer_(std::move(framer)),
      watch_(watch),
      line_(line, timeoutMs, units),
      forwarder_(framer_.get(), stats, std::move(cache))
{
    // No device has to be opened, and nothing else in this class changes the state.
    SetConnected(true);
}

void SimulatedSlaveDaemon::HandleRequest(unsigned char* request, int requestLength, unsigned char* response,
                                         int* responseLength)
{
    HandlerWatch::Scope busy(watch_);
    // Leaves *responseLength as the caller set it.
    if (requestLength <= 0)
        return;  // a client's wake-up marker, not a request
    std::string error;
    forwarder_.Forward(&line_, request, requestLength, response, responseLength, &error, CallingClient());
}
