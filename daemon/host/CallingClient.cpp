// SPDX-License-Identifier: MIT
#include "host/CallingClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "ConnectedClientObj.h"

namespace {

struct Looked {
    int socket = -2;  // none looked up yet
    bool known = false;
    uint32_t address = 0;
    uint16_t port = 0;
};
thread_local Looked looked;  // per request servicer thread: its one client's socket and address

}  // namespace

AccessClient CallingClient()
{
    const int socket = ConnectedClientObj::CallingClientSocket();
    if (looked.socket != socket) {
        looked = Looked{};
        looked.socket = socket;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (socket >= 0 && getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            peer.sin_family == AF_INET) {
            looked.known = true;
            looked.address = ntohl(peer.sin_addr.s_addr);
            looked.port = ntohs(peer.sin_port);
        }
    }
    AccessClient client;
    client.known = looked.known;
    client.address = looked.address;
    client.port = looked.port;
    return client;
}
