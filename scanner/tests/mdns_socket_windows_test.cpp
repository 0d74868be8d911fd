// The arrival interface the Winsock listener reads from a datagram's control data.
#include "platform/mdns_socket_windows.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace scanner::mdns;

namespace {
// Control data holding one message of the given level and type with an IN_PKTINFO.
struct Control {
    Control(int level, int type, ULONG index) {
        auto* c = reinterpret_cast<WSACMSGHDR*>(bytes);
        c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
        c->cmsg_level = level;
        c->cmsg_type = type;
        IN_PKTINFO info{};
        info.ipi_ifindex = index;
        std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
        msg.Control = {sizeof bytes, bytes};
    }
    alignas(WSACMSGHDR) char bytes[kPacketInfoSpace] = {};
    WSAMSG msg{};
};
}  // namespace

TEST(WindowsMdnsSocket, ArrivalInterfaceFromControlData) {
    EXPECT_EQ(arrivalInterface(Control(IPPROTO_IP, IP_PKTINFO, 12).msg), 12);
    // Other control messages, or none at all, say nothing of the interface.
    EXPECT_EQ(arrivalInterface(Control(IPPROTO_IP, IP_TOS, 12).msg), 0);
    EXPECT_EQ(arrivalInterface(Control(IPPROTO_IPV6, IP_PKTINFO, 12).msg), 0);
    WSAMSG none{};
    EXPECT_EQ(arrivalInterface(none), 0);
    // A message too short for its data is not read past its end.
    Control truncated(IPPROTO_IP, IP_PKTINFO, 12);
    reinterpret_cast<WSACMSGHDR*>(truncated.bytes)->cmsg_len = WSA_CMSG_LEN(2);
    EXPECT_EQ(arrivalInterface(truncated.msg), 0);
}
