// Lost and refused samples as the listeners report them: one ERR line at
// once, then at most one a second carrying every sample counted meanwhile,
// the last of them written once its second has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dds/SubListener.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace {

eprosima::fastdds::dds::SampleLostStatus lost(int change, int total) {
    eprosima::fastdds::dds::SampleLostStatus s;
    s.total_count_change = change;
    s.total_count = total;
    return s;
}

TEST(SampleLostReport, FirstLossAtOnceThenTheRestCountedOnceTheSecondHasPassed) {
    testsupport::LogCapture log;
    SubListenerTTESample listener;
    listener.on_sample_lost(nullptr, lost(3, 3));
    EXPECT_EQ(log.count("ERR: topic [TT_SAMPLE]: 3 samples lost (3 in all)"), 1) << log.text();
    listener.on_sample_lost(nullptr, lost(2, 5));
    listener.on_sample_lost(nullptr, lost(4, 9));
    EXPECT_EQ(log.count("samples lost"), 1) << log.text();
    // No later report is needed for the six to be written.
    const std::string counted = "ERR: \"topic [%s]: %d samples lost (%d in all)\" (";
    EXPECT_TRUE(testsupport::waitUntil([&] { return log.count(counted + "6 more like this left out)") == 1; }))
        << log.text();
    // One more within the second after that line is counted the same way (on
    // a machine that held this thread back for a second, written at once).
    listener.on_sample_lost(nullptr, lost(1, 10));
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return log.count(counted + "1 more like this left out)") +
                   log.count("ERR: topic [TT_SAMPLE]: 1 samples lost (10 in all)") ==
               1;
    })) << log.text();
    EXPECT_EQ(log.count("samples lost"), 3) << log.text();
}

}  // namespace
