// Where the application queue's gate holds listeners back and where it lets
// them take again: messages resume just below their mark, orders as soon as
// the queue is below the messages' mark; the byte mark counts what is in the
// queue, not what ever passed through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "com/QueueBounds.h"
#include "control/AppQueueGate.h"

namespace {

struct CountingWaiter : AppQueueGate::Waiter {
    int resumed = 0;
    void resumeTaking() override { ++resumed; }
};

class AppQueueGateTest : public ::testing::Test {
protected:
    void TearDown() override { queue_bounds::setAppQueueHighWaterForTests(0, 0); }

    // The consumer takes one entry of `bytes` at a time from `queued` entries
    // down to `until`; returns the backlog after the take that resumed `w`, or
    // -1 when none did.
    int drainUntilResumed(AppQueueGate& gate, CountingWaiter& w, int queued, int until, int64_t bytes = 1) {
        for (int left = queued - 1; left >= until; --left) {
            std::vector<AppQueueGate::Waiter*> resume;
            gate.takenLocked(bytes, left, resume);
            gate.resume(resume);
            if (w.resumed > 0) return left;
        }
        return -1;
    }
};

// The messages' lane stops at the mark and takes again a narrow band below it:
// a writer held back waits for a sixteenth of the queue, not for half of it.
TEST_F(AppQueueGateTest, MessagesResumeJustBelowTheirMark) {
    constexpr int kHigh = 1024;
    queue_bounds::setAppQueueHighWaterForTests(kHigh, 0);
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    ASSERT_EQ(marks.lowEntries, kHigh - kHigh / 16);
    ASSERT_LT(marks.lowEntries, marks.highEntries);

    AppQueueGate gate;
    CountingWaiter w;
    gate.attach(&w);
    EXPECT_TRUE(gate.admitLocked(kHigh - 1, AppQueueGate::Messages, &w));
    EXPECT_FALSE(gate.admitLocked(kHigh, AppQueueGate::Messages, &w));
    for (int i = 0; i < kHigh; ++i) gate.addedLocked(1);
    EXPECT_EQ(drainUntilResumed(gate, w, kHigh, 0), marks.lowEntries);
    EXPECT_EQ(w.resumed, 1);
    gate.detach(&w);
}

// Orders have headroom beyond the mark and resume at the first entry below
// the messages' mark, ahead of the messages.
TEST_F(AppQueueGateTest, OrdersResumeAsSoonAsTheQueueIsBelowTheMark) {
    constexpr int kHigh = 1024;
    queue_bounds::setAppQueueHighWaterForTests(kHigh, 0);
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    const int full = kHigh + marks.orderHeadroom;

    AppQueueGate gate;
    CountingWaiter orders;
    CountingWaiter messages;
    gate.attach(&orders);
    gate.attach(&messages);
    EXPECT_TRUE(gate.admitLocked(full - 1, AppQueueGate::Orders, &orders));
    EXPECT_FALSE(gate.admitLocked(full, AppQueueGate::Orders, &orders));
    EXPECT_FALSE(gate.admitLocked(full, AppQueueGate::Messages, &messages));
    for (int i = 0; i < full; ++i) gate.addedLocked(1);
    EXPECT_EQ(drainUntilResumed(gate, orders, full, 0), kHigh - 1);
    EXPECT_EQ(messages.resumed, 0) << "messages resumed with orders, above their own resume mark";
    EXPECT_EQ(drainUntilResumed(gate, messages, kHigh - 1, 0), marks.lowEntries);
    gate.detach(&orders);
    gate.detach(&messages);
}

// The byte mark holds back at the bytes in the queue and lets go as the
// consumer gives them back: many times the mark passes through.
TEST_F(AppQueueGateTest, ByteMarkCountsOnlyWhatIsQueued) {
    constexpr int64_t kMarkBytes = 64 * 1024;
    constexpr int64_t kEntry = 1000;
    queue_bounds::setAppQueueHighWaterForTests(0, kMarkBytes);
    const queue_bounds::AppQueueMarks marks = queue_bounds::appQueueMarks();
    ASSERT_EQ(marks.lowBytes, kMarkBytes - kMarkBytes / 16);

    AppQueueGate gate;
    CountingWaiter w;
    gate.attach(&w);
    int queued = 0;
    int64_t passed = 0;
    while (passed < 20 * kMarkBytes) {
        // Fill to the mark, then drain it whole.
        while (gate.admitLocked(queued, AppQueueGate::Messages, &w)) {
            gate.addedLocked(kEntry);
            ++queued;
            ASSERT_LE(gate.bytes(), kMarkBytes + kEntry);
        }
        ASSERT_GE(gate.bytes(), kMarkBytes) << "held back below the byte mark";
        w.resumed = 0;
        const int bytesAtFull = static_cast<int>(gate.bytes());
        const int resumedAt = drainUntilResumed(gate, w, queued, 0, kEntry);
        ASSERT_GE(resumedAt, 0);
        EXPECT_LE(gate.bytes(), marks.lowBytes);
        EXPECT_GT(gate.bytes() + kEntry, marks.lowBytes) << "resumed late, at " << bytesAtFull;
        queued = resumedAt;
        passed += kMarkBytes;
    }
    EXPECT_GE(passed, 20 * kMarkBytes);
    gate.detach(&w);
}

}  // namespace
