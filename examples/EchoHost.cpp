// SPDX-License-Identifier: MIT
// The smallest host: a daemon object that answers every request with its
// own bytes, served on a TCP port until Enter is pressed.
//
//   build/examples/tarnlink-echo-host 5020

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DaemonObj.h"
#include "TcpConnectionListener.h"

class EchoDaemon : public DaemonObj {
public:
    EchoDaemon() { SetConnected(true); }

    // Called with `mutex` held, one call at a time across all clients.
    void HandleRequest(unsigned char* request, int requestLength, unsigned char* response, int* responseLength) override
    {
        if (requestLength <= 0)
            return;  // a wake-up marker of a client that is ending
        int length = requestLength < 255 ? requestLength : 255;
        std::memcpy(response, request, static_cast<size_t>(length));
        *responseLength = length;
    }
};

int main(int argc, char** argv)
{
    int port = argc > 1 ? std::atoi(argv[1]) : 5020;
    EchoDaemon daemon;  // must outlive the listener
    auto* listener = new TcpConnectionListener(port, &daemon);
    listener->Start();
    std::printf("serving port %d; press Enter to stop\n", port);
    std::getchar();
    delete listener;  // stops the accept loop and ends every client
    return 0;
}
