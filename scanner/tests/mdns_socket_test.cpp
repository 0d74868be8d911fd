// The multicast DNS sockets themselves, over loopback only: what the browser relies on
// from each platform's socket file.
#include "mdns/mdns_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <thread>
#include <vector>

using namespace scanner::mdns;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {
constexpr uint32_t kLoopback = 0x7F000001;

// Binding to port 0 lets the system choose a free port. The probe closes when the function
// returns, which leaves the port for the listener to bind.
uint16_t freeUdpPort() {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}
}  // namespace

TEST(MdnsSocket, CarriesDatagramsWakesOnInterruptAndSurvivesAMove) {
    const uint16_t port = freeUdpPort();
    auto listener = SocketFactory::listenMulticastUDP("", 0, kMDNSGroup, port);
    ASSERT_TRUE(listener) << listener.error().message();
    auto sender = SocketFactory::listenUDP(kLoopback);
    ASSERT_TRUE(sender) << sender.error().message();
    ASSERT_TRUE(listener->valid() && sender->valid());

    const std::vector<uint8_t> datagram{1, 2, 3};
    ASSERT_TRUE(sender->sendTo(datagram, kLoopback, port));
    std::array<uint8_t, 64> buffer{};
    auto got = listener->readUntil(buffer, Clock::now() + 2s);
    ASSERT_TRUE(got) << got.error().message();
    // The result holds an optional count, so a wait that ran out gives 0 here and fails against 3
    // instead of dereferencing nothing.
    ASSERT_EQ(got->value_or(0), datagram.size());
    EXPECT_EQ(buffer[2], 3);

    // The sender keeps aiming at the same port, so a second datagram read through the new object
    // shows that the open socket went with the move.
    UdpSocket moved = std::move(*listener);
    EXPECT_FALSE(listener->valid());
    ASSERT_TRUE(sender->sendTo(datagram, kLoopback, port));
    got = moved.readUntil(buffer, Clock::now() + 2s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->value_or(0), datagram.size()) << "the moved socket still reads";

    // Nothing arrives: the deadline ends the wait, and an interrupt ends it early.
    got = moved.readUntil(buffer, Clock::now() + 20ms);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    // Declared before the thread that uses it: the jthread joins when destroyed, so the interrupt
    // outlives it.
    ReadInterrupt wake;
    std::jthread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake.trigger();
    });
    auto start = Clock::now();
    // The interrupt comes after about 50 ms and the deadline after 5 s, so returning within 2 s
    // can't be the deadline's doing. Both endings give an empty optional, not an error.
    got = moved.readUntil(buffer, start + 5s, &wake);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST(MdnsSocket, ASocketThatIsNotOpenFailsWithoutCrashing) {
    UdpSocket none;
    EXPECT_FALSE(none.valid());
    const std::vector<uint8_t> datagram{1};
    EXPECT_FALSE(none.sendTo(datagram, kLoopback, 9));
    EXPECT_FALSE(SocketFactory::joinGroup(none, kMDNSGroup, kLoopback));
}
