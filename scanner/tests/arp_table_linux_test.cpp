// The reader of Linux's neighbour table file.
#include <gtest/gtest.h>

#include <filesystem>

#include "arp/arp.hpp"

TEST(ArpProcTable, UnreadableTableIsAnError) {
    auto missing = scanner::arp::readProcNetArp("/nonexistent/arp");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "read ARP table /nonexistent/arp: No such file or directory");
    auto dir = scanner::arp::readProcNetArp(std::filesystem::temp_directory_path().string());
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().message().find("Is a directory"), std::string::npos);
}
