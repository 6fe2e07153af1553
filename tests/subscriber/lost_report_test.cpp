// Lost and refused samples as the listeners report them: one ERR line at
// once, then at most one a second carrying every sample counted meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dds/SubListener.h"
#include "support/log_capture.h"

namespace {

eprosima::fastdds::dds::SampleLostStatus lost(int change, int total) {
    eprosima::fastdds::dds::SampleLostStatus s;
    s.total_count_change = change;
    s.total_count = total;
    return s;
}

TEST(SampleLostReport, FirstLossAtOnceThenOneLineASecondWithEverySampleCounted) {
    testsupport::LogCapture log;
    SubListenerTTESample listener;
    const struct {
        int change, total;
        bool afterInterval;  // a second has gone by since the last line
        const char* line;    // the line this report writes, if any
    } cases[] = {
        {3, 3, false, "ERR: topic [TT_SAMPLE]: 3 samples lost (3 in all)"},
        {2, 5, false, nullptr},
        {4, 9, false, nullptr},
        {1, 10, true, "ERR: topic [TT_SAMPLE]: 7 samples lost (10 in all)"},
        {5, 15, true, "ERR: topic [TT_SAMPLE]: 5 samples lost (15 in all)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        if (c.afterInterval) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        log.clear();
        listener.on_sample_lost(nullptr, lost(c.change, c.total));
        EXPECT_EQ(log.count("samples lost"), c.line != nullptr ? 1 : 0) << log.text();
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(c.line), 1) << log.text();
        }
    }
}

}  // namespace
