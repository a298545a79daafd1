#include "dbserv/trace/trace_plugins/core/trace_raw_bytes_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(TraceRawBytesLine, ClosedWithTheBytesAndStartedAgain)
{
    TraceRawBytesLine line;
    EXPECT_STREQ(line.text(), "[");
    line.append("%s %d", "D8", 3);
    const uint8_t bytes[] = {0x0a, 0xff};
    line.close(bytes, 2);
    EXPECT_STREQ(line.text(), "[D8 3] 0x0a 0xff");
    EXPECT_EQ(line.size(), 16u);
    line.reset();
    EXPECT_STREQ(line.text(), "[");
    line.close(nullptr, 5);  // no bytes: only the bracket
    EXPECT_STREQ(line.text(), "[]");
}

TEST(TraceRawBytesLine, WhatDoesNotFitIsCutOff)
{
    TraceRawBytesLine line;
    line.append("%s", std::string(300, 'x').c_str());
    EXPECT_EQ(line.size(), TRACE_PLUGIN_RAW_BYTES_LINE_SIZE);
    const std::vector<uint8_t> bytes(10, 1);
    line.close(bytes.data(), 10);  // no room for the bracket or the bytes
    EXPECT_EQ(std::string(line.text()), "[" + std::string(255, 'x'));

    // Two characters left: the bracket, then bytes cut at the end.
    line.reset();
    line.append("%s", std::string(253, 'y').c_str());
    line.close(bytes.data(), 10);
    EXPECT_EQ(std::string(line.text()), "[" + std::string(253, 'y') + "] ");
}
