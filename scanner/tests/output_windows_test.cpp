// Standard output in binary mode: a JSON line ends in "\n" alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>

#include "cli/output.hpp"

TEST(WindowsOutput, StandardStreamsAreWrittenInBinaryMode) {
    scanner::cli::StandardStreamWriter out(scanner::cli::StandardStreamWriter::Stream::output);
    ASSERT_TRUE(out.write(""));
    // _setmode answers with the mode it replaces.
    EXPECT_EQ(_setmode(_fileno(stdout), _O_BINARY), _O_BINARY);
    EXPECT_EQ(_setmode(_fileno(stderr), _O_BINARY), _O_BINARY);
}
