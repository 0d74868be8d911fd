/*
 * Checks over loopback that a timed connection attempt tells its three outcomes apart, and that a
 * pacer spaces out the starts it hands out.
 */
#include "tdl/tcp_connect.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

tdl::ConnectOutcome attempt(asio::io_context& io, const asio::ip::tcp::endpoint& ep,
                            std::chrono::milliseconds timeout) {
    auto done = asio::co_spawn(io, tdl::connectWithin(ep, timeout), asio::use_future);
    // An io_context that has run out of work stays stopped, so without restart a second attempt on
    // it would never run and get would block.
    io.restart();
    io.run();
    return done.get();
}

TEST(ConnectWithin, TellsAcceptedRefusedAndTimedOutApart) {
    asio::io_context io;
    const auto loopback = asio::ip::address_v4::loopback();

    asio::ip::tcp::acceptor listening(io, {loopback, 0});
    // Nobody calls accept: the kernel completes the handshake for a listening socket.
    EXPECT_EQ(attempt(io, listening.local_endpoint(), 2s), tdl::ConnectOutcome::Accepted);

    asio::ip::tcp::endpoint closed;
    {
        // Port 0 lets the system choose a free port; closing the acceptor leaves an address where
        // nothing listens.
        asio::ip::tcp::acceptor gone(io, {loopback, 0});
        closed = gone.local_endpoint();
    }
    EXPECT_EQ(attempt(io, closed, 2s), tdl::ConnectOutcome::Refused);

    // A listener that never accepts: each accepted attempt stays in its queue, and once
    // the queue is full the kernel drops further handshakes, so an attempt can only end
    // by its timer.
    asio::ip::tcp::acceptor full(io);
    full.open(asio::ip::tcp::v4());
    full.bind({loopback, 0});
    full.listen(0);
    auto outcome = tdl::ConnectOutcome::Accepted;
    for (int i = 0; i < 8 && outcome != tdl::ConnectOutcome::TimedOut; ++i) {
        outcome = attempt(io, full.local_endpoint(), 150ms);
    }
    EXPECT_EQ(outcome, tdl::ConnectOutcome::TimedOut);
}

TEST(StartPacer, SpacesStartsAndFirstStartsAtOnce) {
    tdl::StartPacer pacer(4);
    EXPECT_EQ(pacer.interval(), 250ms);
    auto d0 = pacer.reserve();
    auto d1 = pacer.reserve();
    auto d2 = pacer.reserve();
    EXPECT_LE(d0, 0ms);
    EXPECT_GT(d1, 240ms);
    // Four starts a second are 250 ms apart. Delays count from the moment of the call, so the time
    // already spent makes them slightly shorter.
    EXPECT_LE(d1, 250ms);
    EXPECT_GT(d2, 490ms);
    tdl::StartPacer none(0);
    EXPECT_EQ(none.reserve(), 0ns);
    EXPECT_EQ(none.reserve(), 0ns);
}

}  // namespace
