/*
 * Checks two process-wide settings through the system calls they affect: how a write to a broken
 * pipe ends, and how many descriptors may be open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "tdl/process_setup.hpp"

namespace tdl {
namespace {

TEST(ProcessSetup, AWriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    // Must come before the write: by default SIGPIPE would end the whole test program.
    ignoreBrokenPipe();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    errno = 0;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

TEST(ProcessSetup, RaisesTheDescriptorLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // A hard limit below 256 wins, as setrlimit refuses a soft limit above the hard one.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptorLimit(), static_cast<long long>(lowered.rlim_cur));

    raiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // An unlimited hard limit has no number to report, hence nullopt.
    if (before.rlim_max == RLIM_INFINITY) {
        EXPECT_EQ(descriptorLimit(), std::nullopt);
    } else {
        EXPECT_EQ(descriptorLimit(), static_cast<long long>(before.rlim_max));
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tdl
