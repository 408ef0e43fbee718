// SPDX-License-Identifier: MIT
// A minimal host: one listener on a free port and one echoed request. Built
// with TARNLINK_CONSUMER_OWN_REGISTRY, it brings its own cTarnlog
// (OwnRegistry.cpp) and checks that the library logged through it.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <log4cpp/Category.hh>

#include "DaemonObj.h"
#include "TcpConnectionListener.h"
#include "cTarnlog.h"

#ifdef TARNLINK_CONSUMER_OWN_REGISTRY
extern std::atomic<int> gRegistryLookups;
#endif

class EchoDaemon : public DaemonObj {
public:
    EchoDaemon() { SetConnected(true); }
    void HandleRequest(unsigned char* request, int length, unsigned char* response, int* responseLength) override
    {
        if (length <= 0)
            return;
        std::memcpy(response, request, static_cast<size_t>(length));
        *responseLength = length;
    }
};

int main()
{
    cTarnlog::getLog("consumer").info("starting");
    EchoDaemon daemon;
    auto* listener = new TcpConnectionListener(0, &daemon);
    listener->Start();
    for (int i = 0; i < 500 && !listener->running; ++i)
        usleep(10000);
    sockaddr_in address;
    socklen_t length = sizeof address;
    getsockname(listener->listenSocket, reinterpret_cast<sockaddr*>(&address), &length);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    char answer[8] = {0};
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && write(fd, "ping", 4) == 4 &&
              read(fd, answer, sizeof answer) == 4 && std::memcmp(answer, "ping", 4) == 0;
    close(fd);
    delete listener;
#ifdef TARNLINK_CONSUMER_OWN_REGISTRY
    // The listener logged "Waiting for a connection" at least.
    ok = ok && gRegistryLookups > 0;
#endif
    std::puts(ok ? "consumer: echoed" : "consumer: FAILED");
    return ok ? 0 : 1;
}
