#pragma once
// What the Winsock socket file reads from a received datagram's control data.
#include <winsock2.h>
// The extension headers need the Winsock types first.
#include <mswsock.h>
#include <ws2tcpip.h>

namespace scanner::mdns {

// Control room for the arrival information the sockets ask for.
inline constexpr size_t kPacketInfoSpace = WSA_CMSG_SPACE(sizeof(IN_PKTINFO));

// The interface index a datagram arrived on (IP_PKTINFO), 0 when the control data does
// not say.
int arrivalInterface(const WSAMSG& msg);

}  // namespace scanner::mdns
