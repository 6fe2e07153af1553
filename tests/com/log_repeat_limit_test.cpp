#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/LogRepeatLimit.h"
#include "support/log_capture.h"
#include "support/log_counts.h"
#include "support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using testsupport::eventsIn;
using testsupport::isCountLine;
using testsupport::waitUntil;

constexpr int kFree = static_cast<int>(common::LogRepeatLimit::kFreeLines);

// Each test ends with a stop, as the service's does: the thread that writes
// the counts is joined, so the other tests of this process (which set the
// logger's levels) see none of its lines.
class LogRepeatLimitTest : public ::testing::Test {
protected:
    void TearDown() override { common::LogRepeatLimit::reportAll(); }
};

constexpr int kLogOnceLine = __LINE__ + 2;
void logOnce(common::LogRepeatLimit& limit, int i) {
    LOG_ERR_LIMITED_BY(limit, "probe repeat %d", i);
}

// The first lines as they are, then the rest of a burst counted: with no
// later line of the site, its count is written once the interval has passed.
TEST_F(LogRepeatLimitTest, ABurstsCountIsWrittenOnceItsIntervalPassedWithoutALaterLine) {
    testsupport::LogCapture log;
    common::LogRepeatLimit limit(milliseconds(200));
    for (int i = 0; i < kFree + 20; ++i) logOnce(limit, i);  // well within one interval
    std::vector<std::string> lines = log.matching("probe repeat");
    ASSERT_EQ(lines.size(), common::LogRepeatLimit::kFreeLines) << log.text();
    for (int i = 0; i < kFree; ++i)
        EXPECT_NE(lines[i].find("probe repeat " + std::to_string(i)), std::string::npos) << lines[i];

    ASSERT_TRUE(waitUntil([&] { return eventsIn(log.matching("probe repeat")) == kFree + 20u; }))
        << log.text();
    lines = log.matching("probe repeat");
    ASSERT_EQ(lines.size(), common::LogRepeatLimit::kFreeLines + 1) << log.text();
    // The count line names the site: file, line, function and its format.
    const std::string site = "[log_repeat_limit_test.cpp:" + std::to_string(kLogOnceLine) + "][logOnce] ";
    EXPECT_NE(lines.back().find(site + "ERR: \"probe repeat %d\" (20 more like this left out)"),
              std::string::npos)
        << lines.back();
    EXPECT_EQ(limit.unreported(), 0u);
    EXPECT_EQ(limit.occurrences(), kFree + 20u);

    // Written once: nothing more comes for it.
    std::this_thread::sleep_for(milliseconds(450));
    EXPECT_EQ(log.count("probe repeat"), kFree + 1) << log.text();

    // Lines after that wait again, and their count comes the same way.
    for (int i = 0; i < 7; ++i) logOnce(limit, 1000 + i);
    EXPECT_TRUE(waitUntil([&] { return eventsIn(log.matching("probe repeat")) == kFree + 27u; }))
        << log.text();
}

// A later line past the interval carries the count if it comes first; either
// way every occurrence is written or counted once.
TEST_F(LogRepeatLimitTest, ALaterLineOrTheCountLineTellsWhatWasLeftOut) {
    testsupport::LogCapture log;
    common::LogRepeatLimit limit(milliseconds(150));
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 30; ++i) LOG_ERR_LIMITED_BY(limit, "probe later %d", i);
        std::this_thread::sleep_for(milliseconds(160));
    }
    EXPECT_TRUE(waitUntil([&] { return eventsIn(log.matching("probe later")) == 120u; })) << log.text();
    EXPECT_EQ(limit.occurrences(), 120u);
}

// The service's stop writes every count at once, due or not; a limit that is
// destroyed writes what it holds.
TEST_F(LogRepeatLimitTest, StopAndDestructionWriteEveryCountHeld) {
    testsupport::LogCapture log;
    common::LogRepeatLimit kept(std::chrono::hours(1));
    auto dropped = std::make_unique<common::LogRepeatLimit>(std::chrono::hours(1));
    for (int i = 0; i < 40; ++i) {
        LOG_ERR_LIMITED_BY(kept, "probe kept %d", i);
        LOG_MSG_LIMITED_BY(*dropped, "probe dropped %d", i);
        LOG_ERR_LIMITED("probe static %d", i);
    }
    dropped.reset();
    EXPECT_EQ(eventsIn(log.matching("probe dropped")), 40u) << log.text();
    EXPECT_EQ(log.count("MSG: \"probe dropped %d\" (35 more like this left out)"), 1) << log.text();

    common::LogRepeatLimit::reportAll();
    EXPECT_EQ(eventsIn(log.matching("probe kept")), 40u) << log.text();
    EXPECT_EQ(eventsIn(log.matching("probe static")), 40u) << log.text();
    EXPECT_EQ(kept.unreported(), 0u);
    common::LogRepeatLimit::reportAll();
    EXPECT_EQ(log.count("probe kept"), kFree + 1) << log.text();

    // After a stop the limits go on as before, and their counts come again.
    for (int i = 0; i < 10; ++i) LOG_ERR_LIMITED_BY(kept, "probe kept %d", i);
    EXPECT_EQ(kept.unreported(), 10u);
    common::LogRepeatLimit::reportAll();
    EXPECT_EQ(eventsIn(log.matching("probe kept")), 50u) << log.text();
}

// A site that writes its own count: the first event at once, then one line a
// second with the events since; what is left at the end is counted the same way.
TEST_F(LogRepeatLimitTest, ASiteWithItsOwnCountHasItsRemainderWritten) {
    testsupport::LogCapture log;
    common::LogRepeatLimit report(milliseconds(200));
    uint64_t written = 0;
    for (int i = 0; i < 30; ++i) {
        uint64_t pending = 0;
        if (report.admitEvents(2, pending)) {
            written += pending;
            LOG_ERR_NOTED_BY(report, "probe own count (%llu since the last line)",
                             static_cast<unsigned long long>(pending));
        }
    }
    EXPECT_EQ(written, 2u);
    ASSERT_TRUE(waitUntil([&] { return log.count("probe own count") == 2; })) << log.text();
    const std::vector<std::string> lines = log.matching("probe own count");
    EXPECT_NE(
        lines[1].find("ERR: \"probe own count (%llu since the last line)\" (58 more like this left out)"),
        std::string::npos)
        << lines[1];
    EXPECT_EQ(report.unreported(), 0u);
}

// Threads flooding one site for a while: a few lines, whose counts add up.
TEST_F(LogRepeatLimitTest, AFloodFromSeveralThreadsGivesAFewLinesThatAddUp) {
    testsupport::LogCapture log;
    common::LogRepeatLimit limit(milliseconds(200));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> events{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            while (!stop.load()) {
                LOG_ERR_LIMITED_BY(limit, "probe flood from %d", t);
                events.fetch_add(1);
            }
        });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(milliseconds(1000));
    stop.store(true);
    for (std::thread& t : threads) t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(waitUntil([&] { return eventsIn(log.matching("probe flood")) == events.load(); }))
        << eventsIn(log.matching("probe flood")) << " of " << events.load();
    // One line per interval besides the free ones, and one count at the end.
    const auto intervals = took / milliseconds(200);
    EXPECT_LE(log.count("probe flood"), kFree + intervals + 2) << log.text();
    EXPECT_GT(events.load(), static_cast<uint64_t>(log.count("probe flood")));
}

// Limits made and destroyed on several threads while the counts are written:
// each leaves the list when destroyed (the sanitizers see any late use) and
// nothing is lost.
TEST_F(LogRepeatLimitTest, LimitsComeAndGoWhileTheirCountsAreWritten) {
    testsupport::LogCapture log;
    constexpr int kThreads = 4;
    constexpr int kLimits = 60;
    constexpr int kLines = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int n = 0; n < kLimits; ++n) {
                common::LogRepeatLimit limit(milliseconds(1 + n % 3));
                for (int i = 0; i < kLines; ++i) LOG_MSG_LIMITED_BY(limit, "probe churn %d", i);
                if (n % 2 == 0) std::this_thread::sleep_for(milliseconds(2));
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(eventsIn(log.matching("probe churn")), uint64_t{kThreads} * kLimits * kLines);
    for (const std::string& line : log.matching("probe churn")) {
        if (isCountLine(line)) {
            EXPECT_NE(line.find("MSG: \"probe churn %d\" ("), std::string::npos) << line;
        }
    }
}

// A child of fork() has none of its parent's threads: its stop (and so its
// exit) does not wait for the one that writes the parent's counts.
TEST_F(LogRepeatLimitTest, AForkedChildEndsWithoutTheParentsThread) {
    testsupport::LogCapture log;
    common::LogRepeatLimit limit(milliseconds(100));
    for (int i = 0; i < 20; ++i) LOG_ERR_LIMITED_BY(limit, "probe parent %d", i);  // the thread runs now
    ASSERT_TRUE(waitUntil([&] { return eventsIn(log.matching("probe parent")) == 20u; })) << log.text();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        common::LogRepeatLimit::reportAll();
        _exit(0);
    }
    int status = -1;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
        << "the child did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < 20; ++i) LOG_ERR_LIMITED_BY(limit, "probe parent %d", i);
    EXPECT_TRUE(waitUntil([&] { return eventsIn(log.matching("probe parent")) == 40u; })) << log.text();
}

// A process that ends while a limit holds a count (its interval far away, no
// stop called): the exit writes the count.
TEST_F(LogRepeatLimitTest, TheProcesssExitWritesTheCountsHeld) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.path() + "/log/helper";
    QProcess p;
    p.start(QStringLiteral(LIMIT_EXIT_HELPER), {base});
    ASSERT_TRUE(p.waitForFinished(30000)) << "the helper did not end";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QFile f(base + ".log");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const std::string text = f.readAll().toStdString();
    EXPECT_NE(text.find("ERR: \"helper burst %d\" (25 more like this left out)"), std::string::npos) << text;
}

}  // namespace
