#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <thread>

#include "com/ThreadStart.h"
#include "support/log_capture.h"

namespace {

class ThreadStartTest : public ::testing::Test {
protected:
    void TearDown() override { common::clearThreadStartFaultsForTests(); }
    testsupport::LogCapture log;
};

TEST_F(ThreadStartTest, AStartedThreadRunsItsBodyUnderItsName) {
    std::atomic<bool> ran{false};
    char name[16] = {};
    std::thread t;
    ASSERT_TRUE(common::startThread(t, "kalvor-probe-thread-long", [&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        ran = true;
    }));
    ASSERT_TRUE(t.joinable());
    t.join();
    EXPECT_TRUE(ran.load());
    EXPECT_STREQ(name, "kalvor-probe-th");  // the kernel keeps 15 characters
    EXPECT_EQ(log.count("ERR"), 0) << log.text();
}

// A refused start is what a pids limit gives: no exception, one ERR line
// naming the thread, and nothing to join.
TEST_F(ThreadStartTest, ARefusedStartIsOneErrLineAndNoThread) {
    common::failThreadStartsForTests("probe-");
    std::atomic<bool> ran{false};
    std::thread t;
    EXPECT_FALSE(common::startThread(t, "probe-std", [&] { ran = true; }));
    EXPECT_FALSE(t.joinable());

    QThread q;
    EXPECT_FALSE(common::startQThread(q, "probe-qt"));
    EXPECT_FALSE(q.isRunning());
    EXPECT_FALSE(q.isFinished());

    // Other names still start.
    std::thread other;
    ASSERT_TRUE(common::startThread(other, "other", [] {}));
    other.join();

    EXPECT_EQ(common::clearThreadStartFaultsForTests(), 2u);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(log.count("ERR: thread probe-std could not be started"), 1) << log.text();
    EXPECT_EQ(log.count("ERR: thread probe-qt could not be started"), 1) << log.text();
    EXPECT_EQ(log.count("ERR"), 2) << log.text();
}

TEST_F(ThreadStartTest, AQThreadStartsNamedAndEnds) {
    QThread q;
    ASSERT_TRUE(common::startQThread(q, "probe-qthread"));
    EXPECT_EQ(q.objectName().toStdString(), "probe-qthread");
    q.quit();
    EXPECT_TRUE(q.wait(10000));
}

// A system that really cannot make the thread: a stack size it refuses.
TEST_F(ThreadStartTest, AQThreadTheSystemWillNotMakeIsReported) {
    QThread q;
    q.setStackSize(1);
    EXPECT_FALSE(common::startQThread(q, "probe-nostack"));
    EXPECT_EQ(log.count("ERR: thread probe-nostack could not be started"), 1) << log.text();
}

}  // namespace
