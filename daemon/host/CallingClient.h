// SPDX-License-Identifier: MIT
#ifndef TARNLINKD_CALLING_CLIENT_H
#define TARNLINKD_CALLING_CLIENT_H

// Inside HandleRequest: the client whose request is being handled, by the
// socket the library names (ConnectedClientObj::CallingClientSocket). A
// request servicer serves one client for its whole life, so the address
// is looked up once per thread. On any other thread, or if the socket
// gives no IPv4 peer: an unknown client, which only `*` grants match.

#include "protocol/Grants.h"

AccessClient CallingClient();

#endif
