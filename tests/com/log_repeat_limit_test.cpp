#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "com/LogRepeatLimit.h"
#include "support/log_capture.h"

namespace {

using std::chrono::milliseconds;

void logOnce(common::LogRepeatLimit& limit, int i) { LOG_ERR_LIMITED_BY(limit, "probe repeat %d", i); }

// The first lines as they are, then one line per interval with the count
// of lines left out since the last one, so the total is never lost.
TEST(LogRepeatLimitTest, FirstLinesPassThenOnePerIntervalWithTheCountLeftOut) {
    testsupport::LogCapture log;
    common::LogRepeatLimit limit(milliseconds(1000));
    const int first = static_cast<int>(common::LogRepeatLimit::kFreeLines);
    for (int i = 0; i < first + 20; ++i) logOnce(limit, i);  // well within one interval
    std::vector<std::string> lines = log.matching("ERR: probe repeat");
    ASSERT_EQ(lines.size(), common::LogRepeatLimit::kFreeLines) << log.text();
    for (int i = 0; i < first; ++i)
        EXPECT_NE(lines[i].find("probe repeat " + std::to_string(i)), std::string::npos) << lines[i];
    EXPECT_EQ(limit.unreported(), 20u);

    std::this_thread::sleep_for(milliseconds(1050));
    logOnce(limit, 999);
    lines = log.matching("ERR: probe repeat");
    ASSERT_EQ(lines.size(), common::LogRepeatLimit::kFreeLines + 1) << log.text();
    EXPECT_NE(lines.back().find("probe repeat 999 (20 more like this left out)"), std::string::npos)
        << lines.back();
    EXPECT_EQ(limit.unreported(), 0u);
    EXPECT_EQ(limit.occurrences(), common::LogRepeatLimit::kFreeLines + 21);

    // Right after a written line the next ones wait again.
    logOnce(limit, 1000);
    EXPECT_EQ(log.count("ERR: probe repeat"), first + 1);
    EXPECT_EQ(limit.unreported(), 1u);
}

// Each site has a limit of its own; a site without arguments works too.
TEST(LogRepeatLimitTest, EachSiteCountsOnItsOwn) {
    testsupport::LogCapture log;
    for (int i = 0; i < 50; ++i) {
        LOG_ERR_LIMITED("probe site a");
        LOG_MSG_LIMITED("probe site b %d", i);
    }
    EXPECT_EQ(log.count("ERR: probe site a"), static_cast<int>(common::LogRepeatLimit::kFreeLines)) << log.text();
    EXPECT_EQ(log.count("MSG: probe site b"), static_cast<int>(common::LogRepeatLimit::kFreeLines)) << log.text();
}

}  // namespace
